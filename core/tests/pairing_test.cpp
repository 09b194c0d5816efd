/*
 * Drives the pairing methods of two signed-in cores through dispatch against one fake account
 * server. A pairing starts with pair.request on the requester, is listed by pair.pending on the
 * target, is settled there by pair.approve or pair.deny, and comes back to the requester through
 * pair.poll. Listing also leaves the fingerprint that a later approve relies on, so the order of
 * calls matters. The tests read the server's records to check what was sent, and edit them to
 * reach states the cores do not produce here.
 */
#include <gtest/gtest.h>

#include "core/core_service.h"
#include "core/tests/invite_fixture.h"
#include "testing/account_server.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"

namespace korvik {
namespace {

using codec::Json;
using testing::Fault;

// One core of the account on its own folder and machine.
struct Machine {
  // Passed to the core as state_dir; an invite saved by pair.poll lands in the "tickets" folder
  // below it.
  std::filesystem::path state;
  CoreService core;
  // Empty until the TwoCores constructor has registered the machine.
  std::string id;

  // Params default to an empty object. Tests pass an array on purpose where they check whether a
  // method insists on an object.
  CoreResult call(std::string_view method, const Json& params = Json::object()) {
    return core.dispatch(method, params);
  }
};

// Two machines of one account: the requester asks the target for access.
struct TwoCores {
  // Members are built top down and destroyed bottom up, so the trust is in place before the server
  // and the cores exist and outlasts them. tmp must likewise stay above the machines, whose paths
  // are made from it.
  testing::ScopedTrust trust{testing::shared_test_ca()};
  testing::AccountServer server;
  testing::TempFolder tmp;
  Machine requester{tmp.path() / "requester", {}, {}};
  Machine target{tmp.path() / "target", {}, {}};

  TwoCores() {
    server.add_account("a@x", "pw-a", "u1");
    for (Machine* m : {&requester, &target}) {
      // The server address and the folder go in before the login, which needs both a server to ask
      // and a place for its state.
      EXPECT_TRUE(m->call("config.set", {{"api_base", server.base_url()},
                                         {"state_dir", m->state.string()},
                                         {"app_version", "1.7.3"},
                                         {"platform", "windows"},
                                         {"os_version", "6"},
                                         {"device_name", "Desk"}}));
      EXPECT_TRUE(m->call("auth.login", {{"email", "a@x"}, {"password", "pw-a"}}));
      // The constructor reports with EXPECT because gtest's ASSERT macros return from the function
      // and do not compile in a constructor.
      auto r = m->call(
          "machines.register",
          {{"name", "D"}, {"platform", "windows"}, {"os_version", "6"}, {"app_version", "1"}});
      EXPECT_TRUE(r) << r.error().message;
      // The server picks the id, so the tests take it from here and never spell it out.
      m->id = (*r)["machine_id"].get<std::string>();
    }
  }

  // "pair.request" from the requester to the target.
  Json request() {
    // A failed request is reported here and gives a default Json in place of the answer.
    auto r = requester.call("pair.request", {{"to_machine_id", target.id}});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : Json();
  }
  // Leaves out the fingerprint, so an approve with these parameters depends on what the target's
  // pair.pending has cached. Tests that want another source add the member themselves.
  Json approve_params(const Json& asked) {
    return {{"pairing_id", asked["pairing_id"]}, {"invite_uri", testing_invite::make({})}};
  }
};

// Turns success and failure into one string, so a comparison that meets an unexpected error prints
// its code and message.
std::string shown(const CoreResult& r) {
  return r ? r->dump() : "error " + r.error().code + ": " + r.error().message;
}

// The whole exchange in order: request, poll while pending, list, approve, poll again. Later steps
// use the id, code and fingerprint that the request returned.
TEST(MacPairing, RequestPendingApprovePoll) {
  TwoCores t;
  Json asked = t.request();
  std::string id = asked["pairing_id"].get<std::string>();
  ASSERT_EQ(asked["fingerprint"].get<std::string>().size(), 16u);
  // The requester's key is not known beforehand, so the expected body takes it from the server's
  // record. This has to run before another call, since back() is the latest request.
  EXPECT_EQ(
      t.server.requests().back().body,
      fmt::format(R"({{"from_machine_id":"{}","to_machine_id":"{}","requester_x25519_b64":"{}"}})",
                  t.requester.id, t.target.id, *t.server.pairings()[0].requester_x25519_b64));
  // Waiting for a decision is a successful answer with a status, not an error.
  EXPECT_EQ(shown(t.requester.call("pair.poll", {{"pairing_id", id}})), R"({"status":"pending"})");

  // The array shows that pair.pending does not insist on an object, unlike pair.poll and
  // pair.request.
  auto pending = t.target.call("pair.pending", Json::array());
  ASSERT_TRUE(pending) << pending.error().message;
  // The requester, the target and the server must arrive at the same fingerprint; suspicious is
  // false because the last two agree.
  EXPECT_EQ(pending->dump(),
            Json({{"pairings", Json::array({{{"pairing_id", id},
                                             {"from_machine_id", t.requester.id},
                                             {"code", asked["code"]},
                                             {"fingerprint", asked["fingerprint"]},
                                             {"server_fingerprint", asked["fingerprint"]},
                                             {"suspicious", false}}})}})
                .dump());
  // The requester sees none of it: the pairing does not target it.
  EXPECT_EQ(shown(t.requester.call("pair.pending")), R"({"pairings":[]})");

  // The cached fingerprint stands in for the parameter.
  EXPECT_EQ(shown(t.target.call("pair.approve", t.approve_params(asked))), "{}");
  // The answer to an approve is an empty object, so the decision itself is checked in the server's
  // record.
  EXPECT_EQ(t.server.pairings()[0].status, "approved");

  auto polled =
      t.requester.call("pair.poll", {{"pairing_id", id}, {"write_invite_to", "invite.uri"}});
  ASSERT_TRUE(polled) << polled.error().message;
  auto path = t.requester.state / "tickets" / "invite.uri";
  // With a file name the answer carries invite_path and leaves out invite_uri.
  EXPECT_EQ(polled->dump(),
            Json({{"status", "approved"},
                  {"relay_route", "relay+wss://relay.test/v2"},
                  {"relay_slot", "slot-1"},
                  {"daemon_fingerprint", testing_invite::fingerprint(testing_invite::kDaemonKey)},
                  {"invite_path", path.string()}})
                .dump());
  // The file holds exactly the URI the target approved with, so sealing and opening lost nothing.
  EXPECT_EQ(testing::read_file(path), testing_invite::make({}));
  // Polling again gives the same; without a file name the URI itself.
  EXPECT_TRUE(
      t.requester.call("pair.poll", {{"pairing_id", id}, {"write_invite_to", "invite.uri"}}));
  // A null write_invite_to counts as absent, where a number is refused as a bad file name.
  auto inline_uri =
      t.requester.call("pair.poll", {{"pairing_id", id}, {"write_invite_to", nullptr}});
  ASSERT_TRUE(inline_uri);
  EXPECT_EQ((*inline_uri)["invite_uri"], testing_invite::make({}));
  EXPECT_FALSE(inline_uri->contains("invite_path"));
  // Approving again: the pairing is no longer pending.
  EXPECT_EQ(t.target.call("pair.approve", t.approve_params(asked)).error(),
            CoreErr("pairing_not_pending", "pairing is approved"));
}

// One pairing is tried again and again while the source of the fingerprint changes: none, cached,
// given, and given after the cache is emptied. The refused attempts leave it pending, or the last
// approve could not succeed.
TEST(MacPairing, FingerprintCacheAndParameter) {
  TwoCores t;
  Json asked = t.request();
  auto params = t.approve_params(asked);
  // Expected twice: before the first pair.pending and after the new sign-in.
  const CoreErr kNoneShown(
      "fingerprint_mismatch",
      "no fingerprint was shown for this pairing (call pair.pending or pass fingerprint)");
  EXPECT_EQ(t.target.call("pair.approve", params).error(), kNoneShown);
  ASSERT_TRUE(t.target.call("pair.pending"));
  // The parameter wins over a correct cached value.
  auto wrong = params;
  // Changes the copy; params stays without a fingerprint for the check after the sign-in.
  wrong["fingerprint"] = "0000000000000000";
  EXPECT_EQ(t.target.call("pair.approve", wrong).error(),
            CoreErr("fingerprint_mismatch", "requester key does not match the fingerprint shown"));
  // An empty string still counts as given: it is compared and fails, and does not fall back to the
  // cached value.
  wrong["fingerprint"] = "";
  EXPECT_EQ(t.target.call("pair.approve", wrong).error().message,
            "requester key does not match the fingerprint shown");
  // A wrong type is a parameter error, kept apart from a mismatch.
  wrong["fingerprint"] = 5;
  EXPECT_EQ(t.target.call("pair.approve", wrong).error(),
            CoreErr("invalid_params", "fingerprint must be a string"));
  // A sign-in empties the cache.
  ASSERT_TRUE(t.target.call("auth.login", {{"email", "a@x"}, {"password", "pw-a"}}));
  EXPECT_EQ(t.target.call("pair.approve", params).error(), kNoneShown);
  // With the cache empty, the value the requester was shown is enough by itself.
  params["fingerprint"] = asked["fingerprint"];
  EXPECT_EQ(shown(t.target.call("pair.approve", params)), "{}");
}

// Takes three pairings in turn through a denial, server-side statuses and damaged records. The
// third one is edited step by step, so its checks depend on the edits before them.
TEST(MacPairing, DenyExpiryAndServerRecords) {
  TwoCores t;
  Json asked = t.request();
  std::string id = asked["pairing_id"].get<std::string>();
  // Denying works without a prior pair.pending and without a fingerprint.
  EXPECT_EQ(shown(t.target.call("pair.deny", {{"pairing_id", id}})), "{}");
  EXPECT_EQ(shown(t.requester.call("pair.poll", {{"pairing_id", id}})), R"({"status":"denied"})");

  Json second = t.request();
  std::string id2 = second["pairing_id"].get<std::string>();
  t.server.edit_pairing(id2, [](testing::FakePairing& p) { p.status = "expired"; });
  EXPECT_EQ(shown(t.requester.call("pair.poll", {{"pairing_id", id2}})), R"({"status":"expired"})");
  ASSERT_TRUE(t.target.call("pair.pending"));
  EXPECT_EQ(t.target.call("pair.approve", t.approve_params(second)).error(),
            CoreErr("pairing_not_pending", "pairing is expired"));
  t.server.edit_pairing(id2, [](testing::FakePairing& p) { p.status = "limbo"; });
  // A known status such as expired is repeated in the message, while an unknown one becomes the
  // general "not pending" text.
  EXPECT_EQ(t.target.call("pair.approve", t.approve_params(second)).error(),
            CoreErr("pairing_not_pending", "pairing is not pending"));
  // The poll does not pass an unknown status on to its caller; it reports a server error.
  EXPECT_EQ(t.requester.call("pair.poll", {{"pairing_id", id2}}).error(),
            CoreErr("server", "/v2/pairings: unknown pairing status"));

  // A key the server fingerprints otherwise, or a lost key: pending marks it, approve refuses.
  Json third = t.request();
  std::string id3 = third["pairing_id"].get<std::string>();
  t.server.edit_pairing(
      id3, [](testing::FakePairing& p) { p.requester_fingerprint = "ffffffffffffffff"; });
  auto pending = t.target.call("pair.pending");
  ASSERT_TRUE(pending);
  // The first two pairings are denied and "limbo" by now, so index 0 is the third.
  ASSERT_EQ((*pending)["pairings"].size(), 1u);  // only pending items
  EXPECT_EQ((*pending)["pairings"][0]["suspicious"], true);
  // The fingerprint shown is the one the requester got, not the ffffffffffffffff that the server
  // claims.
  EXPECT_EQ((*pending)["pairings"][0]["fingerprint"], third["fingerprint"]);
  // Agreeing with the requester is not enough; the server's own fingerprint has to match too.
  EXPECT_EQ(t.target.call("pair.approve", t.approve_params(third)).error(),
            CoreErr("fingerprint_mismatch", "requester key does not match the server fingerprint"));
  t.server.edit_pairing(id3, [](testing::FakePairing& p) { p.requester_x25519_b64.reset(); });
  pending = t.target.call("pair.pending");
  EXPECT_EQ((*pending)["pairings"][0]["fingerprint"], "");
  EXPECT_EQ((*pending)["pairings"][0]["suspicious"], true);
  // A row without a key leaves no cached fingerprint for its id.
  EXPECT_FALSE(t.target.core.pending_fingerprint(id3));
  // The cache is empty here, yet the missing key is what gets reported, so the key is checked
  // before the shown fingerprint.
  EXPECT_EQ(t.target.call("pair.approve", t.approve_params(third)).error(),
            CoreErr("contract_missing_requester_key",
                    "the server did not send a usable requester_x25519_b64"));

  // Approved without a usable invitation.
  t.server.edit_pairing(id3, [](testing::FakePairing& p) {
    p.status = "approved";
    p.sealed_invite_b64 = "";
  });
  const CoreErr kInvalid("invite_invalid", "sealed invite could not be opened");
  // An empty, an absent and an undecipherable sealed invite give the same error, though the status
  // says approved.
  EXPECT_EQ(t.requester.call("pair.poll", {{"pairing_id", id3}}).error(), kInvalid);
  t.server.edit_pairing(id3, [](testing::FakePairing& p) { p.sealed_invite_b64.reset(); });
  EXPECT_EQ(t.requester.call("pair.poll", {{"pairing_id", id3}}).error(), kInvalid);
  t.server.edit_pairing(id3, [](testing::FakePairing& p) { p.sealed_invite_b64 = "AAAA"; });
  EXPECT_EQ(t.requester.call("pair.poll", {{"pairing_id", id3}}).error(), kInvalid);
  // Another machine's pairing is not found even with its id.
  EXPECT_EQ(t.target.call("pair.poll", {{"pairing_id", id3}}).error(),
            CoreErr("not_found", "no pairing with that id was requested by this machine"));
  // The id exists, but poll looks for the machine that asked and approve for the machine that was
  // asked.
  EXPECT_EQ(t.requester.call("pair.approve", t.approve_params(third)).error(),
            CoreErr("not_found", "no pairing with that id targets this machine"));
}

// Bad parameters must be refused before anything is sent. The ids used need not exist, because no
// lookup is reached.
TEST(MacPairing, ParameterChecks) {
  TwoCores t;
  // Taken after the setup, whose logins and registrations also count as requests.
  auto sent = t.server.requests().size();
  constexpr std::string_view kId = "pairing_id is required and must match [A-Za-z0-9_-]{1,128}";
  constexpr std::string_view kFile = "write_invite_to must be a bare file name like invite.uri";
  constexpr std::string_view kInvite =
      "invite_uri is not a qern enrollment invite with a relay+ route and slot";
  std::string uri = testing_invite::make({});
  // The prefix is 14 characters long, so the whole URI has 8132.
  std::string long_uri = "qern://enroll/" + std::string(8132 - 14, 'A');
  struct Case {
    std::string_view method;
    Json params;
    std::string_view message;
  };
  // File names are refused for an upper-case letter, a leading dot, a slash, a length of 65 and a
  // wrong type. The approve rows run on the requester, so these checks also come before the
  // question of which machine the pairing targets.
  const Case cases[] = {
      {"pair.request", Json::array(), "params must be an object"},
      {"pair.request",
       {{"to_machine_id", ""}},
       "to_machine_id is required and must be a non-empty string"},
      {"pair.request", {{"to_machine_id", t.requester.id}}, "to_machine_id is this machine"},
      {"pair.poll", Json::array(), "params must be an object"},
      {"pair.poll", {{"pairing_id", "a/b"}}, kId},
      {"pair.poll", {{"pairing_id", "p"}, {"write_invite_to", "Invite.uri"}}, kFile},
      {"pair.poll", {{"pairing_id", "p"}, {"write_invite_to", ".uri"}}, kFile},
      {"pair.poll", {{"pairing_id", "p"}, {"write_invite_to", "a/b"}}, kFile},
      {"pair.poll", {{"pairing_id", "p"}, {"write_invite_to", std::string(65, 'a')}}, kFile},
      {"pair.poll", {{"pairing_id", "p"}, {"write_invite_to", 3}}, kFile},
      {"pair.approve", {{"pairing_id", ""}}, kId},
      {"pair.approve", {{"pairing_id", "p"}}, "invite_uri is required and must be a string"},
      {"pair.approve",
       {{"pairing_id", "p"}, {"invite_uri", uri}, {"fingerprint", 1}},
       "fingerprint must be a string"},
      {"pair.approve", {{"pairing_id", "p"}, {"invite_uri", long_uri}}, kInvite},
      {"pair.approve",
       {{"pairing_id", "p"}, {"invite_uri", testing_invite::make({{"route", "wss://r"}})}},
       kInvite},
      {"pair.deny", {{"pairing_id", 5}}, kId},
  };
  for (const auto& c : cases)
    EXPECT_EQ(t.requester.call(c.method, c.params).error(), CoreErr("invalid_params", c.message))
        << c.method << " " << c.params.dump();
  EXPECT_EQ(t.server.requests().size(), sent);

  // Bad server answers to a request.
  for (std::string body :
       {R"({"pairing_id":"a b","code":"1"})", R"({"pairing_id":"p","code":""})"}) {
    // Armed anew for each body. Both bodies are valid JSON, but the first id contains a space and
    // the second code is empty.
    t.server.fail_next("POST", "/v2/pairings", Fault::with_body(200, body));
    EXPECT_EQ(t.requester.call("pair.request", {{"to_machine_id", t.target.id}}).error(),
              CoreErr("server", "/v2/pairings: response has no usable pairing_id or code"));
  }
}

}  // namespace
}  // namespace korvik
