// The one waiting mechanism under every primitive of the runtime: an owner's
// mutex with up to two FIFO lists of suspended coroutines, and a condition
// variable for plain threads that block on the same state.
//
// Waiting is two-phase: a woken waiter takes nothing by itself, it returns to
// its primitive, which looks at the state again under the mutex. A waiter that
// is cancelled after it was woken gets an undo step (pass the wake on, give a
// permit back) and then throws. This is what keeps an abandoned receive from
// losing a message.
#pragma once

#include "platform/async/task.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace korvik::async::detail {

class WaitList {
 public:
  static constexpr unsigned kLists = 2;

  WaitList();
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Guards the owner's state as well as the lists.
  mutable std::mutex mu;

  // The functions below expect `mu` to be held.
  // Wakes the first waiter of `list`; false when the list was empty.
  bool wake_one(unsigned list);
  void wake_all(unsigned list);
  bool has_waiters(unsigned list) const;
  // The tag the first waiter of `list` registered with (its list must not be empty).
  std::size_t front_tag(unsigned list) const;
  // Blocks a plain thread until ready() holds; every wake re-checks it.
  void block(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready);
  // The same, giving up at `deadline`; false when ready() still does not hold then.
  bool block_until(std::unique_lock<std::mutex>& lock,
                   std::chrono::steady_clock::time_point deadline,
                   const std::function<bool()>& ready);

  struct Waiter;

 private:
  friend struct WaitAccess;
  void notify_blocked();

  std::list<std::shared_ptr<Waiter>> lists_[kLists];
  std::condition_variable cv_;
  unsigned blocked_ = 0;
};

// Suspends the calling coroutine on `list` until woken, unless ready() (called
// with the mutex held) holds when it registers. If the coroutine has been
// cancelled by the time it resumes, undo() (if given) runs with the mutex held
// and the wait throws operation_aborted; undo() runs when the waiter was woken
// by wake_one() or found ready(), since only then was something handed to it
// (a wake-up, a permit), never after wake_all().
Task<void> wait(std::shared_ptr<WaitList> owner, unsigned list, std::size_t tag,
                std::function<bool()> ready, std::function<void()> undo = {});

// The WaitList inside a shared state, kept alive by that state.
template <typename State>
std::shared_ptr<WaitList> wait_list_of(const std::shared_ptr<State>& state) {
  return std::shared_ptr<WaitList>(state, &state->waits);
}

}  // namespace korvik::async::detail
