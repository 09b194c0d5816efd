// The relay client against real peers on 127.0.0.1: the scripted WebSocket server for
// the connection rules and the test relay for registration, the loop, joins and pumps.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "link/relay/circuit.h"
#include "link/relay/registration.h"
#include "link/relay/socket.h"
#include "link/tests/relay_support.h"
#include "model/logger.h"
#include "platform/async/async.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"
#include "testing/test_relay.h"
#include "testing/websocket_server.h"

namespace korvik::link_relay {
namespace {

using namespace std::chrono_literals;
using korvik::testing::JoinAnswer;
using korvik::testing::PhoneCircuit;
using korvik::testing::RegisterAnswer;
using korvik::testing::TestRelay;
using korvik::testing::WsPeer;
using korvik::testing::WsServer;
using test::CircuitCollector;
using test::kSlot;
using test::TestTicketSource;

// The process's log, in a folder of its own, read from a mark on.
class LogTail {
 public:
  // A record of its own first: the log folds a record that repeats the one before it.
  LogTail() : mark_(size()) {
    // The number makes two marks in a row differ, so the second is not folded into the first.
    static std::atomic<int> marks{0};
    log::info("relay-test", "mark {}", ++marks);
  }
  std::string text() const {
    // Records may still be waiting in the logger, so they are pushed out before the file is read.
    log::flush();
    std::ifstream in(file(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(mark_));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool has(std::string_view line) const { return text().find(line) != std::string::npos; }
  // For lines the loop writes after the relay saw the registration.
  bool shows(std::string_view line, std::chrono::milliseconds limit = 2s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!has(line) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    // Looks once more after the deadline, so a line written during the last sleep still counts.
    return has(line);
  }

 private:
  // Both statics are set up on the first call, which the first LogTail makes through size(), so
  // the log is installed once per process and later tails share the same file.
  static std::filesystem::path file() {
    static korvik::testing::TempFolder folder("relay-log");
    static const bool installed = log::FileLog::install(folder.path());
    EXPECT_TRUE(installed);
    return folder.path() / "korvik.log";
  }
  static std::uintmax_t size() {
    std::error_code ec;
    const auto n = std::filesystem::file_size(file(), ec);
    // A file that does not exist yet counts as empty, and the tail then starts at its beginning.
    return ec ? 0 : n;
  }
  std::uintmax_t mark_;
};

// Shared ground for the relay tests: a trusted test certificate authority, short limits, a
// shutdown channel and a runtime. Test bodies are plain blocking code; they enter coroutines
// through run() and play the relay's side through the test servers.
class RelayTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(async::Task<T> task) {
    auto r = rt_.block_on(std::move(task));
    // Without a result there is no T to return, so this throws, and gtest reports the exception as
    // a failure of the test.
    if (!r) throw std::runtime_error("the task did not finish");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  std::expected<RelaySocket, RelayError> connect_to(const std::string& url, std::string ticket,
                                                    RelayLimits limits) {
    auto parsed = normalize_url(url);
    EXPECT_TRUE(parsed);
    return run(connect(*parsed, ticket, limits, kControlSocketLimit));
  }

  // Announces a circuit (on no registration) and joins it as the loop would.
  std::unique_ptr<link::CircuitIo> join(TestRelay& relay, const PhoneCircuit& phone,
                                        CircuitCollector& collector) {
    // join_circuit wants shared ownership but the collector belongs to the caller, often on its
    // stack, so the pointer gets a deleter that does nothing.
    run(join_circuit(std::string(kSlot), announcement(relay, phone),
                     std::shared_ptr<CircuitHandler>(&collector, [](auto*) {}), shutdown_rx_,
                     limits_));
    // run() has already waited for the join to end, so the circuit is either here now or was
    // refused; null tells the caller it was refused.
    return collector.waiting() ? collector.take(0ms) : nullptr;
  }

  // Builds by hand what a registration would have announced, so joins can be tested without a
  // registration loop.
  static CircuitAnnouncement announcement(const TestRelay& relay, const PhoneCircuit& phone) {
    return {*normalize_url(relay.url()), phone.circuit, phone.lane, phone.join_ticket,
            phone.generation};
  }

  // Bounded, so a message that never comes fails the test instead of hanging it.
  link::CircuitReceive recv(link::CircuitIo& circuit) {
    auto r = run(async::timeout(5s, circuit.recv()));
    if (r) return std::move(*r);
    ADD_FAILURE() << "nothing within 5 s";
    // The failure is already recorded; this only gives the caller a value to go on with.
    return std::unexpected(link::CircuitError::connection_reset());
  }

  static crypto::Bytes bytes(std::string_view s) { return crypto::Bytes(s.begin(), s.end()); }

  korvik::testing::TestCa& ca_ = korvik::testing::shared_test_ca();
  korvik::testing::ScopedTrust trust_{ca_};
  RelayLimits limits_ = test::short_limits();
  // Joins that were handed shutdown_rx_ end when a test sends true here or drops the sender.
  async::watch::Sender<bool> shutdown_;
  Shutdown shutdown_rx_;
  // Declared last and so destroyed first, while the limits, the shutdown channel and the trusted
  // certificate are still there for its tasks.
  async::Runtime rt_{"relay-test", 2};

  void SetUp() override {
    auto [tx, rx] = async::watch::channel(false);
    shutdown_ = std::move(tx);
    shutdown_rx_ = std::move(rx);
  }
};

// ---- connecting ----

TEST_F(RelayTest, ConnectSendsTheTicketOnlyAsBearerHeader) {
  // The handler runs alongside the test, so the request is passed through a promise, and get()
  // below waits until it has been recorded.
  std::promise<korvik::testing::RecordedRequest> seen;
  WsServer server(ca_.localhost(), [&](WsPeer& peer) {
    seen.set_value(peer.request());
    WsServer::echo(peer);
  });
  // The query and fragment must vanish and the path become /v1/relay. The tab inside the ticket is
  // allowed through unchanged, unlike the control characters in the next test.
  auto socket = connect_to(server.url("/?q=1#f"), "v2.ab\tc", limits_);
  ASSERT_TRUE(socket);
  auto request = seen.get_future().get();
  EXPECT_EQ(request.target, "/v1/relay");
  EXPECT_EQ(request.header("authorization"), "Bearer v2.ab\tc");
  EXPECT_EQ(request.headers.back().first, "authorization");
  for (const char* absent :
       {"Origin", "User-Agent", "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions"})
    EXPECT_FALSE(request.header(absent)) << absent;
}

TEST_F(RelayTest, ConnectRefusals) {
  TestRelay relay(ca_.localhost());
  // The explicit length 3 keeps the zero byte and what follows it; built from the bare literal,
  // the string would stop after the a.
  for (std::string ticket : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                             std::string("a\x01"), std::string("a\x7f")}) {
    auto r = connect_to(relay.url(), ticket, limits_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), RelayError::invalid(messages::kBadTicketHeader));
  }
  EXPECT_EQ(relay.connections(), 0u);  // nothing reached the network
  // Bytes above 0x7f are refused by the client before any request: Closed, retryable.
  EXPECT_EQ(connect_to(relay.url(), "t\xc3\xa9", limits_).error(), RelayError::closed());

  // The flag says whether a retry may help: yes for 429 and 503, no for 301 and 401. The redirect
  // is reported as a refusal and not followed.
  const std::pair<unsigned, RelayError> statuses[] = {
      {301, RelayError::rejected(false, "http-301")},
      {401, RelayError::rejected(false, "http-401")},
      {429, RelayError::rejected(true, "http-429")},
      {503, RelayError::rejected(true, "http-503")},
  };
  for (const auto& [status, want] : statuses) {
    relay.refuse_upgrades(status);
    auto r = connect_to(relay.url(), "ticket", limits_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), want);
  }
}

TEST_F(RelayTest, ConnectTimesOutAndDistrustsOtherCertificates) {
  korvik::testing::SilentServer silent;
  RelayLimits quick = limits_;
  // 300 ms against the 2 s bound below: wide enough for a loaded machine, yet it shows that the
  // connect limit ended the attempt.
  quick.connect = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = connect_to("wss://localhost:" + std::to_string(silent.port()), "t", quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RelayError::timeout());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // trust_ covers ca_ only, so a certificate from a second authority fails in TLS. The caller sees
  // the same Closed error as for a lost connection.
  korvik::testing::TestCa other;
  WsServer foreign(other.localhost(), WsServer::echo);
  auto untrusted = connect_to(foreign.url(), "t", limits_);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), RelayError::closed());
}

// ---- control I/O ----

TEST_F(RelayTest, NextControlGivesControlsAndFailsOnEverythingElse) {
  // Each message sent here accounts for one result below, in order, except the WebSocket-level
  // ping, which next_control passes over.
  WsServer server(ca_.localhost(), [](WsPeer& peer) {
    if (!peer.accept()) return;
    peer.send_ping("ws-level");
    peer.send_text(R"({"type":"ping","nonce":3})");
    peer.send_text("{}");
    peer.send_text("not json");
    peer.send_text(R"({"type":"heartbeat"})");
    peer.send_binary("");
    peer.close(1000, "bye");
  });
  auto socket = connect_to(server.url(), "t", limits_);
  ASSERT_TRUE(socket);
  EXPECT_EQ(run(next_control(*socket)), Control{Control::Ping{3}});
  // A bad message does not end the socket: after both of these the next call still reads the
  // heartbeat, a well-formed control of a type that is not known.
  EXPECT_EQ(run(next_control(*socket)).error(), RelayError::invalid(messages::kInvalidControl));
  EXPECT_EQ(run(next_control(*socket)).error(), RelayError::invalid(messages::kInvalidControl));
  EXPECT_EQ(run(next_control(*socket)), Control{Control::Unknown{}});
  EXPECT_EQ(run(next_control(*socket)).error(), RelayError::invalid(messages::kBinaryBeforeReady));
  EXPECT_EQ(run(next_control(*socket)).error(), RelayError::closed());
  // Asking again after the end gives the same error and does not wait.
  EXPECT_EQ(run(next_control(*socket)).error(), RelayError::closed());
}

TEST_F(RelayTest, CloseSendsAStatuslessFrameAndDoesNotWaitForTheAnswer) {
  std::promise<std::optional<std::pair<std::uint16_t, std::string>>> close_seen;
  WsServer server(ca_.localhost(), [&](WsPeer& peer) {
    if (!peer.accept()) return;
    std::this_thread::sleep_for(1500ms);  // not reading, so no answer for a while
    // Reads until the connection ends, because the client's Close frame is only seen by reading up
    // to it.
    while (peer.receive()) {}
    close_seen.set_value(peer.closed_by_client);
  });
  auto socket = connect_to(server.url(), "t", limits_);
  ASSERT_TRUE(socket);
  auto start = std::chrono::steady_clock::now();
  run(close_socket(*socket, limits_));
  // Less than half of the 1.5 s in which the server reads nothing, so the call cannot have waited
  // for an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
  start = std::chrono::steady_clock::now();
  run(close_socket(*socket, limits_));  // already over: at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  auto seen = close_seen.get_future().get();
  ASSERT_TRUE(seen);
  // This code never travels in a frame; an endpoint reports it when the Close it received carried
  // none.
  EXPECT_EQ(seen->first, 1005);  // no status code
}

TEST_F(RelayTest, WaitShutdownCases) {
  // Tells whether wait_shutdown ended within the limit. The inner coroutine uses its lambda's
  // captures, which stay valid because run() finishes before the temporary lambda is destroyed.
  auto done_within = [&](Shutdown& rx, std::chrono::milliseconds limit) {
    return run([&]() -> async::Task<bool> {
      auto done = co_await async::timeout(limit, wait_shutdown(rx));
      co_return done.has_value();
    }());
  };
  {
    // True before the wait begins, so the current value has to count and not just a change.
    auto [tx, rx] = async::watch::channel(true);
    EXPECT_TRUE(done_within(rx, 1s));
  }
  {
    auto [tx, rx] = async::watch::channel(false);
    // Sending false again is news on the channel but no shutdown, so the wait must go on.
    tx.send(false);
    EXPECT_FALSE(done_within(rx, 100ms));
    tx.send(true);
    EXPECT_TRUE(done_within(rx, 1s));
  }
  {
    auto [tx, rx] = async::watch::channel(false);
    { auto gone = std::move(tx); }
    // A sender that is gone counts as a shutdown, since nobody is left to send one.
    EXPECT_TRUE(done_within(rx, 1s));
  }
}

// ---- registration ----

TEST_F(RelayTest, AttemptOutcomes) {
  TestRelay relay(ca_.localhost());
  relay.set_lease(30);
  // Without an answer the relay registers as usual. close_frame is what the relay should see from
  // the client: true where the client gives up a live connection, false where the relay ended it
  // or the registered socket is simply dropped.
  struct Case {
    const char* name;
    std::optional<RegisterAnswer> answer;
    std::optional<RelayError> want;  // none: registered
    bool close_frame;
  };
  const Case cases[] = {
      {"registered", std::nullopt, std::nullopt, false},
      {"final code", RegisterAnswer{RegisterAnswer::Error, "ticket-expired", true},
       RelayError::rejected(true, "ticket-expired"), true},
      {"ping", RegisterAnswer{RegisterAnswer::Ping}, RelayError::invalid(messages::kNotRegistered),
       true},
      {"silence", RegisterAnswer{RegisterAnswer::Silence}, RelayError::timeout(), true},
      {"binary", RegisterAnswer{RegisterAnswer::Binary},
       RelayError::invalid(messages::kBinaryBeforeReady), true},
      {"close", RegisterAnswer{RegisterAnswer::Close}, RelayError::closed(), false},
      {"drop", RegisterAnswer{RegisterAnswer::Drop}, RelayError::closed(), false},
  };
  auto source = std::make_shared<TestTicketSource>(relay.url());
  // Each case opens exactly one connection, so i is also the index of its entry in
  // relay.registrations().
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.answer) relay.queue_register_answer(*c.answer);
    auto [tx, rx] = async::mpsc::unbounded_channel<RegistrationEvent>();
    const auto t0 = async::Clock::now();
    run(register_attempt(std::string(kSlot), source, tx, limits_));
    // The attempt has finished, so its event is already in the channel and no wait is needed.
    auto event = rx.try_recv();
    ASSERT_TRUE(event);
    auto& done = std::get<RegistrationEvent::AttemptDone>(event->value);
    if (!c.want) {
      ASSERT_TRUE(done.outcome) << done.outcome.error().reason();
      EXPECT_EQ(done.outcome->lease_seconds, 30u);
      EXPECT_EQ(done.outcome->url.text(), relay.url("/v1/relay"));
      // About 3,580 s, with a second either way for the time the attempt takes. The lease is only
      // 30 s here, so the renewal does not follow from it.
      const auto renew = done.outcome->renew_at - t0;
      EXPECT_GT(renew, 3579s);
      EXPECT_LT(renew, 3581s);
    } else {
      ASSERT_FALSE(done.outcome);
      EXPECT_EQ(done.outcome.error(), *c.want);
    }
    done.outcome = std::unexpected(RelayError::closed());  // releases a registered socket
    // Waits until this connection is closed at the relay, so the next case starts with its own
    // entry and close_frame has its final value.
    ASSERT_TRUE(relay.wait(
        [&] { return relay.registrations().size() == i + 1 && !relay.registrations()[i].open; },
        3s));
    EXPECT_EQ(relay.registrations()[i].close_frame, c.close_frame);
    EXPECT_EQ(relay.registrations()[i].slot, kSlot);
  }

  // A failed mint ends the attempt with the source's own flag and reason.
  source->fail_next(false, "not_logged_in");
  auto [tx, rx] = async::mpsc::unbounded_channel<RegistrationEvent>();
  run(register_attempt(std::string(kSlot), source, tx, limits_));
  EXPECT_EQ(std::get<RegistrationEvent::AttemptDone>(rx.try_recv()->value).outcome.error(),
            RelayError::other(false, "not_logged_in"));

  auto plain = std::make_shared<TestTicketSource>("http://relay.example.com");
  run(register_attempt(std::string(kSlot), plain, tx, limits_));
  EXPECT_EQ(std::get<RegistrationEvent::AttemptDone>(rx.try_recv()->value).outcome.error(),
            RelayError::invalid(messages::kUnencrypted));
}

// Runs a registration loop on the runtime and lets the test thread stop it or wait for its result.
// The destructor stops it as well, so a test that leaves early through an ASSERT does not leave
// the loop running.
class LoopRun {
 public:
  LoopRun(async::Runtime& rt, std::shared_ptr<TicketSource> source,
          std::shared_ptr<CircuitHandler> handler, RelayLimits limits) {
    auto [tx, rx] = async::watch::channel(false);
    stop_ = std::move(tx);
    auto loop = std::make_shared<RegistrationLoop>(std::string(kSlot), std::move(source),
                                                   std::move(handler), std::move(rx), limits);
    // Captured by value: the local pointer is gone once the constructor returns, and the running
    // task still needs the loop.
    handle_ = rt.spawn([loop]() { return loop->run(); });
  }
  ~LoopRun() { stop(); }
  std::expected<void, RelayError> stop() {
    if (stop_) stop_.send(true);
    return result(5s);
  }
  std::expected<void, RelayError> result(std::chrono::milliseconds limit) {
    // The result is taken from the handle once and kept, so the destructor can ask again after a
    // test has already called stop().
    if (!done_) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!handle_.is_finished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
      // Not stored in done_, so a later call can still pick up the real result.
      if (!handle_.is_finished()) return std::unexpected(RelayError::invalid("still running"));
      auto r = handle_.wait();
      done_ = r ? *r : std::unexpected(RelayError::invalid("aborted"));
    }
    return *done_;
  }
  bool running() const { return !handle_.is_finished(); }

 private:
  async::watch::Sender<bool> stop_;
  async::JoinHandle<std::expected<void, RelayError>> handle_;
  std::optional<std::expected<void, RelayError>> done_;
};

TEST_F(RelayTest, ServingPingsByLeaseAnswersPingsAndClosesOnStop) {
  TestRelay relay(ca_.localhost());
  relay.set_lease(4);  // a ping every second
  auto collector = std::make_shared<CircuitCollector>();
  LogTail log;
  LoopRun loop(rt_, std::make_shared<TestTicketSource>(relay.url()), collector, limits_);
  ASSERT_TRUE(relay.wait(
      [&] {
        auto r = relay.registrations();
        return !r.empty() && r[0].registered;
      },
      3s));
  relay.send_to_registration(0, R"({"type":"pong","nonce":99})");  // pongs change nothing
  relay.send_to_registration(0, R"({"type":"ping","nonce":7})");
  // Pings are due at about 1 s and 2 s, so 3.5 s leaves time for two. Their nonces count up from
  // 1.
  ASSERT_TRUE(relay.wait([&] { return relay.registrations()[0].pings.size() >= 2; }, 3500ms));
  EXPECT_EQ(relay.registrations()[0].pings, (std::vector<std::uint64_t>{1, 2}));
  // Only the relay's ping is answered; the stray pong draws no reply.
  EXPECT_EQ(relay.registrations()[0].pongs, std::vector<std::uint64_t>{7});

  EXPECT_TRUE(loop.stop());
  ASSERT_TRUE(relay.wait([&] { return !relay.registrations()[0].open; }, 3s));
  EXPECT_TRUE(relay.registrations()[0].close_frame);
  EXPECT_TRUE(log.shows("slot slot-012 registered"));
  // The ticket as the relay received it, which must not appear in the log.
  const auto ticket = relay.registrations()[0].bearer;
  EXPECT_FALSE(log.has(ticket));
}

TEST_F(RelayTest, LoopEndsOnFinalFailuresOnlyBeforeTheFirstSuccess) {
  TestRelay relay(ca_.localhost());
  auto collector = std::make_shared<CircuitCollector>();
  {
    // The relay marks this code as retryable, yet the loop ends on it because nothing has been
    // registered so far.
    relay.queue_register_answer({RegisterAnswer::Error, "ticket-expired", true});
    LoopRun loop(rt_, std::make_shared<TestTicketSource>(relay.url()), collector, limits_);
    EXPECT_EQ(loop.result(3s), std::unexpected(RelayError::rejected(true, "ticket-expired")));
  }
  {
    auto source = std::make_shared<TestTicketSource>(relay.url());
    source->fail_next(false, "not_logged_in");
    LoopRun loop(rt_, source, collector, limits_);
    EXPECT_EQ(loop.result(3s), std::unexpected(RelayError::other(false, "not_logged_in")));
  }
  LogTail log;
  auto source = std::make_shared<TestTicketSource>(relay.url());
  // A retryable mint failure, by contrast, is logged and tried again even before the first
  // success.
  source->fail_next(true, "network");
  LoopRun loop(rt_, source, collector, limits_);
  // The first block left an entry in the relay's list, so this loop's entries are counted from
  // here.
  const std::size_t base = relay.registrations().size();
  ASSERT_TRUE(relay.wait(
      [&] {
        auto r = relay.registrations();
        return r.size() == base + 1 && r.back().registered;
      },
      3s));
  EXPECT_TRUE(log.shows("registration failed on slot slot-012: network"));

  // After a success the same final code is retried.
  relay.queue_register_answer({RegisterAnswer::Error, "ticket-expired", true});
  // Three entries follow from base on: the registration dropped here, the retry that gets the
  // queued error and the retry that succeeds.
  relay.drop_registration(base);
  ASSERT_TRUE(relay.wait(
      [&] {
        auto r = relay.registrations();
        return r.size() == base + 3 && r.back().registered;
      },
      5s));
  EXPECT_TRUE(loop.running());
  EXPECT_TRUE(log.shows("registration on slot slot-012 ended: closed"));
  EXPECT_TRUE(log.shows("registration failed on slot slot-012: ticket-expired"));
  EXPECT_TRUE(loop.stop());
}

TEST_F(RelayTest, RenewalOverlapsAndJoinsCircuitsFromBothSockets) {
  TestRelay relay(ca_.localhost());
  auto source = std::make_shared<TestTicketSource>(relay.url(), 3);  // renewed after 1.5 s
  auto collector = std::make_shared<CircuitCollector>();
  RelayLimits limits = limits_;
  limits.retire = 3s;  // the overlap, in which the old socket still announces circuits
  LogTail log;
  LoopRun loop(rt_, source, collector, limits);
  // The first ticket is minted once its registration arrives; the renewal's ticket lives
  // long, so no third registration follows.
  ASSERT_TRUE(relay.wait([&] { return !relay.registrations().empty(); }, 4s));
  source->set_lifetime(3600);
  ASSERT_TRUE(relay.wait(
      [&] {
        auto r = relay.registrations();
        return r.size() == 2 && r[1].registered;
      },
      5s));
  // The renewal is registered before the old socket is given up, so there is no gap in which a
  // circuit could not be announced.
  EXPECT_TRUE(relay.registrations()[0].open);

  // One circuit at a time: two joins in flight reach the collector in either order.
  for (std::size_t index : {0u, 1u}) {
    // The index picks the socket that carries the announcement: 0 is the old registration, 1 the
    // renewed one.
    auto phone = relay.announce({}, index);
    ASSERT_TRUE(phone->wait_ready(3s)) << index;
    auto circuit = collector->take();
    ASSERT_TRUE(circuit) << index;
    phone->send("hello");
    auto got = recv(*circuit);
    ASSERT_TRUE(got && *got) << index;
    EXPECT_EQ(**got, bytes("hello"));
  }
  // The old registration is stopped politely after the overlap; the new one serves on.
  ASSERT_TRUE(relay.wait([&] { return !relay.registrations()[0].open; }, 6s));
  EXPECT_TRUE(relay.registrations()[0].close_frame);
  EXPECT_TRUE(relay.registrations()[1].open);
  // Still two, as the renewed ticket's long lifetime puts the next renewal far beyond this test.
  EXPECT_EQ(relay.registrations().size(), 2u);
  EXPECT_TRUE(log.shows("slot slot-012 registered"));
  EXPECT_TRUE(log.shows("slot slot-012 renewed"));
  EXPECT_TRUE(loop.stop());
}

// A relay that keeps announcing circuits that never open: the loop keeps at most
// kMaxPendingJoins joins under way (the oldest goes, logged once), and every join ends by
// its own deadline, so nothing piles up however long the announcements go on.
TEST_F(RelayTest, CircuitsThatNeverOpenAreBoundedInNumberAndTime) {
  TestRelay relay(ca_.localhost());
  auto source = std::make_shared<TestTicketSource>(relay.url(), 3600);
  auto collector = std::make_shared<CircuitCollector>();
  RelayLimits limits = limits_;
  limits.answer = 3s;  // longer than the flood below, so only the cap can keep it down
  LogTail log;
  LoopRun loop(rt_, source, collector, limits);
  ASSERT_TRUE(relay.wait(
      [&] {
        auto r = relay.registrations();
        return !r.empty() && r[0].registered;
      },
      4s));
  std::vector<std::shared_ptr<PhoneCircuit>> phones;
  // Joins under way as the relay sees them: connected and not yet ended. The zero limit makes
  // wait_ended a plain check.
  auto pending = [&] {
    return std::ranges::count_if(phones,
                                 [](const auto& p) { return p->joined() && !p->wait_ended(0ms); });
  };
  std::ptrdiff_t most = 0;
  // 80 announcements 10 ms apart take about 0.8 s, so none of these joins reaches its 3 s deadline
  // during the flood.
  for (int i = 0; i < 80; ++i) {
    phones.push_back(relay.announce({JoinAnswer::Silence}));
    std::this_thread::sleep_for(10ms);
    most = std::max(most, pending());
  }
  // A dropped join's socket takes a moment to close at the relay.
  EXPECT_LE(most, static_cast<std::ptrdiff_t>(kMaxPendingJoins) + 2);
  // The lower bound shows that joins really piled up; without it the cap would also seem to hold
  // if hardly any had started.
  EXPECT_GE(most, static_cast<std::ptrdiff_t>(kMaxPendingJoins) / 2);
  // Joins pushed out by the cap have ended early; the rest end by their own deadline.
  for (const auto& p : phones) EXPECT_TRUE(p->wait_ended(6s));
  const std::string text = log.text();
  std::size_t dropped = 0;
  // Each search starts one character after the last hit, so this counts the occurrences.
  for (auto at = text.find("circuit joins pending"); at != std::string::npos;
       at = text.find("circuit joins pending", at + 1))
    ++dropped;
  EXPECT_EQ(dropped, 1u) << text;
  EXPECT_EQ(collector->waiting(), 0u);
  EXPECT_TRUE(loop.stop());
}

TEST_F(RelayTest, RegistrationLostDuringARenewalIsAbsorbedByIt) {
  TestRelay relay(ca_.localhost());
  auto source = std::make_shared<TestTicketSource>(relay.url(), 3);
  auto collector = std::make_shared<CircuitCollector>();
  LogTail log;
  LoopRun loop(rt_, source, collector, limits_);
  ASSERT_TRUE(relay.wait(
      [&] {
        auto r = relay.registrations();
        return !r.empty() && r[0].registered;
      },
      3s));
  source->set_lifetime(3600);
  source->set_delay(800ms);  // the renewal's mint is slow
  ASSERT_TRUE(relay.wait([&] { return source->mints() == 1; }, 1s));
  std::this_thread::sleep_for(1700ms);  // renewal started at 1.5 s, minting until 2.3 s
  // The renewal is still waiting for its ticket, so for a while no registration is open at all.
  relay.drop_registration(0);
  ASSERT_TRUE(relay.wait(
      [&] {
        auto r = relay.registrations();
        return r.size() == 2 && r[1].registered;
      },
      3s));
  EXPECT_TRUE(log.shows("slot slot-012 renewed"));
  // A lost registration is normally logged this way and retried. Here the renewal already under
  // way replaces it, so the line must be absent and just one new registration appears.
  EXPECT_FALSE(log.has("ended:"));
  EXPECT_TRUE(loop.stop());
}

// ---- joins ----

TEST_F(RelayTest, JoinOutcomes) {
  TestRelay relay(ca_.localhost());
  // log_reason is the short text that the log shows, not the error's full message: a binary frame,
  // for example, appears as url. close_frame is checked only for failed joins, and is false where
  // the relay closed first.
  struct Case {
    const char* name;
    JoinAnswer answer;
    const char* log_reason;  // none: joined
    bool close_frame;
  };
  const Case cases[] = {
      {"ready", {JoinAnswer::Ready}, nullptr, false},
      {"foreign ready first", {JoinAnswer::OthersFirst}, nullptr, false},
      {"ping first", {JoinAnswer::PingFirst}, nullptr, false},
      {"error", {JoinAnswer::Error, "circuit-gone"}, "circuit-gone", true},
      {"binary", {JoinAnswer::Binary}, "url", true},
      {"silence", {JoinAnswer::Silence}, "timeout", true},
      // Pings are answered but do not move the deadline: 600 ms, not the 3 s of pinging.
      {"pings only", {JoinAnswer::PingsOnly}, "timeout", true},
      {"close", {JoinAnswer::Close}, "closed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogTail log;
    CircuitCollector collector;
    auto phone = relay.announce(c.answer);
    auto circuit = join(relay, *phone, collector);
    // The join ended on its own deadline while the relay was still pinging (a wall-clock
    // bound would count the connect, which a loaded machine stretches): far fewer than
    // the relay's 30 pings were answered.
    if (c.answer.kind == JoinAnswer::PingsOnly) EXPECT_LT(phone->pongs().size(), 20u);
    // A null log_reason must not be added to a std::string, so it becomes an empty text, which the
    // joined cases never use.
    const std::string line =
        std::string("circuit join failed on slot slot-012: ") + (c.log_reason ? c.log_reason : "");
    if (!c.log_reason) {
      ASSERT_TRUE(circuit);
      EXPECT_FALSE(log.has("circuit join failed"));
      ASSERT_TRUE(phone->wait_ready(1s));
    } else {
      EXPECT_FALSE(circuit);
      // join() returns after the join has ended, so the line must be there already and needs no
      // waiting as loop lines do.
      EXPECT_TRUE(log.has(line)) << log.text();
      ASSERT_TRUE(phone->wait_ended(10s));
      EXPECT_EQ(phone->close_frame(), c.close_frame);
    }
    // The join ticket must stay out of the log whether the join succeeds or fails.
    EXPECT_FALSE(log.has(phone->join_ticket));
    if (c.answer.kind == JoinAnswer::PingFirst)
      EXPECT_EQ(phone->pongs(), std::vector<std::uint64_t>{9});
  }
}

TEST_F(RelayTest, ShutdownAbandonsAJoinSilently) {
  TestRelay relay(ca_.localhost());
  auto collector = std::make_shared<CircuitCollector>();
  LogTail log;
  auto phone = relay.announce({JoinAnswer::Silence});
  // Spawned and not run through join(), because the test has to act while the join is still
  // waiting for its answer.
  auto task = rt_.spawn(join_circuit(std::string(kSlot), announcement(relay, *phone), collector,
                                     shutdown_rx_, limits_));
  // Only once the relay has seen the join does the shutdown strike in the middle of that wait.
  ASSERT_TRUE(relay.wait([&] { return phone->joined(); }, 3s));
  shutdown_.send(true);
  EXPECT_TRUE(task.wait());
  ASSERT_TRUE(phone->wait_ended(2s));
  // On shutdown the socket is simply dropped. The same silence ending in a timeout does send a
  // Close frame, as JoinOutcomes shows.
  EXPECT_FALSE(phone->close_frame());
  EXPECT_FALSE(log.has("circuit join failed")) << log.text();
  EXPECT_EQ(collector->waiting(), 0u);
}

// ---- the circuit pump ----

TEST_F(RelayTest, PumpCarriesMessagesAndEndsByCause) {
  TestRelay relay(ca_.localhost());
  // end is what the relay's side does once messages have passed both ways, and error is what the
  // next receive must report.
  struct Case {
    const char* name;
    std::function<void(PhoneCircuit&)> end;
    std::optional<link::CircuitError> error;  // none: the circuit just ends
  };
  const Case cases[] = {
      {"peer-disconnected",
       [](PhoneCircuit& p) { p.send_control(R"({"type":"error","code":"peer-disconnected"})"); },
       std::nullopt},
      {"other code",
       [](PhoneCircuit& p) {
         p.send_control(R"({"type":"error","code":"phone-gone","message":"m","retryable":true})");
       },
       link::CircuitError::relay("phone-gone")},
      {"ready again",
       [](PhoneCircuit& p) {
         p.send_control(R"({"type":"ready","circuit":"x","lane":"y","generation":1})");
       },
       link::CircuitError::unexpected_control()},
      {"not a control", [](PhoneCircuit& p) { p.send_control("{"); },
       link::CircuitError::unexpected_control()},
      {"oversized message", [](PhoneCircuit& p) { p.send(std::string(70'000, 'x')); },
       link::CircuitError::connection_reset()},
      {"close", [](PhoneCircuit& p) { p.close(); }, std::nullopt},
      {"drop", [](PhoneCircuit& p) { p.drop(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CircuitCollector collector;
    auto phone = relay.announce();
    auto circuit = join(relay, *phone, collector);
    ASSERT_TRUE(circuit);
    // Sent ahead of the data, yet the first receive below gives "one": the pump answers pings
    // itself and does not hand them on.
    phone->send_control(R"({"type":"ping","nonce":7})");
    phone->send("one");
    phone->send(std::string(65'535, 'm'));  // the largest Noise message passes
    run(circuit->send(bytes("reply")));
    EXPECT_EQ(phone->recv(2s), "reply");
    auto first = recv(*circuit);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, bytes("one"));
    auto second = recv(*circuit);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->size(), 65'535u);
    // The pong travels on its own time, so it is polled for up to 2 s.
    for (int i = 0; i < 200 && phone->pongs().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(phone->pongs(), std::vector<std::uint64_t>{7});

    c.end(*phone);
    auto last = recv(*circuit);
    // A receive has two layers: an error carries the cause, while a value holding no message means
    // that the circuit ended normally.
    if (c.error) {
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error(), *c.error) << last.error().text();
    } else {
      ASSERT_TRUE(last);
      EXPECT_FALSE(*last);
    }
    // The cause is reported once; later receives only say that the circuit is over.
    auto after = recv(*circuit);  // ended for good
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
    run(circuit->send(bytes("dropped")));  // returns, sends nothing
    EXPECT_TRUE(phone->wait_ended(3s));
  }
}

TEST_F(RelayTest, PumpEndsAtThe1025thUnreadMessage) {
  TestRelay relay(ca_.localhost());
  CircuitCollector collector;
  auto phone = relay.announce();
  auto circuit = join(relay, *phone, collector);
  ASSERT_TRUE(circuit);
  // Nothing is read meanwhile, so the messages pile up: 1,024 are held, the next one ends the
  // circuit and the last five are surplus.
  for (int i = 0; i < 1'030; ++i) phone->send(std::to_string(i));
  // The desktop gives the circuit up; 1,030 TLS frames take 1.5 s alone and up to 22 s
  // on a loaded machine.
  ASSERT_TRUE(phone->wait_ended(30s));
  int delivered = 0;
  for (;;) {
    auto m = recv(*circuit);
    // Running over ends the circuit without an error, and what was queued before is still
    // delivered in order.
    ASSERT_TRUE(m);
    if (!*m) break;
    EXPECT_EQ(**m, bytes(std::to_string(delivered)));
    ++delivered;
  }
  EXPECT_EQ(delivered, 1'024);
}

TEST_F(RelayTest, StopEndsEveryCircuitAndDroppingTheHandleClosesOne) {
  TestRelay relay(ca_.localhost());
  CircuitCollector collector;
  auto phone_a = relay.announce();
  auto circuit_a = join(relay, *phone_a, collector);
  auto phone_b = relay.announce();
  auto circuit_b = join(relay, *phone_b, collector);
  ASSERT_TRUE(circuit_a && circuit_b);

  // A session giving its circuit up: a Close frame within the close limit.
  circuit_b.reset();
  ASSERT_TRUE(phone_b->wait_ended(2s));
  EXPECT_TRUE(phone_b->close_frame());

  // The loop's stop: a waiting recv ends at once, and queued data is not delivered.
  auto phone_c = relay.announce();
  auto circuit_c = join(relay, *phone_c, collector);
  ASSERT_TRUE(circuit_c);
  // This receive is meant to be waiting already when the stop comes, while circuit_a gets a
  // message that nobody has read.
  auto pending = rt_.spawn(circuit_c->recv());
  phone_a->send("queued");
  // Time for the receive to start and for the message to reach circuit_a's queue.
  std::this_thread::sleep_for(200ms);
  // Replacing the sender drops it, which counts as a shutdown just as sending true does.
  shutdown_ = {};
  auto got = pending.wait();
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE(**got);
  auto queued = recv(*circuit_a);
  ASSERT_TRUE(queued);
  // The queued message is thrown away, unlike after an overflow, where the queue is still read
  // out.
  EXPECT_FALSE(*queued);
  const auto start = std::chrono::steady_clock::now();
  run(circuit_a->send(bytes("x")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(phone_a->wait_ended(3s));
  EXPECT_TRUE(phone_c->wait_ended(3s));
}

// The session task selects a circuit's receive against its own queues, so a receive that
// loses a select must leave its message for the next one.
TEST_F(RelayTest, AReceiveThatLosesASelectKeepsItsMessage) {
  auto [to_relay, to_relay_rx] = async::mpsc::channel<crypto::Bytes>(4);
  auto [from_relay, from_relay_rx] = async::mpsc::channel<CircuitItem>(4);
  // The handle is fed straight from channels, with no socket or pump, so the test decides exactly
  // when a message is ready.
  CircuitHandle circuit(std::move(to_relay), std::move(from_relay_rx), shutdown_rx_);
  auto [other, other_rx] = async::mpsc::channel<int>(4);
  int circuit_won = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const auto message = bytes(std::to_string(round));
    // Both queues are filled before the select starts, so either receive could complete and one of
    // them has to lose.
    ASSERT_TRUE(from_relay.try_send(CircuitItem{message}));
    ASSERT_TRUE(other.try_send(round));
    auto both = [&]() -> async::Task<bool> {
      // Rounds alternate between the two kinds of select, so a receive has to survive losing in
      // both.
      if (round % 2 == 0)
        co_return (co_await async::select(circuit.recv(), other_rx.recv())).index() == 0;
      co_return (co_await async::select_random(circuit.recv(), other_rx.recv())).index() == 0;
    };
    if (run(both())) {
      ++circuit_won;
      // The other queue lost, so its value must still be there too; taking it leaves both queues
      // empty for the next round.
      ASSERT_TRUE(run(other_rx.recv()));
      continue;
    }
    // The circuit lost, so this must give the message of this very round: a lost one would leave
    // the receive waiting until its 5 s limit.
    auto next = recv(circuit);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, message);
  }
  // Shows that the circuit's receive can win a select at all; if it never did, the rounds would
  // only have tested losing.
  EXPECT_GT(circuit_won, 0);
}

}  // namespace
}  // namespace korvik::link_relay
