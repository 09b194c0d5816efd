/*
 * Tests the per-lane send bookkeeping on its own, then whole sessions over one in-memory link. The
 * session tests push encoded frames into the link as the peer would, read them through the session
 * and inspect the bytes it wrote. Sequence numbers and link state carry over from step to step
 * within a test, so the order of the steps matters.
 */
#include "mux/session.h"

#include <gtest/gtest.h>

#include "mux/tests/memory_link.h"

namespace korvik::mux {
namespace {

using namespace std::chrono_literals;

SessionLimits small_limits() {
  SessionLimits l = desktop_connection_policy().limits;
  return l;
}

// FLAG_ACK is set even when ack is 0, which acknowledges nothing; a test that needs a pure
// acknowledgement overwrites the flags.
MuxFrame frame_on(Lane lane, std::uint64_t seq, std::uint64_t ack = 0) {
  MuxFrame f;
  f.lane = lane;
  f.sequence = seq;
  f.acknowledgement = ack;
  f.flags = FLAG_ACK;
  return f;
}

TEST(SessionState, AcknowledgementRecordingAndRollback) {
  SessionLimits limits = small_limits();
  SessionState s;
  EXPECT_EQ(acknowledge(s, Lane::Interactive, 0).value(), false);
  auto bad = acknowledge(s, Lane::Interactive, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "interactive acknowledgement 1 exceeds last sent sequence 0");

  auto& control = s.lane(Lane::Control);
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    ASSERT_TRUE(control.record_sent(frame_on(Lane::Control, seq), 100, limits));
    // Recording a frame does not advance the counter here, so the loop does it. Acknowledgements
    // are checked against next_sequence - 1: after the loop that is 3, which is why 4 is refused
    // below.
    control.next_sequence = seq + 1;
  }
  // Acknowledgements are cumulative: 2 releases frames 1 and 2, leaving one frame and 300 - 200 =
  // 100 bytes. Repeating it releases nothing and returns false, which is no error.
  EXPECT_EQ(acknowledge(s, Lane::Control, 2).value(), true);
  EXPECT_EQ(control.window.size(), 1u);
  EXPECT_EQ(control.replay.size(), 1u);
  EXPECT_EQ(control.window_bytes, 100u);
  EXPECT_EQ(acknowledge(s, Lane::Control, 2).value(), false);
  EXPECT_EQ(acknowledge(s, Lane::Control, 4).error().text(),
            "control acknowledgement 4 exceeds last sent sequence 3");

  // A rollback only takes back the newest frame.
  EXPECT_FALSE(control.rollback(Lane::Control, 2));
  // Taking back frame 3 returns its number for reuse, so next_sequence goes from 4 to 3. Frames 1
  // and 2 were already acknowledged, so nothing is left in either buffer.
  EXPECT_TRUE(control.rollback(Lane::Control, 3));
  EXPECT_EQ(control.next_sequence, 3u);
  EXPECT_TRUE(control.window.empty());
  EXPECT_EQ(control.replay_bytes, 0u);

  // The tunnel keeps a window and never a replay buffer.
  auto& tunnel = s.lane(Lane::Tunnel);
  ASSERT_TRUE(tunnel.record_sent(frame_on(Lane::Tunnel, 1), 100, limits));
  EXPECT_EQ(tunnel.window.size(), 1u);
  EXPECT_TRUE(tunnel.replay.empty());

  // The 65th unacknowledged frame does not fit; a frame larger than the byte
  // limit never does.
  auto& bulk = s.lane(Lane::Bulk);
  for (std::uint64_t seq = 1; seq <= 64; ++seq)
    ASSERT_TRUE(bulk.record_sent(frame_on(Lane::Bulk, seq), 60, limits));
  EXPECT_EQ(bulk.record_sent(frame_on(Lane::Bulk, 65), 60, limits).error().text(),
            "bulk delivery window is full");
  // Nothing is recorded on this lane yet, so the byte limit alone causes the refusal.
  EXPECT_EQ(s.lane(Lane::Interactive)
                .record_sent(frame_on(Lane::Interactive, 1), limits.window_max_bytes + 1, limits)
                .error()
                .text(),
            "interactive delivery window is full");
  SessionLimits tight = limits;
  // The window still has room, so the refusal comes from the replay limit and the text names that
  // buffer instead.
  tight.replay_max_frames = 0;
  EXPECT_EQ(s.lane(Lane::Interactive)
                .record_sent(frame_on(Lane::Interactive, 1), 60, tight)
                .error()
                .text(),
            "interactive replay buffer is full");

  // Sums stop at zero.
  LaneSendState odd;
  // The entry claims 500 bytes while the total says 10, so releasing it must stop at 0 instead of
  // going below. next_sequence is 2 to make acknowledgement 1 acceptable.
  odd.window.emplace_back(1, 500);
  odd.window_bytes = 10;
  odd.next_sequence = 2;
  SessionState holder;
  holder.lane(Lane::Interactive) = odd;
  EXPECT_TRUE(acknowledge(holder, Lane::Interactive, 1).value());
  EXPECT_EQ(holder.lane(Lane::Interactive).window_bytes, 0u);

  s.last_received[lane_number(Lane::Control)] = 9;
  // A reset covers both directions: the next number to send goes back to 1 and the last received
  // one from 9 to 0.
  s.reset_lane(Lane::Control);
  EXPECT_EQ(s.lane(Lane::Control).next_sequence, 1u);
  EXPECT_EQ(s.last_received[lane_number(Lane::Control)], 0u);
}

// A session of generation 0 over one in-memory link carrying every lane.
struct Bench {
  async::Runtime rt{"session-test", 2};
  std::shared_ptr<testing::MemoryLink> link = std::make_shared<testing::MemoryLink>();
  std::shared_ptr<MuxSession> session;
  SessionId id{};

  explicit Bench(SessionLimits limits = small_limits()) {
    id.fill(7);
    session = *rt.block_on([&]() -> async::Task<std::shared_ptr<MuxSession>> {
      auto mux =
          LaneMux::create("lanes+mem", {LaneBinding{{all_lanes.begin(), all_lanes.end()}, link}});
      co_return MuxSession::create(id, limits, std::shared_ptr<LaneMux>(std::move(*mux)));
    });
  }
  ~Bench() {
    // The session is released before the runtime shuts down, so work set off by its release still
    // has a runtime to run on.
    session.reset();
    rt.shutdown();
  }

  void push(MuxFrame f) {
    // Overwrites the caller's session id, so a frame meant to carry a foreign id has to be encoded
    // and pushed to the link directly.
    f.session_id = id;
    link->push(*f.encode());
  }
  // Flattens three layers into one string: the outer result is the time-out, the next one the
  // session's error, and the inner optional is empty at the end of the stream.
  std::string recv() {
    return *rt.block_on([&]() -> async::Task<std::string> {
      auto r = co_await async::timeout(2s, session->recv());
      if (!r) co_return "(timeout)";
      if (!*r) co_return r->error().text();
      if (!**r) co_return "(end)";
      co_return "seq " + std::to_string((**r)->sequence);
    });
  }
  std::expected<std::uint64_t, SendFailure> send(Lane lane, std::size_t size = 3,
                                                 std::uint16_t flags = 0,
                                                 std::uint64_t stream = 1) {
    return *rt.block_on([&]() -> async::Task<std::expected<std::uint64_t, SendFailure>> {
      co_return co_await session->send(lane, flags, stream, std::vector<std::uint8_t>(size, 'x'));
    });
  }
  std::vector<MuxFrame> sent() {
    std::vector<MuxFrame> out;
    for (auto& bytes : link->sent()) out.push_back(*MuxFrame::decode(bytes));
    return out;
  }
  // Polls for up to 400 x 5 ms = 2 s. It counts frames of every lane, acknowledgements included,
  // and more than n also passes.
  bool wait_sent(std::size_t n) {
    for (int i = 0; i < 400 && link->sent().size() < n; ++i) std::this_thread::sleep_for(5ms);
    return link->sent().size() >= n;
  }
};

// Apart from the last step, each error comes out of one receive and the session reads on, so the
// rules can share a bench. The undecodable bytes end the link set and therefore have to come last.
TEST(Session, InboundRules) {
  Bench b;
  b.push(frame_on(Lane::Interactive, 1));
  EXPECT_EQ(b.recv(), "seq 1");
  // The same frame again is answered with an acknowledgement, not delivered.
  b.push(frame_on(Lane::Interactive, 1));
  MuxFrame ack_only = frame_on(Lane::Interactive, 0);
  ack_only.flags = FLAG_ACK_ONLY;
  b.push(ack_only);
  b.push(frame_on(Lane::Interactive, 3));
  // This one receive passes over the duplicate and the pure acknowledgement before it reports the
  // gap.
  EXPECT_EQ(b.recv(), "interactive sequence gap: expected 2, got 3");
  ASSERT_TRUE(b.wait_sent(1));
  auto answers = b.sent();
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().flags, FLAG_ACK_ONLY);
  // The refused frame 3 does not move the acknowledged position, which stays at 1.
  EXPECT_EQ(answers.back().acknowledgement, 1u);
  EXPECT_EQ(answers.back().sequence, 0u);

  b.push(frame_on(Lane::Control, 0));
  EXPECT_EQ(b.recv(), "data frame has sequence zero");
  MuxFrame other = frame_on(Lane::Control, 1);
  other.session_id.fill(1);
  b.link->push(*other.encode());
  EXPECT_EQ(b.recv(), "frame belongs to another session");
  MuxFrame later = frame_on(Lane::Control, 1);
  later.generation = 1;
  b.push(later);
  EXPECT_EQ(b.recv(), "stale connection generation 1, current is 0");
  b.push(frame_on(Lane::Bulk, 1, 5));
  EXPECT_EQ(b.recv(), "bulk acknowledgement 5 exceeds last sent sequence 0");
  // Bytes that are no frame end the link set.
  b.link->push({1, 2, 3});
  // Searching backwards from position 0 makes this a prefix test; the rest of the text is left
  // open.
  EXPECT_EQ(b.recv().rfind("link protocol failed: ", 0), 0u);
}

// A burst shares acknowledgements, and the last frame of it is acknowledged all the same.
TEST(Session, BurstsShareAcknowledgements) {
  Bench b;
  constexpr std::uint64_t kBurst = 40;
  for (std::uint64_t seq = 1; seq <= kBurst; ++seq) b.push(frame_on(Lane::Interactive, seq));
  const bool all = *b.rt.block_on([&]() -> async::Task<bool> {
    for (std::uint64_t seq = 1; seq <= kBurst; ++seq) {
      auto r = co_await async::timeout(30s, b.session->recv());
      if (!r || !*r || !**r || (**r)->sequence != seq) co_return false;
    }
    co_return true;
  });
  ASSERT_TRUE(all);
  auto acked = [&] {
    std::vector<MuxFrame> acks;
    for (auto& f : b.sent())
      if (f.flags & FLAG_ACK_ONLY) acks.push_back(f);
    return acks;
  };
  // The emptiness check has to precede back(). The wait lasts at most 6000 x 5 ms = 30 s.
  for (int i = 0; i < 6000 && (acked().empty() || acked().back().acknowledgement != kBurst); ++i)
    std::this_thread::sleep_for(5ms);
  auto acks = acked();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().acknowledgement, kBurst);
  // 40 frames may cause at most 20 acknowledgements.
  EXPECT_LE(acks.size(), kBurst / 2);

  // A lone frame later gets its own.
  b.push(frame_on(Lane::Interactive, kBurst + 1));
  EXPECT_EQ(b.recv(), "seq " + std::to_string(kBurst + 1));
  for (int i = 0; i < 6000 && acked().back().acknowledgement != kBurst + 1; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(acked().back().acknowledgement, kBurst + 1);
}

TEST(Session, OutboundRules) {
  Bench b;
  auto first = b.send(Lane::Interactive);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
  ASSERT_TRUE(b.wait_sent(1));
  auto f = b.sent()[0];
  EXPECT_EQ(f.sequence, 1u);
  EXPECT_EQ(f.acknowledgement, 0u);
  EXPECT_EQ(f.flags, FLAG_ACK);

  EXPECT_TRUE(b.send(Lane::Bulk, MAX_FRAME_PAYLOAD));
  auto big = b.send(Lane::Bulk, MAX_FRAME_PAYLOAD + 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().error.text(), "session payload is 49153 bytes, maximum is 49152");
  // The oversized payload used up no sequence number: only the first bulk frame counts, so the
  // next is 2.
  EXPECT_EQ(b.session->next_sequence(Lane::Bulk), 2u);

  // The session-close frame takes the control lane's next sequence.
  auto close = b.send(Lane::Control, 0, FLAG_SESSION_CLOSE, 0);
  ASSERT_TRUE(close) << close.error().error.text();
  ASSERT_TRUE(b.wait_sent(3));
  // Index 2 is the close frame because the refused payload wrote nothing: the link holds the
  // interactive, the bulk and then the control frame.
  EXPECT_EQ(b.sent()[2].flags, 0x0041);
  EXPECT_EQ(b.sent()[2].sequence, 1u);

  // A failed write fails that frame with the link's text; the frame stays
  // recorded for replay.
  b.link->fail_sends(true);
  auto broken = b.send(Lane::Interactive);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().error.text(), "link failed: link transport failed: broken pipe");
  EXPECT_TRUE(broken.error().recorded);
  {
    std::lock_guard lock(b.session->core()->mu);
    // Neither the first frame nor the failed one was acknowledged, so both are still held.
    EXPECT_EQ(b.session->core()->state.lane(Lane::Interactive).replay.size(), 2u);
  }
  auto after = b.send(Lane::Interactive);
  ASSERT_FALSE(after);
  // The next send may meet either the closed scheduler or the link's own error, so both are
  // accepted.
  EXPECT_TRUE(after.error().error.is<SessionSchedulerClosed>() ||
              after.error().error.is<SessionLinkMessage>());
}

TEST(Session, SendersWaitForRoomAndQueueBudgetRollsBack) {
  SessionLimits limits = small_limits();
  limits.window_max_frames = 2;
  Bench b(limits);
  ASSERT_TRUE(b.send(Lane::Control));
  ASSERT_TRUE(b.send(Lane::Control));
  auto waiting = b.rt.spawn([&]() -> async::Task<std::uint64_t> {
    std::vector<std::uint8_t> payload{'z'};
    auto r = co_await b.session->send(Lane::Control, 0, 1, std::move(payload));
    // Sequences start at 1, so 0 can stand for a failed send.
    co_return r ? *r : 0;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waiting.is_finished());
  b.push(frame_on(Lane::Control, 1, 1));
  // The acknowledgement in the pushed frame takes effect as the frame is received. Without this
  // receive the window would stay at 2 of 2 and the third send would go on waiting.
  EXPECT_EQ(b.recv(), "seq 1");
  EXPECT_EQ(waiting.wait().value(), 3u);

  SessionLimits tiny = small_limits();
  // The payload is only 3 bytes, so the budget of 10 must count more than the payload for this
  // send to be refused.
  tiny.outbound_queue_bytes = 10;
  Bench q(tiny);
  auto refused = q.send(Lane::Bulk);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.text(), "bulk outbound queue is full");
  EXPECT_FALSE(refused.error().recorded);
  EXPECT_EQ(q.session->next_sequence(Lane::Bulk), 1u);
}

// The heartbeat selects a receive against a wake-up and a time limit, so a receive that
// loses must leave its frame for the next one, also when it has taken the frame off the
// links and waits for the gate (held here, as a reconnect holds it).
TEST(Session, AReceiveThatLosesASelectKeepsItsFrame) {
  Bench b;
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    SCOPED_TRACE(seq);
    // Read before the push: a later reading could already include the reader's next call, and the
    // wait below would then run out.
    const int calls = b.link->recv_calls();
    b.push(frame_on(Lane::Interactive, seq));
    // The link's reader asks again once it has queued the frame.
    for (int i = 0; i < 400 && b.link->recv_calls() <= calls; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GT(b.link->recv_calls(), calls);
    // While the write side is held the receive cannot complete, so the 100 ms sleep wins the
    // select with index 1.
    auto gate = *b.rt.block_on(b.session->core()->gate.write());
    auto won = *b.rt.block_on([&]() -> async::Task<std::size_t> {
      co_return (co_await async::select(b.session->recv(), async::sleep(100ms))).index();
    });
    EXPECT_EQ(won, 1u);
    { auto released = std::move(gate); }
    // A frame lost with the abandoned receive would show up here as a time-out.
    EXPECT_EQ(b.recv(), "seq " + std::to_string(seq));
  }
}

}  // namespace
}  // namespace korvik::mux
