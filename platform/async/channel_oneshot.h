// oneshot: one value, once; the sender can see that the receiver is gone.
// Receives are loss-free when abandoned; see channel.h.
#pragma once

#include "platform/async/detail/wait_list.h"
#include "platform/async/task.h"

#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvik::async {

namespace oneshot {

// Passes a single value from one sender to one receiver through a shared slot guarded by the mutex
// in its wait list. Sending or dropping the Sender settles the slot and wakes the receiving side,
// which then looks at the slot again under the mutex and moves the value out. In the other
// direction, closing or dropping the Receiver wakes whoever waits in closed() and makes a later
// send give its value back. Each handle holds a shared reference, so the slot outlives whichever
// side goes first.
template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {

// Indexes into the two lists of WaitList, so both must stay below WaitList::kLists.
constexpr unsigned kReceiverList = 0;
constexpr unsigned kSenderList = 1;

template <typename T>
struct Slot {
  async::detail::WaitList waits;
  std::optional<T> value;
  bool sender_alive = true;  // false once sent or dropped
  bool receiver_alive = true;

  // Once true this stays true: send() stores the value and clears sender_alive under one lock, so
  // taking the value out still leaves the slot settled.
  bool settled() const { return value.has_value() || !sender_alive; }
  // Call with the mutex held. After a send of 7, the first call returns 7 and empties the slot; a
  // second finds no value and sender_alive false, so it reports closed, not empty.
  std::expected<T, RecvError> take() {
    if (!value) return std::unexpected(sender_alive ? RecvError::empty : RecvError::closed);
    T v = std::move(*value);
    value.reset();
    return v;
  }
};

// Takes the slot by value, so the coroutine keeps it alive even if the Receiver is destroyed
// during the wait. Cancellation is checked before anything is taken.
template <typename T>
Task<std::expected<T, RecvError>> recv(std::shared_ptr<Slot<T>> s) {
  if (async::detail::spend_budget()) co_await async::detail::pass_through_executor();
  if (async::detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
    async::detail::throw_aborted();
  {
    std::lock_guard lock(s->waits.mu);
    if (s->settled()) co_return s->take();
  }
  auto* p = s.get();
  // A wait cancelled after its wake-up throws before take() runs, so the value stays in the slot
  // for a later receive; no undo step is needed.
  co_await async::detail::wait(async::detail::wait_list_of(s), kReceiverList, 0,
                               [p] { return p->settled(); });
  std::lock_guard lock(s->waits.mu);
  co_return s->take();
}

template <typename T>
Task<void> closed(std::shared_ptr<Slot<T>> s) {
  auto* p = s.get();
  co_await async::detail::wait(async::detail::wait_list_of(s), kSenderList, 0,
                               [p] { return !p->receiver_alive; });
}

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(Sender&&) noexcept = default;
  // The previous slot ends up in the parameter, whose destructor releases it and so tells the old
  // receiver that its sender is gone.
  Sender& operator=(Sender other) noexcept {
    std::swap(slot_, other.slot_);
    return *this;
  }
  ~Sender() { release(); }

  // Hands the value over (once); gives it back when the receiver is gone.
  std::expected<void, SendError<T>> send(T value) {
    if (!slot_) return std::unexpected(SendError<T>{SendError<T>::closed, std::move(value)});
    std::expected<void, SendError<T>> r;
    {
      std::lock_guard lock(slot_->waits.mu);
      if (!slot_->receiver_alive) {
        r = std::unexpected(SendError<T>{SendError<T>::closed, std::move(value)});
      } else {
        slot_->value.emplace(std::move(value));
      }
      // Cleared even when the receiver was gone, since this Sender is used up either way.
      slot_->sender_alive = false;
      slot_->waits.wake_all(detail::kReceiverList);
    }
    // Reset only after the unlock: this may be the last reference, and the mutex lives inside the
    // slot.
    slot_.reset();
    return r;
  }
  // Whether the receiver is gone (dropped or closed).
  bool is_closed() const {
    if (!slot_) return true;
    std::lock_guard lock(slot_->waits.mu);
    return !slot_->receiver_alive;
  }
  // Waits until the receiver is gone.
  Task<void> closed() const { return detail::closed(slot_); }
  explicit operator bool() const { return slot_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::Slot<T>> s) : slot_(std::move(s)) {}
  void release() {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->waits.mu);
      slot_->sender_alive = false;
      slot_->waits.wake_all(detail::kReceiverList);
    }
    slot_.reset();
  }
  std::shared_ptr<detail::Slot<T>> slot_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(slot_, other.slot_);
    return *this;
  }
  ~Receiver() { close(); }

  // The value; RecvError::closed when the sender went without sending (or the
  // value was already taken).
  Task<std::expected<T, RecvError>> recv() const { return detail::recv(slot_); }
  std::expected<T, RecvError> try_recv() const {
    std::lock_guard lock(slot_->waits.mu);
    return slot_->take();
  }
  std::expected<T, RecvError> blocking_recv() const {
    if (async::detail::on_worker_thread())
      async::detail::fatal("blocking_recv on a runtime worker thread");
    std::unique_lock lock(slot_->waits.mu);
    auto* p = slot_.get();
    p->waits.block(lock, [p] { return p->settled(); });
    return p->take();
  }
  // Tells the sender nobody listens any more; a value sent before stays receivable.
  void close() {
    if (!slot_) return;
    std::lock_guard lock(slot_->waits.mu);
    // Makes a repeated call harmless, such as the destructor running after an explicit close().
    if (!slot_->receiver_alive) return;
    slot_->receiver_alive = false;
    slot_->waits.wake_all(detail::kSenderList);
  }
  explicit operator bool() const { return slot_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::Slot<T>> s) : slot_(std::move(s)) {}
  std::shared_ptr<detail::Slot<T>> slot_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::Slot<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace oneshot

}  // namespace korvik::async
