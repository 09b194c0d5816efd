/*
 * Exercises CoreService::dispatch as the gate in front of the method handlers: the checks on name,
 * configuration, state folder, session and registration, and what it does with an answer
 * afterwards, such as forgetting a rejected session or remembering fingerprints. Tests install
 * lambdas with set_handler to see the CoreCall a handler receives or to choose its answer. The
 * state folder is shared between test and core: sign_in writes session.json directly, and the next
 * dispatch acts on what it finds there. config.set has to succeed before the other methods get
 * past the configuration check.
 */
#include "core/core_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#if __has_include("testing/temp_folder.h")
#include "testing/temp_folder.h"
#else
#include "model/tests/temp_folder.h"
#endif

namespace korvik {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using testing::TempFolder;

// A core configured on a temporary folder, with the stubs' calls recorded.
struct Fixture {
  // Declared first because state is built from tmp.path(); it is also destroyed last, so the
  // folder outlives the core that uses it.
  TempFolder tmp;
  fs::path state = tmp.path() / "core";
  CoreService core;

  Fixture() {
    EXPECT_TRUE(core.dispatch("config.set", {{"api_base", "https://api.example"},
                                             {"state_dir", state.string()},
                                             {"google_client_id", "id"},
                                             {"google_client_secret", ""}}));
  }
  // Signs in without any request by writing the file a real sign-in would leave. The folders are
  // created here because no earlier call may have made them. The token goes into the JSON text
  // unescaped, so it must not contain quotes or backslashes.
  void sign_in(std::string token = "tok") {
    fs::create_directories(state / "tickets");
    testing::write_file(state / "session.json",
                        R"({"token":")" + token + R"(","user_id":"u","device_id":"d"})");
  }
};

TEST(CoreDispatch, MethodTableAndGuards) {
  CoreService fresh;
  // Pins the size of the method table, so adding or removing a method has to be a deliberate
  // change here too.
  EXPECT_EQ(CoreService::methods().size(), 32u);
  // Names must match exactly: other case, surrounding spaces and a bare prefix are all refused.
  // The service is still unconfigured, so this also shows that the name is checked before the
  // configuration.
  for (std::string_view name : {"", "Auth.login", " auth.login", "auth.login ", "auth"})
    EXPECT_EQ(fresh.dispatch(name, Json::object()).error(),
              CoreErr("unknown_method", "unknown method: " + std::string(name)));
  for (std::string_view m : CoreService::methods()) {
    // config.set is what ends the unconfigured state, so it cannot answer not_configured itself.
    if (m == "config.set") continue;
    EXPECT_EQ(fresh.dispatch(m, Json::object()).error(),
              CoreErr("not_configured", "config.set has not been called"))
        << m;
  }

  Fixture f;
  // Handlers answer after the guards; session-bound ones need the session first.
  EXPECT_EQ(f.core.dispatch("auth.email.begin", Json::object()).error(),
            CoreErr("invalid_params", "email is required and must be a string"));
  EXPECT_EQ(f.core.dispatch("phones.grants", Json::object()).error(),
            CoreErr("not_logged_in", "auth.login has not been called"));
  f.sign_in();
  // With a session in place the same call gets one guard further and stops at the missing
  // registration.
  EXPECT_EQ(f.core.dispatch("phones.grants", Json::object()).error(),
            CoreErr("not_registered", "machines.register has not been called"));
  // A file that exists but cannot be read as a session is an io error, not "not logged in". The
  // message reports its size: "{bad" is 4 bytes.
  testing::write_file(f.state / "session.json", "{bad");
  EXPECT_EQ(f.core.dispatch("phones.grants", Json::object()).error(),
            CoreErr("io", "session.json: not a valid session (4 bytes)"));
  EXPECT_EQ(f.core.dispatch("auth.google.available", Json::object())->dump(),
            R"({"available":false})");
  EXPECT_EQ(f.core.dispatch("auth.session", Json::object()).error(),
            CoreErr("io", "session.json: not a valid session (4 bytes)"));

  // A failed config.set keeps the earlier configuration.
  EXPECT_EQ(f.core.dispatch("config.set", {{"api_base", "ftp://x"}}).error().code,
            "invalid_params");
  EXPECT_EQ(f.core.config_snapshot()->api_base, "https://api.example");
  // A handler can be installed only under a name from the method table; another name is reported
  // with false.
  EXPECT_FALSE(f.core.set_handler("no.such", nullptr));
}

TEST(CoreDispatch, FolderGuardAndVersionCheck) {
  Fixture f;
  // Starts with a text no call here sends, so finding no value later proves the handler ran and
  // overwrote it.
  std::optional<std::string> seen_token = "unset";
  f.core.set_handler("version.check", [&](CoreCall& call) -> CoreResult {
    seen_token = call.token;
    return Json{{"status", "ok"}};
  });
  // The state folder cannot be made: a regular file stands where it would go.
  testing::write_file(f.tmp.path() / "blocker", "x");
  // config.set succeeds although the folder cannot be created; the problem surfaces at the first
  // call that needs the folder.
  ASSERT_TRUE(f.core.dispatch(
      "config.set",
      {{"api_base", "https://a"}, {"state_dir", (f.tmp.path() / "blocker" / "core").string()}}));
  EXPECT_EQ(f.core.dispatch("auth.session", Json::object()).error().code, "io");
  // version.check still reaches its handler without a usable folder, only without a token.
  EXPECT_TRUE(f.core.dispatch("version.check", Json::object()));
  EXPECT_EQ(seen_token, std::nullopt);
  // Back on a usable folder: a corrupt session still sends no token, a good one does.
  ASSERT_TRUE(
      f.core.dispatch("config.set", {{"api_base", "https://a"}, {"state_dir", f.state.string()}}));
  f.sign_in();
  // Valid JSON of the wrong shape: an array is not a session object.
  testing::write_file(f.state / "session.json", "[]");
  EXPECT_TRUE(f.core.dispatch("version.check", Json::object()));
  EXPECT_EQ(seen_token, std::nullopt);
  f.sign_in("tok-v");
  EXPECT_TRUE(f.core.dispatch("version.check", Json::object()));
  EXPECT_EQ(seen_token, "tok-v");
  // "auth.google.available" never touches the disk.
  fs::remove_all(f.state);
  EXPECT_TRUE(f.core.dispatch("auth.google.available", Json::object()));
  EXPECT_FALSE(fs::exists(f.state));
}

TEST(CoreDispatch, RejectedTokenForgetsOnlyThatSession) {
  struct Case {
    std::string code;
    bool forgotten;
  };
  // A rejected token can arrive under either of two codes, the bare status or the name the server
  // gave. A 403 or a network failure says nothing against the token, so the session stays.
  for (auto [code, forgotten] : {Case{"http_401", true}, Case{"unauthorized", true},
                                 Case{"http_403", false}, Case{"network", false}}) {
    // A new folder for each code, so a session removed in one pass cannot affect the next.
    Fixture f;
    f.sign_in();
    f.core.set_handler("machines.list", [code](CoreCall&) -> CoreResult {
      return std::unexpected(CoreErr(code, "rejected"));
    });
    EXPECT_EQ(f.core.dispatch("machines.list", Json::object()).error().code, code);
    EXPECT_EQ(!fs::exists(f.state / "session.json"), forgotten) << code;
  }
  // A sign-in saved while the rejected call was in flight is kept.
  Fixture f;
  f.sign_in("old");
  // The call starts with "old", and the file holds "new" by the time the 401 comes back. The
  // session is dropped only if the file still holds the token that was rejected.
  f.core.set_handler("machines.list", [&](CoreCall&) -> CoreResult {
    f.sign_in("new");
    return std::unexpected(CoreErr("http_401", "rejected"));
  });
  EXPECT_EQ(f.core.dispatch("machines.list", Json::object()).error().code, "http_401");
  EXPECT_EQ(SessionFile::load(StateDir{f.state}).value()->token, "new");
  // "auth." answers never forget the session.
  f.core.set_handler("auth.logout", [](CoreCall&) -> CoreResult {
    return std::unexpected(CoreErr("http_401", "x"));
  });
  (void)f.core.dispatch("auth.logout", Json::object());
  EXPECT_TRUE(fs::exists(f.state / "session.json"));
}

TEST(CoreDispatch, FingerprintCache) {
  Fixture f;
  f.sign_in();
  // Only entries with a string id and a non-empty string fingerprint are kept, and a repeated id
  // takes the later one: p1 ends up as "cccc", not "aaaa", while p2, 7 and p3 leave nothing
  // behind.
  f.core.set_handler("pair.pending", [](CoreCall&) -> CoreResult {
    return Json::parse(R"({"pairings":[
        {"pairing_id":"p1","fingerprint":"aaaa"},
        {"pairing_id":"p2","fingerprint":""},
        {"pairing_id":7,"fingerprint":"bbbb"},
        {"pairing_id":"p3","fingerprint":null},
        {"pairing_id":"p1","fingerprint":"cccc"}]})");
  });
  std::optional<std::string> shown = "unset";
  f.core.set_handler("pair.approve", [&](CoreCall& call) -> CoreResult {
    shown = call.shown_fingerprint;
    return Json::object();
  });
  // Lets a sign-in succeed without a server, so that only the dispatcher's own clearing of the
  // cache is observed.
  f.core.set_handler("auth.login", [](CoreCall&) -> CoreResult { return Json::object(); });
  auto approve = [&](Json params) {
    // Reset before each call, so a value left from the previous approval cannot pass for a new
    // one.
    shown = "unset";
    EXPECT_TRUE(f.core.dispatch("pair.approve", std::move(params)));
    return shown;
  };
  ASSERT_TRUE(f.core.dispatch("pair.pending", Json::object()));
  EXPECT_EQ(approve({{"pairing_id", "p1"}}), "cccc");
  EXPECT_EQ(approve({{"pairing_id", "p2"}}), std::nullopt);
  EXPECT_EQ(approve({{"pairing_id", 7}}), std::nullopt);
  // Parameters that are not an object still reach the handler, just without a fingerprint.
  EXPECT_EQ(approve(Json::array()), std::nullopt);
  // A failed listing keeps the cache; sign-in and config.set empty it.
  f.core.set_handler("pair.pending", [](CoreCall&) -> CoreResult {
    return std::unexpected(CoreErr("network", "x"));
  });
  (void)f.core.dispatch("pair.pending", Json::object());
  EXPECT_EQ(approve({{"pairing_id", "p1"}}), "cccc");
  ASSERT_TRUE(f.core.dispatch("auth.login", Json::object()));
  EXPECT_EQ(approve({{"pairing_id", "p1"}}), std::nullopt);

  // A "pairings" member that is an object instead of an array gives an empty table, not an error.
  pairing::FingerprintTable t =
      pairing::collect_fingerprints(Json::parse(R"({"pairings":{"p":1}})"));
  EXPECT_TRUE(t.empty());
}

TEST(CoreDispatch, ConcurrentFirstCallsShareOneFolderAndKey) {
  Fixture f;
  // Atomic because the handler may run on several threads at once.
  std::atomic<int> ok{0};
  // Counts the calls that find the tickets folder already there when their handler runs. The test
  // never signs in, so the folder has to come from the racing calls themselves.
  f.core.set_handler("auth.login", [&](CoreCall& call) -> CoreResult {
    if (call.dir && fs::is_directory(call.dir->root / "tickets")) ++ok;
    return Json::object();
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] { (void)f.core.dispatch("auth.login", Json::object()); });
  // Joining first makes the count final and keeps the fixture alive for as long as the threads
  // refer to it.
  for (auto& t : threads) t.join();
  // The dispatch results are dropped, but a call that failed before its handler would leave the
  // count below six.
  EXPECT_EQ(ok, 6);
}

}  // namespace
}  // namespace korvik
