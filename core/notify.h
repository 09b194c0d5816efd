// "notify.phones": asks the account server to tell the account's phones that an agent on
// this machine needs the user ("needs_you") or that the request was dealt with
// ("resolved"), and answers the server's count of notifications sent.
#pragma once

#include "model/core_api/core_api.h"

namespace korvik {

struct CoreCall;

namespace notify {
CoreResult phones(CoreCall& call);
}  // namespace notify

}  // namespace korvik
