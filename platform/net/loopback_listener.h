// A TCP listener on 127.0.0.1 at a port the system chooses, for browser redirects that
// come back to this machine (the OAuth callback). Only the loopback interface is bound,
// so nothing outside the machine can reach it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvik::net {

struct ListenError {
  std::string message;  // the system's error text, e.g. "connection timed out"
};

// One accepted connection; closed when dropped.
class LoopbackConnection {
 public:
  LoopbackConnection(LoopbackConnection&&) noexcept;
  LoopbackConnection& operator=(LoopbackConnection&&) noexcept;
  ~LoopbackConnection();

  // Reads the request head: stops at CR LF CR LF, at max_bytes or when the peer
  // closes. A read error or the time-out is an error.
  std::expected<std::string, ListenError> read_head(std::chrono::milliseconds timeout,
                                                    std::size_t max_bytes = 8192);
  std::expected<void, ListenError> write_all(std::string_view bytes,
                                             std::chrono::milliseconds timeout);

 private:
  friend class LoopbackListener;
  explicit LoopbackConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class LoopbackListener {
 public:
  // Binds 127.0.0.1:0 and listens.
  static std::expected<LoopbackListener, ListenError> bind();

  LoopbackListener(LoopbackListener&&) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) noexcept;
  ~LoopbackListener();

  std::uint16_t port() const { return port_; }
  // Waits up to `timeout` (zero: only what is already queued) for one connection.
  // No connection in time is an error with the message "timed out".
  std::expected<LoopbackConnection, ListenError> accept(std::chrono::milliseconds timeout);
  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The first line of a request head without its line end ("GET /path?x=1 HTTP/1.1").
std::string_view request_line(std::string_view head);

}  // namespace korvik::net
