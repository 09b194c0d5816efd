// Password sign-in and sign-out. "auth.login" signs this device in with an address and a
// password and keeps the session in "session.json"; "auth.logout" tells the server when
// it answers within a short limit, and removes the local session and registration in any
// case. The dispatcher runs both under the auth lock.
#pragma once

#include "model/core_api/core_api.h"

namespace korvik {

struct CoreCall;

namespace auth {
CoreResult login(CoreCall& call);
CoreResult logout(CoreCall& call);
}  // namespace auth

}  // namespace korvik
