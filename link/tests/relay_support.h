// Test doubles for the relay client's tests: a ticket source minting "v2" tickets with
// chosen lifetimes or scripted failures, a circuit handler that keeps what it is given,
// and short time limits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/relay/endpoints.h"
#include "link/relay/host_services.h"
#include "platform/async/time.h"
#include "testing/test_relay.h"

namespace korvik::link_relay::test {

using namespace std::chrono_literals;

// Lets a test script what the relay client receives and inspect what it hands back. The client
// calls mint() for tickets while the test queues failures or changes lifetime and delay; it passes
// circuits to on_circuit(), and the test collects them with take(). Each double guards its state
// with its own mutex, so the two sides may run on different threads.
inline constexpr std::string_view kSlot = "slot-0123456789";  // "slot-012" in log lines

inline RelayLimits short_limits() {
  RelayLimits limits;
  limits.connect = 2s;
  limits.answer = 600ms;
  limits.retire = 800ms;
  limits.close = 1s;
  return limits;
}

class TestTicketSource final : public TicketSource {
 public:
  TestTicketSource(std::string relay_url, std::uint64_t lifetime = 3600)
      : relay_url_(std::move(relay_url)), lifetime_(lifetime) {}

  // Failures queue up: two calls make the next two mints fail, in that order, before tickets are
  // issued again.
  void fail_next(bool retryable, std::string code) {
    std::lock_guard lock(mutex_);
    errors_.push_back({retryable, std::move(code)});
  }
  void set_lifetime(std::uint64_t seconds) {
    std::lock_guard lock(mutex_);
    lifetime_ = seconds;
  }
  void set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
  }
  // Counts failed mints as well, so it can exceed the size of tickets().
  int mints() const {
    std::lock_guard lock(mutex_);
    return mints_;
  }
  std::vector<std::string> tickets() const {
    std::lock_guard lock(mutex_);
    return tickets_;
  }

  async::Task<std::expected<LinkTicket, TicketError>> mint() override {
    std::chrono::milliseconds delay;
    {
      // Copies the delay and releases the lock before suspending; held across the sleep, it would
      // block the setters. Errors and lifetime are read after the sleep, so changes made meanwhile
      // still apply.
      std::lock_guard lock(mutex_);
      delay = delay_;
    }
    if (delay > 0ms) co_await async::sleep(delay);
    std::lock_guard lock(mutex_);
    ++mints_;
    if (!errors_.empty()) {
      TicketError e = errors_.front();
      errors_.pop_front();
      co_return std::unexpected(std::move(e));
    }
    // One reading of the clock serves both the ticket and the expiry returned with it, so the two
    // agree.
    const std::uint64_t now = link_host::unix_now();
    std::string ticket = testing::make_relay_ticket(kSlot, now, now + lifetime_);
    tickets_.push_back(ticket);
    co_return LinkTicket{std::move(ticket), relay_url_, now + lifetime_};
  }

 private:
  mutable std::mutex mutex_;
  std::string relay_url_;
  std::uint64_t lifetime_;
  std::chrono::milliseconds delay_{0};
  std::deque<TicketError> errors_;
  std::vector<std::string> tickets_;
  int mints_ = 0;
};

class CircuitCollector final : public CircuitHandler {
 public:
  void on_circuit(std::unique_ptr<link::CircuitIo> circuit) override {
    {
      std::lock_guard lock(mutex_);
      circuits_.push_back(std::move(circuit));
    }
    changed_.notify_all();
  }
  // The next circuit handed over, waiting up to `limit` on the test's thread.
  std::unique_ptr<link::CircuitIo> take(std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so a circuit that arrived earlier is returned at
    // once. Null means the limit passed with none.
    if (!changed_.wait_for(lock, limit, [this] { return !circuits_.empty(); })) return nullptr;
    auto c = std::move(circuits_.front());
    circuits_.pop_front();
    return c;
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return circuits_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<link::CircuitIo>> circuits_;
};

}  // namespace korvik::link_relay::test
