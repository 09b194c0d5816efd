/*
 * Signs in with a mailed code in two calls that share no state in memory: email_begin returns a
 * challenge id, and the caller hands it back to email_finish with the typed code. Both requests go
 * out without a bearer, even when a session is stored, and both send request and decode errors
 * through map_email_error. A verified answer goes to keep_session, which replaces the stored
 * session under the auth lock.
 */
#include "core/auth_email.h"

#include <fmt/format.h>

#include "core/auth.h"
#include "core/core_service.h"
#include "core/pairing_fingerprints.h"
#include "core/params.h"
#include "model/core_api/json_values.h"
#include "model/text/decimal_digits.h"
#include "model/text/unicode_text.h"
#include "model/text/utf8_text.h"
#include "platform/codec/base64.h"

namespace korvik::auth {

namespace {

constexpr std::string_view kCodePath = "/v1/auth/email/code";
constexpr std::string_view kVerifyPath = "/v1/auth/email/verify";

// The cast matters where char is signed: the byte 0xC3 would be negative there and pass as less
// than 0x80.
bool is_plain_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// "vi" for a text starting with those two letters in either case, else "en".
std::string_view locale_of(const codec::Json& params) {
  // A missing locale or one of another type means "en", not an error.
  const auto* locale = params::member(params, "locale");
  if (!locale || !locale->is_string()) return "en";
  const auto& text = locale->get_ref<const std::string&>();
  // Setting bit 0x20 turns 'V' (0x56) into 'v' (0x76), so "VI", "vi-VN" and "Vi" all match.
  if (text.size() >= 2 && (text[0] | 0x20) == 'v' && (text[1] | 0x20) == 'i') return "vi";
  return "en";
}

WipedText wiped(std::string&& text) {
  WipedText out;
  static_cast<std::string&>(out) = std::move(text);
  return out;
}

// The caller's copy of a credential in the parameters, wiped when the call ends.
struct WipeParam {
  // Points into the call's parameters, so that member must stay in place until the guard is gone;
  // null means there is nothing to wipe.
  std::string* text = nullptr;
  ~WipeParam() {
    if (text) wipe_text(*text);
  }
};

}  // namespace

std::optional<std::string> normalize_code(std::string_view text) {
  WipedText code;
  // Room for all six digits at once, so that growing cannot leave earlier digits behind in a
  // released buffer.
  code.reserve(6);
  std::size_t pos = 0;
  while (pos < text.size()) {
    // This call moves pos past the character it reads, which is the loop's only step forward.
    const char32_t c = unicode_text::next_code_point(text, pos);
    if (unicode_text::is_white_space(c)) continue;
    auto digit = unicode_text::decimal_digit_value(c);
    // "12 34 56" gives "123456"; "1234567" is refused at the 7, when six digits are already held,
    // and "12-3456" at the dash.
    if (!digit || code.size() == 6) return std::nullopt;
    code += static_cast<char>('0' + *digit);
  }
  // Catches too few digits, the empty text included.
  if (code.size() != 6) return std::nullopt;
  return std::string(code);
}

CoreErr map_email_error(std::string_view path, CoreErr err) {
  if (err.code == "http_404" || err.code == "not_found" || err.code == "email_sign_in_disabled")
    return CoreErr::with_message("email_sign_in_disabled",
                                 fmt::format("{}: this relay has no email sign-in", path));
  return err;
}

// Takes the response by value: email_finish moves its answer in and keeps no use for it
// afterwards.
std::expected<GoogleAuthResponse, CoreErr> decode_verify_response(ServerResponse response) {
  return server::decode_google_auth_response(kVerifyPath, response);
}

CoreErr body_error() { return CoreErr("io", "request body is not serializable"); }

CoreResult email_begin(CoreCall& call) {
  const auto& p = call.params;
  if (auto ok = params::require_object(p); !ok) return std::unexpected(ok.error());
  auto email = params::string(p, "email");
  if (!email) return std::unexpected(email.error());
  std::string_view address = i18n::trim_white_space(*email);
  // Measured after trimming, so 254 bytes is the longest address accepted.
  if (address.empty() || !is_plain_ascii(address) || address.size() >= 255)
    return std::unexpected(
        CoreErr("invalid_email", "the address is empty, too long or not plain ASCII"));

  auto written = write_body(EmailCodeRequest{address, locale_of(p)});
  if (!written) return std::unexpected(body_error());
  WipedText body = wiped(std::move(*written));
  auto answer = server::request(call.core.http_client(), call.config, std::nullopt,
                                HttpMethod::Post, kCodePath, body);
  if (!answer) return std::unexpected(map_email_error(kCodePath, std::move(answer.error())));
  auto challenge = server::decode_email_code_response(kCodePath, *answer);
  if (!challenge) return std::unexpected(map_email_error(kCodePath, std::move(challenge.error())));
  // email_finish refuses an empty challenge_id, so a challenge without one could never be
  // completed.
  if (challenge->challenge_id.empty())
    return std::unexpected(CoreErr::with_message(
        "server", fmt::format("{}: response has no challenge_id", kCodePath)));
  // The server's spelling of the address wins; if it sent none, the trimmed input is returned.
  return json_object_from_entries({
      {"challenge_id", challenge->challenge_id},
      {"expires_in", challenge->expires_in},
      {"resend_in", challenge->resend_in},
      {"email", challenge->email.empty() ? std::string(address) : challenge->email},
  });
}

CoreResult email_finish(CoreCall& call) {
  const auto& p = call.params;
  if (auto ok = params::require_object(p); !ok) return std::unexpected(ok.error());
  auto challenge_id = params::non_empty_string(p, "challenge_id");
  if (!challenge_id) return std::unexpected(challenge_id.error());
  const auto* typed = params::member(p, "code");
  if (!typed || !typed->is_string())
    return std::unexpected(CoreErr("invalid_params", "code is required and must be a string"));
  // Looked up again because the wipe needs a mutable string. The guard comes before
  // normalize_code, so a refused code is wiped as well.
  WipeParam wipe_typed{&call.params.find("code")->get_ref<std::string&>()};
  auto normalized = normalize_code(*wipe_typed.text);
  // Refused before the device key is read or a request is made, so a code of the wrong form never
  // reaches the server.
  if (!normalized) return std::unexpected(CoreErr("invalid_code", "the code is not six digits"));
  WipedText code = wiped(std::move(*normalized));

  auto public_key = CoreService::device_public_key(*call.dir);
  if (!public_key) return std::unexpected(public_key.error());
  const std::string key_text = codec::base64url_encode(*public_key);
  const std::string name = CoreService::device_name(call.config);
  auto written = write_body(
      EmailVerifyRequest{*challenge_id,
                         code,
                         {.name = name, .platform = call.config.platform, .public_key = key_text}});
  if (!written) return std::unexpected(body_error());
  WipedText body = wiped(std::move(*written));

  auto answer = server::request(call.core.http_client(), call.config, std::nullopt,
                                HttpMethod::Post, kVerifyPath, body);
  if (!answer) return std::unexpected(map_email_error(kVerifyPath, std::move(answer.error())));
  auto signed_in = decode_verify_response(std::move(*answer));
  if (!signed_in)
    return std::unexpected(map_email_error(kVerifyPath, std::move(signed_in.error())));
  // Unlike the password login, this needs the address from the answer: both the stored session and
  // the result take it from there, not from the caller.
  if (signed_in->token.empty() || signed_in->user_id.empty() || signed_in->device_id.empty() ||
      signed_in->email.empty())
    return std::unexpected(
        CoreErr("server", "email sign-in response is missing token, user_id, device_id or email"));

  if (auto saved = keep_session(call, *signed_in, "email"); !saved)
    return std::unexpected(saved.error());
  codec::Json result = signed_in_result(signed_in->user_id, signed_in->device_id, *public_key);
  result["email"] = signed_in->email;
  result["auth_method"] = "email";
  return result;
}

}  // namespace korvik::auth
