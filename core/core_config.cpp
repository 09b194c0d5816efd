/*
 * Turns the JSON parameters of a configuration call into a checked CoreConfig, stopping at the
 * first value that fails. from_params reads the fields in a fixed order: the two required ones,
 * four plain texts, two URLs, then the two Google client texts. Small readers tell an absent field
 * from one of the wrong type, while the config functions hold the URL, path and environment rules.
 * Nothing is kept between calls, and the caller gets either a complete config or one error.
 */
#include "core/core_config.h"

#include <fmt/format.h>

#include <cstdlib>

#include "model/text/utf8_text.h"
#include "platform/codec/utf8.h"

namespace korvik {

namespace {

CoreErr invalid(std::string message) {
  return CoreErr::with_message("invalid_params", std::move(message));
}

// Unicode White_Space, by the same rule the catalogue trims with.
bool has_white_space(std::string_view text) {
  // Works by character rather than byte, so multi-byte spaces count too: a character that trims
  // away to nothing is white space.
  for (std::string_view ch : i18n::split_characters(text))
    if (i18n::trim_white_space(ch).empty()) return true;
  return false;
}

// Absent or null: none; a string: its text; anything else: "{field} must be a string".
std::expected<std::optional<std::string>, CoreErr> optional_string(const codec::Json& params,
                                                                   std::string_view field) {
  auto it = params.find(field);
  // The outer expected carries the type error and the inner optional the absence, so callers must
  // test both before using the text.
  if (it == params.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(invalid(fmt::format("{} must be a string", field)));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::string, CoreErr> required_string(const codec::Json& params,
                                                    std::string_view field) {
  // An empty string passes here; from_params relies on check_url and is_absolute to refuse it.
  auto it = params.find(field);
  if (it == params.end() || it->is_null())
    return std::unexpected(invalid(fmt::format("{} is required", field)));
  if (!it->is_string()) return std::unexpected(invalid(fmt::format("{} must be a string", field)));
  return it->get<std::string>();
}

}  // namespace

namespace config {

std::string_view builtin_google_client_id() { return KORVIK_BUILTIN_GOOGLE_CLIENT_ID; }
std::string_view builtin_google_client_secret() { return KORVIK_BUILTIN_GOOGLE_CLIENT_SECRET; }

std::expected<std::string, CoreErr> check_url(std::string_view field, std::string_view text) {
  auto problem = [&](std::string_view what) {
    return std::unexpected(invalid(fmt::format("{}: {}", field, what)));
  };
  std::string_view rest;
  bool secure = false;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
    secure = true;
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return problem("must start with https://");
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return problem("missing host");
  if (authority.find_first_of("@\\") != std::string_view::npos) return problem("invalid authority");
  if (has_white_space(authority)) return problem("invalid authority");
  std::string_view host;
  // A bracketed IPv6 host contains colons itself, so it ends at "]" and not at the first ":".
  if (authority.starts_with('[')) {
    host = authority.substr(0, authority.find(']'));
    while (host.starts_with('[')) host.remove_prefix(1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return problem("missing host");
  // The host is compared whole, so "localhost.example.com" does not count as local; neither does
  // "[::1]".
  if (!secure && host != "127.0.0.1" && host != "localhost")
    return problem("plain http is allowed only for 127.0.0.1 or localhost");
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

bool is_absolute(std::string_view path) {
#ifdef _WIN32
  // "C:\data" passes, but "C:data" does not, because it depends on the drive's current folder. The
  // cast matters: isalpha is undefined for negative char values.
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/'))
    return true;
  return path.starts_with("\\\\") || path.starts_with("//");
#else
  return path.starts_with('/');
#endif
}

// "/srv/state" passes with "state"; "/srv/state/" fails because its last piece is empty.
bool names_directory(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  return !last.empty() && last != "." && last != "..";
}

std::string env_or_default(std::string_view fallback, std::string_view variable) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(variable).c_str());
  if (value != nullptr && codec::is_valid_utf8(value)) return value;
  return std::string(fallback);
}

}  // namespace config

// Fills a local config and returns it only at the end, so a failure never exposes a half-filled
// one.
std::expected<CoreConfig, CoreErr> CoreConfig::from_params(const codec::Json& params) {
  if (!params.is_object()) return std::unexpected(invalid("params must be an object"));
  CoreConfig out;

  auto api_base = required_string(params, "api_base");
  if (!api_base) return std::unexpected(api_base.error());
  auto checked = config::check_url("api_base", *api_base);
  if (!checked) return std::unexpected(checked.error());
  out.api_base = std::move(*checked);

  auto state_dir = required_string(params, "state_dir");
  if (!state_dir) return std::unexpected(state_dir.error());
  if (!config::is_absolute(*state_dir))
    return std::unexpected(invalid("state_dir must be an absolute path"));
  if (!config::names_directory(*state_dir))
    return std::unexpected(
        invalid("state_dir must name a directory without a trailing slash, '.' or '..'"));
  out.state_dir = std::move(*state_dir);

  // Optional texts in their checking order; the first bad one ends the check.
  struct Text {
    std::string_view field;
    std::string* into;
  };
  const Text plain[] = {{"platform", &out.platform},
                        {"app_version", &out.app_version},
                        {"os_version", &out.os_version},
                        {"device_name", &out.device_name}};
  // An absent field keeps the default from CoreConfig, while an empty string replaces it.
  for (const auto& t : plain) {
    auto v = optional_string(params, t.field);
    if (!v) return std::unexpected(v.error());
    if (*v) *t.into = std::move(**v);
    // Tested after the assignment, so the default is checked too and an empty platform is refused.
    if (t.field == "platform" && out.platform != "windows" && out.platform != "macos")
      return std::unexpected(invalid("platform must be macos or windows"));
  }

  const std::pair<Text, std::string_view> urls[] = {
      {{"google_auth_url", &out.google_auth_url}, config::kGoogleAuthUrl},
      {{"google_token_url", &out.google_token_url}, config::kGoogleTokenUrl}};
  for (const auto& [t, fallback] : urls) {
    auto v = optional_string(params, t.field);
    if (!v) return std::unexpected(v.error());
    // Only an absent or null URL gets the Google default; an empty string goes on to check_url and
    // fails there.
    if (!*v) {
      *t.into = std::string(fallback);
      continue;
    }
    auto url = config::check_url(t.field, **v);
    if (!url) return std::unexpected(url.error());
    *t.into = std::move(*url);
  }

  const std::tuple<Text, std::string_view, std::string_view> secrets[] = {
      {{"google_client_id", &out.google_client_id},
       config::builtin_google_client_id(),
       config::kClientIdVariable},
      {{"google_client_secret", &out.google_client_secret},
       config::builtin_google_client_secret(),
       config::kClientSecretVariable}};
  // The parameter wins over the environment variable, and that over the built-in text. An empty
  // string counts as given at either level, so it can blank out a built-in value and make Google
  // sign-in unavailable.
  for (const auto& [t, fallback, variable] : secrets) {
    auto v = optional_string(params, t.field);
    if (!v) return std::unexpected(v.error());
    *t.into = *v ? std::move(**v) : config::env_or_default(fallback, variable);
  }
  return out;
}

}  // namespace korvik
