// The application's factory of remote sessions: one per paired Mac, connecting through
// the relay with this PC's name, the core's connect tickets and the data folder's stores.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "model/core_api/core_api.h"
#include "remote/links_store.h"
#include "remote/remote_session.h"

namespace korvik::remote_session {

// Local when the data folder has no place for the stores or the session cannot start.
std::expected<std::shared_ptr<remote::RemoteSession>, RemoteError> new_session(
    std::shared_ptr<CoreApi> core, const remote::RemoteLink& link);

}  // namespace korvik::remote_session
