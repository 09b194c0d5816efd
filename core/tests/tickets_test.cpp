/*
 * Calls "tickets.mint" through the account fixture and its test server, and checks the parameter
 * errors, the request bodies, the answer or ticket file, and failures of server and disk. The
 * fixture signs in or registers a machine first, since minting needs the stored machine record.
 * The server can be told what to answer next and keeps the requests it got. Comparing f.sent()
 * before and after a call shows that nothing went out.
 */
#include <gtest/gtest.h>

#include "core/tests/account_fixture.h"
#include "testing/test_relay.h"

namespace korvik {
namespace {

using codec::Json;
using testing::Fault;

constexpr std::string_view kBare = "write_to must be a bare file name like register.ticket";

TEST(Tickets, ParameterChecksComeFirst) {
  AccountFixture f;
  f.sign_in();  // no "machine.json": each case fails on its parameters before reading it
  struct Case {
    std::string params;
    std::string_view message;
  };
  // Matching is exact, so "Register" and "register " both fail. A null target counts as absent and
  // gives the "required" message, while "" is present and gives the "non-empty" one. A target is
  // checked for register too, which is why 7 is refused there.
  const Case cases[] = {
      {"[]", "params must be an object"},
      {R"({})", R"(permission must be "register" or "connect")"},
      {R"({"permission":"Register"})", R"(permission must be "register" or "connect")"},
      {R"({"permission":"register "})", R"(permission must be "register" or "connect")"},
      {R"({"permission":1})", R"(permission must be "register" or "connect")"},
      {R"({"permission":"connect"})", "target_machine_id is required for connect"},
      {R"({"permission":"connect","target_machine_id":null})",
       "target_machine_id is required for connect"},
      {R"({"permission":"connect","target_machine_id":""})",
       "target_machine_id must be a non-empty string"},
      {R"({"permission":"register","target_machine_id":7})",
       "target_machine_id must be a non-empty string"},
      {R"({"permission":"register","lane":"LINK"})", R"(lane must be "link" or absent)"},
      {R"({"permission":"register","lane":""})", R"(lane must be "link" or absent)"},
      {R"({"permission":"register","write_to":"Register.ticket"})", kBare},
      {R"({"permission":"register","write_to":".ticket"})", kBare},
      {R"({"permission":"register","write_to":"-a"})", kBare},
      {R"({"permission":"register","write_to":"_a"})", kBare},
      {R"({"permission":"register","write_to":"a/b"})", kBare},
      {R"({"permission":"register","write_to":"a b"})", kBare},
      {R"({"permission":"register","write_to":""})", kBare},
      {fmt::format(R"({{"permission":"register","write_to":"{}"}})", std::string(65, 'a')), kBare},
      {R"({"permission":"register","write_to":5})", "write_to must be a string"},
  };
  auto sent = f.sent();
  for (const auto& c : cases)
    EXPECT_EQ(f.call("tickets.mint", c.params).error(), CoreErr("invalid_params", c.message))
        << c.params;
  // An unchanged value shows that none of the bad calls reached the server.
  EXPECT_EQ(f.sent(), sent);
  // Good parameters reach the machine record.
  for (std::string_view good :
       {R"({"permission":"register","lane":null,"write_to":"register.ticket"})",
        R"({"permission":"register","write_to":"t"})",
        R"({"permission":"register","write_to":"tickets"})",
        R"({"permission":"connect","target_machine_id":"m-9","lane":"link"})"})
    EXPECT_EQ(f.call("tickets.mint", good).error(),
              CoreErr("not_registered", "machines.register has not been called"))
        << good;
  // 64 characters is the longest name allowed; the table above refuses 65. Getting as far as
  // not_registered proves that the name passed.
  std::string name64(64, 'a');
  EXPECT_EQ(
      f.call("tickets.mint", fmt::format(R"({{"permission":"register","write_to":"{}"}})", name64))
          .error()
          .code,
      "not_registered");
}

TEST(Tickets, MintsWithTheMachineAndItsLane) {
  AccountFixture f;
  std::string id = f.register_machine();
  // Issued at 100 with a lifetime of 50, so the answer must carry 150 as its expiry.
  f.server.set_ticket_answer(
      {.relay_url = "wss://r.test/v2", .issued_at_unix = 100, .lifetime_s = 50});
  // The unknown member "extra" is accepted, and the request bodies compared below show that it is
  // not passed on.
  auto r = f.call("tickets.mint", R"({"permission":"register","lane":"link","extra":1})");
  ASSERT_TRUE(r) << r.error().message;
  // The link slot expected from the test server is the machine id with its first two characters
  // replaced by "l-".
  std::string slot = "l-" + id.substr(2);
  EXPECT_EQ(r->dump(), Json({{"ticket", testing::make_relay_ticket(slot, 100, 150)},
                             {"expires_at_unix", 150},
                             {"relay_url", "wss://r.test/v2"}})
                           .dump());
  auto connect = f.call("tickets.mint", R"({"permission":"connect","target_machine_id":"m-9"})");
  ASSERT_TRUE(connect) << connect.error().message;
  // A connect ticket is made out for the target machine, not for the caller's own slot.
  EXPECT_EQ((*connect)["ticket"], testing::make_relay_ticket("m-9", 100, 150, "connect"));
  // The bodies are compared as text, so the order of the members is checked along with their
  // values, and an absent target or lane must leave no member behind.
  EXPECT_EQ(
      f.server.ticket_requests(),
      (std::vector<std::string>{
          fmt::format(R"({{"machine_id":"{}","permission":"register","lane":"link"}})", id),
          fmt::format(R"({{"machine_id":"{}","permission":"connect","target_machine_id":"m-9"}})",
                      id)}));

  // Without a link slot a link ticket is not asked for; a ticket without a lane is.
  AccountFixture g;
  // This machine record has no link slot. Asking for the link lane must fail locally, which the
  // unchanged f.sent() confirms.
  g.server.set_link_slot(testing::AccountServer::LinkSlot::Absent);
  g.register_machine();
  auto sent = g.sent();
  EXPECT_EQ(g.call("tickets.mint", R"({"permission":"register","lane":"link"})").error(),
            CoreErr("not_registered", "machines.register must be called again to get a link_slot"));
  EXPECT_EQ(g.sent(), sent);
  EXPECT_TRUE(g.call("tickets.mint", R"({"permission":"register"})"));
}

TEST(Tickets, WritesTheTicketFile) {
  AccountFixture f;
  f.register_machine();
  const std::string params =
      R"({"permission":"connect","target_machine_id":"m-9","write_to":"connect-m-9.ticket"})";
  auto r = f.call("tickets.mint", params);
  ASSERT_TRUE(r) << r.error().message;
  std::string path = (f.state / "tickets" / "connect-m-9.ticket").string();
  // With write_to the answer has the file's path in place of the ticket, so the ticket's text is
  // found only in the file.
  EXPECT_EQ(r->dump(), Json({{"path", path},
                             {"expires_at_unix", 1'700'000'600},
                             {"relay_url", "wss://relay.test/v2"}})
                           .dump());
  EXPECT_EQ(f.file("tickets/connect-m-9.ticket"),
            testing::make_relay_ticket("m-9", 1'700'000'000, 1'700'000'600, "connect"));

  // The ticket's bytes exactly, at both ends of the size limit; a second mint replaces.
  struct Case {
    std::string ticket;
    std::string relay_url;
    bool accepted;
  };
  // Order matters here: the first case writes 4096 bytes of 't', and the three refused cases after
  // it must leave that file as it is.
  const Case cases[] = {
      {std::string(4096, 't'), "wss://r", true},
      {std::string(4097, 'u'), "wss://r", false},
      {"", "wss://r", false},
      {"v", "", false},
  };
  for (const auto& c : cases) {
    // The status is 200 and the body well formed, so the refusals come from the checks on the
    // decoded values: one byte over the limit, an empty ticket, or an empty relay_url.
    f.server.fail_next(
        "POST", "/v2/relay/tickets",
        Fault::with_body(
            200, Json({{"ticket", c.ticket}, {"expires_at_unix", 5}, {"relay_url", c.relay_url}})
                     .dump()));
    auto again = f.call("tickets.mint", params);
    if (c.accepted) {
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_EQ((*again)["path"], path);
      EXPECT_EQ(f.file("tickets/connect-m-9.ticket"), c.ticket);
    } else {
      EXPECT_EQ(again.error(),
                CoreErr("server", "/v2/relay/tickets: response has no usable ticket or relay_url"));
      EXPECT_EQ(f.file("tickets/connect-m-9.ticket"), std::string(4096, 't'));
    }
  }

  // A failed write is the writer's error and leaves no temporary behind.
  std::filesystem::create_directory(f.state / "tickets" / "blocked");
  // The server has already minted when the rename onto a folder fails, so the caller gets the io
  // error and no ticket.
  auto failed = f.call("tickets.mint", R"({"permission":"register","write_to":"blocked"})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "io");
  EXPECT_TRUE(failed.error().message.starts_with("rename " +
                                                 (f.state / "tickets" / "blocked").string() + ": "))
      << failed.error().message;
  for (const auto& entry : std::filesystem::directory_iterator(f.state / "tickets"))
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
}

TEST(Tickets, ServerFailuresPassThrough) {
  AccountFixture f;
  f.register_machine();
  const std::string params = R"({"permission":"register"})";
  // The code sent by the server becomes the error's code unchanged.
  f.server.fail_next("POST", "/v2/relay/tickets", Fault::with_status(403, "forbidden_lane"));
  EXPECT_EQ(f.call("tickets.mint", params).error().code, "forbidden_lane");
  // Missing members fail in decoding, unlike the empty values tested above, which decode and are
  // then refused. The message reports only the body's length, here 14 bytes.
  f.server.fail_next("POST", "/v2/relay/tickets", Fault::with_body(200, R"({"ticket":"t"})"));
  EXPECT_EQ(f.call("tickets.mint", params).error(),
            CoreErr("server", "/v2/relay/tickets: unexpected response body (14 bytes)"));
  // A rejected token forgets the session.
  f.server.revoke(f.session_token());
  // Revoking happens on the server alone. It is the rejected call that removes the local session
  // file.
  EXPECT_EQ(f.call("tickets.mint", params).error().code, "unauthorized");
  EXPECT_FALSE(f.has("session.json"));
}

}  // namespace
}  // namespace korvik
