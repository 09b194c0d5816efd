// The calling thread's CPU time as a std::chrono clock. Bounds that guard against
// quadratic work use it rather than the wall clock: on a loaded machine the wall clock
// also counts the time the thread waited for a core, which says nothing about the work.
// Waits (a blocked read, a sleep) cost no CPU time, so bounds on those keep the wall clock.
#pragma once

#include <chrono>
#include <ctime>

namespace korvik::testing {

struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

}  // namespace korvik::testing
