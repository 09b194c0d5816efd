#include "platform/net/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace korvik::net {
namespace {

ListenError system_error(int err) { return ListenError{std::strerror(err)}; }

// Waits for `events` on fd; false with errno set (ETIMEDOUT when the time ran out).
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    // Recomputed on every round, so a signal that interrupts poll does not restart the full wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    // Clamped at 0 because a negative time-out makes poll wait forever. A deadline already past
    // still gets one immediate check.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    // Also true for a hang-up or socket error; the caller's next call on the descriptor then
    // reports it.
    if (n > 0) return true;
    if (n == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // Marks the descriptor as closed, so a second call does nothing and cannot close a number the
  // system has reused.
  fd = -1;
}

}  // namespace

LoopbackConnection::LoopbackConnection(LoopbackConnection&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)) {}
LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
LoopbackConnection::~LoopbackConnection() { close_fd(fd_); }

std::expected<std::string, ListenError> LoopbackConnection::read_head(
    std::chrono::milliseconds timeout, std::size_t max_bytes) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string head;
  head.reserve(1024);
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < max_bytes) {
    if (!wait_for(fd_, POLLIN, until)) return std::unexpected(system_error(errno));
    char buf[1024];
    // Never asks for more than the remaining allowance: with 8000 of 8192 bytes held, it reads at
    // most 192. Bytes after the blank line may be included in the result.
    const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, max_bytes - head.size()), 0);
    // The peer has closed. Whatever arrived is returned as success, so the head may be empty or
    // lack its blank line.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(system_error(errno));
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

std::expected<void, ListenError> LoopbackConnection::write_all(std::string_view bytes,
                                                               std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!bytes.empty()) {
    if (!wait_for(fd_, POLLOUT, until)) return std::unexpected(system_error(errno));
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(system_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<LoopbackListener, ListenError> LoopbackListener::bind() {
  // Non-blocking, so accept4 returns EAGAIN when nothing is queued and the waiting is left to
  // wait_for.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(system_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Port 0 lets the system choose, so getsockname has to follow bind to learn the real port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(system_error(err));
  }
  return LoopbackListener(fd, ntohs(addr.sin_port));
}

LoopbackListener::LoopbackListener(LoopbackListener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
LoopbackListener& LoopbackListener::operator=(LoopbackListener&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
  }
  return *this;
}
LoopbackListener::~LoopbackListener() { close_fd(fd_); }

void LoopbackListener::close() { close_fd(fd_); }

std::expected<LoopbackConnection, ListenError> LoopbackListener::accept(
    std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::unexpected(ListenError{"listener is closed"});
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tried before any waiting, so a connection already queued is returned even with a zero
    // time-out.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return LoopbackConnection(fd);
    // ECONNABORTED means the peer left while still queued, which says nothing about the listener
    // itself.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(system_error(errno));
    if (!wait_for(fd_, POLLIN, until)) {
      if (errno == ETIMEDOUT) return std::unexpected(ListenError{"timed out"});
      return std::unexpected(system_error(errno));
    }
  }
}

std::string_view request_line(std::string_view head) {
  // Without a line feed, find returns npos and the whole head is taken as the line. The result is
  // a view into head and must not outlive it.
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace korvik::net
