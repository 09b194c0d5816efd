/*
 * Checks how a pairing request moves from start to outcome, first in the state machine alone and
 * then in the service around it. An event and a time go into the machine, and the effects it
 * returns say what to do next: ask, poll, wake up or stop. The service turns those effects into
 * core calls or jobs, drops answers from an older generation and saves the link on approval. Times
 * are millisecond counters handed in by the tests, so long waits pass at once.
 */
#include "remote/pairing_flow.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "platform/os/panic.h"
#include "testing/temp_folder.h"

namespace korvik::remote {
namespace {

using codec::Json;
using namespace access;

constexpr std::uint64_t T = 10'000;

PairPoll poll_status(PairStatus status) { return PairPoll{status, {}, {}, {}, {}}; }
PairPoll approved_poll() {
  return PairPoll{PairStatus::Approved, "/c/tickets/invite-mac-01.uri", "relay+wss://r", "slot",
                  "fp"};
}

// A request acknowledged at T, waiting with its first poll due.
AccessRequest waiting_request() {
  AccessRequest r;
  // Start and acknowledgement lie 500 ms apart so that the two can be told apart: AccessWaiting in
  // the Outcomes test shows T, the time of the acknowledgement.
  r.step(Start{"mac-01"}, T - 500);
  r.step(Requested{PairRequested{"p-1", "ABC123", "fp16"}}, T);
  return r;
}

TEST(AccessRequestMachine, PollsEveryTwoSecondsUntilTheDeadline) {
  AccessRequest r;
  EXPECT_EQ(r.step(Start{"mac-01"}, 0), (std::vector<Effect>{Request{"mac-01"}}));
  EXPECT_TRUE(r.step(Start{"mac-02"}, 1).empty());  // a request is active
  EXPECT_EQ(r.step(Requested{PairRequested{"p-1", "ABC123", "fp"}}, T),
            (std::vector<Effect>{WakeAt{T + 2'000}}));
  struct Step {
    Event event;
    std::uint64_t now;
    std::vector<Effect> effects;
  };
  const PairPoll pending = poll_status(PairStatus::Pending);
  // Each row works on the state left by the row before. The next poll falls 2 s after an answer,
  // not after the question: asked at T + 2,000 and answered at T + 2,500, it is due at T + 4,500.
  // A network error only delays the next poll, as pending does. After the answer at T + 299,000 it
  // would fall at T + 301,000, so the deadline takes its place.
  const Step steps[] = {
      {Tick{}, T + 1'999, {}},
      {Polled{"p-1", pending}, T + 1'999, {}},  // no poll in flight
      {Tick{}, T + 2'000, {Poll{"p-1"}}},
      {Tick{}, T + 2'100, {}},                  // in flight
      {Polled{"p-2", pending}, T + 2'200, {}},  // another pairing
      {Polled{"p-1", pending}, T + 2'500, {WakeAt{T + 4'500}}},
      {Tick{}, T + 4'500, {Poll{"p-1"}}},
      {Polled{"p-1", std::unexpected(CoreErr("network", "down"))}, T + 5'000, {WakeAt{T + 7'000}}},
      {Tick{}, T + 298'999, {Poll{"p-1"}}},
      {Polled{"p-1", pending}, T + 299'000, {WakeAt{T + 300'000}}},  // capped at the deadline
      {Tick{}, T + 300'000, {Stop{}}},
  };
  for (const auto& s : steps) EXPECT_EQ(r.step(s.event, s.now), s.effects) << s.now;
  EXPECT_TRUE(std::holds_alternative<Expired>(r.state()));
  EXPECT_TRUE(r.step(Tick{}, T + 400'000).empty());

  // An answer at or after the deadline expires the request.
  AccessRequest late = waiting_request();
  // This tick puts a poll in flight; without it the answer would be ignored, as in the second row
  // above.
  late.step(Tick{}, T + 2'000);
  EXPECT_EQ(late.step(Polled{"p-1", pending}, T + 300'000), (std::vector<Effect>{Stop{}}));
  EXPECT_TRUE(std::holds_alternative<Expired>(late.state()));
}

TEST(AccessRequestMachine, Outcomes) {
  struct Case {
    std::expected<PairPoll, CoreErr> answer;
    AccessView view;
  };
  // An approval without its invite path is of no use, so it becomes Failed, although the status
  // says approved.
  PairPoll without_path = approved_poll();
  without_path.invite_path.reset();
  const Case cases[] = {
      {approved_poll(), Approved{"/c/tickets/invite-mac-01.uri", "relay+wss://r", "slot", "fp"}},
      {without_path, Failed{CoreErr("bad_response", "approved without invite details")}},
      {poll_status(PairStatus::Denied), Denied{}},
      {poll_status(PairStatus::Expired), Expired{}},
  };
  for (const auto& c : cases) {
    auto r = waiting_request();
    r.step(Tick{}, T + 2'000);
    EXPECT_EQ(r.step(Polled{"p-1", c.answer}, T + 2'100), (std::vector<Effect>{Stop{}}));
    // The index tells only which outcome it is. Approved and Failed carry data as well, so their
    // contents are compared separately.
    EXPECT_EQ(r.view().index(), c.view.index());
    if (auto* a = std::get_if<Approved>(&c.view)) EXPECT_EQ(std::get<Approved>(r.view()), *a);
    if (auto* f = std::get_if<Failed>(&c.view))
      EXPECT_EQ(std::get<Failed>(r.view()).error, f->error);
    // A final state takes a new start.
    EXPECT_EQ(r.step(Start{"mac-02"}, T + 3'000), (std::vector<Effect>{Request{"mac-02"}}));
  }

  AccessRequest failed;
  failed.step(Start{"m"}, 0);
  // An error in answer to the request itself is final, unlike a network error in answer to a poll.
  EXPECT_EQ(failed.step(Requested{std::unexpected(CoreErr("not_found", "x"))}, 1),
            (std::vector<Effect>{Stop{}}));
  EXPECT_EQ(std::get<Failed>(failed.view()).error, CoreErr("not_found", "x"));

  auto cancelled = waiting_request();
  EXPECT_EQ(std::get<AccessWaiting>(cancelled.view()), (AccessWaiting{"p-1", "ABC123", T}));
  EXPECT_EQ(cancelled.step(Cancel{}, T + 1), (std::vector<Effect>{Stop{}}));
  EXPECT_TRUE(std::holds_alternative<Idle>(cancelled.state()));
  EXPECT_TRUE(cancelled.step(Cancel{}, T + 2).empty());
}

TEST(PairingService, InviteFileNames) {
  // An id that has to be changed or cut gets a suffix of eight digits, so "Mac 01", which also
  // turns into mac-01, does not share a file with the id "mac-01". Names stay within 64
  // characters: 7 for "invite-", 53 for the id and 4 for ".uri" just fit. An id of 54 letters is
  // cut to 44, and the dash and suffix bring it back to 53.
  const std::pair<std::string, std::string> cases[] = {
      {"mac-01", "invite-mac-01.uri"},
      {"Mac 01", "invite-mac-01-69be4cba.uri"},
      {"", "invite-.uri"},
      {"\xc3\xa9", "invite---0ac21707.uri"},  // one character, one dash
      {std::string(53, 'a'), "invite-" + std::string(53, 'a') + ".uri"},
      {std::string(54, 'a'), "invite-" + std::string(44, 'a') + "-ef28c887.uri"},
  };
  for (const auto& [id, name] : cases) {
    EXPECT_EQ(pairing_service::invite_file_name(id), name) << id;
    EXPECT_LE(name.size(), 64u);
  }
}

// A core that answers "pair.request" and "pair.poll" from a script, or throws.
class ScriptedCore final : public CoreApi {
 public:
  std::deque<CoreResult> polls;
  std::optional<CoreResult> request_answer;
  bool throw_on_request = false;
  std::vector<std::pair<std::string, Json>> calls;

  // The call is recorded before the script is consulted, so a call that throws is listed too.
  // Anything but "pair.request" is answered as a poll, with pending once the script runs out.
  CoreResult call(std::string_view method, Json params) override {
    calls.emplace_back(std::string(method), params);
    if (method == "pair.request") {
      if (throw_on_request) throw std::runtime_error("boom");
      return request_answer.value_or(
          Json{{"pairing_id", "p-1"}, {"code", "ABC123"}, {"fingerprint", "0123456789abcdef"}});
    }
    if (polls.empty()) return Json{{"status", "pending"}};
    auto next = std::move(polls.front());
    polls.pop_front();
    return next;
  }
};

Json approved_json() {
  return {{"status", "approved"},
          {"relay_route", "relay+wss://r"},
          {"relay_slot", "slot"},
          {"daemon_fingerprint", "fp"},
          {"invite_path", "/c/tickets/invite-mac-01.uri"}};
}

TEST(PairingService, RunFlowOnOneCounterNeverWaits) {
  testing::TempFolder tmp;
  ScriptedCore core;
  core.polls = {Json{{"status", "pending"}}, std::unexpected(CoreErr("network", "x")),
                approved_json()};
  PairingFlow flow;
  flow.links_path = LinksLocation::at(tmp.path() / "links.json");
  std::uint64_t clock = 5;
  // The same variable is both the clock and the count of time slept, so each sleep moves the clock
  // to the next poll. The network error in the script costs one more poll but does not end the
  // flow.
  auto view = pairing_service::run_flow(flow, core, "mac-01", "Mac 01", clock, clock);
  ASSERT_TRUE(std::holds_alternative<Approved>(view));
  EXPECT_EQ(clock, 5u + 3 * 2'000);  // three polls, each 2 s after the previous answer
  ASSERT_EQ(core.calls.size(), 4u);
  EXPECT_EQ(core.calls[1].second.dump(),
            R"({"pairing_id":"p-1","write_invite_to":"invite-mac-01.uri"})");
  // This fingerprint comes from the answer to the request; the stored link holds the one that came
  // with the approval, "fp".
  EXPECT_EQ(flow.fingerprint, "0123456789abcdef");
  auto stored = links_store::load(flow.links_path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->links,
            (std::vector<RemoteLink>{{"mac-01", "Mac 01", "relay+wss://r", "slot", "fp",
                                      "/c/tickets/invite-mac-01.uri", false}}));
  EXPECT_EQ(flow.links, *stored);

  // Separate counters: the flow sleeps by its own count, the clock never moves, and it
  // stops after its passes rather than spin.
  ScriptedCore slow;
  // With the clock fixed at 0 the deadline never comes, and with no script each poll stays
  // pending. Only the limit of 10,000 passes ends the flow, so the view is still AccessWaiting and
  // not Expired.
  PairingFlow waiting;
  std::uint64_t fixed = 0, slept = 0;
  view = pairing_service::run_flow(waiting, slow, "mac-01", "Mac 01", fixed, slept);
  EXPECT_TRUE(std::holds_alternative<AccessWaiting>(view));
  EXPECT_EQ(slept, 10'000u * 2'000);

  // A throwing call comes back as "internal", with the depth raised only meanwhile.
  ScriptedCore broken;
  broken.throw_on_request = true;
  PairingFlow failing;
  std::uint64_t c = 0;
  view = pairing_service::run_flow(failing, broken, "mac-01", "Mac 01", c, c);
  ASSERT_TRUE(std::holds_alternative<Failed>(view));
  EXPECT_EQ(std::get<Failed>(view).error, CoreErr("internal", "korvik-core call panicked"));
  EXPECT_EQ(os::caught_panic_depth(), 0u);
  // The second callable gives the fallback result, and 99 would show that it had been used. The
  // first one runs normally and sees a depth of 1.
  EXPECT_EQ(
      pairing_service::guarded_call([] { return os::caught_panic_depth(); }, [] { return 99u; }),
      1u);
}

TEST(PairingService, GenerationsAndOneSavePerGeneration) {
  PairingFlow flow;
  int saves = 0;
  flow.save_link = [&](const LinksLocation&,
                       const RemoteLink& link) -> std::expected<Links, IoError> {
    ++saves;
    if (link.machine_id == "bad") return std::unexpected(IoError{{}, "disk full"});
    return Links{{link}};
  };
  // An accepted start raises the generation. The refused one below must leave it alone, or the
  // running request's own answers would count as stale.
  auto jobs = pairing_service::start(flow, "mac-01", "Mac 01", 0);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(flow.generation, 1u);
  EXPECT_TRUE(pairing_service::start(flow, "mac-02", "Mac 02", 1).empty());  // refused
  EXPECT_EQ(flow.generation, 1u);
  EXPECT_EQ(flow.target, (PairingTarget{"mac-01", "Mac 01"}));

  // A stale answer is dropped; the current one moves the request on.
  EXPECT_TRUE(
      pairing_service::apply(flow, RequestedResult{PairRequested{"p-0", "X", "f0"}, 0}, 2).empty());
  EXPECT_TRUE(std::holds_alternative<Requesting>(flow.request.state()));
  EXPECT_TRUE(
      pairing_service::apply(flow, RequestedResult{PairRequested{"p-1", "C", "f1"}, 1}, 2).empty());
  EXPECT_EQ(flow.wake_at, 2'002u);
  EXPECT_EQ(flow.fingerprint, "f1");
  auto polls = pairing_service::effects_to_jobs(flow, flow.request.step(Tick{}, 2'002));
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(std::get<PollJob>(polls[0]).invite_file_name, "invite-mac-01.uri");
  // The repeated answer has the current generation, so it is not stale, yet it must not save the
  // link a second time.
  pairing_service::apply(flow, PolledResult{"p-1", approved_poll(), 1}, 2'100);
  pairing_service::apply(flow, PolledResult{"p-1", approved_poll(), 1}, 2'200);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(flow.links.links.size(), 1u);
  EXPECT_FALSE(flow.wake_at);

  // A cancel retires the running request's results; a failed save is kept, once.
  pairing_service::start(flow, "bad", "Bad", 3'000);
  EXPECT_EQ(flow.generation, 2u);
  EXPECT_EQ(pairing_service::cancel(flow, 3'001).size(), 0u);
  EXPECT_EQ(flow.generation, 3u);
  EXPECT_FALSE(flow.target);
  EXPECT_TRUE(
      pairing_service::apply(flow, RequestedResult{PairRequested{"p-2", "C", "f"}, 2}, 3'002)
          .empty());
  EXPECT_TRUE(std::holds_alternative<Idle>(flow.request.state()));
  // This is generation 4: the start before made it 2 and the cancel made it 3. The results below
  // must carry the 4 to be accepted.
  pairing_service::start(flow, "bad", "Bad", 4'000);
  pairing_service::apply(flow, RequestedResult{PairRequested{"p-3", "C", "f"}, 4}, 4'000);
  // Acknowledged at 4,000, the poll is due at 6,000. The approval counts only once this tick has
  // put the poll in flight.
  flow.request.step(Tick{}, 6'000);
  pairing_service::apply(flow, PolledResult{"p-3", approved_poll(), 4}, 6'001);
  pairing_service::apply(flow, PolledResult{"p-3", approved_poll(), 4}, 6'002);
  // One save for mac-01 and one failed try for bad, which the repeated answer does not try again.
  // The request stays Approved even though its link was not stored.
  EXPECT_EQ(saves, 2);
  EXPECT_EQ(flow.save_error, "disk full");
  EXPECT_TRUE(std::holds_alternative<Approved>(flow.request.state()));
}

TEST(PairingService, ApprovalReplacesTheStoredLinkInPlace) {
  testing::TempFolder tmp;
  auto where = LinksLocation::at(tmp.path() / "links.json");
  // The link to be replaced stands between two others, so removing it and adding the new one at
  // the end would show up as a wrong position.
  RemoteLink first{"a", "A", "r", "s", "f", std::nullopt, true};
  RemoteLink mac{"mac-01", "Old", "r0", "s0", "f0", std::nullopt, true};
  ASSERT_TRUE(links_store::save(
      where, Links{{first, mac, RemoteLink{"z", "Z", "r", "s", "f", {}, false}}}));
  ScriptedCore core;
  core.polls = {approved_json()};
  PairingFlow flow;
  flow.links_path = where;
  std::uint64_t clock = 0;
  pairing_service::run_flow(flow, core, "mac-01", "Mac 01", clock, clock);
  auto stored = links_store::load(where).value();
  ASSERT_EQ(stored.links.size(), 3u);
  EXPECT_EQ(stored.links[1], (RemoteLink{"mac-01", "Mac 01", "relay+wss://r", "slot", "fp",
                                         "/c/tickets/invite-mac-01.uri", false}));
  EXPECT_EQ(stored.links[0], first);

  // Without a links folder the save fails with its reason.
  ScriptedCore again;
  again.polls = {approved_json()};
  PairingFlow nowhere;
  nowhere.links_path = LinksLocation::unavailable("no data folder");
  clock = 0;
  pairing_service::run_flow(nowhere, again, "mac-01", "Mac 01", clock, clock);
  EXPECT_EQ(nowhere.save_error, "no data folder");
}

}  // namespace
}  // namespace korvik::remote
