// A core configured against the fake account service and the fake Google, a scripted
// browser that follows the authorization address to the loopback redirect, and a raw
// TCP client for the loopback listener.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/tests/account_fixture.h"
#include "platform/net/http_client.h"
#include "testing/fake_google.h"

namespace korvik {

// A plain TCP connection to 127.0.0.1; closed when dropped.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Everything until the peer closes (or `limit` passes): the answer, or "" when dropped.
  std::string read_all(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Whether the peer has closed the connection within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline std::string http_get(std::string_view target) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target);
}

// The port of "http://127.0.0.1:{port}/..." and what follows it.
inline std::pair<std::uint16_t, std::string> loopback_target(std::string_view url) {
  std::string_view rest = url.substr(std::string_view("http://127.0.0.1:").size());
  auto slash = rest.find('/');
  return {static_cast<std::uint16_t>(std::stoi(std::string(rest.substr(0, slash)))),
          std::string(rest.substr(slash))};
}

struct GoogleFixture : AccountFixture {
  testing::FakeGoogle google{server, "desk-client.apps", "s3cret"};
  net::HttpClient browser_client;

  explicit GoogleFixture(ServerLimits limits = {}) : AccountFixture(limits) {
    auto set = core.dispatch("config.set", {{"api_base", server.base_url()},
                                            {"state_dir", state.string()},
                                            {"app_version", "1.7.3"},
                                            {"device_name", "Desk"},
                                            {"google_auth_url", google.auth_url()},
                                            {"google_token_url", google.token_url()},
                                            {"google_client_id", "desk-client.apps"},
                                            {"google_client_secret", "s3cret"}});
    EXPECT_TRUE(set) << set.error().message;
  }

  codec::Json begin(std::string_view purpose = "sign_in") {
    auto r = core.dispatch("auth.google.begin", {{"purpose", purpose}});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : codec::Json::object();
  }
  CoreResult finish(const codec::Json& begun) {
    return core.dispatch("auth.google.finish", {{"flow_id", begun["flow_id"]}});
  }
  // The user's browser: the authorization page redirects to the loopback listener.
  std::string redirect_of(const codec::Json& begun) {
    net::HttpRequest req;
    req.url = begun["auth_url"].get<std::string>();
    auto answer = browser_client.send(req);
    EXPECT_TRUE(answer && answer->status == 302);
    if (!answer) return {};
    auto location = answer->header("Location");
    return location ? std::string(*location) : std::string();
  }
  // Follows the redirect; the page the listener answered with.
  std::string browse(const codec::Json& begun) {
    auto [port, target] = loopback_target(redirect_of(begun));
    RawClient client(port);
    client.send(http_get(target));
    return client.read_all();
  }
};

}  // namespace korvik
