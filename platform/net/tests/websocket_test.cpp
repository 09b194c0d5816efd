/*
 * Runs a WebSocket client in coroutines against scripted local servers, over TLS and plain TCP.
 * Most cases pass a body to with_socket, which connects, awaits the body and hands back a connect
 * error, all inside run, which blocks the test thread until the work is over. Server scripts run
 * beside it and pass what they saw back through promises that the test reads afterwards. Checks
 * inside coroutines are EXPECT with an explicit co_return, because the plain return in ASSERT does
 * not compile there.
 */
#include "platform/net/websocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/test_ca.h"
#include "testing/websocket_server.h"

namespace korvik::net {
namespace {

namespace asio = boost::asio;
using korvik::testing::PeerMessage;
using korvik::testing::TestCa;
using korvik::testing::WsPeer;
using korvik::testing::WsServer;
using namespace std::chrono_literals;

// Runs one coroutine to its end on a fresh io_context with `threads` threads.
template <typename F>
auto run(F make_task, int threads = 1) {
  asio::io_context io;
  // co_spawn only queues the task here; it starts when a thread enters io.run().
  auto future = asio::co_spawn(io, make_task(io.get_executor()), asio::use_future);
  std::vector<std::thread> extra;
  // The calling thread counts as one, so threads = 3 adds two. Each run() returns once the context
  // has no work left, which includes detached tasks: an operation that never ends hangs the test
  // here instead of being dropped.
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  // The task is over by now, so get() does not wait; it returns the result or rethrows an
  // exception that left the coroutine.
  return future.get();
}

using Executor = asio::any_io_executor;

class WebSocketTest : public ::testing::Test {
 protected:
  TestCa* ca_ = &korvik::testing::shared_test_ca();
  // Built from *ca_, and members are initialised in declaration order, so ca_ has to stay above
  // it.
  korvik::testing::ScopedTrust trust_{*ca_};
};

// Connects, runs `body` with the open socket, and returns the connect error if any.
template <typename Body>
std::optional<WsError> with_socket(const std::string& url, WsConnectOptions options, Body body) {
  // The coroutine reaches its captures through the closure, which run keeps as a parameter until
  // the task has ended. Capturing url, options and body by reference therefore works.
  return run([&](Executor ex) -> asio::awaitable<std::optional<WsError>> {
    auto ws = co_await WebSocket::connect(ex, url, options);
    if (!ws) co_return ws.error();
    // The socket lives in this coroutine's frame, so work the body starts must be done with it
    // before the body returns.
    co_await body(*ws);
    co_return std::nullopt;
  });
}

// The error of a connect attempt, or nullopt when it connected.
std::optional<WsError> connect_error(const std::string& url, WsConnectOptions options = {}) {
  return with_socket(url, options, [](WebSocket&) -> asio::awaitable<void> { co_return; });
}

WsConnectOptions with_timeout(std::chrono::milliseconds connect) {
  WsConnectOptions options;
  options.connect_timeout = connect;
  return options;
}

TEST_F(WebSocketTest, EchoOverTlsWithHeadersAndCleanClose) {
  // The server script sets these while the test thread is busy in run. They are declared before
  // the server so that they outlive it, and a promise takes one value, so the script may serve
  // just one connection.
  std::promise<korvik::testing::RecordedRequest> seen;
  std::promise<std::optional<std::pair<std::uint16_t, std::string>>> client_close;
  WsServer server(ca_->localhost(), [&](WsPeer& peer) {
    seen.set_value(peer.request());
    WsServer::echo(peer);
    client_close.set_value(peer.closed_by_client);
  });
  WsConnectOptions options;
  options.headers = {{"authorization", "Bearer ticket-1"}};
  auto failure =
      with_socket(server.url("/v1/relay?x=1"), options, [](WebSocket& ws) -> asio::awaitable<void> {
        EXPECT_TRUE(ws.is_open());
        EXPECT_TRUE(co_await ws.send_text("hello"));
        const std::uint8_t bytes[] = {0, 1, 2, 255};
        EXPECT_TRUE(co_await ws.send_binary(std::span<const std::uint8_t>(bytes)));
        auto text = co_await ws.receive();
        auto binary = co_await ws.receive();
        EXPECT_TRUE(text && text->is_text() && text->data == "hello");
        // The explicit length 4 is needed because the data begins with a null byte, where a plain
        // literal would end.
        EXPECT_TRUE(binary && !binary->is_text() && binary->data == std::string("\0\1\2\xff", 4));
        // Sent from the caller's bytes, read in many records into the message's own
        // string: every byte in place, at either size.
        for (std::size_t size : {std::size_t{0}, std::size_t{300'001}}) {
          std::vector<std::uint8_t> big(size);
          // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern, so byte 0 is 0 and
          // byte 256 is 1. A block that is repeated or put in the wrong place then shows up.
          for (std::size_t i = 0; i < size; ++i)
            big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
          EXPECT_TRUE(co_await ws.send_binary(std::span<const std::uint8_t>(big)));
          auto back = co_await ws.receive();
          EXPECT_TRUE(back && !back->is_text());
          if (!back) continue;
          EXPECT_TRUE(std::equal(back->data.begin(), back->data.end(), big.begin(), big.end(),
                                 [](char a, std::uint8_t b) { return std::uint8_t(a) == b; }))
              << size;
        }
        EXPECT_TRUE(co_await ws.close(1000, "bye"));
        // A finished close handshake leaves the socket unusable: the later send fails with
        // AlreadyClosed.
        EXPECT_FALSE(ws.is_open());
        auto after = co_await ws.send_text("late");
        EXPECT_EQ(after.error().kind, WsErrorKind::AlreadyClosed);
      });
  ASSERT_FALSE(failure) << failure->text();

  auto request = seen.get_future().get();
  EXPECT_EQ(request.target, "/v1/relay?x=1");
  // The whole request, in order: the five standard headers as peers expect them, then the
  // caller's, its name as given.
  ASSERT_EQ(request.headers.size(), 6u);
  // The key is random, so its length is checked and the value itself is copied into the expected
  // list. 16 bytes make six groups of up to three, each written as four characters: 24.
  const auto key = request.headers[4];
  EXPECT_EQ(key.first, "Sec-WebSocket-Key");
  EXPECT_EQ(key.second.size(), 24u) << "16 random bytes in base64";
  EXPECT_EQ(request.headers,
            (decltype(request.headers){{"Host", "localhost:" + std::to_string(server.port())},
                                       {"Connection", "Upgrade"},
                                       {"Upgrade", "websocket"},
                                       {"Sec-WebSocket-Version", "13"},
                                       key,
                                       {"authorization", "Bearer ticket-1"}}));
  // Without an offered extension the server may not turn on compression, and without a protocol
  // header it may not pick one.
  for (const char* absent :
       {"Sec-WebSocket-Extensions", "Sec-WebSocket-Protocol", "User-Agent", "Origin"})
    EXPECT_FALSE(request.header(absent)) << absent;
  auto close = client_close.get_future().get();
  ASSERT_TRUE(close);
  EXPECT_EQ(*close, std::make_pair(std::uint16_t{1000}, std::string("bye")));
}

// The test server's duplex writes over TLS (messages of many 4 KiB frames gathered into
// one write, or each message as one frame as a relay writes it; small ones, the close)
// arrive whole and in order beside the client's own messages.
TEST_F(WebSocketTest, DuplexMessagesOverTlsArriveWholeAndInOrder) {
  auto pattern = [](std::size_t size, int seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + i / 251 + seed);
    return s;
  };
  // The sizes surround the 4096-byte frame: 4096 fills one exactly, 4097 needs a second for one
  // byte, and 300,001 needs 74. Different seeds make a mix-up between messages visible.
  const std::vector<std::string> sent = {pattern(20'000, 1), "small", pattern(300'001, 2),
                                         pattern(4096, 3), pattern(4097, 4)};
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "one frame a message" : "4 KiB frames");
    WsServer server(ca_->localhost(), [&](WsPeer& peer) {
      if (!peer.accept()) return;
      if (whole) peer.whole_frames();
      auto outbox = std::make_shared<korvik::testing::WsOutbox>();
      // Fills the outbox while duplex is writing from it, so queueing and sending overlap. It
      // borrows the outbox by reference and must be joined before the script returns.
      std::thread feeder([&] {
        for (std::size_t i = 0; i < sent.size(); ++i)
          i == 1 ? outbox->send_text(sent[i]) : outbox->send_binary(sent[i]);
      });
      peer.duplex(
          [&](PeerMessage m) {
            outbox->send_text("echo " + m.data);
            // The echo is queued first, so the client gets "echo last" before the close.
            if (m.data == "last") outbox->close(1000, "done");
          },
          outbox);
      feeder.join();
    });
    auto failure = with_socket(server.url(), {}, [&](WebSocket& ws) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await ws.send_text("first"));
      std::vector<std::string> got, echoes;
      while (got.size() < sent.size()) {
        auto m = co_await ws.receive();
        if (!m) break;
        // "small" is a text message too, so the prefix, not the kind, tells echoes from the
        // server's own messages. How the two streams interleave is left open; the order within
        // each is checked.
        if (m->is_text() && m->data.starts_with("echo ")) {
          echoes.push_back(m->data);
          continue;
        }
        got.push_back(m->data);
      }
      EXPECT_EQ(got, sent);
      // Sent after the server's messages have come in, because it makes the server close and could
      // otherwise cut off what the feeder still has to queue.
      EXPECT_TRUE(co_await ws.send_text("last"));
      // "echo first" may arrive in either loop, so echoes are compared only after the close.
      for (;;) {
        auto m = co_await ws.receive();
        if (!m) {
          EXPECT_EQ(m.error().kind, WsErrorKind::Closed) << m.error().text();
          EXPECT_TRUE(m.error().close && m.error().close->code == 1000 &&
                      m.error().close->reason == "done");
          break;
        }
        echoes.push_back(m->data);
      }
      EXPECT_EQ(echoes, (std::vector<std::string>{"echo first", "echo last"}));
    });
    ASSERT_FALSE(failure) << failure->text();
  }
}

TEST_F(WebSocketTest, PlainTcpAndIpAddressHosts) {
  WsServer plain(WsServer::echo);
  WsServer tls(ca_->localhost(), WsServer::echo);
  // Over wss the certificate has to match the address itself, as no host name is given.
  for (const std::string& url : {"ws://127.0.0.1:" + std::to_string(plain.port()) + "/",
                                 "wss://127.0.0.1:" + std::to_string(tls.port()) + "/"}) {
    SCOPED_TRACE(url);
    auto failure = with_socket(url, {}, [](WebSocket& ws) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await ws.send_text("ip"));
      auto m = co_await ws.receive();
      EXPECT_TRUE(m && m->data == "ip");
    });
    EXPECT_FALSE(failure) << failure->text();
  }
}

TEST_F(WebSocketTest, RefusedUpgradeReportsItsStatus) {
  // 301 is in the list to show that a redirect is reported like any other refusal and is not
  // followed.
  for (unsigned status : {301u, 401u, 403u, 429u, 503u}) {
    WsServer server(ca_->localhost(), [status](WsPeer& peer) { peer.refuse(status, "no"); });
    auto err = connect_error(server.url());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, WsErrorKind::UpgradeRefused);
    EXPECT_EQ(err->status, status);
    EXPECT_EQ(err->text(), "http status " + std::to_string(status));
  }
}

TEST_F(WebSocketTest, BrokenHandshakesAreRefused) {
  // The first answer is not HTTP at all. The second has the right status and upgrade headers, but
  // its accept value is not the one derived from the client's key, so the peer has not proved that
  // it read the request.
  const std::string answers[] = {
      "hello\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: wrong\r\n\r\n",
  };
  for (const auto& answer : answers) {
    WsServer server([&](WsPeer& peer) { peer.answer_raw(answer); });
    auto err = connect_error(server.url());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, WsErrorKind::Handshake) << err->text();
  }
  // A peer that hangs up without an answer is reported as Closed, not as a bad handshake.
  WsServer vanishing([](WsPeer& peer) { peer.drop(); });
  auto err = connect_error(vanishing.url());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, WsErrorKind::Closed) << err->text();
}

TEST_F(WebSocketTest, TlsVerificationFailures) {
  TestCa stranger;
  WsServer untrusted(stranger.localhost(), WsServer::echo);
  WsServer wrong_name(ca_->issue({"other.example"}, {"10.0.0.1"}), WsServer::echo);
  for (const std::string& url : {untrusted.url(), wrong_name.url(),
                                 "wss://127.0.0.1:" + std::to_string(wrong_name.port()) + "/"}) {
    auto err = connect_error(url);
    ASSERT_TRUE(err) << url;
    EXPECT_EQ(err->kind, WsErrorKind::Tls) << err->text();
  }
  // With SSL_CERT_FILE naming a file without certificates nothing is trusted.
  korvik::testing::ScopedTrust nothing(ca_->dir() / "missing.pem");
  WsServer good(ca_->localhost(), WsServer::echo);
  auto err = connect_error(good.url());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, WsErrorKind::Tls);
  // The client fails before it dials, so the server sees no connection.
  EXPECT_EQ(good.connections_accepted(), 0u);
}

TEST_F(WebSocketTest, ConnectDeadlineCoversTcpTlsAndUpgrade) {
  korvik::testing::SilentServer silent;
  const std::string port = std::to_string(silent.port());
  // With a peer that sends nothing, ws stalls waiting for the upgrade answer and wss already in
  // the TLS handshake; the same limit has to end both.
  for (const std::string& url : {"ws://127.0.0.1:" + port + "/", "wss://localhost:" + port + "/"}) {
    const auto start = std::chrono::steady_clock::now();
    auto err = connect_error(url, with_timeout(250ms));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, WsErrorKind::Timeout) << err->text();
    // The bound leaves 1250 ms over the 250 ms limit for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  }
}

TEST_F(WebSocketTest, RequestsThatMayNotBeSent) {
  // No server is started: a request has to be turned down for its URL or headers before a
  // connection attempt could fail with another kind.
  struct Case {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    WsErrorKind kind;
  };
  // The URL rows have a scheme that is not WebSocket's, no scheme, and no host. In the header rows
  // a line feed would end the header line early, the second value is not ASCII, and a name may not
  // contain a space.
  const Case cases[] = {
      {"https://localhost/", {}, WsErrorKind::InvalidUrl},
      {"not a url", {}, WsErrorKind::InvalidUrl},
      {"wss:///path", {}, WsErrorKind::InvalidUrl},
      {"wss://localhost:1/", {{"authorization", "Bearer a\nb"}}, WsErrorKind::InvalidHeader},
      {"wss://localhost:1/", {{"authorization", "Bearer \xc3\xa9"}}, WsErrorKind::InvalidHeader},
      {"wss://localhost:1/", {{"bad name", "x"}}, WsErrorKind::InvalidHeader},
  };
  for (const auto& c : cases) {
    WsConnectOptions options;
    options.headers = c.headers;
    auto err = connect_error(c.url, options);
    ASSERT_TRUE(err) << c.url;
    EXPECT_EQ(err->kind, c.kind) << err->text();
  }
}

TEST_F(WebSocketTest, PeerCloseCarriesCodeAndReason) {
  WsServer server(ca_->localhost(), [](WsPeer& peer) {
    if (peer.accept()) peer.close(4001, "going away");
  });
  auto failure = with_socket(server.url(), {}, [](WebSocket& ws) -> asio::awaitable<void> {
    auto m = co_await ws.receive();
    EXPECT_FALSE(m);
    if (m) co_return;
    EXPECT_EQ(m.error().kind, WsErrorKind::Closed);
    EXPECT_TRUE(m.error().close);
    if (!m.error().close) co_return;
    EXPECT_EQ(m.error().close->code, 4001);
    EXPECT_EQ(m.error().close->reason, "going away");
    // The socket keeps the peer's close after the receive that reported it.
    EXPECT_EQ(ws.peer_close()->code, 4001);
    // Closed is reported once, by the receive that met the close frame; sends and receives after
    // it get AlreadyClosed.
    EXPECT_EQ((co_await ws.send_text("x")).error().kind, WsErrorKind::AlreadyClosed);
    EXPECT_EQ((co_await ws.receive()).error().kind, WsErrorKind::AlreadyClosed);
  });
  ASSERT_FALSE(failure) << failure->text();
}

TEST_F(WebSocketTest, CloseWaitsForTheAnswerOnlyUntilItsLimit) {
  WsServer server(ca_->localhost(), [](WsPeer& peer) {
    if (peer.accept()) std::this_thread::sleep_for(800ms);  // never reads the close frame
  });
  WsConnectOptions options;
  options.close_timeout = 200ms;
  auto failure = with_socket(server.url(), options, [](WebSocket& ws) -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    auto closed = co_await ws.close(1000, "");
    EXPECT_FALSE(closed);
    if (closed) co_return;
    EXPECT_EQ(closed.error().kind, WsErrorKind::Timeout);
    // 700 ms lies between the client's 200 ms limit and the server's 800 ms sleep, so the close
    // must have ended by its own limit and not because the server went away.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
  });
  ASSERT_FALSE(failure) << failure->text();
}

// Bad input from the server ends that one connection with a clear error; a second
// connection to the same server still works.
TEST_F(WebSocketTest, BadInputEndsOnlyItsConnection) {
  struct Case {
    const char* name;
    std::function<void(WsPeer&)> misbehave;
    WsErrorKind kind;
    std::uint16_t client_close_code;  // what the client tells the server; 0: none
  };
  // Raw frames are built with explicit lengths because some contain null bytes, at which a plain
  // literal would end. The oversized header comes without a payload, so the client has to refuse
  // it by the length it announces. After a drop there is nobody left to tell, hence code 0.
  const Case cases[] = {
      {"oversized message", [](WsPeer& p) { p.send_binary(std::string(2048, 'x')); },
       WsErrorKind::Capacity, 1009},
      {"oversized frame header",
       [](WsPeer& p) { p.send_raw(std::string("\x82\x7f\0\0\0\0\x10\0\0\0", 10)); },
       WsErrorKind::Capacity, 1009},
      {"reserved opcode", [](WsPeer& p) { p.send_raw(std::string("\x8f\x00", 2)); },
       WsErrorKind::Protocol, 1002},
      {"masked server frame", [](WsPeer& p) { p.send_raw(std::string("\x81\x81\1\2\3\4\x60", 7)); },
       WsErrorKind::Protocol, 1002},
      {"invalid utf-8", [](WsPeer& p) { p.send_raw(std::string("\x81\x02\xff\xfe", 4)); },
       WsErrorKind::InvalidUtf8, 1007},
      {"abrupt drop", [](WsPeer& p) { p.drop(); }, WsErrorKind::Protocol, 0},
      {"truncated frame then drop",
       [](WsPeer& p) {
         // A four-byte frame header and the seven bytes of "partial", fewer than the header
         // announces, so the drop falls inside a message.
         p.send_raw(std::string("\x82\x7e\x01\x00partial", 11));
         p.drop();
       },
       WsErrorKind::Protocol, 0},
  };
  for (bool secure : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (secure ? " (tls)" : " (plain)"));
      // Tells the connections apart: the first misbehaves and later ones echo. The count goes up
      // before accept answers the handshake, and the client dials the second time only after the
      // first connect is done, so bad is always number 0.
      std::atomic<int> connection{0};
      std::promise<std::uint16_t> client_code;
      auto script = [&](WsPeer& peer) {
        if (connection++ == 0) {
          if (peer.accept()) c.misbehave(peer);
          // Reads on until the client's close or the end of the connection, since closed_by_client
          // is known only then.
          while (peer.receive()) {}
          client_code.set_value(peer.closed_by_client ? peer.closed_by_client->first : 0);
        } else {
          WsServer::echo(peer);
        }
      };
      std::unique_ptr<WsServer> server = secure
                                             ? std::make_unique<WsServer>(ca_->localhost(), script)
                                             : std::make_unique<WsServer>(script);
      WsConnectOptions options;
      // Half the 2048 bytes that the oversized row sends.
      options.max_message_bytes = 1024;
      auto failure = run([&](Executor ex) -> asio::awaitable<std::optional<WsError>> {
        auto bad = co_await WebSocket::connect(ex, server->url(), options);
        if (!bad) co_return bad.error();
        // Opened before the bad input is read, so the echo below shows that the failure did not
        // reach a connection that was already open.
        auto good = co_await WebSocket::connect(ex, server->url(), options);
        if (!good) co_return good.error();
        auto m = co_await bad->receive();
        EXPECT_FALSE(m);
        if (!m) {
          EXPECT_EQ(m.error().kind, c.kind) << m.error().text();
        }
        EXPECT_FALSE(bad->is_open());
        EXPECT_TRUE(co_await good->send_text("still here"));
        auto echo = co_await good->receive();
        EXPECT_TRUE(echo && echo->data == "still here");
        co_return std::nullopt;
      });
      ASSERT_FALSE(failure) << failure->text();
      // Waits for the script to finish draining, which may be later than the client's own end.
      EXPECT_EQ(client_code.get_future().get(), c.client_close_code);
    }
  }
}

TEST_F(WebSocketTest, ConcurrentSendersAreSerialised) {
  std::promise<std::vector<std::string>> received;
  WsServer server(ca_->localhost(), [&](WsPeer& peer) {
    std::vector<std::string> all;
    if (peer.accept()) {
      // Three senders with 50 messages each.
      while (all.size() < 150) {
        auto m = peer.receive();
        if (!m) break;
        all.push_back(m->data);
      }
    }
    // Set even when the upgrade or a receive failed, so that the get() below cannot wait forever;
    // the count check then reports the loss.
    received.set_value(all);
    peer.close(1000, "");
  });
  auto failure = run(
      [&](Executor ex) -> asio::awaitable<std::optional<WsError>> {
        auto ws = co_await WebSocket::connect(ex, server.url());
        if (!ws) co_return ws.error();
        std::vector<std::future<bool>> senders;
        for (int s = 0; s < 3; ++s) {
          // The lambda is handed over uncalled, so co_spawn keeps the closure, and with it the
          // captured s, alive until the coroutine ends.
          senders.push_back(asio::co_spawn(
              ex,
              [&ws, s]() -> asio::awaitable<bool> {
                for (int i = 0; i < 50; ++i) {
                  std::string payload =
                      std::to_string(s) + ":" + std::to_string(i) + std::string(3000, 'p');
                  if (!co_await ws->send_binary(std::move(payload))) co_return false;
                }
                co_return true;
              },
              asio::use_future));
        }
        auto closed = co_await ws->receive();  // the server closes after the 150th message
        EXPECT_EQ(closed.error().kind, WsErrorKind::Closed);
        // get() blocks the thread it runs on; the pool's other two threads can still finish a
        // sender.
        for (auto& f : senders) EXPECT_TRUE(f.get());
        co_return std::nullopt;
      },
      3);
  ASSERT_FALSE(failure) << failure->text();
  auto all = received.get_future().get();
  ASSERT_EQ(all.size(), 150u);
  // Holds the number expected next from each sender; a new key starts at 0. How the senders
  // interleave is not checked.
  std::map<int, int> next;
  for (const auto& m : all) {
    const int s = std::stoi(m.substr(0, m.find(':')));
    const int i = std::stoi(m.substr(m.find(':') + 1));
    EXPECT_EQ(i, next[s]++) << "messages of one sender stay in order";
    // The padding shows that no message was cut or merged: "1:7" plus 3000 bytes is 2 + 1 + 3000 =
    // 3003. The stoi above stops at the first "p".
    EXPECT_EQ(m.size(), m.find(':') + 1 + std::to_string(i).size() + 3000);
  }
}

// Work spawned on the socket's own strand sends and receives there, with no hop away and
// back, beside senders on other threads; a socket made from a strand's task gets a strand
// over the plain executor, not one nested in the task's.
TEST_F(WebSocketTest, WorkOnTheSocketsStrandStaysThere) {
  WsServer server(ca_->localhost(), WsServer::echo);
  auto failure = run(
      [&](Executor ex) -> asio::awaitable<std::optional<WsError>> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto ws = co_await WebSocket::connect(Executor(asio::make_strand(ex)), server.url());
        if (!ws) co_return ws.error();
        // A named copy, because target() returns a pointer into it that is used until the end of
        // the body.
        const Executor socket_strand = ws->executor();
        const auto* strand = socket_strand.target<asio::strand<Executor>>();
        // target() gives null unless the stored type matches exactly, so a strand nested in
        // another strand would fail the second half.
        EXPECT_TRUE(strand &&
                    strand->get_inner_executor().target<asio::io_context::executor_type>());
        if (!strand) co_return std::nullopt;
        auto outside = [&]() -> asio::awaitable<bool> {
          for (int i = 0; i < 20; ++i)
            if (!co_await ws->send_text("outside")) co_return false;
          co_return true;
        };
        // Returns how many receives resumed off the strand, or -1 when an operation failed, so the
        // check for 0 catches both.
        auto on_strand = [&]() -> asio::awaitable<int> {
          int mine = 0, theirs = 0, away = 0;
          for (int i = 0; i < 20; ++i)
            if (!co_await ws->send_binary("mine " + std::to_string(i))) co_return -1;
          // The echo server returns the 20 messages of either sender. They may mix, but "mine" has
          // to come back in its own order.
          while (mine + theirs < 40) {
            auto m = co_await ws->receive();
            if (!m) co_return -1;
            if (!strand->running_in_this_thread()) ++away;
            if (m->data == "outside") {
              ++theirs;
            } else {
              EXPECT_EQ(m->data, "mine " + std::to_string(mine));
              ++mine;
            }
          }
          co_return away;
        };
        // Both run at once, one on the plain executor's threads and one on the strand. The lambdas
        // stay in this frame, which is suspended until both are done.
        auto [sent, away] =
            co_await (asio::co_spawn(ex, outside, asio::use_awaitable) &&
                      asio::co_spawn(socket_strand, on_strand, asio::use_awaitable));
        EXPECT_TRUE(sent);
        EXPECT_EQ(away, 0);
        EXPECT_TRUE(co_await ws->close());
        co_return std::nullopt;
      },
      3);
  ASSERT_FALSE(failure) << failure->text();
}

TEST_F(WebSocketTest, PingsAreAnsweredWhileReceiving) {
  WsServer server(ca_->localhost(), [](WsPeer& peer) {
    if (!peer.accept() || !peer.send_ping("hb-1")) return;
    auto m = peer.receive();  // the pong arrives before the client's message
    // receive() returns only data messages, and pongs met on the way are collected in the peer, so
    // the client's text marks the point by which the pong must be there.
    const bool ponged = peer.pongs == std::vector<std::string>{"hb-1"};
    if (m) peer.send_text(ponged ? "ponged" : "no pong");
    // Keeps the connection up until the client closes it.
    peer.receive();
  });
  auto failure = with_socket(server.url(), {}, [](WebSocket& ws) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, 100ms);
    // The delay leaves the client with nothing but a pending receive, which has to answer the ping
    // by itself. The handler cannot await, so it spawns the send; ws outlives that task because
    // the body waits for the reply to it.
    timer.async_wait([&ws, ex](boost::system::error_code) {
      asio::co_spawn(ex, ws.send_text("after"), asio::detached);
    });
    auto m = co_await ws.receive();
    EXPECT_TRUE(m && m->data == "ponged");
    EXPECT_TRUE(co_await ws.close());
  });
  ASSERT_FALSE(failure) << failure->text();
}

// A task stopped by Asio cancellation (as the runtime's abort and select do) stops its
// receive; the socket is then finished, nothing hangs.
TEST_F(WebSocketTest, CancellationFromTheCallerEndsTheSocket) {
  WsServer server(ca_->localhost(), [](WsPeer& peer) {
    if (peer.accept()) peer.receive();
  });
  auto failure = with_socket(server.url(), {}, [](WebSocket& ws) -> asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    // When the timer wins, the operator cancels the receive and still waits for it to end, so a
    // receive that ignored cancellation would hang here. Index 1 is the timer.
    auto winner = co_await (ws.receive() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(winner.index(), 1u);
    EXPECT_FALSE(ws.is_open());
    // The later error names the cause, Cancelled, and not AlreadyClosed.
    EXPECT_EQ((co_await ws.send_text("x")).error().kind, WsErrorKind::Cancelled);
  });
  ASSERT_FALSE(failure) << failure->text();
}

// A cancellation that crosses an operation's result on its way to the caller finds
// nothing to stop and touches nothing freed (AddressSanitizer watches this). Caller and
// socket run on io_contexts driven by hand, which holds each step in place.
TEST_F(WebSocketTest, CancellationCrossingTheResultIsHarmless) {
  asio::io_context caller_io;
  asio::io_context socket_io;
  auto caller = asio::make_strand(caller_io);
  asio::cancellation_signal cancel;
  std::optional<WsErrorKind> result;
  asio::co_spawn(
      caller,
      [&]() -> asio::awaitable<void> {
        auto ws = co_await WebSocket::connect(socket_io.get_executor(), "http://127.0.0.1/");
        // A connect that succeeds is recorded as Io, which cannot pass for the InvalidUrl expected
        // below.
        result = ws ? WsErrorKind::Io : ws.error().kind;
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  caller_io.poll();  // the caller waits on the socket's strand
  // Posted, not emitted at once, so that it stands in the caller's queue ahead of the result. It
  // runs on the caller's strand because a cancellation signal is not thread-safe.
  asio::post(caller, [&] { cancel.emit(asio::cancellation_type::terminal); });
  socket_io.poll();  // the attempt fails at once; its result queues behind the cancellation
  caller_io.poll();  // the cancellation leaves for the socket's side, then the result lands
  ASSERT_EQ(result, WsErrorKind::InvalidUrl);
  socket_io.restart();  // it stopped when it ran out of work
  socket_io.poll();     // the cancellation arrives after the operation has ended
}

TEST_F(WebSocketTest, CancelEndsAPendingReceive) {
  WsServer server(ca_->localhost(), [](WsPeer& peer) {
    // Waits without sending, so the client's receive can end only through the cancel.
    if (peer.accept()) peer.receive();
  });
  auto failure = with_socket(server.url(), {}, [](WebSocket& ws) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    // cancel() is a plain call, so the handler can make it directly while the body is suspended in
    // receive.
    timer.async_wait([&ws](boost::system::error_code) { ws.cancel(); });
    auto m = co_await ws.receive();
    EXPECT_FALSE(m);
    if (!m) {
      EXPECT_EQ(m.error().kind, WsErrorKind::Cancelled);
    }
  });
  ASSERT_FALSE(failure) << failure->text();
}

}  // namespace
}  // namespace korvik::net
