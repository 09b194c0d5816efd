/*
 * Implements wake-ups, counted permits and reader-writer admission on heap-allocated states, each
 * pairing a WaitList with a few plain fields guarded by that list's mutex. An asynchronous wait
 * gives detail::wait() two lambdas: one tries to take what is wanted at once, the other hands back
 * a grant whose wait was abandoned. For permits and locks, dispatch() charges the state on the
 * waiter's behalf before waking it. Coroutines and guards share ownership of the state, so it can
 * outlive the object that created it.
 */
#include "platform/async/sync.h"

#include "platform/async/detail/wait_list.h"

namespace korvik::async {

namespace detail {

struct NotifyState {
  WaitList waits;  // list 0: tasks in notified() and Listener::wait()
  bool permit = false;
  std::uint64_t round = 0;  // counts notify_waiters() calls, for listeners
};

struct RwState {
  WaitList waits;  // list 0: lockers in arrival order, tag 1 for a writer
  std::size_t readers = 0;
  bool writer = false;

  bool fits(bool write) const { return write ? !writer && readers == 0 : !writer; }
  void take(bool write) {
    if (write)
      writer = true;
    else
      ++readers;
  }
  // Needs the lock held and one earlier take() of the same kind: readers is unsigned, so an
  // unmatched call would wrap it.
  void give_back(bool write) {
    if (write)
      writer = false;
    else
      --readers;
    dispatch();
  }
  // With the lock held: lets in the waiters at the head that fit, in order.
  void dispatch() {
    // With a free gate and the queue read, read, write, read, this lets in two readers and stops
    // at the writer; the last reader stays behind it.
    while (waits.has_waiters(0)) {
      bool write = waits.front_tag(0) == 1;
      if (!fits(write)) break;
      take(write);
      waits.wake_one(0);
    }
  }
};

struct SemaphoreState {
  WaitList waits;  // list 0: acquirers, tagged with the permits they want
  std::size_t available = 0;

  // With the lock held: hands permits to the waiters at the head that fit.
  void dispatch() {
    // With 3 available and tags 2, 2, 1, the first waiter leaves 1, the second does not fit, and
    // the third waits behind it although 1 would do. That keeps large requests from starving.
    while (waits.has_waiters(0) && waits.front_tag(0) <= available) {
      available -= waits.front_tag(0);
      waits.wake_one(0);
    }
  }
};

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}
Notify::~Notify() = default;
Notify::Notify(Notify&&) noexcept = default;
Notify& Notify::operator=(Notify&&) noexcept = default;

void Notify::notify_one() {
  std::lock_guard lock(state_->waits.mu);
  if (!state_->waits.wake_one(0)) state_->permit = true;
}

void Notify::notify_waiters() {
  std::lock_guard lock(state_->waits.mu);
  // wake_all() cannot reach a listener that has not begun to wait; it finds out from the changed
  // round instead.
  ++state_->round;
  state_->waits.wake_all(0);
}

Notify::Listener Notify::listen() {
  std::lock_guard lock(state_->waits.mu);
  return Listener(state_, state_->round);
}

namespace {
// Takes the state by value so the coroutine frame owns a share; the raw pointer in the lambdas
// stays valid even if the Notify goes first.
Task<void> notified_on(std::shared_ptr<detail::NotifyState> state) {
  auto* s = state.get();
  co_await detail::wait(
      detail::wait_list_of(state), 0, 0,
      [s] {
        if (!s->permit) return false;
        s->permit = false;
        return true;
      },
      [s] {
        // The wake-up handed to this waiter goes on to the next one.
        if (!s->waits.wake_one(0)) s->permit = true;
      });
}
}  // namespace

Task<void> Notify::notified() { return notified_on(state_); }

Task<void> Notify::Listener::wait() {
  auto state = state_;
  auto* s = state.get();
  std::uint64_t round = round_;
  bool by_round = false;
  co_await detail::wait(
      detail::wait_list_of(state), 0, 0,
      [s, round, &by_round] {
        // Checked before the permit, so a listener that missed a round (took 4, now 5) returns
        // without using up a stored permit.
        if (s->round != round) return by_round = true;
        if (!s->permit) return false;
        s->permit = false;
        return true;
      },
      [s, &by_round] {
        // A wake-up of notify_one() goes on to the next waiter; a round of
        // notify_waiters() never turns into a stored permit.
        if (!by_round && !s->waits.wake_one(0)) s->permit = true;
      });
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->available = permits;
}
Semaphore::~Semaphore() = default;
Semaphore::Semaphore(Semaphore&&) noexcept = default;
Semaphore& Semaphore::operator=(Semaphore&&) noexcept = default;

Task<Semaphore::Permit> Semaphore::acquire(std::size_t n) { return acquire_slow(state_, n); }

Task<Semaphore::Permit> Semaphore::acquire_slow(std::shared_ptr<detail::SemaphoreState> state,
                                                std::size_t n) {
  auto* s = state.get();
  co_await detail::wait(
      detail::wait_list_of(state), 0, n,
      [s, n] {
        // Refuses while anybody waits, even with enough permits free, so that a small request
        // cannot overtake a larger one at the head.
        if (s->waits.has_waiters(0) || s->available < n) return false;
        s->available -= n;
        return true;
      },
      [s, n] {
        s->available += n;
        s->dispatch();
      });
  co_return Permit(std::move(state), n);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(state_->waits.mu);
  if (state_->waits.has_waiters(0) || state_->available < n) return std::nullopt;
  state_->available -= n;
  return Permit(state_, n);
}

void Semaphore::add_permits(std::size_t n) {
  std::lock_guard lock(state_->waits.mu);
  state_->available += n;
  state_->dispatch();
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->waits.mu);
  return state_->available;
}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // Gives back the permits held so far first; overwriting count_ would lose them.
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (state_ && count_ > 0) {
    std::lock_guard lock(state_->waits.mu);
    state_->available += count_;
    state_->dispatch();
  }
  // The lock's scope has ended by now, which matters because dropping the last reference destroys
  // the mutex.
  state_.reset();
  count_ = 0;
}

RwGate::RwGate() : state_(std::make_shared<detail::RwState>()) {}
RwGate::~RwGate() = default;
RwGate::RwGate(RwGate&&) noexcept = default;
RwGate& RwGate::operator=(RwGate&&) noexcept = default;

Task<RwGate::Hold> RwGate::read() { return acquire(state_, false); }
Task<RwGate::Hold> RwGate::write() { return acquire(state_, true); }

Task<RwGate::Hold> RwGate::acquire(std::shared_ptr<detail::RwState> state, bool write) {
  auto* s = state.get();
  co_await detail::wait(
      detail::wait_list_of(state), 0, write ? 1 : 0,
      [s, write] {
        if (s->waits.has_waiters(0) || !s->fits(write)) return false;
        s->take(write);
        return true;
      },
      [s, write] { s->give_back(write); });
  co_return Hold(std::move(state), write);
}

std::optional<RwGate::Hold> RwGate::try_read() {
  std::lock_guard lock(state_->waits.mu);
  if (state_->waits.has_waiters(0) || !state_->fits(false)) return std::nullopt;
  state_->take(false);
  return Hold(state_, false);
}

std::optional<RwGate::Hold> RwGate::try_write() {
  std::lock_guard lock(state_->waits.mu);
  if (state_->waits.has_waiters(0) || !state_->fits(true)) return std::nullopt;
  state_->take(true);
  return Hold(state_, true);
}

RwGate::Hold& RwGate::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    // The source keeps its write_, but its empty state_ makes its release() do nothing.
    write_ = other.write_;
  }
  return *this;
}

void RwGate::Hold::release() {
  if (state_) {
    std::lock_guard lock(state_->waits.mu);
    state_->give_back(write_);
  }
  state_.reset();
}

}  // namespace korvik::async
