/*
 * Drives a loopback listener from real blocking client sockets on the test's own thread. No second
 * thread is needed because the kernel completes the connection and buffers the sent bytes before
 * accept is called, so a client must connect after bind and before accept. One case follows a
 * request from accept through its head to the answer; the other checks the time and size limits
 * and the state after close.
 */
#include "platform/net/loopback_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvik::net {
namespace {

using namespace std::chrono_literals;

// A browser stand-in: a blocking client socket to 127.0.0.1.
struct Client {
  int fd = -1;
  explicit Client(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Client() { ::close(fd); }
  void send(std::string_view s) {
    EXPECT_EQ(::send(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
  }
  // Reads until the peer closes or recv fails. It blocks while the server's end is open, so a test
  // on one thread has to destroy its connection first.
  std::string read_all() {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST(LoopbackListener, ServesOneCallback) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener) << listener.error().message;
  ASSERT_NE(listener->port(), 0);

  Client browser(listener->port());  // queued before accept, as a fast browser would be
  browser.send("GET /oauth2/callback?code=abc&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto conn = listener->accept(1000ms);
  ASSERT_TRUE(conn) << conn.error().message;
  auto head = conn->read_head(1000ms);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(request_line(*head), "GET /oauth2/callback?code=abc&state=s HTTP/1.1");
  ASSERT_TRUE(conn->write_all("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1000ms));
  { auto done = std::move(*conn); }  // closing ends the answer
  EXPECT_EQ(browser.read_all(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

TEST(LoopbackListener, TimeLimitsAndBounds) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener);
  const auto start = std::chrono::steady_clock::now();
  auto none = listener->accept(100ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);

  Client silent(listener->port());
  auto conn = listener->accept(1000ms);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->read_head(100ms));  // the peer sends nothing

  Client flood(listener->port());
  // 9000 bytes without a line end exceed the 8192 limit, so read_head succeeds with the first 8192
  // instead of waiting for a blank line.
  flood.send(std::string(9000, 'a'));
  auto big = listener->accept(1000ms);
  ASSERT_TRUE(big);
  auto head = big->read_head(1000ms, 8192);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), 8192u);
  EXPECT_EQ(request_line("no line end"), "no line end");

  listener->close();
  EXPECT_FALSE(listener->is_open());
  EXPECT_FALSE(listener->accept(0ms));
}

}  // namespace
}  // namespace korvik::net
