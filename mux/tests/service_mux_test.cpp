// The service multiplexer over a scripted transport: what the reader does with each
// inbound frame, the streams' finish, receive, send and release, the resets, the opens.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mux/service_mux.h"
#include "mux/tests/scripted_transport.h"

namespace korvik::mux {
namespace {

using namespace std::chrono_literals;
using testing_support::inbound;
using testing_support::ScriptedTransport;
using Streams = std::vector<std::shared_ptr<ServiceStream>>;

// Member order matters: the runtime is declared first and so destroyed last, after the transport
// and the multiplexer that depend on it. Streams that a test declares after its bench are released
// before the bench's destructor runs.
struct ServiceBench {
  async::Runtime rt{"svc-test", 2};
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<ServiceMux> mux;

  explicit ServiceBench(std::uint8_t role = 0) {
    // The multiplexer is started from a coroutine, so that it starts on the runtime that will run
    // its reader.
    mux = *rt.block_on([&]() -> async::Task<std::shared_ptr<ServiceMux>> {
      co_return ServiceMux::start(transport, role);
    });
  }
  ~ServiceBench() {
    // Handles and the multiplexer go while the runtime still runs their clean-up.
    (void)rt.block_on([&]() -> async::Task<void> {
      // The reader is stopped first, then this handle is dropped inside the runtime, and only
      // afterwards is the runtime shut down.
      co_await mux->shutdown();
      mux.reset();
    });
    rt.shutdown();
  }

  template <class F>
  auto run(F f) {
    auto r = rt.block_on(std::move(f));
    EXPECT_TRUE(r.has_value());
    // Only block_on's own layer is taken off. When the task itself returns a result, as open, recv
    // and finish do, that one reaches the caller with its error intact.
    if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(*r);
  }

  // A refused open records a test failure and gives null, so tests that go on to use the stream
  // assert on it first.
  std::shared_ptr<ServiceStream> open(ServiceKind kind) {
    auto r = run([&]() { return mux->open(kind, {}); });
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : nullptr;
  }

  // Polls until the condition holds, for at most `limit`.
  bool wait(const std::function<bool()>& ok, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the first sleep, so one that already holds costs no delay. On
    // a timeout the caller gets false and decides whether that ends the test.
    while (!ok()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::string stop_text() { return mux->stop_text().value_or(""); }

  // The word "open" stands for a stream without a status error, which lets tests poll for the
  // moment it changes.
  std::string status(const std::shared_ptr<ServiceStream>& s) {
    auto e = s->status_error();
    return e ? e->text() : "open";
  }

  // The result is a bit mask of the lanes recorded for a closed id, and 0 while nothing is
  // recorded. In the checks below 0x02 is control, 0x08 is tunnel, and 0x07 joins interactive,
  // control and bulk.
  std::uint8_t closed_lanes(std::uint64_t id) {
    return run([&]() -> async::Task<std::uint8_t> {
      auto c = co_await mux->closed()->lock();
      co_return c->lanes(id);
    });
  }
  bool registered(std::uint64_t id) {
    return run([&]() -> async::Task<bool> {
      auto t = co_await mux->streams()->lock();
      co_return t->contains(id);
    });
  }
  std::vector<testing_support::SentFrame> resets() { return transport->sent_with(FLAG_RESET); }
};

std::string payload_text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// No test opens this id, so a plain frame for it stops the reader. As frames are handled in order,
// that stop proves the ones pushed before it were dealt with.
constexpr std::uint64_t sentinel = 999;

TEST(ServiceReader, EachFrameToItsOutcome) {
  const std::string reset = "service stream was reset: ";
  const std::string open_rpc = R"({"type":"open","service":"workspace-rpc","metadata":{}})";
  const std::string open_tunnel = R"({"type":"open","service":"tcp-tunnel","metadata":{}})";
  // A case separates three outcomes: the frame resets stream 1 only, it stops the whole
  // multiplexer, or it is taken without effect on the others. Empty stream, sent and stop together
  // mean that the frames did no harm and the sentinel ended the run.
  struct Case {
    std::string name;
    ServiceKind kind;  // of stream 1, opened by this side
    std::vector<InboundFrame> frames;
    std::string stream;        // stream 1's status text afterwards; empty: failed by the stop
    std::optional<Lane> sent;  // the lane of the RESET sent back
    std::string stop;          // empty: the frames were taken and the sentinel stopped it
  };
  using enum Lane;
  // This side has role 0 and uses odd ids, so a peer may open 2 but not 3. Generations are
  // compared with the transport's 0: a tunnel-lane frame of another one is ignored for an unknown
  // stream but stops the reader for a registered tunnel. The last two cases rest on the recorded
  // lanes: workspace-rpc closes with control alone, so a late control frame is dropped, while one
  // on interactive counts as a frame for an unknown stream.
  const std::vector<Case> cases = {
      {"mux-control on the tunnel lane",
       ServiceKind::MuxControl,
       {inbound(1, Tunnel, 0, "x")},
       reset + "mux-control frame used the tunnel lane",
       Tunnel,
       ""},
      {"frame after FIN on its lane",
       ServiceKind::MuxControl,
       {inbound(1, Interactive, FLAG_FIN), inbound(1, Interactive, 0, "x", 0, 2)},
       reset + "peer sent a frame after FIN on the same lane",
       Interactive,
       ""},
      {"a second empty FIN",
       ServiceKind::MuxControl,
       {inbound(1, Interactive, FLAG_FIN), inbound(1, Interactive, FLAG_FIN)},
       "",
       {},
       ""},
      {"a second FIN with data",
       ServiceKind::MuxControl,
       {inbound(1, Control, FLAG_FIN), inbound(1, Control, FLAG_FIN, "x")},
       reset + "peer sent a frame after FIN on the same lane",
       Control,
       ""},
      {"peer reset",
       ServiceKind::WorkspaceRpc,
       {inbound(1, Control, FLAG_RESET)},
       reset + "remote peer reset the stream",
       {},
       ""},
      {"reset of an unknown id",
       ServiceKind::WorkspaceRpc,
       {inbound(77, Control, FLAG_RESET)},
       "",
       {},
       ""},
      {"FIN of an unknown id",
       ServiceKind::WorkspaceRpc,
       {inbound(77, Control, FLAG_FIN)},
       "",
       {},
       ""},
      {"odd peer id",
       ServiceKind::WorkspaceRpc,
       {inbound(3, Control, FLAG_OPEN, open_rpc)},
       "",
       {},
       "invalid peer stream id 3"},
      {"open with FIN",
       ServiceKind::WorkspaceRpc,
       {inbound(2, Control, FLAG_OPEN | FLAG_FIN, open_rpc)},
       "",
       {},
       "invalid peer stream id 2"},
      {"open that is an opened",
       ServiceKind::WorkspaceRpc,
       {inbound(2, Control, FLAG_OPEN, R"({"type":"opened","service":"workspace-rpc"})")},
       "",
       {},
       "invalid service open frame"},
      {"open that is no JSON",
       ServiceKind::WorkspaceRpc,
       {inbound(2, Control, FLAG_OPEN, "{")},
       "",
       {},
       "invalid service open frame"},
      {"tunnel open on control",
       ServiceKind::WorkspaceRpc,
       {inbound(2, Control, FLAG_OPEN, open_tunnel)},
       "",
       {},
       "service open frame used an invalid lane"},
      {"rpc open on the tunnel lane",
       ServiceKind::WorkspaceRpc,
       {inbound(2, Tunnel, FLAG_OPEN, open_rpc)},
       "",
       {},
       "service open frame used an invalid lane"},
      {"tunnel open of a passed generation",
       ServiceKind::WorkspaceRpc,
       {inbound(2, Tunnel, FLAG_OPEN, open_tunnel, 5)},
       "",
       {},
       ""},
      {"peer open twice",
       ServiceKind::WorkspaceRpc,
       {inbound(2, Control, FLAG_OPEN, open_rpc), inbound(2, Control, FLAG_OPEN, open_rpc)},
       "",
       {},
       "stream 2 was opened twice"},
      {"unknown stream",
       ServiceKind::WorkspaceRpc,
       {inbound(8, Interactive, 0, "x")},
       "",
       {},
       "frame for unknown stream 8"},
      {"tunnel-lane frame of a passed generation",
       ServiceKind::WorkspaceRpc,
       {inbound(8, Tunnel, 0, "x", 4)},
       "",
       {},
       ""},
      {"tunnel stream off its lane",
       ServiceKind::TcpTunnel,
       {inbound(1, Interactive, 0, "x")},
       "",
       {},
       "tunnel stream frame crossed its generation boundary"},
      {"tunnel stream of another generation",
       ServiceKind::TcpTunnel,
       {inbound(1, Tunnel, 0, "x", 3)},
       "",
       {},
       "tunnel stream frame crossed its generation boundary"},
      {"late frame of a retired stream",
       ServiceKind::WorkspaceRpc,
       {inbound(1, Control, FLAG_FIN, "last"), inbound(1, Control, 0, "late", 0, 2)},
       "",
       {},
       ""},
      {"retired stream on another lane",
       ServiceKind::WorkspaceRpc,
       {inbound(1, Control, FLAG_FIN, "last"), inbound(1, Interactive, 0, "x")},
       "",
       {},
       "frame for unknown stream 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stop is final for a multiplexer, so each case needs a bench of its own.
    ServiceBench b;
    auto stream = b.open(c.kind);
    ASSERT_TRUE(stream);
    // The frames in the table address stream 1 by number, so the first open has to get that id.
    ASSERT_EQ(stream->id(), 1u);
    // The loop copies each frame because the table is const; the copy is what gets moved into the
    // transport.
    for (auto f : c.frames) b.transport->push(std::move(f));
    b.transport->push(inbound(sentinel, Interactive, 0, "x"));
    ASSERT_TRUE(b.wait([&] { return b.mux->stop_text().has_value(); }));
    const auto sentinel_stop = fmt::format("frame for unknown stream {}", sentinel);
    EXPECT_EQ(b.stop_text(), c.stop.empty() ? sentinel_stop : c.stop);
    // The case name decides here: a stream retired by its FIN is no longer held by the reader, so
    // the stop does not fail it and its status goes unchecked. A new case of this sort needs
    // "retired" in its name.
    const bool retired_by_fin = c.name.find("retired") != std::string::npos;
    if (!c.stream.empty()) {
      EXPECT_EQ(b.status(stream), c.stream);
    } else if (!retired_by_fin) {
      // The stop is published before the reader fails the streams it still holds.
      b.wait([&] { return b.status(stream) != "open"; });
      EXPECT_EQ(b.status(stream), "service transport failed: " + b.stop_text());
    }
    if (c.sent) {
      // The RESET can go out after the stop is visible, so it is polled for rather than expected
      // at once.
      ASSERT_TRUE(b.wait([&] { return !b.resets().empty(); }));
      EXPECT_EQ(b.resets().front().lane, *c.sent);
      EXPECT_EQ(b.resets().front().id, 1u);
    } else {
      // Absence cannot be polled for; the short sleep gives an unwanted RESET time to show up.
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(b.resets().empty());
    }
  }
}

TEST(ServiceReader, DeliversFinishesAndRetires) {
  using enum Lane;
  ServiceBench b;
  // Ids follow the order of opening: this stream is 1 and the mux-control one is 3, as the frames
  // below assume.
  auto rpc = b.open(ServiceKind::WorkspaceRpc);
  auto mux = b.open(ServiceKind::MuxControl);
  ASSERT_TRUE(rpc && mux);
  // mux-control: empty FINs on two lanes deliver nothing, the third ends the stream.
  b.transport->push(inbound(3, Interactive, FLAG_FIN));
  b.transport->push(inbound(3, Control, 0, "data"));
  b.transport->push(inbound(3, Control, FLAG_FIN, "", 0, 2));
  b.transport->push(inbound(3, Bulk, FLAG_FIN));
  b.transport->push(inbound(1, Control, FLAG_FIN, "bye"));
  auto got = b.run([&]() -> async::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    // The rpc stream's one delivery is taken without a wait once it is there, its FIN
    // ending the stream as recv's would.
    std::optional<StreamDelivery> waiting;
    // At 1 ms a turn this gives up after about 30 seconds. try_recv returns empty both before the
    // frame is there and after the end, so the loop needs its own bound.
    for (int i = 0; i < 30000 && !waiting; ++i) {
      waiting = rpc->try_recv();
      if (!waiting) co_await async::sleep(1ms);
    }
    if (waiting)
      out.push_back("try " + payload_text(waiting->payload) + (waiting->fin ? " fin" : ""));
    EXPECT_FALSE(rpc->try_recv());
    // The mux-control stream is drained first, and the expected list depends on that order.
    for (auto s : {mux, rpc}) {
      for (;;) {
        auto d = co_await s->recv();
        if (!d) {
          out.push_back("error " + d.error().text());
          break;
        }
        // Two layers are told apart: a missing result is an error, while a result holding nothing
        // is the orderly end of the stream.
        if (!*d) {
          out.push_back("end");
          break;
        }
        out.push_back(payload_text((*d)->payload) + ((*d)->fin ? " fin" : ""));
      }
    }
    // The end is lasting: another receive after it returns the end again instead of waiting.
    auto again = co_await rpc->recv();
    out.push_back(again && !*again ? "end" : "more");
    co_return out;
  });
  // First the try_recv delivery, then mux-control's data, its last FIN as an empty payload and its
  // end, then two ends from the rpc stream, whose only delivery was already taken.
  EXPECT_EQ(got, (std::vector<std::string>{"try bye fin", "data", " fin", "end", "end", "end"}));
  // Three FINs arrived on three lanes and all three are recorded, whereas the rpc stream below
  // ends with its single control lane.
  EXPECT_EQ(b.closed_lanes(3), 0x07);
  EXPECT_EQ(b.closed_lanes(1), 0x02);
  EXPECT_FALSE(b.registered(1));
  // Finishing after the peer did sends nothing.
  ASSERT_TRUE(b.run([&]() { return rpc->finish(); }));
  EXPECT_TRUE(b.transport->sent_with(FLAG_FIN).empty());
}

TEST(ServiceReader, BudgetsGenerationsAndRefusedOpens) {
  ServiceBench b;
  // The three opens get ids 1, 3 and 5, which the pushed frames use as plain numbers.
  auto bulk = b.open(ServiceKind::ProcessStream);
  auto other = b.open(ServiceKind::ProcessStream);
  auto tunnel = b.open(ServiceKind::TcpTunnel);
  ASSERT_TRUE(bulk && other && tunnel);
  // 427 frames of 48 KiB pass 20 MiB of bulk; the last one is refused.
  const std::string big(MAX_FRAME_PAYLOAD, 'b');
  // 426 frames take 20,938,752 of 20,971,520 bytes, leaving 32,768, less than the 49,152 of one
  // more frame. Nothing may receive from this stream meanwhile, as that would hand bytes back.
  for (std::uint64_t i = 1; i <= 427; ++i) b.transport->push(inbound(1, Lane::Bulk, 0, big, 0, i));
  // Running out of budget costs one stream and not the connection. Receiving this later frame also
  // proves that the reader is through the flood, so the checks below need no polling.
  b.transport->push(inbound(3, Lane::Interactive, 0, "still"));
  auto first = b.run([&]() { return other->recv(); });
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(payload_text((*first)->payload), "still");
  EXPECT_EQ(b.status(bulk), "service stream was reset: incoming stream byte budget was exhausted");
  // The record holds the bulk lane, where the reset went, together with interactive.
  EXPECT_EQ(b.closed_lanes(1), 0x05);
  ASSERT_TRUE(b.wait([&] { return !b.resets().empty(); }));
  EXPECT_EQ(b.resets().front().lane, Lane::Bulk);
  // The reset's queued bytes go back to the budgets with the next receive.
  auto dropped = b.run([&]() { return bulk->recv(); });
  // A receive on the reset stream gives the error, not the payloads that were still queued.
  EXPECT_FALSE(dropped);
  EXPECT_EQ(b.mux->budgets()->available(3), ByteBudgets::capacity[3]);

  // A new generation retires the tunnel alone; its old frames are then ignored.
  b.transport->set_generation(1);
  ASSERT_TRUE(b.wait([&] { return b.status(tunnel) != "open"; }));
  EXPECT_EQ(b.status(tunnel), "service stream generation changed from 0 to 1");
  EXPECT_EQ(b.status(other), "open");
  // Stream 5 was that tunnel. Had this frame stopped the reader, the stop text checked further
  // down would name it instead of stream 2.
  b.transport->push(inbound(5, Lane::Tunnel, 0, "old", 0));

  // 256 registered: a peer open is refused, recorded and reset; its id cannot come back.
  Streams many;
  // The reset stream 1 and the retired tunnel no longer count, so stream 3 and these 255 make 256.
  // The vector keeps the handles alive, since dropping one would free its place.
  for (int i = 0; i < 255; ++i) many.push_back(b.open(ServiceKind::ComputerUse));
  const std::string open_process = R"({"type":"open","service":"process-stream","metadata":{}})";
  b.transport->push(inbound(2, Lane::Control, FLAG_OPEN, open_process));
  // The record is awaited before the second open of id 2 is pushed, because the refusal that
  // follows rests on it.
  ASSERT_TRUE(b.wait([&] { return b.closed_lanes(2) != 0; }));
  EXPECT_EQ(b.closed_lanes(2), 0x03);
  // The list already holds the bulk stream's reset, so the one for id 2 is searched for instead of
  // taken from the front.
  ASSERT_TRUE(b.wait([&] {
    for (auto& r : b.resets())
      if (r.id == 2) return r.lane == Lane::Control;
    return false;
  }));
  b.transport->push(inbound(2, Lane::Control, FLAG_OPEN, open_process));
  ASSERT_TRUE(b.wait([&] { return b.mux->stop_text().has_value(); }));
  EXPECT_EQ(b.stop_text(), "closed stream 2 was opened again");
  // The stop fails every stream and refuses new ones.
  b.wait([&] { return b.status(other) != "open"; });
  EXPECT_EQ(b.status(other), "service transport failed: closed stream 2 was opened again");
  // An open after the stop fails with the same text as the streams that were open at the time.
  auto late = b.run([&]() { return b.mux->open(ServiceKind::WorkspaceRpc, {}); });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "service transport failed: closed stream 2 was opened again");
}

TEST(ServiceReader, EndsAndStops) {
  {
    ServiceBench b;
    auto s = b.open(ServiceKind::WorkspaceRpc);
    b.transport->end();
    ASSERT_TRUE(b.wait([&] { return b.status(s) != "open"; }));
    EXPECT_EQ(b.status(s), "service transport failed: remote session closed");
  }
  {
    ServiceBench b;
    // A transport error becomes the stop text as it is; the prefix "service transport failed: "
    // appears only in what a stream or a later open reports.
    b.transport->push_error(ServiceClient{ConnectionClosed{}});
    ASSERT_TRUE(b.wait([&] { return b.mux->stop_text().has_value(); }));
    EXPECT_EQ(b.stop_text(), "connection is closed");
  }
  {
    ServiceBench b;
    auto s = b.open(ServiceKind::WorkspaceRpc);
    b.run([&]() { return b.mux->shutdown(); });
    EXPECT_EQ(b.status(s), "service transport failed: service multiplexer reader stopped");
    // A repeated shutdown must return instead of waiting for a reader that has gone, and the
    // bench's destructor calls it once more.
    b.run([&]() { return b.mux->shutdown(); });
  }
  // 128 peer streams wait unclaimed; the 129th is refused.
  ServiceBench b;
  const std::string open = R"({"type":"open","service":"process-stream","metadata":{"a":"b"}})";
  // Even ids from 2 to 258 make 129 opens: 2 to 256 fill the 128 waiting places and 258 is
  // refused. Nothing accepts them, so no place is freed.
  for (std::uint64_t id = 2; id <= 2 * 129; id += 2)
    b.transport->push(inbound(id, Lane::Control, FLAG_OPEN, open));
  ASSERT_TRUE(b.wait([&] { return !b.resets().empty(); }));
  EXPECT_EQ(b.mux->incoming_waiting(), 128u);
  EXPECT_EQ(b.resets().front().id, 258u);
  EXPECT_EQ(b.closed_lanes(258), 0x03);
}

TEST(ServiceStreams, Finish) {
  ServiceBench b;
  auto mux = b.open(ServiceKind::MuxControl);
  // A mux-control stream works on three lanes and ends each with a FIN of its own, in the order
  // interactive, control, bulk.
  ASSERT_TRUE(b.run([&]() { return mux->finish(); }));
  auto fins = b.transport->sent_with(FLAG_FIN);
  ASSERT_EQ(fins.size(), 3u);
  EXPECT_EQ(fins[0].lane, Lane::Interactive);
  EXPECT_EQ(fins[1].lane, Lane::Control);
  EXPECT_EQ(fins[2].lane, Lane::Bulk);
  EXPECT_EQ(b.closed_lanes(1), 0x07);
  ASSERT_TRUE(b.run([&]() { return mux->finish(); }));
  EXPECT_EQ(b.transport->sent_with(FLAG_FIN).size(), 3u) << "the second finish sends nothing";

  // A FIN that fails on the second lane: the next finish sends the rest only.
  auto second = b.open(ServiceKind::MuxControl);
  // The count is only touched for a FIN on control, because the conditions before it fail first
  // for other frames. The first such FIN is refused and later ones pass.
  int refusals = 1;
  b.transport->set_rule([&](const testing_support::SentFrame& f) -> std::optional<ServiceError> {
    if ((f.flags & FLAG_FIN) && f.lane == Lane::Control && refusals-- > 0)
      return ServiceError(ServiceClient{ConnectionClosed{}});
    return std::nullopt;
  });
  auto failed = b.run([&]() { return second->finish(); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "connection is closed");
  ASSERT_TRUE(b.run([&]() { return second->finish(); }));
  auto later = b.transport->sent_with(FLAG_FIN);
  // Three FINs are from the first stream. The second sent interactive before the refusal and then
  // control and bulk, so a refused FIN is not in the list and interactive is not repeated.
  ASSERT_EQ(later.size(), 6u);
  EXPECT_EQ(later[4].lane, Lane::Control);
  EXPECT_EQ(later[5].lane, Lane::Bulk);

  // A tunnel stays registered after its finish until the peer's FIN.
  auto tunnel = b.open(ServiceKind::TcpTunnel);
  ASSERT_TRUE(b.run([&]() { return tunnel->finish(); }));
  EXPECT_EQ(b.transport->sent_with(FLAG_FIN).back().lane, Lane::Tunnel);
  EXPECT_TRUE(b.registered(tunnel->id()));
  b.transport->push(inbound(tunnel->id(), Lane::Tunnel, 0, "rest"));
  // The peer's FIN is what completes the tunnel, whose own side finished earlier. Until then it
  // still receives, as the data frame before this one shows.
  b.transport->push(inbound(tunnel->id(), Lane::Tunnel, FLAG_FIN, "", 0, 2));
  auto rest = b.run([&]() { return tunnel->recv(); });
  ASSERT_TRUE(rest && *rest);
  EXPECT_EQ(payload_text((*rest)->payload), "rest");
  auto end = b.run([&]() { return tunnel->recv(); });
  // Unlike the end of a stream, an empty FIN frame on a tunnel arrives as a delivery with fin set.
  ASSERT_TRUE(end && *end && (*end)->fin);
  ASSERT_TRUE(b.wait([&] { return !b.registered(tunnel->id()); }));
  EXPECT_EQ(b.closed_lanes(tunnel->id()), 0x08);

  // A finish of a process stream ends a receive that waits on it.
  auto process = b.open(ServiceKind::ProcessStream);
  // The lambda holds its own copy of the handle, so the stream outlives the waiting task whatever
  // the test does with its own.
  auto waiting = b.rt.spawn([process]() { return process->recv(); });
  // Gives the spawned receive time to start waiting, so that finish has to wake it.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(b.run([&]() { return process->finish(); }));
  auto ended = waiting.wait();
  ASSERT_TRUE(ended && *ended);
  EXPECT_FALSE(**ended) << "the end of the stream";
}

TEST(ServiceStreams, ResetTasks) {
  {
    // Back-pressure is waited out with growing delays; past the window the connection
    // is closed, once.
    ServiceBench b;
    // The shorter window lets the tasks run out of time within the test.
    b.mux->reset_limiter()->window = 150ms;
    std::atomic<int> tries{0};
    b.transport->set_rule([&](const testing_support::SentFrame& f) -> std::optional<ServiceError> {
      if (!(f.flags & FLAG_RESET)) return std::nullopt;
      ++tries;
      return ServiceError(ServiceClient{ConnectionSession{SessionQueueFull{Lane::Control}}});
    });
    b.run([&]() -> async::Task<void> {
      // A reset task needs no registered stream: 5 and 7 were not opened here, and the limiter,
      // transport, lane and id are enough.
      ServiceMux::spawn_task(b.mux->reset_limiter(), b.transport, std::nullopt, Lane::Control, 5,
                             std::nullopt);
      ServiceMux::spawn_task(b.mux->reset_limiter(), b.transport, std::nullopt, Lane::Control, 7,
                             std::nullopt);
      co_return;
    });
    ASSERT_TRUE(b.wait([&] { return b.transport->shutdowns() > 0; }));
    // Both tasks run past the window, so the pause lets the second one get there too before the
    // shutdowns are counted.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(b.transport->shutdowns(), 1);
    // 2, 4, 8, 16, then 32 ms apart within 150 ms: well under 20 tries for both.
    EXPECT_GE(tries.load(), 8);
    // With exact timers a task tries at 0, 2, 6, 14, 30, 62, 94 and 126 ms, eight times within 150
    // ms and about 16 for both. The bounds leave room for timers that run late.
    EXPECT_LE(tries.load(), 24);
  }
  {
    // A "gone" answer ends the task quietly; so does a stream found finished.
    ServiceBench b;
    b.transport->set_rule([](const testing_support::SentFrame& f) -> std::optional<ServiceError> {
      if (f.flags & FLAG_RESET) return ServiceError(ServiceClient{ConnectionClosed{}});
      return std::nullopt;
    });
    // Only the local side is done, which is enough for workspace-rpc to count as finished. A
    // tunnel in that state would still owe its reset.
    auto flags = std::make_shared<FinishFlags>(LOCAL_DONE);
    b.run([&]() -> async::Task<void> {
      ServiceMux::spawn_task(b.mux->reset_limiter(), b.transport, std::nullopt, Lane::Control, 5,
                             std::nullopt);
      ServiceMux::spawn_task(b.mux->reset_limiter(), b.transport, std::nullopt, Lane::Control, 7,
                             ServiceMux::FinishCheck{flags, ServiceKind::WorkspaceRpc});
      co_return;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(b.transport->shutdowns(), 0);
    // Neither ending counts against the limiter, which remains open for further resets.
    EXPECT_FALSE(b.mux->reset_limiter()->failed);
  }
  {
    // 64 resets wait; the 65th closes the connection once and no reset starts after.
    ServiceBench b;
    // Held RESET frames keep their tasks unfinished, so the 64 places stay taken while more are
    // asked for.
    b.transport->hold(FLAG_RESET);
    b.run([&]() -> async::Task<void> {
      // Id 65 finds no place and closes the connection; 66 finds the limiter already failed, so it
      // neither starts nor causes a second shutdown.
      for (std::uint64_t id = 1; id <= 66; ++id)
        ServiceMux::spawn_task(b.mux->reset_limiter(), b.transport, std::nullopt, Lane::Control, id,
                               std::nullopt);
      co_return;
    });
    ASSERT_TRUE(b.wait([&] { return b.transport->held_now() == 64; }));
    EXPECT_EQ(b.transport->shutdowns(), 1);
    EXPECT_TRUE(b.mux->reset_limiter()->failed);
    b.transport->release();
    ASSERT_TRUE(b.wait([&] { return b.transport->held_now() == 0; }));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(b.resets().size(), 64u) << "the 65th and 66th never started";
  }
}

TEST(ServiceStreams, ReleasedHandles) {
  ServiceBench b;
  // Dropped while live: recorded with the kind's lanes, removed, reset on control.
  auto rpc = b.open(ServiceKind::WorkspaceRpc);
  // Dropping the handle inside a coroutine puts its release on the runtime, where it can wait for
  // the table and send the reset. The handles dropped outside further down behave differently.
  b.run([&]() -> async::Task<void> {
    rpc.reset();
    co_return;
  });
  ASSERT_TRUE(b.wait([&] { return !b.resets().empty(); }));
  EXPECT_EQ(b.resets().back().lane, Lane::Control);
  EXPECT_EQ(b.closed_lanes(1), 0x02);
  EXPECT_FALSE(b.registered(1));

  // Dropped after its finish: forgotten without a reset.
  auto done = b.open(ServiceKind::ProcessStream);
  ASSERT_TRUE(b.run([&]() { return done->finish(); }));
  b.run([&]() -> async::Task<void> {
    done.reset();
    co_return;
  });
  // A tunnel finished locally only still owes its reset, on the tunnel lane.
  auto tunnel = b.open(ServiceKind::TcpTunnel);
  ASSERT_TRUE(b.run([&]() { return tunnel->finish(); }));
  b.run([&]() -> async::Task<void> {
    tunnel.reset();
    co_return;
  });
  // Streams 1 and 5 make two resets. One from the finished process stream, id 3, would have raised
  // the count.
  ASSERT_TRUE(b.wait([&] { return b.resets().size() == 2; }));
  EXPECT_EQ(b.resets().back().lane, Lane::Tunnel);
  EXPECT_EQ(b.resets().back().id, 5u);

  // Outside the runtime: removed without waiting, or left when the table is busy.
  auto outside = b.open(ServiceKind::ComputerUse);
  outside.reset();
  // No polling is needed: outside the runtime the entry is gone by the time the handle's release
  // returns.
  EXPECT_FALSE(b.registered(7));
  auto busy = b.open(ServiceKind::ComputerUse);
  {
    // Holding the table's lock makes it busy for the release, which cannot wait here. The block
    // ends before registered() is called, as that takes the same lock.
    auto lock = b.mux->streams()->try_lock();
    ASSERT_TRUE(lock);
    busy.reset();
  }
  EXPECT_TRUE(b.registered(9));
  std::this_thread::sleep_for(10ms);
  // Still the two from before: neither release outside the runtime sent a reset, whether or not it
  // could remove its entry.
  EXPECT_EQ(b.resets().size(), 2u);
}

TEST(ServiceStreams, OpenFrames) {
  // The role picks the parity, so the two sides cannot choose the same id: role 0 opens 1 and 3,
  // role 1 opens 2 and 4.
  for (std::uint8_t role : {0, 1}) {
    ServiceBench b(role);
    auto first = b.open(ServiceKind::MuxControl);
    auto second = b.open(ServiceKind::WorkspaceRpc);
    EXPECT_EQ(first->id(), 1u + role);
    EXPECT_EQ(second->id(), 3u + role);
  }
  ServiceBench b;
  // Set before the opens, so the tunnel is bound to generation 4, while the mux-control OPEN goes
  // out without a generation.
  b.transport->set_generation(4);
  auto mux = b.open(ServiceKind::MuxControl);
  auto tunnel = b.open(ServiceKind::TcpTunnel);
  auto opens = b.transport->sent_with(FLAG_OPEN);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(payload_text(opens[0].payload),
            R"({"type":"open","service":"mux-control","metadata":{}})");
  EXPECT_EQ(opens[0].lane, Lane::Control);
  EXPECT_EQ(opens[0].flags, FLAG_OPEN);
  EXPECT_FALSE(opens[0].generation);
  EXPECT_EQ(opens[1].lane, Lane::Tunnel);
  EXPECT_EQ(opens[1].generation, std::optional<std::uint64_t>(4));
  EXPECT_EQ(tunnel->generation(), std::optional<std::uint64_t>(4));

  // An OPEN that cannot go out aborts the open.
  b.transport->set_rule([](const testing_support::SentFrame& f) -> std::optional<ServiceError> {
    if (f.flags & FLAG_OPEN) return ServiceError(ServiceClient{ConnectionClosed{}});
    return std::nullopt;
  });
  auto failed = b.run([&]() { return b.mux->open(ServiceKind::ProcessStream, {}); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "connection is closed");
  // The failed open used up id 5, the next after 1 and 3. It is recorded as closed, removed from
  // the table and reset, although its OPEN was refused.
  EXPECT_EQ(b.closed_lanes(5), 0x03);
  EXPECT_FALSE(b.registered(5));
  ASSERT_TRUE(b.wait([&] { return !b.resets().empty(); }));
  EXPECT_EQ(b.resets().front().id, 5u);
  EXPECT_EQ(b.resets().front().lane, Lane::Control);
  // Without this the rule would go on refusing OPEN frames and the opens below would fail.
  b.transport->set_rule({});

  // 256 registered: the next open is refused and changes nothing.
  Streams many;
  // The mux-control stream and the tunnel are still registered, so 254 more reach 256; the failed
  // id 5 takes no place.
  for (int i = 0; i < 254; ++i) many.push_back(b.open(ServiceKind::ComputerUse));
  auto refused = b.run([&]() { return b.mux->open(ServiceKind::ComputerUse, {}); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "too many open service streams");

  // Released outside the runtime: forgotten without a reset.
  many.clear();

  // An open given up before its OPEN went out is cancelled.
  b.transport->hold(FLAG_OPEN);
  auto abandoned =
      b.rt.spawn([mux = b.mux]() { return mux->open(ServiceKind::ProcessStream, {}); });
  // One held frame shows that the open has picked its id and is waiting on the transport, the
  // point at which it is given up.
  ASSERT_TRUE(b.wait([&] { return b.transport->held_now() == 1; }));
  abandoned.abort();
  const std::uint64_t id = b.transport->last_held();
  ASSERT_TRUE(b.wait([&] { return b.closed_lanes(id) == 0x03; }));
  EXPECT_FALSE(b.registered(id));
  // The first reset belongs to the failed id 5, so this is the second; clearing the 254 handles
  // added none.
  ASSERT_TRUE(b.wait([&] { return b.resets().size() == 2; }));
  EXPECT_EQ(b.resets().back().id, id);
  EXPECT_EQ(b.resets().back().lane, Lane::Control);
  b.transport->release();
}

}  // namespace
}  // namespace korvik::mux
