/*
 * Exercises the phone pairing and grant methods of one core against the fake account server.
 * Requests and grants are planted in the server, the core lists or decides them, and the tests
 * compare the resulting JSON, the request path and the server's records. The calls need a session
 * and a registered machine, and the last test fixes the order in which those conditions and the
 * parameters are checked.
 */
#include <gtest/gtest.h>

#include "core/tests/account_fixture.h"

namespace korvik {
namespace {

using codec::Json;
using testing::Fault;

// Rows with an unusable id are dropped quietly, whereas a body that does not decode fails the
// whole call.
TEST(Phones, PendingListsTheServersRequestsFiltered) {
  AccountFixture f;
  // Without this the call would end in not_registered.
  f.register_machine();
  EXPECT_EQ(f.call("phones.pending")->dump(), R"({"pairings":[]})");
  // Name and platform are unset here and come out as empty strings.
  f.server.add_phone_pairing({.pairing_id = "pp-1",
                              .owner = "u1",
                              .device_name = std::nullopt,
                              .platform = std::nullopt,
                              .client_key_b64 = "K1",
                              .proof_b64 = "P1",
                              .created_at_unix = 7});
  // The slash breaks the id rule, and the next entry is one character over the limit of 128.
  f.server.add_phone_pairing({.pairing_id = "bad/id", .owner = "u1", .client_key_b64 = "K"});
  f.server.add_phone_pairing({.pairing_id = std::string(129, 'a'), .owner = "u1"});
  // Members left out take the fake server's defaults, which is where Pixel, android and 1700000000
  // in the expected text come from.
  f.server.add_phone_pairing({.pairing_id = "pp-2",
                              .owner = "u1",
                              .client_key_b64 = "K2",
                              .proof_b64 = "P2",
                              .links_apple_id = true});
  // Belongs to another account and must not show up.
  f.server.add_phone_pairing({.pairing_id = "pp-3", .owner = "u2"});
  auto r = f.call("phones.pending", "[1]");  // parameters are not read
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(
      r->dump(),
      R"({"pairings":[{"pairing_id":"pp-1","device_name":"","platform":"","client_key_b64":"K1",)"
      R"("proof_b64":"P1","created_at_unix":7,"links_apple_id":false},)"
      R"({"pairing_id":"pp-2","device_name":"Pixel","platform":"android","client_key_b64":"K2",)"
      R"("proof_b64":"P2","created_at_unix":1700000000,"links_apple_id":true}]})");
  // The query is part of the contract with the server, so it is compared literally.
  EXPECT_EQ(f.server.requests().back().target, "/v2/phone-pairings?role=target&apple_links=1");

  struct Case {
    std::string body;
    std::size_t bytes;
  };
  // In order: proof_b64 is missing, text follows the closing brace, device_name is null, and the
  // time is negative.
  const Case undecodable[] = {
      {R"({"pairings":[{"pairing_id":"a","client_key_b64":"k","created_at_unix":1}]})", 0},
      {R"({"pairings":[]}x)", 0},
      {R"({"pairings":[{"pairing_id":"a","device_name":null,"client_key_b64":"k","proof_b64":"p","created_at_unix":1}]})",
       0},
      {R"({"pairings":[{"pairing_id":"a","client_key_b64":"k","proof_b64":"p","created_at_unix":-1}]})",
       0},
  };
  for (const auto& c : undecodable) {
    // Replaces the answer to one request, so it is armed again for each body.
    f.server.fail_next("GET", "/v2/phone-pairings", Fault::with_body(200, c.body));
    // The error gives the size of the body and not its content.
    EXPECT_EQ(f.call("phones.pending").error(),
              CoreErr::with_message(
                  "server", fmt::format("/v2/phone-pairings: unexpected response body ({} bytes)",
                                        c.body.size())))
        << c.body;
  }
  // The error code is built from the status number.
  f.server.fail_next("GET", "/v2/phone-pairings", Fault::with_status(503));
  EXPECT_EQ(f.call("phones.pending").error().code, "http_503");
}

// The result's text, or the failure's.
std::string shown(const CoreResult& r) {
  return r ? r->dump() : "error " + r.error().code + ": " + r.error().message;
}

// The steps build on each other: approving pp-1 creates the grant that is listed later, and
// denying pp-2 makes the late approve fail.
TEST(Phones, DecisionsAndGrants) {
  AccountFixture f;
  f.register_machine();
  f.server.add_phone_pairing(
      {.pairing_id = "pp-1", .owner = "u1", .client_key_b64 = "KEY", .proof_b64 = "P"});
  f.server.add_phone_pairing(
      {.pairing_id = "pp-2", .owner = "u1", .client_key_b64 = "K2", .proof_b64 = "P"});
  EXPECT_EQ(shown(f.call("phones.approve", R"({"pairing_id":"pp-1"})")), "{}");
  EXPECT_EQ(f.server.requests().back().target, "/v2/phone-pairings/pp-1/approve");
  EXPECT_EQ(shown(f.call("phones.deny", R"({"pairing_id":"pp-2"})")), "{}");
  EXPECT_EQ(f.server.requests().back().target, "/v2/phone-pairings/pp-2/deny");
  // Index 1 is pp-2, in the order the two were added.
  EXPECT_EQ(f.server.phone_pairings()[1].status, "denied");
  // The status label of a decision is its path.
  auto late = f.call("phones.approve", R"({"pairing_id":"pp-2"})");
  // The server's 409 becomes this error code, while the message keeps the path and status.
  EXPECT_EQ(late.error().code, "pairing_not_pending");
  EXPECT_TRUE(
      late.error().message.starts_with("/v2/phone-pairings/pp-2/approve: server answered 409"))
      << late.error().message;

  // The space makes the id unusable: the server holds this grant, but the list leaves it out.
  f.server.add_grant(
      {.grant_id = "bad id", .owner = "u1", .device_id = "d", .client_key_b64 = "K"});
  f.server.add_grant({.grant_id = "g-seen",
                      .owner = "u1",
                      .device_id = "d9",
                      .client_key_b64 = "K9",
                      .created_at_unix = 5,
                      .last_seen_unix = 6});
  auto grants = f.call("phones.grants");
  ASSERT_TRUE(grants) << grants.error().message;
  auto g = f.server.grants();
  // One grant came from approving pp-1 and two were added by hand. The expected text takes the ids
  // of the first from the server, which made them up; its key KEY is the one pp-1 brought.
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(
      grants->dump(),
      fmt::format(R"({{"grants":[{{"grant_id":"{}","device_id":"{}","device_name":"Pixel",)"
                  R"("platform":"android","client_key_b64":"KEY","created_at_unix":1700000000,)"
                  R"("last_seen_unix":null}},{{"grant_id":"g-seen","device_id":"d9",)"
                  R"("device_name":"Pixel","platform":"android","client_key_b64":"K9",)"
                  R"("created_at_unix":5,"last_seen_unix":6}}]}})",
                  g[0].grant_id, g[0].device_id));

  f.server.fail_next("DELETE", "/v2/phone-grants/g-seen", Fault::with_body(200, "not json"));
  EXPECT_EQ(shown(f.call("phones.revoke", R"({"grant_id":"g-seen"})")), "{}");  // body unread
  EXPECT_EQ(f.server.requests().back().method, "DELETE");
  EXPECT_EQ(f.server.grants().size(), 3u);  // the fault answered in the server's place
  // This time the request reaches the server, and the count drops from 3 to 2.
  EXPECT_EQ(shown(f.call("phones.revoke", R"({"grant_id":"g-seen"})")), "{}");
  EXPECT_EQ(f.server.grants().size(), 2u);
  // Revoking twice is reported as an error and not treated as already done.
  EXPECT_EQ(f.call("phones.revoke", R"({"grant_id":"g-seen"})").error().code, "grant_not_found");
}

// Signed in but not registered, so a parameter error in the first table shows that parameters are
// checked before the registration.
TEST(Phones, ChecksOrder) {
  AccountFixture f;
  f.sign_in();
  auto sent = f.sent();
  constexpr std::string_view kPairing =
      "pairing_id is required and must match [A-Za-z0-9_-]{1,128}";
  struct Case {
    std::string_view method;
    std::string params;
    std::string_view message;
  };
  // An empty id, a wrong type, a space and 129 characters share one message. The revoke row has a
  // valid pairing_id, which does not stand in for grant_id.
  const Case cases[] = {
      {"phones.approve", "[]", "params must be an object"},
      {"phones.approve", R"({"pairing_id":""})", kPairing},
      {"phones.approve", R"({"pairing_id":5})", kPairing},
      {"phones.deny", R"({"pairing_id":"a b"})", kPairing},
      {"phones.deny", fmt::format(R"({{"pairing_id":"{}"}})", std::string(129, 'x')), kPairing},
      {"phones.revoke", R"({"pairing_id":"a"})",
       "grant_id is required and must match [A-Za-z0-9_-]{1,128}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(f.call(c.method, c.params).error(), CoreErr("invalid_params", c.message)) << c.params;
  // Without "machine.json" every method is refused, with a valid session.
  for (auto [method, params] : {std::pair{"phones.pending", "{}"},
                                {"phones.grants", "{}"},
                                {"phones.approve", R"({"pairing_id":"a"})"},
                                {"phones.deny", R"({"pairing_id":"a"})"},
                                {"phones.revoke", R"({"grant_id":"a"})"}})
    EXPECT_EQ(f.call(method, params).error(),
              CoreErr("not_registered", "machines.register has not been called"))
        << method;
  // Covers both loops: neither the bad parameters nor the missing registration led to a request.
  // It is compared before the logout, so that call cannot affect the count.
  EXPECT_EQ(f.sent(), sent);
  // Signed out: the dispatcher refuses first.
  f.call("auth.logout");
  // The machine is still unregistered, so this error shows that the session is checked before the
  // registration.
  EXPECT_EQ(f.call("phones.grants").error(),
            CoreErr("not_logged_in", "auth.login has not been called"));
}

}  // namespace
}  // namespace korvik
