/*
 * Checks how CoreConfig::from_params turns a JSON parameter object into a configuration: which
 * input it refuses and with which exact message, what it fills in for absent members, and how the
 * Google client pair is chosen. The tests mostly start from one valid object built by with(),
 * change a single member and inspect the returned value or error. The Google client settings can
 * come from process environment variables, so the tests that look at them first pin both variables
 * with ScopedEnv; otherwise the settings of the machine running the test would decide the outcome.
 */
#include "core/core_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvik {
namespace {

using codec::Json;

// Sets or clears one environment variable for a test and restores it afterwards.
class ScopedEnv {
 public:
  // A null value unsets the variable, while "" leaves it set but empty; the tests rely on that
  // difference.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old text is copied before the variable changes, because a later setenv may invalidate
    // the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  // Without a value the variable did not exist before, so the destructor unsets it instead of
  // leaving an empty one behind.
  std::optional<std::string> old_;
};

// A discarded value removes the key, so a case can tell an absent member from one that is present
// but null.
Json with(std::string_view key, Json value) {
  Json p = {{"api_base", "https://api.example"}, {"state_dir", "/var/korvik/core"}};
  if (value.is_discarded())
    p.erase(std::string(key));
  else
    p[std::string(key)] = std::move(value);
  return p;
}

TEST(CoreConfigTest, ValidationTable) {
  const Json gone = Json(Json::value_t::discarded);
  struct Case {
    Json params;
    std::string_view error;  // empty: accepted
  };
  // Apart from the first two rows, each row spoils one member of an otherwise valid object, so the
  // message can only come from that member. The path rule concerns the last component: "/a/.." is
  // refused but "/a/../core" passes. Plain http is matched against the exact host text, so
  // "LOCALHOST" and "[::1]" are refused although "localhost" is accepted.
  const Case cases[] = {
      {Json::object(), "api_base is required"},
      {Json::array(), "params must be an object"},
      {with("api_base", 5), "api_base must be a string"},
      {with("api_base", nullptr), "api_base is required"},
      {with("api_base", "ftp://x"), "api_base: must start with https://"},
      {with("api_base", "HTTPS://x"), "api_base: must start with https://"},
      {with("api_base", "https://"), "api_base: missing host"},
      {with("api_base", "https:///path"), "api_base: missing host"},
      {with("api_base", "https://user@host"), "api_base: invalid authority"},
      {with("api_base", "https://ho st"), "api_base: invalid authority"},
      {with("api_base", "https://ho\xe3\x80\x80st"), "api_base: invalid authority"},
      {with("api_base", "https://a\\b"), "api_base: invalid authority"},
      {with("api_base", "https://[]"), "api_base: missing host"},
      {with("api_base", "https://:443"), "api_base: missing host"},
      {with("api_base", "http://localhost:8080/api"), ""},
      {with("api_base", "http://127.0.0.1"), ""},
      {with("api_base", "http://10.0.0.1"),
       "api_base: plain http is allowed only for 127.0.0.1 or localhost"},
      {with("api_base", "http://LOCALHOST"),
       "api_base: plain http is allowed only for 127.0.0.1 or localhost"},
      {with("api_base", "http://[::1]"),
       "api_base: plain http is allowed only for 127.0.0.1 or localhost"},
      {with("state_dir", gone), "state_dir is required"},
      {with("state_dir", true), "state_dir must be a string"},
      {with("state_dir", "relative/core"), "state_dir must be an absolute path"},
      {with("state_dir", "/a/core/"),
       "state_dir must name a directory without a trailing slash, '.' or '..'"},
      {with("state_dir", "/a/core\\"),
       "state_dir must name a directory without a trailing slash, '.' or '..'"},
      {with("state_dir", "/a/.."),
       "state_dir must name a directory without a trailing slash, '.' or '..'"},
      {with("state_dir", "/a/."),
       "state_dir must name a directory without a trailing slash, '.' or '..'"},
      {with("state_dir", "/a/../core"), ""},
      {with("platform", "Windows"), "platform must be macos or windows"},
      {with("platform", 1), "platform must be a string"},
      {with("platform", "macos"), ""},
      {with("app_version", Json::array()), "app_version must be a string"},
      {with("device_name", 3), "device_name must be a string"},
      {with("google_auth_url", "http://evil"),
       "google_auth_url: plain http is allowed only for 127.0.0.1 or localhost"},
      {with("google_token_url", 7), "google_token_url must be a string"},
      {with("google_client_id", 7), "google_client_id must be a string"},
  };
  for (const auto& c : cases) {
    auto got = CoreConfig::from_params(c.params);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read on
      // a result that holds a value.
      EXPECT_TRUE(got) << c.params.dump() << ": " << got.error().message;
    } else {
      // Stops the test here on an unexpected success, since the next line reads error().
      ASSERT_FALSE(got) << c.params.dump();
      EXPECT_EQ(got.error(), CoreErr("invalid_params", c.error)) << c.params.dump();
    }
  }
}

TEST(CoreConfigTest, DefaultsAndStoredForms) {
  // Both variables are cleared so that the client id below falls through to the built-in one.
  ScopedEnv id("KORVIK_GOOGLE_DESKTOP_CLIENT_ID", nullptr);
  ScopedEnv secret("KORVIK_GOOGLE_DESKTOP_CLIENT_SECRET", nullptr);
  // Every trailing slash goes, not just one: "/v//" is stored as "/v".
  auto c = CoreConfig::from_params(with("api_base", "https://api.example/v//")).value();
  EXPECT_EQ(c.api_base, "https://api.example/v");
  EXPECT_EQ(c.state_dir, "/var/korvik/core");
  EXPECT_EQ(c.platform, "windows");
  EXPECT_EQ(c.app_version, "2.0.0");
  EXPECT_EQ(c.os_version, "");
  EXPECT_EQ(c.google_auth_url, config::kGoogleAuthUrl);
  EXPECT_EQ(c.google_token_url, config::kGoogleTokenUrl);
  EXPECT_EQ(c.google_client_id, config::builtin_google_client_id());
  // Given URLs lose their trailing slash; a null optional takes the default.
  auto p = with("google_auth_url", "https://id.example/auth/");
  p["app_version"] = nullptr;
  c = CoreConfig::from_params(p).value();
  EXPECT_EQ(c.google_auth_url, "https://id.example/auth");
  EXPECT_EQ(c.app_version, "2.0.0");
}

TEST(CoreConfigTest, GoogleClientFromEnvironment) {
  struct Case {
    const char* env_id;
    // Without a value the member is left out of the parameters, which is not the same as giving
    // "".
    std::optional<std::string> param_id;
    std::string want;
  };
  // A given parameter wins over the environment even when it is empty: "env-id" with "" yields "".
  const Case cases[] = {
      {"env-id", std::nullopt, "env-id"},
      {"", std::nullopt, ""},  // set but empty stays empty
      {"env-id", "given", "given"},
      {"env-id", "", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv id("KORVIK_GOOGLE_DESKTOP_CLIENT_ID", c.env_id);
    ScopedEnv secret("KORVIK_GOOGLE_DESKTOP_CLIENT_SECRET", "env-secret");
    auto p = with("device_name", "pc");
    if (c.param_id) p["google_client_id"] = *c.param_id;
    auto config = CoreConfig::from_params(p).value();
    EXPECT_EQ(config.google_client_id, c.want);
    // No case passes a secret, so it comes from the environment even where the id came from a
    // parameter.
    EXPECT_EQ(config.google_client_secret, "env-secret");
  }
}

}  // namespace
}  // namespace korvik
