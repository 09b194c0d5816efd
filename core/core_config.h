// The core's configuration, validated from the parameters of "config.set". Each call
// works on its own copy, so a "config.set" landing mid-call does not change that call.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/core_api/core_err.h"
#include "platform/codec/json.h"

namespace korvik {

struct CoreConfig {
  std::string api_base;  // no trailing '/'
  std::string state_dir;
  std::string platform = "windows";
  std::string app_version = "2.0.0";
  std::string os_version;
  std::string device_name;
  std::string google_auth_url;
  std::string google_token_url;
  std::string google_client_id;  // empty: not configured
  std::string google_client_secret;

  // Every failure is "invalid_params" with the message of the first problem found.
  static std::expected<CoreConfig, CoreErr> from_params(const codec::Json& params);
};

namespace config {

inline constexpr std::string_view kGoogleAuthUrl = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kGoogleTokenUrl = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kClientIdVariable = "KORVIK_GOOGLE_DESKTOP_CLIENT_ID";
inline constexpr std::string_view kClientSecretVariable = "KORVIK_GOOGLE_DESKTOP_CLIENT_SECRET";

// The built-in desktop client id and secret of this build (empty unless configured).
std::string_view builtin_google_client_id();
std::string_view builtin_google_client_secret();

// https, or plain http to 127.0.0.1 / localhost only; the accepted text without its
// trailing slashes. Messages are "{field}: {problem}".
std::expected<std::string, CoreErr> check_url(std::string_view field, std::string_view text);
// Absolute by this platform's rules (on Linux: begins with '/').
bool is_absolute(std::string_view path);
// The last piece after '/' or '\' is a name (not empty, ".", "..").
bool names_directory(std::string_view path);
// The variable's value when set and valid UTF-8 (an empty value stays empty), else the default.
std::string env_or_default(std::string_view fallback, std::string_view variable);

}  // namespace config
}  // namespace korvik
