// Time on the runtime: sleeps, time limits and intervals, all on the steady clock.
#pragma once

#include "platform/async/select.h"
#include "platform/async/task.h"

#include <expected>
#include <type_traits>
#include <utility>

namespace korvik::async {

Task<void> sleep(Duration duration);
Task<void> sleep_until(Instant deadline);

namespace detail {
template <typename T>
Task<std::expected<T, Elapsed>> limit(Task<T> task, Task<void> timer) {
  auto r = co_await select(std::move(task), std::move(timer));
  if (r.index() == 1) co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Elapsed>{};
  } else {
    co_return std::move(std::get<0>(r));
  }
}
}  // namespace detail

// Runs the task until it finishes or the time runs out; a task that runs out
// is cancelled (and awaited) before this returns. When both happen at once the
// task's result wins.
template <typename T>
Task<std::expected<T, Elapsed>> timeout(Duration duration, Task<T> task) {
  return detail::limit<T>(std::move(task), sleep(duration));
}
template <typename T>
Task<std::expected<T, Elapsed>> timeout_at(Instant deadline, Task<T> task) {
  return detail::limit<T>(std::move(task), sleep_until(deadline));
}

// Ticks at start, start + period, start + 2 period, ... A tick that is late by
// more than a period skips the ticks it missed: after a late tick the next one
// is the first multiple of the period (from start) that lies in the future.
// tick() must not outlive the Interval; an abandoned tick() changes nothing.
class Interval {
 public:
  // The first tick is due at once.
  explicit Interval(Duration period);
  Interval(Instant start, Duration period);

  // Waits for the next tick; gives the time it was due.
  Task<Instant> tick();
  // The next tick is due one period from now.
  void reset();
  Duration period() const { return period_; }
  Instant next_due() const { return next_; }

 private:
  static Task<Instant> run_tick(Interval* self);
  void advance(Instant now);

  Instant next_;
  Duration period_;
};

}  // namespace korvik::async
