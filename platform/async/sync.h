// Waiting primitives for tasks: a notify that keeps one permit, a fair
// counting semaphore and an asynchronous mutex. All of them may be used from
// any thread; waits are first come, first served; an abandoned wait (a losing
// select arm, an aborted task) neither loses a wake-up nor keeps a permit.
#pragma once

#include "platform/async/task.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace korvik::async {

namespace detail {
struct NotifyState;
struct SemaphoreState;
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

  void notify_one();
  void notify_waiters();
  Task<void> notified();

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

}  // namespace korvik::async
