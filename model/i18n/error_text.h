#pragma once

// Error codes of the account core and the server, turned into catalogue texts. Each
// mapping compares the whole code exactly; unknown codes get the mapping's default.

#include <optional>
#include <string_view>

namespace korvik::i18n {

// E-mail code sign-in; default `ServerProblem`.
std::string_view email_code_error_text(bool english, std::string_view code);
// Google sign-in: no text for "google_cancelled" (the user closed it); codes it does
// not know go through `api_error_text`.
std::optional<std::string_view> google_sign_in_error_text(bool english, std::string_view code);
// Any other core or server error; default `ServerProblem`.
std::string_view api_error_text(bool english, std::string_view code);
// Requesting access to a Mac and pairing; default `ServerProblem`.
std::string_view access_request_error_text(bool english, std::string_view code);

}  // namespace korvik::i18n
