// watch: one current value with a version; receivers wake only when a newer
// version than the one they saw is published, and see when the sender is gone.
#pragma once

#include "platform/async/detail/wait_list.h"
#include "platform/async/task.h"

#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace korvik::async {

namespace watch {

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {

template <typename T>
struct Shared {
  explicit Shared(T initial) : value(std::move(initial)) {}
  async::detail::WaitList waits;  // list 0: receivers waiting for a change
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
};

}  // namespace detail

// A receiver remembers the version it last saw; copies start from the same one.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& other) : shared_(other.shared_), seen_(other.seen_) { attach(); }
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), seen_(other.seen_) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(shared_, other.shared_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~Receiver() { detach(); }

  // The current value (a copy), without marking it seen.
  T borrow() const {
    std::lock_guard lock(shared_->waits.mu);
    return shared_->value;
  }
  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(shared_->waits.mu);
    seen_ = shared_->version;
    return shared_->value;
  }
  // Whether a version newer than the last seen one exists.
  bool has_changed() const {
    std::lock_guard lock(shared_->waits.mu);
    return shared_->version != seen_;
  }
  // Waits for a version newer than the last seen one and marks it seen;
  // RecvError::closed once the sender is gone and nothing newer is there.
  // The Receiver must outlive the wait.
  Task<std::expected<void, RecvError>> changed() { return changed_on(this); }
  // Waits until the current value satisfies pred (checked at once, then on
  // every change) and gives that value, marked seen.
  template <typename Pred>
  Task<std::expected<T, RecvError>> wait_for(Pred pred) {
    return wait_for_on(this, std::move(pred));
  }
  bool sender_alive() const {
    std::lock_guard lock(shared_->waits.mu);
    return shared_->sender_alive;
  }
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  template <typename U>
  friend class Sender;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U);
  Receiver(std::shared_ptr<detail::Shared<T>> s, std::uint64_t seen)
      : shared_(std::move(s)), seen_(seen) {
    attach();
  }
  void attach() {
    if (!shared_) return;
    std::lock_guard lock(shared_->waits.mu);
    ++shared_->receivers;
  }
  void detach() {
    if (!shared_) return;
    std::lock_guard lock(shared_->waits.mu);
    --shared_->receivers;
  }
  Task<void> wait_newer() {
    auto* s = shared_.get();
    auto seen = seen_;
    return async::detail::wait(async::detail::wait_list_of(shared_), 0, 0,
                               [s, seen] { return s->version != seen || !s->sender_alive; });
  }
  static Task<std::expected<void, RecvError>> changed_on(Receiver* self) {
    if (async::detail::spend_budget()) co_await async::detail::pass_through_executor();
    if (async::detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
      async::detail::throw_aborted();
    auto keep = self->shared_;
    for (;;) {
      {
        std::lock_guard lock(keep->waits.mu);
        if (keep->version != self->seen_) {
          self->seen_ = keep->version;
          co_return std::expected<void, RecvError>{};
        }
        if (!keep->sender_alive) co_return std::unexpected(RecvError::closed);
      }
      co_await self->wait_newer();
    }
  }
  template <typename Pred>
  static Task<std::expected<T, RecvError>> wait_for_on(Receiver* self, Pred pred) {
    if (async::detail::spend_budget()) co_await async::detail::pass_through_executor();
    if (async::detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
      async::detail::throw_aborted();
    auto keep = self->shared_;
    for (;;) {
      {
        std::lock_guard lock(keep->waits.mu);
        self->seen_ = keep->version;
        if (pred(static_cast<const T&>(keep->value))) co_return keep->value;
        if (!keep->sender_alive) co_return std::unexpected(RecvError::closed);
      }
      co_await self->wait_newer();
    }
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t seen_ = 0;
};

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { release(); }

  // Publishes a new version (also when no receiver exists); true when some
  // receiver exists.
  bool send(T value) {
    std::lock_guard lock(shared_->waits.mu);
    shared_->value = std::move(value);
    ++shared_->version;
    shared_->waits.wake_all(0);
    return shared_->receivers > 0;
  }
  // Lets modify change the value in place; a new version is published only
  // when it returns true, so receivers wake only on a real change.
  template <typename Modify>
  bool send_if_modified(Modify modify) {
    std::lock_guard lock(shared_->waits.mu);
    if (!modify(shared_->value)) return false;
    ++shared_->version;
    shared_->waits.wake_all(0);
    return true;
  }
  T borrow() const {
    std::lock_guard lock(shared_->waits.mu);
    return shared_->value;
  }
  // A new receiver that has seen the current version.
  Receiver<T> subscribe() const {
    std::uint64_t version;
    {
      std::lock_guard lock(shared_->waits.mu);
      version = shared_->version;
    }
    return Receiver<T>(shared_, version);
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->waits.mu);
    return shared_->receivers;
  }
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U);
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : shared_(std::move(s)) {}
  void release() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->waits.mu);
      shared_->sender_alive = false;
      shared_->waits.wake_all(0);
    }
    shared_.reset();
  }
  std::shared_ptr<detail::Shared<T>> shared_;
};

// A watch holding `initial` as its first version, already seen by the receiver.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto s = std::make_shared<detail::Shared<T>>(std::move(initial));
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace watch

}  // namespace korvik::async
