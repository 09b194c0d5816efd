// The accept loop shared by the test servers: a listener on 127.0.0.1 at a port the
// system chooses, one thread per connection, and a stop that unblocks every connection
// thread (by shutting its socket down) and joins them all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace korvik::testing {

class ServerCore {
 public:
  using OnConnection = std::function<void(boost::asio::ip::tcp::socket)>;

  explicit ServerCore(OnConnection on_connection);
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  // Idempotent. Owners call it first in their destructor, before anything the
  // connection threads use is destroyed.
  void stop();
  std::uint16_t port() const { return port_; }
  std::size_t connections_accepted() const;
  // Sleeps for `d` unless the server stops first; false when it stopped.
  bool sleep_for(std::chrono::milliseconds d);
  // Whether stop has begun (a connection's thread may have to end on its own).
  bool stopping() const;
  boost::asio::io_context& context() { return context_; }

 private:
  void accept_loop();

  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  OnConnection on_connection_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  std::size_t accepted_ = 0;
  std::map<int, int> live_fds_;  // connection id -> fd, for shutdown on stop
  std::list<std::thread> threads_;
  std::thread acceptor_thread_;
};

}  // namespace korvik::testing
