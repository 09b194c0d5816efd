/*
 * Checks that a CoreHook configures its inner core on demand: an ordinary call first runs the
 * provider, sends its setup as "config.set" and only then reaches the core. Counting puts a
 * ScriptedCore behind the hook and tallies provider runs and "config.set" calls, which lets the
 * tests tell a retry from a reuse. The last test swaps the script for the real client and changes
 * LOCALAPPDATA for the whole process while it runs.
 */
#include "app/src/core/core_hook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "app/src/core/core_client.h"
#include "model/core_api/scripted_core.h"
#include "model/core_api/typed_client.h"
#if __has_include("testing/temp_folder.h")
#include "testing/temp_folder.h"
#else
#include "model/tests/temp_folder.h"
#endif

namespace korvik {
namespace {

using codec::Json;

// A scripted inner core that counts "config.set" and answers everything else.
struct Counting {
  // Borrowed: the hook owns the core, so this is valid only while the hook made by hook() lives.
  ScriptedCore* inner = nullptr;
  std::atomic<int> provider_calls{0};

  // The provider captures `this`, so the Counting must outlive the hook; the tests declare it
  // first for that reason.
  std::unique_ptr<CoreHook> hook(std::function<bool()> provider_ok) {
    auto core = std::make_unique<ScriptedCore>();
    inner = core.get();
    inner->set_reply("config.set", Json::object());
    inner->set_reply("auth.session", Json{{"ok", true}});
    return std::make_unique<CoreHook>(
        std::move(core), [this, provider_ok]() -> std::expected<CoreSetup, CoreErr> {
          // Counted before the check, so failed attempts are included.
          ++provider_calls;
          if (!provider_ok())
            return std::unexpected(CoreErr("state_dir", "Korvik state folder: no"));
          return CoreSetup{"https://a", "/s", "1.7.3", "os", "pc"};
        });
  }
  int config_sets() const {
    int n = 0;
    for (auto& c : inner->calls()) n += c.method == "config.set";
    return n;
  }
};

TEST(CoreHookTest, ProviderFailureIsRetried) {
  Counting c;
  bool ok = false;
  auto hook = c.hook([&] { return ok; });
  EXPECT_EQ(hook->call("auth.session", Json::object()).error(),
            CoreErr("state_dir", "Korvik state folder: no"));
  EXPECT_TRUE(c.inner->calls().empty());  // nothing reached the core
  ok = true;
  EXPECT_TRUE(hook->call("auth.session", Json::object()));
  EXPECT_TRUE(hook->call("auth.session", Json::object()));
  // Three calls: the first fails in the provider, the second runs it again and configures, the
  // third reuses that. Hence two provider runs but one "config.set".
  EXPECT_EQ(c.provider_calls, 2);
  EXPECT_EQ(c.config_sets(), 1);
  auto calls = c.inner->calls();
  EXPECT_EQ(calls.front().method, "config.set");
  EXPECT_EQ(calls.front().params["platform"], "windows");
}

TEST(CoreHookTest, RejectedConfigurationIsRetried) {
  Counting c;
  auto hook = c.hook([] { return true; });
  // Replies are used up in order: the first configuration is refused, the second accepted.
  c.inner->set_replies(
      "config.set",
      {std::unexpected(CoreErr("invalid_params", "api_base is required")), Json::object()});
  EXPECT_EQ(hook->call("auth.session", Json::object()).error().code, "invalid_params");
  EXPECT_FALSE(hook->configured());
  EXPECT_TRUE(hook->call("auth.session", Json::object()));
  EXPECT_TRUE(hook->configured());
}

TEST(CoreHookTest, ConfigSetPassesThrough) {
  Counting c;
  auto hook = c.hook([] { return true; });
  EXPECT_TRUE(hook->call("config.set", Json{{"x", 1}}));
  // A caller's own "config.set" does not count as the hook's configuration, so the next call still
  // sends one, making two.
  EXPECT_FALSE(hook->configured());
  EXPECT_EQ(c.provider_calls, 0);
  EXPECT_TRUE(hook->call("auth.session", Json::object()));
  EXPECT_EQ(c.config_sets(), 2);
}

TEST(CoreHookTest, ConcurrentFirstCallsConfigureOnce) {
  Counting c;
  auto hook = c.hook([] {
    // Holds the first configuration open so that the other threads arrive while it is still
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { ok += hook->call("auth.session", Json::object()).has_value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(c.provider_calls, 1);
  EXPECT_EQ(c.config_sets(), 1);
}

// The real client end to end: the core folder under LOCALAPPDATA, configured on first use.
TEST(CoreHookTest, NewCoreClient) {
  testing::TempFolder tmp;
  const char* old = std::getenv("LOCALAPPDATA");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

  ::setenv("LOCALAPPDATA", tmp.path().c_str(), 1);
  auto client = services::new_core_client("Linux 6", "pc");
  // This error shows that configuration succeeded; a folder failure would give "state_dir", as
  // below.
  EXPECT_EQ(core_api::auth_session(*client).error(), CoreErr("not_logged_in", "no session"));
  auto setup = app::core_config_provider("Linux 6", "pc").value();
  EXPECT_EQ(setup.api_base, "https://api.korvik.app");
  EXPECT_EQ(setup.app_version, "1.7.3");
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(setup.state_dir) / "tickets"));
  EXPECT_EQ(core_api::auth_google_available(*client).value(), false);

  // A regular file cannot hold subfolders, so creating the state folder beneath it fails.
  testing::write_file(tmp.path() / "file", "x");
  ::setenv("LOCALAPPDATA", (tmp.path() / "file").c_str(), 1);
  auto broken = services::new_core_client("Linux 6", "pc");
  auto err = core_api::auth_session(*broken).error();
  EXPECT_EQ(err.code, "state_dir");
  EXPECT_TRUE(err.message.starts_with("Korvik state folder: ")) << err.message;

  // An unset variable differs from an empty one, so each case is restored in its own way.
  if (saved) {
    ::setenv("LOCALAPPDATA", saved->c_str(), 1);
  } else {
    ::unsetenv("LOCALAPPDATA");
  }
}

}  // namespace
}  // namespace korvik
