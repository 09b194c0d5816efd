// Shares: access to this machine through the relay for somebody else, for a while, with
// an id and an access token that the caller chooses. None of the program's own views
// uses them; they are there for any front end of the core.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "model/core_api/core_api.h"

namespace korvik {

struct CoreCall;

namespace shares {
// The normalised id of the parameters' "id".
std::expected<std::string, CoreErr> check_id(const codec::Json& params);
// 43 characters of the base64url alphabet, the unpadded text of 32 bytes.
bool is_access_token(std::string_view text);

CoreResult create(CoreCall& call);
CoreResult list(CoreCall& call);
CoreResult revoke(CoreCall& call);
CoreResult host_ticket(CoreCall& call);
}  // namespace shares

}  // namespace korvik
