// Password sign-in and sign-out. "auth.login" signs this device in with an address and a
// password and keeps the session in "session.json"; "auth.logout" tells the server when
// it answers within a short limit, and removes the local session and registration in any
// case. The dispatcher runs both under the auth lock.
#pragma once

#include "core/records_account.h"
#include "model/core_api/core_api.h"
#include "platform/crypto/bytes.h"

namespace korvik {

struct CoreCall;

namespace auth {
CoreResult login(CoreCall& call);
CoreResult logout(CoreCall& call);

// The result of a sign-in: {"user_id", "device_id", "device_public_key_b64",
// "fingerprint"}; the e-mail and Google sign-ins add their members after these.
// Under the auth lock: the session of a code or Google sign-in answer replaces the stored
// one (whose user, when another, takes "machine.json" with it).
std::expected<void, CoreErr> keep_session(CoreCall& call, const GoogleAuthResponse& answer,
                                          std::string_view auth_method);

codec::Json signed_in_result(std::string_view user_id, std::string_view device_id,
                             const crypto::Bytes32& public_key);
}  // namespace auth

}  // namespace korvik
