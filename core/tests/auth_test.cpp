/*
 * Exercises password sign-in, the stored session and sign-out through the core's dispatch, then
 * checks both what the fake server received and what lies in the state folder. Three files there
 * carry the state: device.key is made once and outlives sign-outs, session.json holds the current
 * user and token, and machine.json belongs to the signed-in user. Sign-in reads the old session
 * first, for its token and its user, and then replaces it. Sign-out removes the session and the
 * machine file whatever the server answers.
 */
#include <gtest/gtest.h>

#include "core/pairing_fingerprints.h"
#include "core/tests/account_fixture.h"

namespace korvik {
namespace {

using namespace std::chrono_literals;
using codec::Json;
using testing::Fault;

TEST(PasswordSignIn, ParametersFirst) {
  AccountFixture f;
  struct Case {
    Json params;
    std::string message;
  };
  // A null email is treated like a missing one, and wrong types get the same message as absent
  // values.
  const Case cases[] = {
      {Json::array(), "params must be an object"},
      {{{"password", "p"}}, "email is required and must be a string"},
      {{{"email", nullptr}, {"password", "p"}}, "email is required and must be a string"},
      {{{"email", "a@x"}, {"password", 5}}, "password is required and must be a string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(f.core.dispatch("auth.login", c.params).error(),
              CoreErr("invalid_params", c.message));
  // Bad parameters are refused before anything happens: no key is created and no request goes out.
  EXPECT_FALSE(f.has("device.key"));
  EXPECT_EQ(f.sent(), 0u);
}

TEST(PasswordSignIn, OneDeviceKeyAndTheStoredSession) {
  AccountFixture f;
  // A refused sign-in still makes the device key; the password never reaches a message.
  auto refused = f.core.dispatch("auth.login", {{"email", "a@x"}, {"password", "wrong-pw"}});
  EXPECT_EQ(refused.error(), CoreErr("invalid_credentials",
                                     "/v1/auth/login: server answered 401 invalid_credentials"));
  EXPECT_TRUE(f.has("device.key"));
  EXPECT_FALSE(f.has("session.json"));
  // Empty texts go to the server as they are.
  EXPECT_EQ(f.core.dispatch("auth.login", {{"email", ""}, {"password", ""}}).error().code,
            "invalid_credentials");

  auto r = f.sign_in();
  auto logins = f.server.logins();
  // The two refused attempts above are not in this list; it holds accepted sign-ins only.
  ASSERT_EQ(logins.size(), 1u);
  std::string key = logins[0].public_key;
  EXPECT_EQ(r["device_public_key_b64"], key);
  // The fingerprint is computed from the decoded 32 key bytes, not from their base64 text.
  EXPECT_EQ(r["fingerprint"], auth::key_fingerprint(*pairing::decode_key32(key)));
  EXPECT_EQ(r["user_id"], "u1");
  EXPECT_EQ(logins[0].device_name, "Desk");
  EXPECT_EQ(logins[0].device_platform, "windows");
  // No session was stored yet, so there was no token to send along.
  EXPECT_EQ(logins[0].bearer, std::nullopt);
  auto body = Json::parse(f.server.requests().back().body);
  EXPECT_EQ(
      body.dump(),
      Json::parse(fmt::format(R"({{"email":"a@x","password":"pw-a","device":{{"kind":"desktop",)"
                              R"("name":"Desk","platform":"windows","public_key":"{}"}}}})",
                              key))
          .dump());
  auto session = Json::parse(f.file("session.json"));
  EXPECT_EQ(session["auth_method"], "password");
  EXPECT_EQ(session["email"], "a@x");
  EXPECT_EQ(session["device_id"], r["device_id"]);
  EXPECT_TRUE(f.server.is_valid(session["token"].get<std::string>()));
  // The whole text is compared, so an extra field, such as the session's token, would fail here.
  EXPECT_EQ(
      f.call("auth.session")->dump(),
      fmt::format(R"({{"user_id":"u1","device_id":{},"email":"a@x","auth_method":"password"}})",
                  r["device_id"].dump()));

  // The next sign-in carries the stored token and the same key.
  std::string token = f.session_token();
  f.sign_in();
  logins = f.server.logins();
  EXPECT_EQ(logins.back().bearer, "Bearer " + token);
  EXPECT_EQ(logins.back().public_key, key);
}

TEST(PasswordSignIn, MachineFileFollowsTheUser) {
  AccountFixture f;
  f.server.add_account(" c@x ", "pw-c", "u3");
  const std::string machine = R"({"machine_id":"m1","slot":"s1"})";
  // No earlier session: the registration stays.
  testing::write_file(f.state / "machine.json", machine);
  f.sign_in();
  EXPECT_TRUE(f.has("machine.json"));
  f.sign_in();  // same user
  EXPECT_TRUE(f.has("machine.json"));
  // The stored session belongs to u1 and the answer names u3, so the registration of the former
  // user has to go.
  f.sign_in(" c@x ", "pw-c");  // another user
  EXPECT_FALSE(f.has("machine.json"));
  EXPECT_EQ(Json::parse(f.file("session.json"))["email"], "c@x");  // stored trimmed
  EXPECT_EQ(f.server.logins().back().email, " c@x ");              // sent as given

  // An unusable stored session counts as none and is replaced.
  testing::write_file(f.state / "machine.json", machine);
  // The file cannot be parsed, so there is no earlier user to compare with and no token to send.
  // That is why machine.json survives although a different user signs in.
  testing::write_file(f.state / "session.json", "{broken");
  f.sign_in("b@x", "pw-b");
  EXPECT_TRUE(f.has("machine.json"));
  EXPECT_EQ(f.server.logins().back().bearer, std::nullopt);
  EXPECT_EQ(Json::parse(f.file("session.json"))["email"], "b@x");

  // An answer without a device id is refused and changes nothing.
  std::string before = f.file("session.json");
  // An empty device_id counts as missing even though the status is 200 and the other two fields
  // are filled.
  f.server.fail_next("POST", "/v1/auth/login",
                     Fault::with_body(200, R"({"user_id":"u9","device_id":"","token":"t9"})"));
  EXPECT_EQ(f.core.dispatch("auth.login", {{"email", "a@x"}, {"password", "pw-a"}}).error(),
            CoreErr("server", "/v1/auth/login: response is missing token, user_id or device_id"));
  EXPECT_EQ(f.file("session.json"), before);
  // The refused answer named another user, u9. Had it been taken at its word, this file would be
  // gone, so the answer must be checked before any file is touched.
  EXPECT_TRUE(f.has("machine.json"));
}

TEST(PasswordSignIn, SignOut) {
  AccountFixture f;
  // Nobody signed in: nothing is sent, nothing fails.
  EXPECT_EQ(f.call("auth.logout")->dump(), "{}");
  EXPECT_EQ(f.sent(), 0u);

  f.sign_in();
  testing::write_file(f.state / "machine.json", R"({"machine_id":"m1","slot":"s1"})");
  // Sign-out deletes the file the token is read from, so it is kept here for the checks on the
  // server's side.
  std::string token = f.session_token();
  EXPECT_EQ(f.call("auth.logout")->dump(), "{}");
  EXPECT_FALSE(f.server.is_valid(token));
  EXPECT_EQ(f.server.requests().back().header("Authorization"), "Bearer " + token);
  EXPECT_EQ(f.server.requests().back().body, "{}");
  EXPECT_FALSE(f.has("session.json"));
  EXPECT_FALSE(f.has("machine.json"));
  // The device key is not part of the session; it stays so that the next sign-in presents the same
  // device.
  EXPECT_TRUE(f.has("device.key"));

  // An error answer, or none within 2 s, still signs out locally.
  for (Fault fault : {Fault::with_status(401, "unauthorized"), Fault::delayed(4s)}) {
    // Sign-out removes the session on each round, and without one the next sign-out would send
    // nothing and never meet the fault.
    f.sign_in();
    f.server.fail_next("POST", "/v1/auth/logout", fault);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(f.call("auth.logout")->dump(), "{}");
    auto took = std::chrono::steady_clock::now() - started;
    // This allows the 2 s limit some slack but stays below the 4 s delay, so waiting for the late
    // answer would fail.
    EXPECT_LT(took, 2900ms);
    EXPECT_FALSE(f.has("session.json"));
  }
  // Nobody listens at the configured address.
  f.sign_in();
  // The address changes only after signing in, which needs the working server, while the state
  // folder stays the same so that the session is still found.
  ASSERT_TRUE(f.core.dispatch(
      "config.set", {{"api_base", "https://localhost:1"}, {"state_dir", f.state.string()}}));
  EXPECT_EQ(f.call("auth.logout")->dump(), "{}");
  EXPECT_FALSE(f.has("session.json"));
}

}  // namespace
}  // namespace korvik
