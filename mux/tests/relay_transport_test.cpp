// The relay transport against the test relay, and connections over it end to end.
#include <gtest/gtest.h>

#include "mux/mux_client.h"
#include "mux/relay/relay_transport.h"
#include "mux/tests/connection_fixture.h"
#include "testing/mux/mux_relay.h"
#include "testing/mux/mux_services.h"
#include "testing/test_ca.h"

namespace korvik::mux {
namespace {

using namespace testing_support;
using korvik::testing::MuxRelay;
using korvik::testing::MuxRelayOptions;

// A callback credential that counts its loads.
struct Tickets {
  // Atomic because loads happen inside the runtime while the test thread reads the count.
  std::shared_ptr<std::atomic<int>> loads = std::make_shared<std::atomic<int>>(0);
  // The callback captures the shared counter and not this object, so a source stays valid after
  // its Tickets is gone. The number in the ticket is the count after the increment: the first load
  // gives v2.ticket-1, the next v2.ticket-2.
  std::shared_ptr<const RelayCredentialSource> source() const {
    auto n = loads;
    return RelayCredentialSource::callback([n]() -> async::Task<std::optional<SecretText>> {
      ++*n;
      co_return SecretText("v2.ticket-" + std::to_string(n->load()));
    });
  }
};

// The result of make is dereferenced unchecked, so the arguments must be ones it accepts. 65535 is
// the frame limit, which the batching test exceeds by one byte.
RelayTransportConfig config_for(const Tickets& t, Duration control_timeout = 15s) {
  return *RelayTransportConfig::make("slot-1", control_timeout, 65535, t.source());
}

// Strips the outer result of block_on and leaves the transport's own error to the caller. The
// route must parse, since that result is dereferenced as well.
std::expected<std::shared_ptr<RelayTransport>, TransportError> open_relay(
    async::Runtime& rt, const std::string& route, RelayTransportConfig config) {
  return *rt.block_on(
      [&]() { return RelayTransport::open_control(*net::Url::parse(route), config); });
}

// Each block builds its own relay and ticket counter, so the counts checked start from zero, while
// one runtime serves them all.
TEST(RelayTransport, ControlSocketAndAllocation) {
  async::Runtime rt{"relay-test", 2};
  {
    // 401 once: a fresh credential opens it; twice: refused.
    for (auto [refusals, status] : {std::pair{1, 401u}, std::pair{2, 401u}, std::pair{2, 403u}}) {
      MuxRelayOptions o;
      // The argument is the index of the WebSocket upgrade, from zero, and 0 as the answer lets it
      // through. With refusals at 1 only upgrade 0 fails; with 2 the retry at index 1 fails too.
      o.refuse = [refusals, status](std::size_t i) {
        return i < std::size_t(refusals) ? status : 0u;
      };
      MuxRelay relay(o);
      Tickets t;
      auto r = open_relay(rt, relay.route(), config_for(t));
      // Two loads in all three cases: the first credential and one replacement. A second refusal
      // ends the attempt instead of loading a third, and 403 is handled like 401.
      EXPECT_EQ(t.loads->load(), 2);
      if (refusals == 1) {
        EXPECT_TRUE(r);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(),
                  "transport provider failed: relay WebSocket authentication was rejected");
      }
    }
  }
  {
    MuxRelayOptions o;
    // A 500 says nothing about the credential, so it is reported as a transport failure with its
    // status and not as an authentication refusal.
    o.refuse = [](std::size_t) { return 500u; };
    MuxRelay relay(o);
    Tickets t;
    auto r = open_relay(rt, relay.route(), config_for(t));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "link transport failed: relay WebSocket connection failed: HTTP status 500");
  }
  {
    // Stale answers and a ping come first; the allocation still finds its own.
    MuxRelayOptions o;
    // Each stale answer is the right one with a single field changed, so lane and generation must
    // both be compared. The connect below asks for generation 3: the relay sends a foreign lane, a
    // ping, generation 4 and then the match.
    o.on_connect = [](const nlohmann::json& connect, const std::string& allocated) {
      auto other_lane = nlohmann::json::parse(allocated);
      other_lane["lane"] = "someone-else";
      auto other_generation = nlohmann::json::parse(allocated);
      other_generation["generation"] = connect.value("generation", 0ull) + 1;
      return std::vector<std::string>{other_lane.dump(), R"({"type":"ping","nonce":7})",
                                      other_generation.dump(), allocated};
    };
    MuxRelay relay(o);
    Tickets t;
    auto transport = open_relay(rt, relay.route(), config_for(t));
    ASSERT_TRUE(transport) << transport.error().text();
    auto link = *rt.block_on([&]() { return (*transport)->connect(3, Lane::Interactive); });
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(relay.joins(), 1u);
    // A fresh credential for the control socket and one for the allocation.
    EXPECT_EQ(t.loads->load(), 2);
    EXPECT_TRUE(*rt.block_on([&]() { return (*link)->close(); }));
    EXPECT_TRUE(*rt.block_on([&]() { return (*transport)->close(); }));
    // A closed transport must refuse new connects with an error of its own instead of opening
    // another control socket.
    auto after = *rt.block_on([&]() { return (*transport)->connect(4, Lane::Control); });
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text(), "transport provider failed: relay connection group is closed");
  }
  {
    // An expired ticket: the control socket is reopened once with a fresh credential.
    MuxRelayOptions o;
    // Shared because an atomic cannot be copied along with the lambda that captures it.
    auto first = std::make_shared<std::atomic<bool>>(true);
    o.on_connect = [first](const nlohmann::json&, const std::string& allocated) {
      // exchange returns the old value, so the first connect gets the expired answer and later
      // ones get their allocation.
      if (first->exchange(false))
        return std::vector<std::string>{
            R"({"type":"error","code":"ticket-expired","message":"old","retryable":true})"};
      return std::vector<std::string>{allocated};
    };
    MuxRelay relay(o);
    Tickets t;
    auto transport = open_relay(rt, relay.route(), config_for(t));
    ASSERT_TRUE(transport);
    auto link = *rt.block_on([&]() { return (*transport)->connect(0, Lane::Interactive); });
    ASSERT_TRUE(link) << link.error().text();
    // The refused connect and its repetition on the reopened control socket.
    EXPECT_EQ(relay.connects(), 2u);
    EXPECT_EQ(relay.upgrades(), 3u) << "control, its reopening, the circuit";
  }
  {
    // A refusal that is not retryable keeps the control socket.
    MuxRelayOptions o;
    o.on_connect = [](const nlohmann::json&, const std::string&) {
      return std::vector<std::string>{
          R"({"type":"error","code":"slot-unknown","message":"no","retryable":false})"};
    };
    MuxRelay relay(o);
    Tickets t;
    auto transport = open_relay(rt, relay.route(), config_for(t));
    ASSERT_TRUE(transport);
    auto link = *rt.block_on([&]() { return (*transport)->connect(0, Lane::Interactive); });
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().text(),
              "transport provider failed: relay rejected the authenticated operation");
    // One upgrade means that the control socket was not reopened and no circuit was opened.
    EXPECT_EQ(relay.upgrades(), 1u);
  }
  {
    // No allocation within the control time-out (the control socket is reopened once
    // for a second try), the circuit's own socket refused, or silent after the join
    // (nothing is tried again).
    struct Case {
      // False makes the relay answer each connect with a pong, so the allocation never arrives.
      bool allocate;
      unsigned status;  // for the circuit's upgrade
      // False leaves the circuit's join without an answer, although its upgrade succeeded.
      bool answer_join;
      std::string want;
    };
    const Case cases[] = {
        {false, 0, true, "link transport failed: relay allocation timed out"},
        {true, 401, true, "transport provider failed: relay WebSocket authentication was rejected"},
        {true, 500, true,
         "link transport failed: relay WebSocket connection failed: HTTP status 500"},
        {true, 0, false, "link transport failed: relay circuit join timed out"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.want);
      MuxRelayOptions o;
      if (!c.allocate) {
        // The pong is valid control text that allocates nothing, so the wait must run on past it
        // to the time-out.
        o.on_connect = [](const nlohmann::json&, const std::string&) {
          return std::vector<std::string>{R"({"type":"pong","nonce":1})"};
        };
      }
      // Upgrade 0 is the control socket. Upgrade 1 is the circuit's socket, or the reopened
      // control socket in the row without an allocation, where status 0 lets it through.
      o.refuse = [status = c.status](std::size_t i) { return i == 1 ? status : 0u; };
      o.answer_join = c.answer_join;
      MuxRelay relay(o);
      Tickets t;
      // The short time-out keeps the row without an allocation quick, as it waits for two tries,
      // about 200 ms together.
      auto transport = open_relay(rt, relay.route(), config_for(t, 100ms));
      ASSERT_TRUE(transport);
      auto link = *rt.block_on([&]() { return (*transport)->connect(0, Lane::Interactive); });
      ASSERT_FALSE(link);
      EXPECT_EQ(link.error().text(), c.want);
      EXPECT_EQ(relay.connects(), c.allocate ? 1u : 2u);
      // Two upgrades in each row, for different reasons: control and its reopening without an
      // allocation, control and the circuit with one. A third would mean that a failed circuit was
      // tried again.
      EXPECT_EQ(relay.upgrades(), 2u);
      EXPECT_TRUE(*rt.block_on([&]() { return (*transport)->close(); }));
    }
  }
  {
    // A connect abandoned while its allocation is awaited takes the control socket with
    // it; the next connect opens a fresh one instead of waiting for the lost answer.
    MuxRelayOptions o;
    auto first = std::make_shared<std::atomic<bool>>(true);
    // The first connect gets no allocation and stays pending until it is aborted; later ones are
    // answered at once.
    o.on_connect = [first](const nlohmann::json&, const std::string& allocated) {
      if (first->exchange(false)) return std::vector<std::string>{R"({"type":"pong","nonce":1})"};
      return std::vector<std::string>{allocated};
    };
    MuxRelay relay(o);
    Tickets t;
    // 60 s is longer than the 30 s allowed to the next connect. If that one queued behind the lost
    // answer, its own limit would run out first and the test would fail.
    auto transport = open_relay(rt, relay.route(), config_for(t, 60s));
    ASSERT_TRUE(transport);
    // Abandoned once the relay has its "connect".
    auto abandoned = *rt.block_on([&]() -> async::Task<std::string> {
      // Runs as a task of its own, so that this coroutine can watch the relay and abort the
      // connect midway.
      auto pending = async::spawn((*transport)->connect(0, Lane::Interactive));
      // Aborting earlier could hit the connect before it has sent anything, which would not leave
      // an answer outstanding. The loop gives up after 30,000 waits of 1 ms, and the count of two
      // connects below then shows it.
      for (int i = 0; i < 30'000 && relay.connects() == 0; ++i) co_await async::sleep(1ms);
      pending.abort();
      // Waiting for the aborted task makes sure it has ended before the next connect starts. An
      // empty result means it was cut short.
      auto r = co_await pending.join();
      co_return r ? "(finished)" : "(abandoned)";
    });
    EXPECT_EQ(abandoned, "(abandoned)");
    auto link = *rt.block_on(
        [&]() { return async::timeout(30s, (*transport)->connect(1, Lane::Interactive)); });
    // Two layers are left after block_on: link is empty if the 30 s ran out, and *link holds the
    // outcome of the connect itself.
    ASSERT_TRUE(link) << "the next connect waited for the abandoned answer";
    ASSERT_TRUE(*link) << link->error().text();
    EXPECT_EQ(relay.connects(), 2u);
    EXPECT_EQ(relay.upgrades(), 3u) << "control, a fresh control, the circuit";
    EXPECT_TRUE(*rt.block_on([&]() { return (**link)->close(); }));
    EXPECT_TRUE(*rt.block_on([&]() { return (*transport)->close(); }));
  }
  {
    // Closed while an allocation is awaited: the control socket is not reopened.
    MuxRelayOptions o;
    o.on_connect = [](const nlohmann::json&, const std::string&) {
      return std::vector<std::string>{R"({"type":"pong","nonce":1})"};
    };
    MuxRelay relay(o);
    Tickets t;
    // No allocation comes, so the pending connect could end through the close or through this
    // time-out. In either case the error must name the closed group and not a time-out.
    auto transport = open_relay(rt, relay.route(), config_for(t, 200ms));
    ASSERT_TRUE(transport);
    auto text = *rt.block_on([&]() -> async::Task<std::string> {
      auto pending = async::spawn((*transport)->connect(0, Lane::Interactive));
      while (relay.connects() == 0) co_await async::sleep(1ms);
      // Closes while the connect is still pending, once the relay has seen its request. The task
      // is joined afterwards, so the upgrade count below is read when the connect is over.
      if (!co_await (*transport)->close()) co_return "(close failed)";
      auto link = co_await pending.join();
      // An empty join result means the task ended without an answer, which is kept apart from an
      // error returned by connect.
      if (!link) co_return "(lost)";
      co_return *link ? "(linked)" : link->error().text();
    });
    EXPECT_EQ(text, "transport provider failed: relay connection group is closed");
    EXPECT_EQ(relay.upgrades(), 1u);
  }
  rt.shutdown();
}

TEST(RelayTransport, BatchesOnDurableObjectRoutes) {
  auto& ca = korvik::testing::shared_test_ca();
  // Declared before the runtime and the relay, so the trust is still in place until both are
  // destroyed.
  korvik::testing::ScopedTrust trust(ca);
  async::Runtime rt{"relay-test", 2};
  MuxRelayOptions o;
  o.tls = &ca.localhost();
  o.batching = true;
  MuxRelay relay(o);
  Tickets t;
  auto transport = open_relay(rt, relay.route(), config_for(t));
  ASSERT_TRUE(transport) << transport.error().text();
  auto link = *rt.block_on([&]() { return (*transport)->connect(0, Lane::Interactive); });
  ASSERT_TRUE(link) << link.error().text();
  // The 40 frames fit the limit. The last one is a byte over 65535 and must be refused by send
  // itself, with an error for that frame alone: the link is closed normally further down.
  auto sent = *rt.block_on([&]() -> async::Task<bool> {
    for (int i = 0; i < 40; ++i)
      if (!co_await (*link)->send(LinkFrame(100, std::uint8_t(i)))) co_return false;
    auto big = co_await (*link)->send(LinkFrame(65536, 1));
    co_return !big && big.error().text() == "link frame is 65536 bytes, maximum is 65535";
  });
  EXPECT_TRUE(sent);
  auto end = std::chrono::steady_clock::now() + 30s;
  // Sends finish before the relay has taken the batches in, so the count is polled, for 30 s at
  // most.
  while (relay.batch_sizes().size() < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  // 40 frames arrive as one batch of 32 and one of the remaining 8. The sum also shows that the
  // refused frame was never sent.
  EXPECT_EQ(relay.batch_sizes(), (std::vector<std::size_t>{32, 8}));
  EXPECT_TRUE(*rt.block_on([&]() { return (*link)->close(); }));
  EXPECT_TRUE(*rt.block_on([&]() { return (*link)->close(); })) << "a second close is done at once";
  EXPECT_TRUE(*rt.block_on([&]() { return (*transport)->close(); }));
  // Both handles were declared after the runtime but would live to the end of the function, past
  // the shutdown. Dropping them here lets them go while it still runs.
  link->reset();
  transport->reset();
  rt.shutdown();
}

TEST(RelayTransport, CircuitMessages) {
  auto& ca = korvik::testing::shared_test_ca();
  korvik::testing::ScopedTrust trust(ca);
  async::Runtime rt{"relay-test", 2};
  using korvik::testing::PeerMessage;
  struct Case {
    // Two checks in the loop below compare this text, so renaming those rows changes what is
    // tested.
    std::string name;
    // Also selects TLS for the row: batched circuits run over it, the others over a plain socket.
    bool batching;
    std::vector<PeerMessage> sent;  // by the relay after "ready"
    std::vector<std::string> got;   // frame texts, "(end)", or error texts
    std::size_t frame_limit = 65535;
    bool close = false;  // the relay closes the circuit after `sent`
  };
  auto text = [](std::string t) { return PeerMessage{true, std::move(t)}; };
  auto binary = [](std::string b) { return PeerMessage{false, std::move(b)}; };
  // Builds a batch message by hand: eight header bytes, with the frame count in the sixth, then
  // each frame behind its four-byte length. The count has a single byte, so a batch can hold 255
  // frames at most here.
  auto batch = [](std::vector<std::string> frames) {
    std::string out{'Q', 'R', 'N', 'B', 1, char(frames.size()), 0, 0};
    for (auto& f : frames) {
      // Writes the length with its highest byte first: "three" gets 0, 0, 0, 5 and a frame of 300
      // bytes would get 0, 0, 1, 44.
      for (int i = 3; i >= 0; --i) out.push_back(char(f.size() >> (8 * i)));
      out += f;
    }
    return out;
  };
  // Sizes are chosen around separate limits. 5000 bytes exceed the link's 4096 but not the
  // socket's 16 KiB, so one frame is refused and the next arrives; 65536 bytes exceed the socket's
  // own limit, which ends the link. 16385 spaces are one byte over 16 KiB and fail on length
  // before their content matters. The four bytes of the bad batch are shorter than the eight-byte
  // header.
  const std::vector<Case> cases = {
      {"a ping, then a frame",
       false,
       {text(R"({"type":"ping","nonce":7})"), binary("frame")},
       {"frame"}},
      // The socket takes 16 KiB at least: a larger frame is refused, the link goes on.
      {"a frame over the limit",
       false,
       {binary(std::string(5000, 'x')), binary("next")},
       {"link frame is 5000 bytes, maximum is 4096", "next"},
       4096},
      {"a message over the socket's limit",
       false,
       {binary(std::string(65536, 'x'))},
       {"link transport failed: capacity error: The WebSocket message exceeded the locally "
        "configured limit"}},
      {"allocated on a circuit",
       false,
       {text(R"({"type":"allocated","circuit":"c","lane":"l","generation":0,"join_ticket":"t"})")},
       {"link protocol failed: relay sent unexpected circuit control"}},
      {"no relay control",
       false,
       {text("hello")},
       {"link protocol failed: relay sent invalid circuit control"}},
      {"control text over 16 KiB",
       false,
       {text(std::string(16385, ' '))},
       {"link protocol failed: relay circuit control message exceeded its limit"}},
      {"retryable error",
       false,
       {text(R"({"type":"error","code":"x","message":"m","retryable":true})")},
       {"link transport failed: relay circuit became unavailable"}},
      {"final error",
       false,
       {text(R"({"type":"error","code":"x","message":"m","retryable":false})")},
       {"link protocol failed: relay circuit was rejected after establishment"}},
      {"a batch of three, then the close",
       true,
       {binary(batch({"one", "two", "three"}))},
       {"one", "two", "three"}},
      {"a frame, then the relay's close", false, {binary("last")}, {"last", "(end)"}, 65535, true},
      {"a bad batch",
       true,
       {binary("QRNB")},
       {"link protocol failed: relay batch header is invalid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MuxRelayOptions o;
    o.on_join = c.sent;
    o.close_after_join = c.close;
    o.tls = c.batching ? &ca.localhost() : nullptr;
    o.batching = c.batching;
    MuxRelay relay(o);
    Tickets t;
    // Built directly because config_for fixes the frame limit at 65535, while rows may set a lower
    // one.
    auto config = *RelayTransportConfig::make("slot-1", 15s, c.frame_limit, t.source());
    auto transport = open_relay(rt, relay.route(), config);
    ASSERT_TRUE(transport) << transport.error().text();
    auto link = *rt.block_on([&]() { return (*transport)->connect(0, Lane::Interactive); });
    ASSERT_TRUE(link) << link.error().text();
    for (const auto& want : c.got) {
      // The limit turns a message that never comes into a failed row instead of a hanging test.
      auto r = *rt.block_on([&]() { return async::timeout(30s, (*link)->recv()); });
      ASSERT_TRUE(r) << "no answer for " << want;
      // Looks at the layers from the outside in, as each may be read only if the one around it
      // holds a value: the outcome of recv, then the frame, which is empty when the relay has
      // closed, then its bytes.
      std::string got = !*r    ? r->error().text()
                        : !**r ? "(end)"
                               : std::string((**r)->begin(), (**r)->end());
      EXPECT_EQ(got, want);
    }
    // The loop above got "frame" from its first recv, so the ping was not handed to the caller.
    // Here the link must have answered it, with the same nonce.
    if (c.name == "a ping, then a frame") {
      // The relay takes the pong in on a thread of its own.
      auto end = std::chrono::steady_clock::now() + 30s;
      while (relay.circuit_texts().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
      auto texts = relay.circuit_texts();
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_EQ(texts[0], R"({"type":"pong","nonce":7})");
    }
    // Must succeed in each row, also after a protocol error or a close by the relay.
    EXPECT_TRUE(*rt.block_on([&]() { return (*link)->close(); }));
    // After a local close recv gives an error, not the empty frame that stands for the relay's
    // close.
    auto after = *rt.block_on([&]() { return (*link)->recv(); });
    ASSERT_FALSE(after);
    // In that row the socket itself has failed, so the text is left open and only the presence of
    // an error is required.
    if (c.name != "a message over the socket's limit")
      EXPECT_EQ(after.error().text(), "link is closed");
    EXPECT_TRUE(*rt.block_on([&]() { return (*transport)->close(); }));
    link->reset();
  }
  rt.shutdown();
}

// A connection of three links over the relay, services on it, a dropped circuit.
void three_links_over(bool durable) {
  // Only the test CA is trusted: a certificate folder in the environment is read in
  // full for every wss connection.
  auto& ca = korvik::testing::shared_test_ca();
  korvik::testing::ScopedTrust trust(ca);
  // Declared before net, so it outlives the daemon that is given its hook.
  korvik::testing::MuxControlService service;
  auto d = daemon_options();
  d.services = service.hook();
  Net net(std::move(d));
  MuxRelayOptions o;
  // Puts a real daemon behind the circuits, where the tests above use messages scripted on the
  // relay.
  o.daemon_port = net.daemon.port();
  o.batching = durable;
  // TLS is on in both variants, so the two tests differ in batching alone.
  o.tls = &ca.localhost();
  MuxRelay relay(o);
  Tickets t;
  auto route = *net::Url::parse(relay.route());
  auto transport = open_relay(net.rt, relay.route(), config_for(t));
  ASSERT_TRUE(transport) << transport.error().text();
  auto options = test_options(LaneLayout::ThreeLinks);
  // Silence is noticed after about 300 ms, far within the 30 s that a request below may take,
  // which leaves time for replacing the links.
  options.config.heartbeat = HeartbeatConfig{.interval = 50ms, .timeout = 300ms};
  // TLS through the test relay is slow on a loaded machine with sanitizers.
  options.config.attempt_timeout = 5s;
  options.config.max_duration = 30s;
  // Its configuration draws on the same ticket counter as the first transport, so credentials
  // loaded for replacement circuits show up in t.loads.
  auto factory = std::make_shared<RelayTransportFactory>(route, config_for(t));
  auto conn = net.run([&]() { return MuxConnection::connect(options, *transport, factory); });
  ASSERT_TRUE(conn) << conn.error().text();
  // One circuit for each of the three links.
  EXPECT_EQ(relay.joins(), 3u);
  auto services = net.run([&]() -> async::Task<std::shared_ptr<ServiceMux>> {
    co_return ServiceMux::start(connection_service_transport(*conn));
  });
  auto client = net.run([&]() { return mux_bridge::open_mux_control(services); });
  ASSERT_TRUE(client) << client.error().text();
  // Returns the command echoed by the service, or the error or "(timeout)" as text, so that a
  // failure appears in the comparison. The references captured here stay valid because net.run
  // waits for the task.
  auto ask = [&](std::uint64_t id, std::string cmd) {
    codec::Json request{{"id", id}, {"cmd", cmd}};
    return net.run([&]() -> async::Task<std::string> {
      // After a dropped circuit the links are replaced first; under load that takes time.
      auto r = co_await async::timeout(30s, (*client)->request(request));
      if (!r) co_return "(timeout)";
      if (!*r) co_return r->error().text();
      co_return (**r)["cmd"].get<std::string>();
    });
  };
  EXPECT_EQ(ask(1, "identify"), "identify");
  EXPECT_EQ(ask(2, "vt-state"), "vt-state");
  // Read before the drop, since replacement circuits may load credentials as soon as the old ones
  // are gone.
  const int loads = t.loads->load();
  relay.drop_circuits();
  // Sent straight after the drop, without waiting for new links: the request must survive the
  // change by itself.
  EXPECT_EQ(ask(3, "send"), "send");
  // A lower bound, because a slow machine may need more than one round of replacement.
  EXPECT_GE(conn->generation(), 1u);
  EXPECT_GT(t.loads->load(), loads) << "the new circuits were asked for with fresh credentials";
  // Circuits that fall silent, sockets open: the heartbeat gives up on them and the
  // request goes again over new circuits.
  const auto joins = relay.joins();
  // The sockets report no error here, so unlike after drop_circuits nothing but the missing
  // heartbeat answers reveals the loss.
  relay.silence_circuits();
  EXPECT_EQ(ask(4, "list"), "list");
  // More joins than before show that the answer came after new circuits were made, not over the
  // silenced ones.
  EXPECT_GT(relay.joins(), joins);

  // Closing as the remote client does: the mux client, the connection, the services.
  EXPECT_TRUE(net.run([&]() { return (*client)->close(); }));
  // Comes before the services are shut down, so they must cope with a connection that has already
  // ended.
  auto closed = net.run([&]() { return conn->shutdown(); });
  EXPECT_TRUE(closed) << closed.error().text();
  (void)net.run([&]() -> async::Task<bool> {
    // The shutdown is awaited first, and the last handles are then released inside the runtime,
    // not on the test thread.
    co_await services->shutdown();
    client->reset();
    services.reset();
    co_return true;
  });
  // The daemon sees the end through the relay a little later, hence the wait. The count wanted is
  // 1 although circuits were lost twice, as replacing links must not close the session.
  EXPECT_TRUE(net.daemon.wait_until([](const auto& d) { return d.counts().session_closes == 1; }));
}

// The argument turns batching on or off; both variants go through the same drop, silence and
// shutdown.
TEST(RelayTransport, ThreeLinksOverRelayWss) { three_links_over(false); }
TEST(RelayTransport, ThreeLinksOverRelayDo) { three_links_over(true); }

}  // namespace
}  // namespace korvik::mux
