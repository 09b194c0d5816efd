// The mux-control opener and client over a scripted transport.
#include <gtest/gtest.h>

#include "mux/mux_client.h"
#include "mux/tests/scripted_transport.h"

namespace korvik::mux {
namespace {

using namespace std::chrono_literals;
using testing_support::inbound;
using testing_support::ScriptedTransport;

// The two markers differ only in `features`. The opener wants the three lanes to agree on it, so
// mixing the two makes the "features disagree" case.
const std::string opened = R"({"type":"opened","service":"mux-control"})";
const std::string opened_compact =
    R"({"type":"opened","service":"mux-control","features":["mux-input-v1"]})";

// The daemon's line as packets of `chunk` bytes on one lane.
std::vector<InboundFrame> line_frames(std::uint64_t line_id, const std::string& line, Lane lane,
                                      std::size_t chunk = LINE_CHUNK_BYTES) {
  std::vector<InboundFrame> out;
  const std::string full = line + "\n";
  // Rounds up, and the newline makes `full` at least one byte, so there is at least one packet.
  // The long `screen` reply in Requests is 100,021 bytes with its newline: (100,021 + 29,999) /
  // 30,000 gives 4 packets, the last of 10,021 bytes.
  const std::uint32_t count = std::uint32_t((full.size() + chunk - 1) / chunk);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto part = full.substr(i * chunk, chunk);
    auto p = mux_client::encode_line_packet(
        line_id, i, count,
        std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
    out.push_back(InboundFrame{*p, 0, 1, 1, 0, lane});
  }
  return out;
}

// The test's thread drives a mux that runs on its own runtime: the helpers block until a result is
// there, and frames pushed into the scripted transport play the daemon. The bench keeps its own
// reference to `transport`, so a test can still read what was sent after the client has closed.
struct ClientBench {
  async::Runtime rt{"client-test", 2};
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<ServiceMux> services;

  ClientBench() {
    services = *rt.block_on([&]() -> async::Task<std::shared_ptr<ServiceMux>> {
      co_return ServiceMux::start(transport);
    });
  }
  ~ClientBench() {
    (void)rt.block_on([&]() -> async::Task<void> {
      // The mux is shut down and its reference dropped while the runtime still runs, because the
      // shutdown is itself a task on it.
      co_await services->shutdown();
      services.reset();
    });
    rt.shutdown();
  }
  void push(InboundFrame f) { transport->push(std::move(f)); }
  // Tests `ok` on the calling thread about every millisecond and gives up after 30 s. A time-out
  // is returned as false and does not fail the test, so callers that depend on the condition wrap
  // the call in ASSERT_TRUE.
  bool wait_for(const std::function<bool()>& ok) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (!ok()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  void push_all(std::vector<InboundFrame> fs) {
    for (auto& f : fs) push(std::move(f));
  }
  // Opens the client; `frames` follow its OPEN, as the daemon's answers would.
  std::expected<std::shared_ptr<MuxClient>, BridgeError> open(std::vector<InboundFrame> frames) {
    // Opening must run as a task of its own, because it waits for markers that this thread pushes
    // next. The frames go in after the OPEN was seen, so they answer a stream the client has
    // already asked for.
    auto opening = rt.spawn([s = services]() { return mux_bridge::open_mux_control(s); });
    (void)wait_for([&] { return !transport->sent_with(FLAG_OPEN).empty(); });
    push_all(std::move(frames));
    return *opening.wait();
  }
  std::expected<codec::Json, BridgeError> request(const std::shared_ptr<MuxClient>& c,
                                                  codec::Json r) {
    // Two results are nested: the dereference takes off the runtime's, and the request's own value
    // or error is returned. The call blocks the test's thread, so the reply has to be pushed
    // beforehand; tests that answer later spawn the request instead.
    return *rt.block_on([&]() { return c->request(std::move(r)); });
  }
  // Frames the client sent on stream 1 with no flags, as (lane, line id).
  std::vector<std::pair<Lane, std::uint64_t>> packets() {
    std::vector<std::pair<Lane, std::uint64_t>> out;
    for (auto& f : transport->sent())
      if (f.flags == 0 && f.payload.size() >= 20) {
        // Bytes 4 to 11 hold the line id, highest byte first: ending in 01 2C they give (1 << 8) |
        // 0x2C = 300. A line of several packets is listed once for each packet, with the same id.
        std::uint64_t id = 0;
        for (int i = 4; i < 12; ++i) id = (id << 8) | f.payload[i];
        out.emplace_back(f.lane, id);
      }
    return out;
  }
};

// The opener completes once each of the three lanes has brought a matching marker. A repeated
// marker is passed over, and whatever else arrives before the last one is kept for the client
// instead of being dropped.
TEST(MuxControlOpener, MarkersAndEarlyDeliveries) {
  ClientBench b;
  // Bulk first, control twice, an event and a stray payload before the last marker.
  std::vector<InboundFrame> frames{
      inbound(1, Lane::Bulk, 0, opened_compact), inbound(1, Lane::Control, 0, opened_compact, 0, 1),
      inbound(1, Lane::Control, 0, opened_compact, 0, 2),
      inbound(1, Lane::Interactive, 0, R"({"type":"event","name":"x"})"),
      inbound(1, Lane::Interactive, 0, "not json", 0, 2)};
  for (auto& f : line_frames(40, R"({"event":"early"})", Lane::Interactive)) frames.push_back(f);
  for (auto& f : line_frames(41, R"({"id":1,"answer":"early"})", Lane::Interactive))
    frames.push_back(f);
  frames.push_back(inbound(1, Lane::Interactive, 0, opened_compact, 0, 5));
  auto client = b.open(std::move(frames));
  ASSERT_TRUE(client) << client.error().text();
  auto opens = b.transport->sent_with(FLAG_OPEN);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(std::string(opens[0].payload.begin(), opens[0].payload.end()),
            R"({"type":"open","service":"mux-control","metadata":{}})");
  // The early deliveries reach the requests in arrival order: the two payloads that
  // are no line packet fail one request each, then the early reply answers.
  auto c = *client;
  for (int i = 0; i < 2; ++i) {
    auto r = b.request(c, {{"id", 1}, {"cmd", "ping"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid mux line packet");
  }
  auto r = b.request(c, {{"id", 1}, {"cmd", "ping"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["answer"], "early");
}

TEST(MuxControlOpener, Failures) {
  struct Case {
    std::string name;
    std::vector<InboundFrame> frames;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"features disagree",
       {inbound(1, Lane::Interactive, 0, opened_compact),
        inbound(1, Lane::Control, 0, opened_compact), inbound(1, Lane::Bulk, 0, opened)},
       "remote service rejected the stream: mux lanes advertised inconsistent open features"},
      {"rejected",
       {inbound(1, Lane::Control, 0, R"({"type":"rejected","code":"busy","message":"Not now."})")},
       "remote service rejected the stream: Not now."},
      {"another service",
       {inbound(1, Lane::Control, 0, R"({"type":"opened","service":"tcp-tunnel"})")},
       "remote service rejected the stream: invalid service-open response"},
      {"marker that is no control",
       {inbound(1, Lane::Control, 0, R"({"type":"opened"})")},
       "missing field `service`"},
      {"end after two markers",
       {inbound(1, Lane::Interactive, 0, opened), inbound(1, Lane::Control, 0, opened),
        inbound(1, Lane::Bulk, FLAG_FIN), inbound(1, Lane::Interactive, FLAG_FIN, "", 0, 2),
        inbound(1, Lane::Control, FLAG_FIN, "", 0, 2)},
       "remote service rejected the stream: stream closed before every mux lane was ready"},
      {"reset",
       {inbound(1, Lane::Control, FLAG_RESET)},
       "service stream was reset: remote peer reset the stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench for each case makes its stream number 1 again, the number the scripted frames
    // carry.
    ClientBench b;
    auto client = b.open(c.frames);
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().text().starts_with(c.error)) << client.error().text();
    auto fins = b.transport->sent_with(FLAG_FIN);
    // In the two cases left out, the remote side ended the stream itself. In the others it is
    // still open when the opener gives up, so the opener has to finish all three lanes, Bulk last.
    if (c.name != "reset" && c.name != "end after two markers") {
      ASSERT_EQ(fins.size(), 3u) << "the stream is finished on its three lanes";
      EXPECT_EQ(fins[2].lane, Lane::Bulk);
    }
  }
}

// Gives null after recording a failure, so a caller must check the pointer before using it.
std::shared_ptr<MuxClient> ready(ClientBench& b) {
  std::vector<InboundFrame> markers;
  for (Lane l : {Lane::Interactive, Lane::Control, Lane::Bulk})
    markers.push_back(inbound(1, l, 0, opened));
  auto c = b.open(std::move(markers));
  EXPECT_TRUE(c) << c.error().text();
  return c ? *c : nullptr;
}

TEST(MuxClient, Requests) {
  ClientBench b;
  std::vector<InboundFrame> frames{inbound(1, Lane::Interactive, 0, opened)};
  for (auto& f : line_frames(40, R"({"event":"early"})", Lane::Interactive)) frames.push_back(f);
  for (auto& f : line_frames(41, R"({"id":1,"answer":"early"})", Lane::Interactive))
    frames.push_back(f);
  frames.push_back(inbound(1, Lane::Control, 0, opened));
  frames.push_back(inbound(1, Lane::Bulk, 0, opened));
  auto client = b.open(std::move(frames));
  ASSERT_TRUE(client) << client.error().text();
  auto c = *client;

  // The first reply was among the early deliveries.
  auto first = b.request(c, {{"id", 1}, {"cmd", "identify"}});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)["answer"], "early");

  // A reply over several packets, after an event, a reply of another id, a line
  // that is no JSON, and a float id that is not the request's.
  b.push_all(line_frames(42, R"({"event":"output"})", Lane::Bulk));
  b.push_all(line_frames(43, R"({"id":7,"late":true})", Lane::Bulk));
  b.push_all(line_frames(44, "not json", Lane::Bulk));
  b.push_all(line_frames(45, R"({"id":2.0})", Lane::Bulk));
  b.push_all(line_frames(46, R"({"id":2,"screen":")" + std::string(100'000, 's') + "\"}",
                         Lane::Bulk, 30'000));
  // The lines are already waiting when the request is made, and it reads them in order until an
  // integer id of 2 comes up. The line with 2.0 must not match, or the reply would have no
  // `screen`.
  auto second = b.request(c, {{"id", 2}, {"cmd", "vt-state"}});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ((*second)["screen"].get<std::string>().size(), 100'000u);

  // Without an id: refused before anything is sent, and no line id is used.
  auto before = b.packets().size();
  auto none = b.request(c, {{"cmd", "ping"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "remote service rejected the stream: mux request has no id");
  EXPECT_EQ(b.packets().size(), before);

  b.push_all(line_frames(47, R"({"id":3})", Lane::Interactive));
  ASSERT_TRUE(b.request(c, {{"id", 3}, {"cmd", "send"}}));
  auto sent = b.packets();
  ASSERT_EQ(sent.size(), 3u);
  // The lane follows from the command: `identify` goes on Control, `vt-state` on Bulk and `send`
  // on Interactive. The ids run 1, 2, 3 without a gap because the refused request took none.
  EXPECT_EQ(sent[0], std::make_pair(Lane::Control, std::uint64_t(1)));
  EXPECT_EQ(sent[1], std::make_pair(Lane::Bulk, std::uint64_t(2)));
  EXPECT_EQ(sent[2], std::make_pair(Lane::Interactive, std::uint64_t(3)));

  // A packet that is no line packet fails the request; the client stays usable.
  b.push(inbound(1, Lane::Control, 0, "short"));
  auto bad = b.request(c, {{"id", 4}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid mux line packet");

  // The stream's end fails the waiting request and closes the client.
  const auto sent_before = b.packets().size();
  auto waiting = b.rt.spawn([c]() { return c->request({{"id", 5}}); });
  // The FINs must come after the request has gone out. Pushed earlier, they could close the client
  // first, and the request would fail with "stream is closed", the text for a new request, instead
  // of "stream closed", the text for a waiting one.
  ASSERT_TRUE(b.wait_for([&] { return b.packets().size() == sent_before + 1; }));
  b.push(inbound(1, Lane::Interactive, FLAG_FIN));
  b.push(inbound(1, Lane::Control, FLAG_FIN));
  b.push(inbound(1, Lane::Bulk, FLAG_FIN));
  auto ended = *waiting.wait();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "remote service rejected the stream: mux control stream closed");
  auto after = b.request(c, {{"id", 6}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(),
            "remote service rejected the stream: mux control stream is closed");
  EXPECT_TRUE(*b.rt.block_on([&]() { return c->close(); }));
}

TEST(MuxClient, LineLimitsAndClose) {
  ClientBench b;
  auto c = ready(b);
  ASSERT_TRUE(c);
  // {"id":1,"cmd":"x","pad":"..."} of exactly 16 MiB goes out; one byte more does not.
  const std::string head = R"({"id":1,"cmd":"x","pad":")";
  // The 2 is for the closing quote and brace: `head` is 25 bytes, so the padding is 16,777,216 -
  // 25 - 2 = 16,777,189.
  const std::size_t pad = mux_client::MAX_REQUEST_LINE - head.size() - 2;
  b.push_all(line_frames(9, R"({"id":1})", Lane::Interactive));
  auto exact = b.request(c, {{"id", 1}, {"cmd", "x"}, {"pad", std::string(pad, 'p')}});
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(b.packets().size(), 342u);
  auto over = b.request(c, {{"id", 1}, {"cmd", "x"}, {"pad", std::string(pad + 1, 'p')}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "mux control line is too large: 16777218");

  // Two requests at once are served one after the other: the second sends nothing
  // until the first has its reply.
  const auto before = b.packets().size();
  auto one = b.rt.spawn([c]() { return c->request({{"id", 10}, {"cmd", "ping"}}); });
  // The first request must be seen going out before the second starts; otherwise the second could
  // take the turn, and the reply for id 10 would meet the wrong request.
  ASSERT_TRUE(b.wait_for([&] { return b.packets().size() == before + 1; }));
  auto two = b.rt.spawn([c]() { return c->request({{"id", 11}, {"cmd", "ping"}}); });
  // Nothing can be polled for when the point is that no packet appears, so a fixed pause gives the
  // second request time to send one.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(b.packets().size(), before + 1);
  b.push_all(line_frames(20, R"({"id":10})", Lane::Control));
  auto r1 = one.wait();
  ASSERT_TRUE(r1 && *r1);
  EXPECT_EQ((**r1)["id"], 10);
  ASSERT_TRUE(b.wait_for([&] { return b.packets().size() == before + 2; }));
  b.push_all(line_frames(21, R"({"id":11})", Lane::Control));
  auto r2 = two.wait();
  ASSERT_TRUE(r2 && *r2);
  EXPECT_EQ((**r2)["id"], 11);

  ASSERT_TRUE(*b.rt.block_on([&]() { return c->close(); }));
  auto fins = b.transport->sent_with(FLAG_FIN);
  ASSERT_EQ(fins.size(), 3u);
  auto late = b.request(c, {{"id", 12}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(),
            "remote service rejected the stream: mux control stream is closed");
}

}  // namespace
}  // namespace korvik::mux
