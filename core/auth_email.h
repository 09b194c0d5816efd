// Signing in with a code sent by e-mail. "auth.email.begin" asks the server to mail a
// six-digit code to an address and returns the challenge naming it; "auth.email.finish"
// sends the typed code with this device's description and keeps the new session. A
// server without e-mail sign-in answers under one code, "email_sign_in_disabled",
// whatever form it took on the wire.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/server.h"
#include "core/session_file.h"
#include "model/core_api/core_api.h"

namespace korvik {

struct CoreCall;

namespace auth {
CoreResult email_begin(CoreCall& call);
CoreResult email_finish(CoreCall& call);

// The core's reading of a typed code: white space is skipped, any other character must
// be a decimal digit of some script; exactly six give their ASCII digits. Unlike the
// dialog's reading, a dash or a letter refuses the code.
std::optional<std::string> normalize_code(std::string_view text);
// "http_404", "not_found" and "email_sign_in_disabled" become "email_sign_in_disabled"
// "{path}: this relay has no email sign-in"; anything else passes unchanged.
CoreErr map_email_error(std::string_view path, CoreErr err);
// The verification answer as a record; the body is wiped either way.
std::expected<GoogleAuthResponse, CoreErr> decode_verify_response(ServerResponse response);
CoreErr body_error();
}  // namespace auth

}  // namespace korvik
