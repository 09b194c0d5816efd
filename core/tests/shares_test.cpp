/*
 * Drives the shares methods through a signed-in account fixture and its fake server. One test
 * follows a share from creation through listing and host ticket to revocation, another checks that
 * bad parameters fail in a fixed order without a request being sent, and the last replaces the
 * server's answers to see which ones are refused. Calls return JSON or an error, and the tests
 * compare dumped text, so the order of keys counts as well.
 */
#include <gtest/gtest.h>

#include "core/shares.h"
#include "core/tests/account_fixture.h"

namespace korvik {
namespace {

using codec::Json;
using testing::Fault;

// 43 characters is the length of 32 bytes in unpadded base64url.
const std::string kToken(43, 'A');

// The extra text is pasted in as a raw JSON member between two commas, so it must be a complete
// member and must not be empty. The id is not escaped either. By default one_time is null, which
// the request body turns into false.
std::string create_params(std::string_view id, std::string_view extra = R"("one_time":null)") {
  return fmt::format(R"({{"id":"{}","permission":"view","lifetime":"1h",{},"access":"{}"}})", id,
                     extra, kToken);
}

TEST(Shares, CreateListRevokeAndHostTicket) {
  AccountFixture f;
  f.sign_in();  // shares need no machine record
  // The id is normalized before use: "K7F2-9QD1" loses its hyphen and its capitals, so k7f29qd1 is
  // what reaches the request body and, in the later calls, the URL path.
  auto r = f.call("shares.create", create_params("K7F2-9QD1"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(
      r->dump(),
      R"({"id":"k7f29qd1","slot":"share-k7f29qd1","expires_at_unix":1700000900,"claim_until_unix":1700000300})");
  EXPECT_EQ(
      f.server.shares().at(0).body,
      fmt::format(
          R"({{"id":"k7f29qd1","permission":"view","lifetime":"1h","one_time":false,"access":"{}"}})",
          kToken));
  EXPECT_EQ(f.call("shares.list", "null")->dump(),
            R"({"shares":[{"id":"k7f29qd1","slot":"share-k7f29qd1"}]})");
  auto ticket = f.call("shares.host_ticket", R"({"id":"k7f2-9qd1"})");
  ASSERT_TRUE(ticket) << ticket.error().message;
  EXPECT_EQ(f.server.requests().back().target, "/v2/shares/k7f29qd1/host-ticket");
  EXPECT_EQ((*ticket)["relay_url"], "wss://relay.test/v2");
  EXPECT_EQ(f.call("shares.revoke", R"({"id":"k7f29qd1"})")->dump(), "{}");
  EXPECT_EQ(f.server.requests().back().target, "/v2/shares/k7f29qd1");
  EXPECT_EQ(f.call("shares.list")->dump(), R"({"shares":[]})");
  // Revoking again is an error and not a silent success, and the server's own code reaches the
  // caller.
  auto gone = f.call("shares.revoke", R"({"id":"k7f29qd1"})");
  EXPECT_EQ(gone.error().code, "share_not_found");
  EXPECT_TRUE(gone.error().message.starts_with("/v2/shares/k7f29qd1: server answered 404"));
}

TEST(Shares, ParameterChecksInOrder) {
  AccountFixture f;
  f.sign_in();
  auto sent = f.sent();
  constexpr std::string_view kId = "id must be 8 characters like k7f29qd1";
  constexpr std::string_view kAccess = "access must be a 43-character base64url token";
  struct Case {
    std::string_view method;
    std::string params;
    std::string_view message;
  };
  // Checks run in the order params, id, permission, lifetime, one_time, access, and the first
  // failure is reported. Several cases therefore leave later fields out: a bad permission hides
  // the absent lifetime. The two access strings separate alphabet from length: the first has 43
  // characters but ends in "+", the second is padded to 44.
  const Case cases[] = {
      {"shares.create", "[]", "params must be an object"},
      {"shares.create", R"({"permission":"view"})", "id must be a string"},
      {"shares.create", create_params("k7f29qdi"), kId},
      {"shares.create", create_params("k7f29qd"), kId},
      {"shares.create", create_params("k7f29qd1x"), kId},
      {"shares.create", R"({"id":"bad","permission":"nope"})", kId},  // the id first
      {"shares.create", R"({"id":"k7f29qd1","permission":"View"})",
       R"(permission must be "view" or "type")"},
      {"shares.create", R"({"id":"k7f29qd1","permission":"type","lifetime":"2h"})",
       R"(lifetime must be "15m", "1h" or "until_quit")"},
      {"shares.create", create_params("k7f29qd1", R"("one_time":"true")"),
       "one_time must be a boolean"},
      {"shares.create", R"({"id":"k7f29qd1","permission":"type","lifetime":"15m","one_time":true})",
       kAccess},
      {"shares.create",
       fmt::format(R"({{"id":"k7f29qd1","permission":"type","lifetime":"15m","access":"{}"}})",
                   std::string(42, 'a') + "+"),
       kAccess},
      {"shares.create",
       fmt::format(R"({{"id":"k7f29qd1","permission":"type","lifetime":"15m","access":"{}"}})",
                   std::string(43, 'a') + "="),
       kAccess},
      {"shares.revoke", "[]", "id must be a string"},
      {"shares.host_ticket", R"({"id":"k7f29qdu"})", kId},
  };
  for (const auto& c : cases)
    EXPECT_EQ(f.call(c.method, c.params).error(), CoreErr("invalid_params", c.message)) << c.params;
  // No case may have reached the server, so the value taken after sign-in is unchanged.
  EXPECT_EQ(f.sent(), sent);
  // 20 hyphens and 23 underscores make 43 characters, so a token may consist of these two signs
  // alone.
  EXPECT_TRUE(shares::is_access_token(std::string(20, '-') + std::string(23, '_')));
}

TEST(Shares, UnusableAnswers) {
  AccountFixture f;
  f.sign_in();
  // Creates the share on the server first, since the host ticket cases refer to its id.
  ASSERT_TRUE(f.call("shares.create", create_params("k7f29qd1")));
  struct Case {
    std::string_view method;
    std::string path;
    std::string body;
    // An empty code marks an answer that must be accepted. The message then holds the expected
    // dump, or is empty when the ticket is compared instead.
    std::string code;
    std::string message;  // empty: accepted
  };
  const std::string kIncomplete = "/v2/shares: response has no id, slot or expires_at_unix";
  const std::string kHost = "/v2/shares/k7f29qd1/host-ticket";
  // Text that does not parse is reported by its length, 23 bytes here, while valid JSON of the
  // wrong shape, such as [1], gets the message about absent fields. A negative expires_at_unix is
  // refused, but a negative claim_until_unix becomes null. List entries pass through unchanged,
  // and a ticket may have up to 4096 characters.
  const Case cases[] = {
      {"shares.create", "/v2/shares", R"({"id":"x","slot":"","expires_at_unix":1})", "server",
       kIncomplete},
      {"shares.create", "/v2/shares", R"({"id":"x","slot":"s","expires_at_unix":-1})", "server",
       kIncomplete},
      {"shares.create", "/v2/shares", R"([1])", "server", kIncomplete},
      {"shares.create", "/v2/shares", R"({"id":"x","slot":"s"} !)", "server",
       "/v2/shares: unexpected response body (23 bytes)"},
      {"shares.create", "/v2/shares",
       R"({"id":"x","slot":"s","expires_at_unix":3,"claim_until_unix":-4})", "",
       R"({"id":"x","slot":"s","expires_at_unix":3,"claim_until_unix":null})"},
      {"shares.list", "/v2/shares", R"({"shares":null})", "server",
       "/v2/shares: response has no shares array"},
      {"shares.list", "/v2/shares", R"({"shares":[{"a":[1,{"b":null}]}]})", "",
       R"({"shares":[{"a":[1,{"b":null}]}]})"},
      {"shares.host_ticket", kHost,
       Json({{"ticket", std::string(4096, 't')}, {"expires_at_unix", 9}, {"relay_url", "wss://r"}})
           .dump(),
       "", ""},
      {"shares.host_ticket", kHost,
       Json({{"ticket", std::string(4097, 't')}, {"expires_at_unix", 9}, {"relay_url", "wss://r"}})
           .dump(),
       "server", kHost + ": response has no usable ticket or relay_url"},
      {"shares.host_ticket", kHost, R"({"ticket":"t","expires_at_unix":9,"relay_url":""})",
       "server", kHost + ": response has no usable ticket or relay_url"},
  };
  for (const auto& c : cases) {
    std::string_view method = c.method == "shares.list" ? "GET" : "POST";
    // The replaced answer has status 200, so it gets past the status check and the body alone
    // decides the result. Method and path must match those of the call that follows.
    f.server.fail_next(std::string(method), c.path, Fault::with_body(200, c.body));
    std::string params =
        c.method == "shares.create" ? create_params("k7f29qd1") : R"({"id":"k7f29qd1"})";
    auto r = f.call(c.method, params);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().message;
      if (!c.message.empty()) EXPECT_EQ(r->dump(), c.message);
      if (c.method == "shares.host_ticket") EXPECT_EQ((*r)["ticket"], std::string(4096, 't'));
    } else {
      EXPECT_EQ(r.error(), CoreErr::with_message(std::string(c.code), std::string(c.message)))
          << c.body;
    }
  }
}

}  // namespace
}  // namespace korvik
