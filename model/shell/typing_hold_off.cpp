/*
 * Keeps the last input's pty and steady-clock time in two atomics, from which waiting readers work
 * out their remaining sleep without a lock.
 */
#include "model/shell/typing_hold_off.h"

#include <thread>

#include <sys/ioctl.h>

namespace korvik {
namespace {

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void TypingHoldOff::note_input(int pty) {
  pty_.store(pty, std::memory_order_relaxed);
  at_ns_.store(steady_ns(), std::memory_order_relaxed);
}

std::chrono::nanoseconds TypingHoldOff::left_for(int own_pty) const {
  constexpr std::int64_t pause = std::chrono::nanoseconds(kPause).count();
  if (pty_.load(std::memory_order_relaxed) == own_pty) return {};
  const std::int64_t at = at_ns_.load(std::memory_order_relaxed);
  // The minimum has to be caught before the subtraction below, which would overflow on it.
  if (at == std::numeric_limits<std::int64_t>::min()) return {};  // no input yet
  const std::int64_t since = steady_ns() - at;
  // With 4 ms since the input, 6 ms are left.
  return std::chrono::nanoseconds(since < 0 || since >= pause ? 0 : pause - since);
}

void TypingHoldOff::wait(int own_pty) const {
  // Input during the sleep moves the deadline, so the time left is worked out anew after it.
  for (auto left = left_for(own_pty); left.count() > 0; left = left_for(own_pty))
    std::this_thread::sleep_for(left);
}

int TypingHoldOff::pty_number_of(int fd) {
  int n = -1;
  if (::ioctl(fd, TIOCGPTN, &n) != 0) n = -1;
  return n;
}

}  // namespace korvik
