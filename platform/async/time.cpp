#include "platform/async/time.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvik::async {

Task<void> sleep(Duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<void> sleep_until(Instant deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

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
