#include "platform/async/time.h"

#include "platform/async/detail/drop.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace korvik::async {

namespace {

// A timer whose waiter can be dropped: a sleep that loses a select destroys
// its stack instead of resuming it to throw (see detail/drop.h).
struct Sleeper {
  Sleeper(const Executor& ex, Instant deadline) : timer(ex, deadline) {}
  boost::asio::steady_timer timer;
  std::move_only_function<void(boost::system::error_code)> handler;  // strand only
};

struct CancelSleep {
  std::shared_ptr<Sleeper> sleeper;
  void operator()(boost::asio::cancellation_type) const {
    if (!sleeper->handler) return;
    std::move_only_function<void(boost::system::error_code)> dropped;
    if (detail::dropping_losers()) dropped = std::exchange(sleeper->handler, nullptr);
    sleeper->timer.cancel();  // completes with nobody to resume once dropped
  }
};

// A relative sleep counts from the start of the wait, not from the call.
Task<void> wait_timer(Instant deadline, std::optional<Duration> from_now) {
  Executor ex = co_await boost::asio::this_coro::executor;
  if (from_now) deadline = Clock::now() + *from_now;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<Executor>&,
                                       void(boost::system::error_code)>(
      [&](auto handler) {
        auto sleeper = std::make_shared<Sleeper>(ex, deadline);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelSleep>(CancelSleep{sleeper});
        sleeper->handler = std::move(handler);
        // Completes on the timer's executor, the task's strand.
        sleeper->timer.async_wait([sleeper](boost::system::error_code ec) {
          if (auto h = std::exchange(sleeper->handler, nullptr)) h(ec);
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace

Task<void> sleep(Duration duration) { return wait_timer(Instant(), duration); }

Task<void> sleep_until(Instant deadline) { return wait_timer(deadline, std::nullopt); }

Interval::Interval(Duration period) : Interval(Clock::now(), period) {}

Interval::Interval(Instant start, Duration period)
    : next_(start), period_(period > Duration::zero() ? period : Duration(1)) {}

Task<Instant> Interval::tick() { return run_tick(this); }

void Interval::reset() { next_ = Clock::now() + period_; }

Task<Instant> Interval::run_tick(Interval* self) {
  co_await sleep_until(self->next_);
  // A tick whose wait was abandoned after the timer fired is not used up.
  if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
    detail::throw_aborted();
  Instant due = self->next_;
  self->advance(Clock::now());
  co_return due;
}

void Interval::advance(Instant now) {
  next_ += period_;
  if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
}

}  // namespace korvik::async
