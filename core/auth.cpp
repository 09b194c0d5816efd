/*
 * Signs the device in with a password, keeps the resulting session on disk, and signs out again. A
 * login runs from parameters through device key and request body to the server's answer, and the
 * stored session is replaced only once that answer has proved complete. The code and Google
 * sign-ins share the last two steps, keep_session and signed_in_result. keep_session takes the
 * auth lock itself, while login and logout count on their caller for it.
 */
#include "core/auth.h"

#include "core/core_service.h"
#include "core/pairing_fingerprints.h"
#include "core/params.h"
#include "core/server.h"
#include "model/core_api/json_values.h"
#include "model/text/utf8_text.h"
#include "platform/codec/base64.h"

namespace korvik::auth {

namespace {
constexpr std::string_view kLoginPath = "/v1/auth/login";

// Wipes a held text on every way out.
struct WipeOnExit {
  // A reference, so the text must be declared before its guard: locals die in reverse order, and
  // the wipe needs the string still there.
  std::string& text;
  ~WipeOnExit() { wipe_text(text); }
};
}  // namespace

CoreResult login(CoreCall& call) {
  const auto& p = call.params;
  if (auto ok = params::require_object(p); !ok) return std::unexpected(ok.error());
  const auto* email = params::member(p, "email");
  if (!email || !email->is_string())
    return std::unexpected(CoreErr("invalid_params", "email is required and must be a string"));
  const auto* password = params::member(p, "password");
  if (!password || !password->is_string())
    return std::unexpected(CoreErr("invalid_params", "password is required and must be a string"));
  const auto& email_text = email->get_ref<const std::string&>();
  // The caller's copy of the password goes with the call.
  std::string& password_text = call.params.find("password")->get_ref<std::string&>();
  // Set before the device key is read, so a failure there also wipes the password.
  WipeOnExit wipe_password{password_text};

  auto public_key = CoreService::device_public_key(*call.dir);
  if (!public_key) return std::unexpected(public_key.error());
  std::string key_text = codec::base64url_encode(*public_key);
  std::string name = CoreService::device_name(call.config);

  auto written = write_body(LoginRequest{
      .email = email_text,
      .password = password_text,
      .device = {.name = name, .platform = call.config.platform, .public_key = key_text},
  });
  if (!written) return std::unexpected(CoreErr("invalid_params", "login body is not serializable"));
  std::string body = std::move(*written);
  WipeOnExit wipe_body{body};

  // A session file that cannot be loaded counts as none: the sign-in then goes out without a
  // bearer instead of failing.
  std::optional<SessionFile> previous;
  if (auto loaded = SessionFile::load(*call.dir); loaded && *loaded) previous = std::move(**loaded);
  // A view into previous, which therefore has to outlive the request.
  std::optional<std::string_view> bearer;
  if (previous) bearer = previous->token;

  auto answer = server::request(call.core.http_client(), call.config, bearer, HttpMethod::Post,
                                kLoginPath, body);
  // Wiped as soon as the request is over; the guard still covers an exception thrown by it.
  wipe_text(body);
  if (!answer) return std::unexpected(answer.error());
  auto signed_in = server::decode_login_response(kLoginPath, *answer);
  if (!signed_in) return std::unexpected(signed_in.error());
  // Empty counts as missing. The check stands before the save, so an incomplete answer leaves the
  // earlier session in place.
  if (signed_in->token.empty() || signed_in->user_id.empty() || signed_in->device_id.empty())
    return std::unexpected(
        CoreErr("server", "/v1/auth/login: response is missing token, user_id or device_id"));

  SessionFile session;
  session.token = signed_in->token;
  session.user_id = signed_in->user_id;
  session.device_id = signed_in->device_id;
  session.auth_method = "password";
  session.email = std::string(i18n::trim_white_space(email_text));
  std::optional<std::string_view> previous_user;
  if (previous) previous_user = previous->user_id;
  if (auto saved = CoreService::save_session(*call.dir, session, previous_user); !saved)
    return std::unexpected(saved.error());

  return signed_in_result(signed_in->user_id, signed_in->device_id, *public_key);
}

std::expected<void, CoreErr> keep_session(CoreCall& call, const GoogleAuthResponse& answer,
                                          std::string_view auth_method) {
  // Held over both load and save, so no other holder of the lock can change the stored user in
  // between.
  std::lock_guard lock(call.core.auth_lock());
  // An owned copy, because the loaded session ends with the if statement below and a view into it
  // would dangle.
  std::optional<std::string> previous;
  if (auto loaded = SessionFile::load(*call.dir); loaded && *loaded) previous = (*loaded)->user_id;
  SessionFile session;
  session.token = answer.token;
  session.user_id = answer.user_id;
  session.device_id = answer.device_id;
  session.auth_method = std::string(auth_method);
  session.email = answer.email;
  return CoreService::save_session(*call.dir, session, previous);
}

// public_key is this device's own key, not something the server returned; the fingerprint is taken
// from its raw bytes, not from the base64 text.
codec::Json signed_in_result(std::string_view user_id, std::string_view device_id,
                             const crypto::Bytes32& public_key) {
  return json_object_from_entries({
      {"user_id", user_id},
      {"device_id", device_id},
      {"device_public_key_b64", codec::base64url_encode(public_key)},
      {"fingerprint", key_fingerprint(public_key)},
  });
}

CoreResult logout(CoreCall& call) {
  std::optional<SessionFile> session;
  // Without a readable session there is no token to send, so the server is not told, but both
  // removals still run.
  if (auto loaded = SessionFile::load(*call.dir); loaded && *loaded) session = std::move(**loaded);
  if (session) {
    // Whatever comes back (an answer, an error, the time limit) changes nothing here.
    (void)server::request(call.core.http_client(), call.config, session->token, HttpMethod::Post,
                          "/v1/auth/logout", std::nullopt, call.core.limits().logout);
  }
  // The session goes first: if its removal fails, "machine.json" is left untouched and the caller
  // gets the error.
  if (auto removed = state_files::remove(*call.dir, "session.json"); !removed)
    return std::unexpected(removed.error());
  if (auto removed = state_files::remove(*call.dir, "machine.json"); !removed)
    return std::unexpected(removed.error());
  return codec::Json::object();
}

}  // namespace korvik::auth
