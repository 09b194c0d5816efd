// Waiting primitives for tasks: a notify that keeps one permit, a fair
// counting semaphore, an asynchronous mutex and a reader-writer lock. All of them may be used from
// any thread; waits are first come, first served; an abandoned wait (a losing
// select arm, an aborted task) neither loses a wake-up nor keeps a permit.
#pragma once

#include "platform/async/task.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace korvik::async {

namespace detail {
struct NotifyState;
struct SemaphoreState;
struct RwState;
}  // namespace detail

// Wakes waiting tasks. notify_one() with nobody waiting stores one permit
// (never more), which the next notified() takes at once; notify_waiters()
// wakes everybody waiting now and stores nothing.
class Notify {
 public:
  Notify();
  ~Notify();
  Notify(Notify&&) noexcept;
  Notify& operator=(Notify&&) noexcept;

  // A wait registered before the caller looks at the state it waits on:
  // every notify_one() or notify_waiters() after listen() reaches it, even
  // one that comes before wait() is called. Check, then wait:
  //   auto listener = notify.listen();
  //   if (!try_something()) co_await listener.wait();
  class Listener {
   public:
    // Returns at once when a notification came since listen().
    Task<void> wait();

   private:
    friend class Notify;
    Listener(std::shared_ptr<detail::NotifyState> state, std::uint64_t round)
        : state_(std::move(state)), round_(round) {}
    std::shared_ptr<detail::NotifyState> state_;
    std::uint64_t round_;
  };

  void notify_one();
  void notify_waiters();
  Task<void> notified();
  Listener listen();

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

class Semaphore {
 public:
  // Permits taken from a semaphore; gives them back when dropped.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept
        : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }
    std::size_t count() const { return count_; }
    // Keeps the permits out of the semaphore for good.
    void forget() {
      state_.reset();
      count_ = 0;
    }

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
        : state_(std::move(state)), count_(count) {}
    void release();

    std::shared_ptr<detail::SemaphoreState> state_;
    std::size_t count_ = 0;
  };

  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(Semaphore&&) noexcept;
  Semaphore& operator=(Semaphore&&) noexcept;

  // Waits for n permits; a waiter ahead in the queue is served first.
  Task<Permit> acquire(std::size_t n = 1);
  std::optional<Permit> try_acquire(std::size_t n = 1);
  void add_permits(std::size_t n);
  std::size_t available() const;

 private:
  static Task<Permit> acquire_slow(std::shared_ptr<detail::SemaphoreState> state, std::size_t n);
  std::shared_ptr<detail::SemaphoreState> state_;
};

// An asynchronous mutex around a value: lock() waits without blocking the
// thread, and the guard may be held across await points.
template <typename T = std::monostate>
class Mutex {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Mutex;
    Guard(Semaphore::Permit permit, T* value) : permit_(std::move(permit)), value_(value) {}
    Semaphore::Permit permit_;
    T* value_;
  };

  Mutex() : Mutex(T{}) {}
  explicit Mutex(T value) : value_(std::move(value)) {}

  // The Mutex must outlive the wait and the guard.
  Task<Guard> lock() { return lock_on(this); }
  std::optional<Guard> try_lock() {
    auto permit = gate_.try_acquire();
    if (!permit) return std::nullopt;
    return Guard(std::move(*permit), &value_);
  }

 private:
  static Task<Guard> lock_on(Mutex* self) {
    auto permit = co_await self->gate_.acquire();
    co_return Guard(std::move(permit), &self->value_);
  }

  Semaphore gate_{1};
  T value_;
};

// The lock state under RwLock: any number of readers or one writer, served
// first come, first served (a waiting writer holds back later readers, so a
// steady stream of readers cannot starve it).
class RwGate {
 public:
  // A held read or write lock; unlocks when dropped.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : state_(std::move(other.state_)), write_(other.write_) {}
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { release(); }

   private:
    friend class RwGate;
    Hold(std::shared_ptr<detail::RwState> state, bool write)
        : state_(std::move(state)), write_(write) {}
    void release();
    std::shared_ptr<detail::RwState> state_;
    bool write_ = false;
  };

  RwGate();
  ~RwGate();
  RwGate(RwGate&&) noexcept;
  RwGate& operator=(RwGate&&) noexcept;

  Task<Hold> read();
  Task<Hold> write();
  // Fail when the lock is taken in the other way or anybody waits for it.
  std::optional<Hold> try_read();
  std::optional<Hold> try_write();

 private:
  static Task<Hold> acquire(std::shared_ptr<detail::RwState> state, bool write);
  std::shared_ptr<detail::RwState> state_;
};

// An asynchronous reader-writer lock around a value. Guards may be held
// across await points; the RwLock must outlive every wait and guard.
template <typename T = std::monostate>
class RwLock {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLock;
    ReadGuard(RwGate::Hold hold, const T* value) : hold_(std::move(hold)), value_(value) {}
    RwGate::Hold hold_;
    const T* value_;
  };
  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwLock;
    WriteGuard(RwGate::Hold hold, T* value) : hold_(std::move(hold)), value_(value) {}
    RwGate::Hold hold_;
    T* value_;
  };

  RwLock() : RwLock(T{}) {}
  explicit RwLock(T value) : value_(std::move(value)) {}

  Task<ReadGuard> read() { return read_on(this); }
  Task<WriteGuard> write() { return write_on(this); }
  std::optional<ReadGuard> try_read() {
    auto hold = gate_.try_read();
    if (!hold) return std::nullopt;
    return ReadGuard(std::move(*hold), &value_);
  }
  std::optional<WriteGuard> try_write() {
    auto hold = gate_.try_write();
    if (!hold) return std::nullopt;
    return WriteGuard(std::move(*hold), &value_);
  }

 private:
  static Task<ReadGuard> read_on(RwLock* self) {
    auto hold = co_await self->gate_.read();
    co_return ReadGuard(std::move(hold), &self->value_);
  }
  static Task<WriteGuard> write_on(RwLock* self) {
    auto hold = co_await self->gate_.write();
    co_return WriteGuard(std::move(hold), &self->value_);
  }

  RwGate gate_;
  T value_;
};

}  // namespace korvik::async
