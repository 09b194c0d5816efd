#include "testing/server_core.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvik::testing {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ServerCore::ServerCore(OnConnection on_connection)
    : acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      on_connection_(std::move(on_connection)) {
  port_ = acceptor_.local_endpoint().port();
  acceptor_.non_blocking(true);
  acceptor_thread_ = std::thread([this] { accept_loop(); });
}

ServerCore::~ServerCore() { stop(); }

void ServerCore::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (auto [id, fd] : live_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_cv_.notify_all();
  if (acceptor_thread_.joinable()) acceptor_thread_.join();
  // No new threads start once the acceptor is gone.
  for (auto& t : threads_) t.join();
  threads_.clear();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

std::size_t ServerCore::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

bool ServerCore::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool ServerCore::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !stopped_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void ServerCore::accept_loop() {
  int next_id = 0;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{acceptor_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    boost::system::error_code ec;
    tcp::socket socket(context_);
    acceptor_.accept(socket, ec);
    if (ec) continue;
    socket.non_blocking(false, ec);
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    ++accepted_;
    const int id = next_id++;
    // A duplicate descriptor: shutting it down ends the connection, and it cannot be
    // reused by someone else's socket while we hold it.
    live_fds_[id] = ::dup(socket.native_handle());
    threads_.emplace_back([this, id, s = std::move(socket)]() mutable {
      on_connection_(std::move(s));
      // The socket was moved into the handler and is closed by now; forget its fd.
      std::lock_guard lock(mutex_);
      ::close(live_fds_[id]);
      live_fds_.erase(id);
    });
  }
}

}  // namespace korvik::testing
