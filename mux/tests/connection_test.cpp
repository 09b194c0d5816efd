/*
 * Drives whole connections against the test daemon and checks what both ends saw of handshakes,
 * traffic, reconnects, heartbeats and shutdown. A test sets the daemon's script and the loopback
 * options first, connects through Net, then acts from the test thread. The daemon reads on its own
 * schedule, so its records are awaited with wait_until before they are compared. Scripts that
 * disturb only reconnects look at the generation in a link's prelude and leave generation 0 alone,
 * so the first connect succeeds.
 */
#include "mux/connection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "mux/keys.h"
#include "mux/tests/connection_fixture.h"

namespace korvik::mux {
namespace {

using namespace testing_support;
using korvik::testing::LinkFault;
using korvik::testing::MuxDaemon;
using korvik::testing::MuxLinkInfo;
using korvik::testing::MuxLinkScript;

TEST(Connection, ThreeLinksCarryEveryLaneBothWays) {
  Net net;
  auto c = net.connect();
  ASSERT_TRUE(c) << c.error().text();
  auto status = c->status();
  EXPECT_EQ(status.session_text, "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(status.link_count, 3u);
  // A working connection reports 0; in the tests below a failed reconnect leaves 2 and a shutdown
  // leaves 3.
  EXPECT_EQ(status.state, 0);
  EXPECT_EQ(status.transport_info, fmt::format("loopback tcp 127.0.0.1:{}", net.daemon.port()));
  EXPECT_EQ(c->daemon_key(), net.daemon.public_key());
  auto links = net.daemon.links();
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].prelude["lanes"], nlohmann::json({"interactive"}));

  for (Lane lane : all_lanes) {
    auto s = net.send(lane, fmt::format("to {}", lane_name(lane)));
    ASSERT_TRUE(s) << s.error().text();
    // Each lane numbers its own frames from 1, so the fourth lane also starts at 1 although three
    // frames went out before it.
    EXPECT_EQ(*s, 1u);
  }
  ASSERT_TRUE(net.daemon.wait_until([](const MuxDaemon& d) {
    for (Lane l : all_lanes)
      if (d.received(l).size() != 1) return false;
    return true;
  }));
  EXPECT_EQ(text_of(net.daemon.received(Lane::Bulk)[0].payload), "to bulk");
  for (Lane lane : all_lanes) ASSERT_TRUE(net.daemon.send(lane, 5, {'h', 'i'}));
  // The lanes share three links that have no order between them, so all four frames carry the same
  // text and only their number is checked.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(net.recv_text(), "hi");
  EXPECT_TRUE(net.run([&]() { return net.conn->shutdown(); }).has_value());
  // After an orderly shutdown the receive reports the end of traffic, not an error.
  EXPECT_EQ(net.recv_text(), "(end)");
}

std::string fingerprint(const crypto::Bytes32& key) { return mux_key_fingerprint(key); }

// Each row gets its own daemon and connection. A null setup or script leaves the defaults, and
// expected is a function because some texts contain the key of a daemon that does not exist until
// the row runs.
TEST(Connection, HandshakeOutcomes) {
  auto other = *crypto::x25519_generate();
  struct Row {
    const char* name;
    std::function<void(Net&, ConnectOptions&)> setup;
    std::function<MuxLinkScript(const MuxLinkInfo&)> script;
    std::function<std::string(const Net&)> expected;  // empty: success
  };
  std::vector<Row> rows = {
      {"pinned key matches",
       [](Net& n, ConnectOptions& o) { o.pinned_daemon_key = n.daemon.public_key(); }, nullptr,
       nullptr},
      {"pinned key differs",
       [&](Net&, ConnectOptions& o) { o.pinned_daemon_key = other.public_key; }, nullptr,
       [&](const Net& n) {
         return fmt::format("daemon key mismatch: expected {}, got {}",
                            fingerprint(other.public_key), fingerprint(n.daemon.public_key()));
       }},
      // Without a pin the first link's key binds the others.
      {"second link shows another key", nullptr,
       [&](const MuxLinkInfo& i) {
         MuxLinkScript s;
         // Link indexes start at 0, so the first link completes with the daemon's own key before
         // the second one shows a different key.
         if (i.index == 1) s.key = other;
         return s;
       },
       [&](const Net& n) {
         return fmt::format("daemon key mismatch: expected {}, got {}",
                            fingerprint(n.daemon.public_key()), fingerprint(other.public_key));
       }},
      {"device refused", nullptr,
       [](const MuxLinkInfo&) {
         MuxLinkScript s;
         s.refuse = "device revoked";
         return s;
       },
       [](const Net&) { return std::string("authorization failed: device revoked"); }},
      {"session unavailable", nullptr,
       [](const MuxLinkInfo&) {
         MuxLinkScript s;
         s.reject_session = true;
         return s;
       },
       [](const Net&) {
         return std::string(
             "connection protocol failed: daemon no longer has the requested logical session");
       }},
      {"link-ready for another generation", nullptr,
       [](const MuxLinkInfo&) {
         MuxLinkScript s;
         // The session bytes match the fixture's id and only the generation differs, 4 where a
         // first connect asks for 0, so the generation check alone has to reject it.
         s.link_ready =
             R"({"session":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],"generation":4,"daemon_resume":{}})";
         return s;
       },
       [](const Net&) {
         return std::string(
             "connection protocol failed: daemon link-ready metadata does not match the requested "
             "session");
       }},
      {"cursors differ between links", nullptr,
       [](const MuxLinkInfo& i) {
         MuxLinkScript s;
         // The first link reports 5 for the control lane and every later one 6; one session cannot
         // have two cursors for a lane, so the connect fails instead of picking one.
         s.cursors = std::map<std::string, std::uint64_t>{{"control", i.index == 0 ? 5u : 6u}};
         return s;
       },
       [](const Net&) {
         return std::string(
             "connection protocol failed: daemon reported inconsistent resume cursors across lane "
             "links");
       }},
      {"daemon stalls", [](Net&, ConnectOptions& o) { o.config.attempt_timeout = 300ms; },
       [](const MuxLinkInfo&) {
         MuxLinkScript s;
         s.stall = true;
         return s;
       },
       [](const Net&) {
         // The text names the 300 ms set in this row, which shows that the attempt time-out, and
         // not a fixed limit, ended the handshake.
         return std::string(
             "secure link handshake timed out after 300ms: the endpoint accepted the connection "
             "but "
             "never completed the qern remote handshake");
       }},
      {"zero initial delay", [](Net&, ConnectOptions& o) { o.config.initial_delay = 0ms; }, nullptr,
       [](const Net&) {
         return std::string(
             "connection protocol failed: reconnect delays and attempt timeout must be positive, "
             "with max delay at least initial");
       }},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto d = daemon_options();
    // The script has to be in the options before Net starts the daemon, while setup has to run
    // after it, since the pinned key row reads the daemon's public key.
    d.script = row.script;
    Net net(std::move(d));
    auto o = test_options();
    if (row.setup) row.setup(net, o);
    auto c = net.connect(std::move(o));
    if (!row.expected) {
      EXPECT_TRUE(c) << c.error().text();
      continue;
    }
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), row.expected(net));
    // Settings are validated before any link is opened, so the transport must not have been used
    // at all.
    if (std::string(row.name) == "zero initial delay") EXPECT_EQ(net.transport->opens(), 0);
  }
}

TEST(Connection, LinkPlansAndInvitation) {
  struct Row {
    LaneLayout layout;
    bool multi;
    std::vector<std::string> primaries;
  };
  // ThreeLinks over a transport without multiple links falls back to a single one, so only the
  // interactive primary is expected there.
  for (auto& row : std::vector<Row>{
           {LaneLayout::SingleLink, true, {"interactive"}},
           {LaneLayout::ThreeLinks, false, {"interactive"}},
           {LaneLayout::LinkPerLane, true, {"interactive", "control", "tunnel", "bulk"}}}) {
    Net net;
    net.loopback.multi_link = row.multi;
    ASSERT_TRUE(net.connect(test_options(row.layout)));
    std::vector<std::string> primaries;
    for (auto& l : net.daemon.links()) primaries.push_back(l.prelude["lane"]);
    // The first link must be the interactive one and is compared in place; the others may reach
    // the daemon in any order, so both lists are sorted behind it. With a single link the sorted
    // range is empty.
    std::sort(primaries.begin() + 1, primaries.end());
    auto want = row.primaries;
    std::sort(want.begin() + 1, want.end());
    EXPECT_EQ(primaries, want);
    EXPECT_EQ(net.conn->status().link_count, want.size());
  }
  // Only the first link presents the invitation and its pre-shared key.
  auto secret = crypto::SecureKey();
  // Both ends get this same key, the daemon as its pre-shared key and the client as the invitation
  // secret.
  secret.span()[0] = 9;
  auto d = daemon_options();
  d.psk = secret;
  Net net(std::move(d));
  auto o = test_options();
  o.auth = LinkAuth::Invitation;
  o.invitation_id = "inv-7";
  o.invitation_secret = secret;
  auto c = net.connect(std::move(o));
  ASSERT_TRUE(c) << c.error().text();
  auto links = net.daemon.links();
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].prelude["auth"], "invitation");
  EXPECT_EQ(links[0].prelude["invitation_id"], "inv-7");
  EXPECT_EQ(links[1].prelude["auth"], "enrolled");
  EXPECT_EQ(links[2].prelude["auth"], "enrolled");
}

// Cuts every link and waits until the connection's link set has seen it.
void cut_and_wait(Net& net) {
  net.daemon.cut_links();
  // Without this wait a following send could still be taken by the old link set, and the test
  // would not reach the reconnect it is about.
  ASSERT_TRUE(net.daemon.wait_until(
      [&](const MuxDaemon&) { return net.conn->session()->links()->stop_error().has_value(); }));
}

std::vector<std::uint64_t> sequences(const std::vector<korvik::testing::MuxReceived>& frames,
                                     std::uint64_t generation) {
  // Arrival order is kept and nothing is sorted or merged, so a reordered or repeated replay shows
  // in the result.
  std::vector<std::uint64_t> out;
  for (auto& f : frames)
    if (f.generation == generation) out.push_back(f.sequence);
  return out;
}

TEST(Connection, ReconnectReplaysWhatTheDaemonLacks) {
  // The daemon holds the script from the start, so this shared flag is how the test changes its
  // answer midway; it is atomic because the script runs while the test thread goes on.
  auto reported = std::make_shared<std::atomic<bool>>(false);
  auto d = daemon_options();
  d.script = [reported](const MuxLinkInfo& i) {
    MuxLinkScript s;
    if (reported->load() && i.prelude.value("generation", 0) >= 1)
      s.cursors = std::map<std::string, std::uint64_t>{{"control", 5}};
    return s;
  };
  Net net(std::move(d));
  ASSERT_TRUE(net.connect());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(net.send(Lane::Control, fmt::format("c{}", i)));
  ASSERT_TRUE(net.daemon.wait_until(
      [](const MuxDaemon& m) { return m.received(Lane::Control).size() == 3; }));
  // 4 to 7 vanish; the daemon then claims to have everything up to 5.
  net.daemon.set_silent(true);
  // These sends succeed although the daemon drops the frames, since a send ends once the frame is
  // written to the link. Without an acknowledgement the frames stay in the replay buffer.
  for (int i = 4; i <= 7; ++i) ASSERT_TRUE(net.send(Lane::Control, fmt::format("c{}", i)));
  // The cursor is switched on and the daemon made to listen again before the links are cut, so the
  // links of generation 1 already meet both.
  reported->store(true);
  net.daemon.set_silent(false);
  cut_and_wait(net);
  // This send meets the dead link set and brings on the reconnect itself. The control lane keeps
  // its numbering across generations, so after 1 to 7 it gets 8.
  auto s8 = net.send(Lane::Control, "c8");
  ASSERT_TRUE(s8) << s8.error().text();
  EXPECT_EQ(*s8, 8u);
  ASSERT_TRUE(net.send(Lane::Control, "c9"));
  EXPECT_EQ(net.conn->generation(), 1u);
  EXPECT_EQ(net.conn->status().state, 0);
  ASSERT_TRUE(net.daemon.wait_until(
      [](const MuxDaemon& m) { return sequences(m.arrivals(Lane::Control), 1).size() >= 4; }));
  auto arrived = net.daemon.arrivals(Lane::Control);
  std::vector<std::uint64_t> gen1;
  std::vector<bool> replayed;
  for (auto& f : arrived) {
    if (f.generation != 1) continue;
    gen1.push_back(f.sequence);
    replayed.push_back(f.flags & FLAG_REPLAY);
  }
  ASSERT_GE(gen1.size(), 4u);
  // The reported cursor of 5 takes frames 1 to 5 out of the replay, even 4 and 5, which the daemon
  // never processed. What is left is 6 and 7 from the buffer, then 8 and 9.
  EXPECT_EQ(std::vector<std::uint64_t>(gen1.begin(), gen1.begin() + 4),
            (std::vector<std::uint64_t>{6, 7, 8, 9}));
  EXPECT_TRUE(replayed[0]);
  EXPECT_TRUE(replayed[1]);
  // Frame 8 set off the reconnect and may arrive either as a replay or as a first transmission, so
  // its flag is not checked. Frame 9 was sent after the reconnect and must be new.
  EXPECT_FALSE(replayed[3]);
}

TEST(Connection, ReconnectKeepsOrderAndRestartsTheTunnel) {
  Net net;
  ASSERT_TRUE(net.connect());
  ASSERT_TRUE(net.send(Lane::Tunnel, "t1"));
  ASSERT_TRUE(net.send(Lane::Interactive, "i1"));
  ASSERT_TRUE(net.daemon.wait_until(
      [](const MuxDaemon& m) { return m.received(Lane::Interactive).size() == 1; }));
  // Taken before the cut, so the later comparison counts only the links opened by the reconnect.
  auto links_before = net.daemon.counts().links;
  cut_and_wait(net);
  // Two senders meet the failed generation; one link set replaces it.
  auto c = *net.conn;
  // Both sends run as tasks of their own, so they can find the failed generation at the same time
  // and compete to replace it.
  auto both = net.run([c]() mutable -> async::Task<std::pair<bool, bool>> {
    auto a = async::spawn(
        [c]() mutable { return c.send_frame(std::nullopt, Lane::Interactive, 1, 0, {'a'}); });
    auto b =
        async::spawn([c]() mutable { return c.send_frame(std::nullopt, Lane::Bulk, 1, 0, {'b'}); });
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return std::pair<bool, bool>(ra && *ra, rb && *rb);
  });
  EXPECT_TRUE(both.first);
  EXPECT_TRUE(both.second);
  // One ThreeLinks set adds three links; had each sender reconnected for itself, there would be
  // six more and the generation would be past 1.
  EXPECT_EQ(net.daemon.counts().links, links_before + 3);
  EXPECT_EQ(net.conn->generation(), 1u);

  // A send tied to generation 0 is refused after the change instead of moving to the new
  // generation, so a caller with per-generation state learns that it is outdated.
  auto stale = net.send(Lane::Interactive, "pinned", 0);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "connection generation changed from 0 to 1");
  auto t = net.send(Lane::Tunnel, "t-again");
  ASSERT_TRUE(t) << t.error().text();
  // The tunnel lane starts over in each generation: t1 was frame 1 of generation 0 and this is
  // frame 1 of generation 1.
  EXPECT_EQ(*t, 1u);
  ASSERT_TRUE(net.daemon.wait_until(
      [](const MuxDaemon& m) { return m.received(Lane::Tunnel).size() == 2; }));
  EXPECT_EQ(net.daemon.received(Lane::Tunnel)[1].sequence, 1u);
  EXPECT_EQ(net.daemon.received(Lane::Tunnel)[1].generation, 1u);

  // A tunnel frame whose link fails is not carried over.
  cut_and_wait(net);
  // The send still brings on the reconnect, as the change from 1 to 2 shows, but the frame itself
  // is given up and the caller has to decide whether to send it again.
  auto lost = net.send(Lane::Tunnel, "t-lost");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "connection generation changed from 1 to 2");
}

// Tasks start lazily and may run after the handle they came from is gone:
// every operation, a reconnect inside a send included, owns the connection.
TEST(Connection, OperationsOutliveTheHandleTheyStartedFrom) {
  Net net;
  ASSERT_TRUE(net.connect());
  // With the links gone the send below has to reconnect, which is the longest path a task can take
  // after its handle is destroyed.
  cut_and_wait(net);
  auto c = *net.conn;
  // Waits for the next generation's links.
  std::thread daemon_send([&] { EXPECT_TRUE(net.daemon.send(Lane::Interactive, 1, {'h', 'i'})); });
  auto outcome = net.run([c]() -> async::Task<std::string> {
    // The handle is on the heap so that reset destroys it before any of the three tasks has
    // started. A task that kept only a pointer to the handle would then use freed memory.
    auto handle = std::make_unique<MuxConnection>(c);
    auto send = handle->send_frame(std::nullopt, Lane::Control, 1, 0, {'x'});
    auto recv = handle->recv();
    auto stop = handle->shutdown();
    handle.reset();
    // The order matters: the send brings up the generation over which the daemon's frame can
    // arrive, the receive takes that frame, and the shutdown comes last because it would end the
    // other two.
    auto sent = co_await std::move(send);
    if (!sent) co_return "send: " + sent.error().text();
    auto got = co_await async::timeout(5s, std::move(recv));
    if (!got || !*got || !**got) co_return "no frame";
    auto stopped = co_await std::move(stop);
    co_return fmt::format("sequence {} got {} stopped {}", *sent, text_of((***got).payload),
                          stopped.has_value());
  });
  daemon_send.join();
  EXPECT_EQ(outcome, "sequence 1 got hi stopped true");
  EXPECT_EQ(net.conn->generation(), 1u);
  EXPECT_EQ(net.conn->shutdown_state().kind, ShutdownState::Done);
  // Sent means written to the link, not yet read by the daemon.
  ASSERT_TRUE(net.daemon.wait_until(
      [](const MuxDaemon& m) { return m.received(Lane::Control).size() == 1; }, 2s))
      << net.daemon.describe();
  EXPECT_EQ(text_of(net.daemon.received(Lane::Control)[0].payload), "x");
}

// Each row connects normally, then asks for a reconnect that must fail. The expected text is only
// a prefix, since the deadline message goes on after it. The key row leaves it empty because its
// text needs the key of the running daemon.
TEST(Connection, ReconnectLimits) {
  struct Row {
    const char* name;
    std::function<void(ConnectOptions&, korvik::testing::LoopbackOptions&)> setup;
    std::function<MuxLinkScript(const MuxLinkInfo&)> script;  // for links of generation 1 on
    std::string expected;
    std::uint8_t state;
  };
  auto other = *crypto::x25519_generate();
  std::vector<Row> rows = {
      {"attempts run out", [](ConnectOptions& o, auto&) { o.config.max_attempts = 3; },
       [](const MuxLinkInfo&) {
         MuxLinkScript s;
         s.hang_up = true;
         return s;
       },
       "reconnect failed after 3 attempts: link closed during handshake", 2},
      {"the daemon shows another key", nullptr,
       [&](const MuxLinkInfo&) {
         MuxLinkScript s;
         s.key = other;
         return s;
       },
       "", 2},
      {"the session is gone", nullptr,
       [](const MuxLinkInfo&) {
         MuxLinkScript s;
         s.reject_session = true;
         return s;
       },
       "connection protocol failed: daemon no longer has the requested logical session", 2},
      {"the deadline passes",
       [](ConnectOptions& o, auto&) {
         // The maximum delay stays at the fixture's 80 ms, so several hung-up attempts fit into
         // the 300 ms before the deadline ends the reconnect.
         o.config.max_duration = 300ms;
         o.config.initial_delay = 50ms;
       },
       [](const MuxLinkInfo&) {
         MuxLinkScript s;
         s.hang_up = true;
         return s;
       },
       "reconnect deadline expired after", 2},
      {"an unrepresentable deadline",
       [](ConnectOptions& o, auto&) { o.config.max_duration = Duration::max(); }, nullptr,
       "connection protocol failed: reconnect maximum duration cannot be represented", 2},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto d = daemon_options();
    auto script = row.script;
    d.script = [script](const MuxLinkInfo& i) {
      // Links of generation 0 get an empty script, so the connect succeeds and only the reconnect
      // meets the row's behaviour.
      if (script && i.prelude.value("generation", 0) >= 1) return script(i);
      return MuxLinkScript{};
    };
    Net net(std::move(d));
    auto o = test_options(LaneLayout::SingleLink);
    if (row.setup) row.setup(o, net.loopback);
    // This must succeed in the unrepresentable deadline row too: that duration passes validation
    // and fails only when the reconnect works out its deadline.
    ASSERT_TRUE(net.connect(std::move(o)));
    auto c = *net.conn;
    // The argument is the generation the caller found broken, not the one it wants.
    auto r = net.run([c]() mutable { return c.reconnect(0); });
    ASSERT_FALSE(r);
    if (std::string(row.name) == "the daemon shows another key")
      EXPECT_EQ(r.error().text(),
                fmt::format("daemon key mismatch: expected {}, got {}",
                            fingerprint(net.daemon.public_key()), fingerprint(other.public_key)));
    else
      EXPECT_EQ(r.error().text().rfind(row.expected, 0), 0u) << r.error().text();
    EXPECT_EQ(net.conn->status().state, row.state);
    // Failed attempts never put a new generation in force, so the connection still reports the one
    // it had.
    EXPECT_EQ(net.conn->generation(), 0u);
  }
}

TEST(Connection, ReconnectRetriesUntilTheDaemonTakesTheLinks) {
  // With a single link, one refusal is one failed attempt, so this is also the number of attempts
  // that fail.
  auto refusals = std::make_shared<std::atomic<int>>(2);
  auto d = daemon_options();
  d.script = [refusals](const MuxLinkInfo& i) {
    MuxLinkScript s;
    // The generation is tested first so that the initial connect does not use up a refusal.
    // fetch_sub returns the old value: 2 and 1 hang up, and 0 lets the third attempt through.
    if (i.prelude.value("generation", 0) >= 1 && refusals->fetch_sub(1) > 0) s.hang_up = true;
    return s;
  };
  Net net(std::move(d));
  ASSERT_TRUE(net.connect(test_options(LaneLayout::SingleLink)));
  auto c = *net.conn;
  auto r = net.run([c]() mutable { return c.reconnect(0); });
  ASSERT_TRUE(r) << r.error().text();
  // Generations used up by failed attempts are skipped.
  EXPECT_EQ(net.conn->generation(), 3u);
  // Three attempts ran, two refused and one accepted, which is why generations 1 and 2 never came
  // into force. The factory's count is 2, so it did not supply all three.
  EXPECT_EQ(net.factory->opened(), 2);
  EXPECT_EQ(net.conn->status().state, 0);
  // A reconnect for a generation already replaced changes nothing.
  EXPECT_TRUE(net.run([c]() mutable { return c.reconnect(0); }));
  EXPECT_EQ(net.conn->generation(), 3u);
}

TEST(Connection, ShutdownOnceForEveryCaller) {
  Net net;
  ASSERT_TRUE(net.connect());
  ASSERT_TRUE(net.send(Lane::Control, "before"));
  auto c = *net.conn;
  auto both = net.run([c]() mutable -> async::Task<std::pair<std::string, std::string>> {
    // Two shutdowns are started together so that one can arrive while the other is under way; both
    // must report the same success, and the daemon must see a single close.
    auto a = async::spawn([c]() mutable { return c.shutdown(); });
    auto b = async::spawn([c]() mutable { return c.shutdown(); });
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return std::pair<std::string, std::string>(*ra ? "ok" : ra->error().text(),
                                                  *rb ? "ok" : rb->error().text());
  });
  EXPECT_EQ(both.first, "ok");
  EXPECT_EQ(both.second, "ok");
  EXPECT_EQ(net.conn->status().state, 3);
  EXPECT_EQ(net.conn->shutdown_state().kind, ShutdownState::Done);
  ASSERT_TRUE(
      net.daemon.wait_until([](const MuxDaemon& m) { return m.counts().session_closes == 1; }));
  auto control = net.daemon.arrivals(Lane::Control);
  EXPECT_EQ(control.back().flags, 0x0041);
  // The frame sent before took sequence 1, so the closing frame is numbered like any other control
  // frame and is the last one to arrive.
  EXPECT_EQ(control.back().sequence, 2u);
  // A call long after the end gets the stored outcome and sends nothing more.
  EXPECT_TRUE(net.run([c]() mutable { return c.shutdown(); }));
  auto after = net.send(Lane::Control, "after");
  ASSERT_FALSE(after);
  // A closed connection refuses the frame at once; unlike a broken link set, it does not lead to a
  // reconnect.
  EXPECT_EQ(after.error().text(), "connection is closed");
  EXPECT_EQ(net.recv_text(), "(end)");
}

TEST(Connection, ShutdownThatNeverFinishesTimesOut) {
  Net net;
  net.loopback.close_hangs = true;
  ASSERT_TRUE(net.connect());
  auto c = *net.conn;
  auto start = std::chrono::steady_clock::now();
  auto first = net.run([c]() mutable { return c.shutdown(); });
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "connection shutdown timed out");
  // The lower bound proves that the shutdown waited for the hanging close before giving up,
  // instead of failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  // The time-out is the lasting outcome of the shutdown, so a second caller gets the same error
  // and not a success.
  auto second = net.run([c]() mutable { return c.shutdown(); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "connection shutdown timed out");
}

TEST(Connection, ShutdownEndsARunningReconnect) {
  auto d = daemon_options();
  d.script = [](const MuxLinkInfo& i) {
    MuxLinkScript s;
    // Every link after generation 0 hangs up, so the reconnect cannot succeed and would keep
    // trying until the fixture's 8 s ran out.
    s.hang_up = i.prelude.value("generation", 0) >= 1;
    return s;
  };
  Net net(std::move(d));
  auto o = test_options(LaneLayout::SingleLink);
  o.config.initial_delay = 200ms;
  o.config.max_delay = 200ms;
  ASSERT_TRUE(net.connect(std::move(o)));
  auto c = *net.conn;
  auto r = net.run([c]() mutable -> async::Task<std::pair<std::string, std::string>> {
    auto reconnect = async::spawn([c]() mutable { return c.reconnect(0); });
    // With both delays at 200 ms, 100 ms falls into a wait between attempts, so the shutdown has
    // to interrupt that wait as well.
    co_await async::sleep(100ms);
    auto closed = co_await c.shutdown();
    auto ended = co_await reconnect.join();
    co_return std::pair<std::string, std::string>(closed ? "ok" : closed.error().text(),
                                                  *ended ? "ok" : ended->error().text());
  });
  EXPECT_EQ(r.first, "ok");
  // The reconnect ends with the closed error, not with the failure of its last attempt, and the
  // final state is that of the shutdown.
  EXPECT_EQ(r.second, "connection is closed");
  EXPECT_EQ(net.conn->status().state, 3);
}

ConnectOptions heartbeat_options() {
  auto o = test_options();
  // A probe every 100 ms and 400 ms for an answer let the tests below see several rounds within
  // their short sleeps.
  o.config.heartbeat = HeartbeatConfig{.interval = 100ms, .timeout = 400ms};
  return o;
}

TEST(Connection, HeartbeatsKeepAnAnsweringDaemon) {
  Net net;
  ASSERT_TRUE(net.connect(heartbeat_options()));
  // Three probes mean that the heartbeat went on past its first rounds; the unchanged generation
  // then shows that no answered round was taken for a failure.
  ASSERT_TRUE(net.daemon.wait_until([](const MuxDaemon& m) { return m.counts().probes >= 3; }));
  EXPECT_EQ(net.conn->generation(), 0u);
  EXPECT_EQ(net.conn->status().state, 0);
  // A probe from the daemon is answered, with no receive running.
  ASSERT_TRUE(net.daemon.send_probe());
  ASSERT_TRUE(net.daemon.wait_until([](const MuxDaemon& m) { return m.counts().answers >= 1; }));
  // A data frame the heartbeat takes off the lanes waits for the receiver.
  ASSERT_TRUE(net.daemon.send(Lane::Interactive, 3, {'p'}));
  // About three heartbeat intervals pass with no receive running, which gives the heartbeat time
  // to take the data frame off the link. It must keep the frame for the receive that follows.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(net.recv_text(), "p");
  EXPECT_EQ(net.conn->generation(), 0u);
}

TEST(Connection, HeartbeatReconnectsASilentLink) {
  Net net;
  ASSERT_TRUE(net.connect(heartbeat_options()));
  // A silent link stays open and reports no error, so only the missing answer can give it away.
  // The fault hits the links open now, which leaves the replacement links working.
  net.loopback.faults->hit_open_links(LinkFault{LinkFault::Silence});
  // No send or receive is running here, so the heartbeat alone must notice the silence and start
  // the reconnect.
  ASSERT_TRUE(net.daemon.wait_until([&](const MuxDaemon&) { return net.conn->generation() >= 1; }));
  ASSERT_TRUE(net.send(Lane::Interactive, "after"));
  ASSERT_TRUE(net.daemon.wait_until(
      [](const MuxDaemon& m) { return m.received(Lane::Interactive).size() == 1; }));
}

TEST(Connection, NoHeartbeatWithoutTheSetting) {
  Net net;
  ASSERT_TRUE(net.connect());
  // This is as long as three intervals of heartbeat_options, so a heartbeat running by mistake at
  // that pace would show up in the count.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(net.daemon.counts().probes, 0u);
}

TEST(Connection, ReceivePathAnswersProbesAndReportsBadFrames) {
  Net net;
  ASSERT_TRUE(net.connect());
  ASSERT_TRUE(net.daemon.send_probe());
  // On the probe's own link, so the receive meets the probe first (lanes of
  // different links have no order between them).
  ASSERT_TRUE(net.daemon.send(Lane::Control, 2, {'d'}));
  // The probe is answered inside the receive and not handed out, so the first frame the caller
  // sees is the data behind it.
  EXPECT_EQ(net.recv_text(), "d");
  ASSERT_TRUE(net.daemon.wait_until([](const MuxDaemon& m) { return m.counts().answers == 1; }));
  MuxFrame foreign;
  // The client's id is the bytes 0 to 15, so this one cannot match it.
  foreign.session_id.fill(0xee);
  foreign.lane = Lane::Interactive;
  foreign.sequence = 1;
  foreign.flags = FLAG_ACK;
  ASSERT_TRUE(net.daemon.send_raw(Lane::Interactive, *foreign.encode()));
  EXPECT_EQ(net.recv_text(), "frame belongs to another session");
  // Three bytes are too few for a frame, so decoding fails. The previous bad frame did not end the
  // receive side, which is why this one can still be reported.
  ASSERT_TRUE(net.daemon.send_raw(Lane::Interactive, {9, 9, 9}));
  EXPECT_EQ(net.recv_text().rfind("link protocol failed: ", 0), 0u);
}

// Holds back the daemon's control acknowledgements and sends control frames
// until the lane's window of 64 is full.
void fill_control_window(Net& net, int frames = 64) {
  // The hold comes before the first send; otherwise acknowledgements arriving during the loop
  // would free room and the window would not be full at the end.
  net.daemon.hold_acknowledgements(Lane::Control, true);
  for (int i = 0; i < frames; ++i) ASSERT_TRUE(net.send(Lane::Control, "w"));
}

// A daemon probe read while the control window is full, with the
// acknowledgement that makes room queued right behind it: answering must not
// keep the receive side from reading that acknowledgement.
TEST(Connection, ProbeMetWithAFullControlWindowDoesNotStallTheReceive) {
  struct Row {
    const char* name;
    bool waiting_sender;  // another control sender holds the lane, waiting for room
    bool heartbeat;       // the heartbeat's answer wait takes the probe, not a receive
  };
  for (auto row : {Row{"receive", false, false}, Row{"receive, lane held", true, false},
                   Row{"answer wait", false, true}}) {
    SCOPED_TRACE(row.name);
    auto d = daemon_options();
    // The daemon leaves the heartbeat's own probe unanswered, so in the last row the heartbeat
    // stays in its answer wait and is the one to read the daemon's probe.
    d.answer_probes = false;
    Net net(std::move(d));
    auto o = test_options();
    // The heartbeat's own probe is the window's last frame; the round's
    // time-out outlasts the receive below, so a stalled answer shows.
    if (row.heartbeat) o.config.heartbeat = HeartbeatConfig{.interval = 100ms, .timeout = 3s};
    ASSERT_TRUE(net.connect(std::move(o)));
    fill_control_window(net, row.heartbeat ? 63 : 64);
    std::optional<async::JoinHandle<std::expected<std::uint64_t, ConnectionError>>> late;
    if (row.waiting_sender) {
      auto c = *net.conn;
      // Spawned instead of awaited, because with the window full this send cannot finish until the
      // acknowledgements are released further down.
      late = net.rt.spawn(
          [c]() mutable { return c.send_frame(std::nullopt, Lane::Control, 1, 0, {'l'}); });
    }
    if (row.heartbeat) {
      // Seeing the probe at the daemon proves that it has taken the 64th place after the 63
      // frames, so the window is now full.
      ASSERT_TRUE(net.daemon.wait_until([](const MuxDaemon& m) { return m.counts().probes == 1; }));
    }
    // Lets the waiting sender or the answer wait take its place first.
    std::this_thread::sleep_for(50ms);
    // All three go over the control lane in this order: the probe, the acknowledgement that frees
    // the window, then the data. A receive that stopped to answer the probe would never reach the
    // acknowledgement it was waiting for.
    ASSERT_TRUE(net.daemon.send_probe());
    net.daemon.hold_acknowledgements(Lane::Control, false);
    ASSERT_TRUE(net.daemon.send(Lane::Control, 2, {'a'}));
    // The limit of 1 s is well below the 3 s heartbeat time-out, so a pass cannot come from a
    // reconnect that cleared a stalled lane.
    EXPECT_EQ(net.recv_text(1s), "a");
    EXPECT_TRUE(
        net.daemon.wait_until([](const MuxDaemon& m) { return m.counts().answers == 1; }, 2s));
    if (late) {
      auto outcome = net.run([&]() -> async::Task<std::string> {
        auto joined = co_await async::timeout(2s, late->join());
        if (!joined) co_return "(timeout)";
        if (!*joined) co_return "join failed";
        auto& sent = **joined;
        co_return sent ? std::to_string(*sent) : sent.error().text();
      });
      // Frames 1 to 64 fill the window, so the waiting sender gets 65, whether or not a heartbeat
      // answer is queued behind it.
      EXPECT_EQ(outcome, "65");
    }
    EXPECT_EQ(net.conn->generation(), 0u);
  }
}

// Answers owed to a daemon that probes while acknowledging nothing are
// bounded; past the bound the receive reports it, and those queued go out once
// room returns.
TEST(Connection, ProbesBeyondTheAnswerBoundAreAnError) {
  auto d = daemon_options();
  d.answer_probes = false;
  Net net(std::move(d));
  ASSERT_TRUE(net.connect());
  fill_control_window(net);
  // The daemon's own window needs the receive's acknowledgements.
  std::thread probing([&] {
    // The bound is 64 waiting answers, so the first 64 probes are queued quietly and the 65th is
    // the one that makes the receive fail.
    for (int i = 0; i < 65; ++i) {
      // The wait for room is limited to 1 s, so a receive that stops acknowledging fails the test
      // instead of leaving the thread stuck at the join.
      if (!net.daemon.send(Lane::Control, 0, {}, FLAG_HEARTBEAT_PROBE, 1s)) {
        ADD_FAILURE() << "probe " << i << " found no room";
        break;
      }
    }
  });
  // One receive reads all the probes; since none of them is data it goes on until the 65th turns
  // into its error.
  EXPECT_EQ(net.recv_text(2s),
            "connection protocol failed: 64 heartbeat answers already wait for room on the "
            "control lane");
  probing.join();
  net.daemon.hold_acknowledgements(Lane::Control, false);
  ASSERT_TRUE(net.daemon.send(Lane::Control, 2, {'a'}));
  // The error does not break the connection: the next receive still delivers data, and reading the
  // released acknowledgement is what makes room for the waiting answers.
  EXPECT_EQ(net.recv_text(1s), "a");
  // The count is 64 and not 65, because the probe that went over the bound was never queued for an
  // answer.
  EXPECT_TRUE(
      net.daemon.wait_until([](const MuxDaemon& m) { return m.counts().answers == 64; }, 2s))
      << net.daemon.describe();
  EXPECT_EQ(net.conn->generation(), 0u);
}

TEST(Connection, ADroppedRecordIsASequenceGap) {
  Net net;
  ASSERT_TRUE(net.connect(test_options(LaneLayout::SingleLink)));
  // Three handshake records and the link-ready came in; the next one is lost.
  net.loopback.faults->hit_open_links(LinkFault{LinkFault::DropOne, 3});
  // This frame has sequence 1 and is the record that gets lost; the second arrives intact, so the
  // gap is noticed only when sequence 2 comes where 1 was expected.
  ASSERT_TRUE(net.daemon.send(Lane::Interactive, 1, {'1'}));
  ASSERT_TRUE(net.daemon.send(Lane::Interactive, 1, {'2'}));
  EXPECT_EQ(net.recv_text(), "interactive sequence gap: expected 1, got 2");
}

// A handle refused by its closed flag never recorded the frame: the frame
// goes out on the next generation instead of being reported as sent.
TEST(Connection, FrameRefusedByAClosedHandleIsSentAgain) {
  Net net;
  ASSERT_TRUE(net.connect());
  // Closing the session handle of one generation leaves the connection itself open, so a send
  // still tries that handle and is refused there.
  auto session = net.conn->session();
  (void)net.run([session]() { return session->close(); });
  auto s = net.send(Lane::Interactive, "kept");
  ASSERT_TRUE(s) << s.error().text();
  // The refused attempt used up no sequence number, so the frame is still the lane's first when it
  // goes out on the next generation.
  EXPECT_EQ(*s, 1u);
  ASSERT_TRUE(net.daemon.wait_until(
      [](const MuxDaemon& m) { return m.received(Lane::Interactive).size() == 1; }));
  EXPECT_EQ(text_of(net.daemon.received(Lane::Interactive)[0].payload), "kept");
  // Generation 1 shows that the frame went out only after the send had replaced the closed handle.
  EXPECT_EQ(net.daemon.received(Lane::Interactive)[0].generation, 1u);
}

// A sender stuck writing to a silent link holds the session's gate; the
// reconnect closes that generation's links first, so it does not wait for it.
TEST(Connection, SenderBlockedOnASilentLinkDoesNotHoldUpTheReconnect) {
  Net net;
  auto o = heartbeat_options();
  // The limits are tighter than the fixture's, so a reconnect that waited for the stuck sender
  // would run out of its 3 s and fail the send.
  o.config.attempt_timeout = 500ms;
  o.config.max_duration = 3s;
  ASSERT_TRUE(net.connect(std::move(o)));
  net.loopback.faults->hit_open_links(LinkFault{LinkFault::BlockWrites});
  // The write blocks without an error, so this returns only after the heartbeat has given up on
  // the links and a reconnect has replaced them. Its success means the frame was carried over to
  // the new generation.
  auto s = net.send(Lane::Interactive, "through");
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(net.daemon.wait_until(
      [](const MuxDaemon& m) { return m.received(Lane::Interactive).size() == 1; }));
  EXPECT_GE(net.conn->generation(), 1u);
}

}  // namespace
}  // namespace korvik::mux
