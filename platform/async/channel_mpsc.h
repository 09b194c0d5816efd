// mpsc: many senders, one receiver; bounded (a capacity, senders wait for
// room) or unbounded. The receiver sees the end once every sender is gone
// or it closed the channel itself, after the messages still queued.
// Receives are loss-free when abandoned; see channel.h.
#pragma once

#include "platform/async/detail/wait_list.h"
#include "platform/async/task.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvik::async {

namespace mpsc {

template <typename T>
class Sender;
template <typename T>
class UnboundedSender;
template <typename T>
class Receiver;

namespace detail {

using async::detail::WaitList;
constexpr unsigned kReceiverList = 0;
constexpr unsigned kSenderList = 1;

template <typename T>
struct Chan {
  explicit Chan(std::size_t cap) : capacity(cap) {}
  WaitList waits;
  std::deque<T> items;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool closed = false;

  bool open() const { return receiver_alive && !closed; }
  bool full() const { return capacity != 0 && items.size() >= capacity; }
  bool ended() const { return senders == 0 || closed; }

  // With the lock held.
  void push(T&& value) {
    items.push_back(std::move(value));
    waits.wake_one(kReceiverList);
  }
  std::expected<void, SendError<T>> try_push(T&& value) {
    if (!open()) return std::unexpected(SendError<T>{SendError<T>::closed, std::move(value)});
    if (full()) return std::unexpected(SendError<T>{SendError<T>::full, std::move(value)});
    push(std::move(value));
    return {};
  }
  std::optional<T> pop() {
    if (items.empty()) return std::nullopt;
    std::optional<T> v(std::move(items.front()));
    items.pop_front();
    if (capacity != 0) waits.wake_one(kSenderList);
    return v;
  }
};

template <typename T>
void add_sender(const std::shared_ptr<Chan<T>>& ch) {
  if (!ch) return;
  std::lock_guard lock(ch->waits.mu);
  ++ch->senders;
}

template <typename T>
void drop_sender(std::shared_ptr<Chan<T>>& ch) {
  if (!ch) return;
  {
    std::lock_guard lock(ch->waits.mu);
    if (--ch->senders == 0) ch->waits.wake_all(kReceiverList);
  }
  ch.reset();
}

template <typename T>
Task<std::expected<void, SendError<T>>> send(std::shared_ptr<Chan<T>> ch, T value) {
  if (async::detail::spend_budget()) co_await async::detail::pass_through_executor();
  if (async::detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
    async::detail::throw_aborted();
  for (;;) {
    {
      std::lock_guard lock(ch->waits.mu);
      auto r = ch->try_push(std::move(value));
      if (r || r.error().kind == SendError<T>::closed) co_return r;
      value = std::move(r.error().value);
    }
    auto* c = ch.get();
    co_await async::detail::wait(
        async::detail::wait_list_of(ch), kSenderList, 0, [c] { return !c->open() || !c->full(); },
        [c] {
          // The room this sender was woken for goes to the next one.
          if (!c->full()) c->waits.wake_one(kSenderList);
        });
  }
}

template <typename T>
Task<std::optional<T>> recv(std::shared_ptr<Chan<T>> ch) {
  if (async::detail::spend_budget()) co_await async::detail::pass_through_executor();
  if (async::detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
    async::detail::throw_aborted();
  for (;;) {
    {
      std::lock_guard lock(ch->waits.mu);
      if (auto v = ch->pop()) co_return v;
      if (ch->ended()) co_return std::nullopt;
    }
    auto* c = ch.get();
    co_await async::detail::wait(async::detail::wait_list_of(ch), kReceiverList, 0,
                                 [c] { return !c->items.empty() || c->ended(); });
  }
}

}  // namespace detail

// The sending side of a bounded channel. Copies are further senders.
template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : ch_(other.ch_) { detail::add_sender(ch_); }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(ch_, other.ch_);
    return *this;
  }
  ~Sender() { detail::drop_sender(ch_); }

  // Waits for room; fails (giving the value back) when the receiver is gone
  // or closed, also while waiting. An abandoned send sends nothing.
  Task<std::expected<void, SendError<T>>> send(T value) const {
    return detail::send(ch_, std::move(value));
  }
  std::expected<void, SendError<T>> try_send(T value) const {
    std::lock_guard lock(ch_->waits.mu);
    return ch_->try_push(std::move(value));
  }
  // For plain threads: waits for room by blocking the thread.
  std::expected<void, SendError<T>> blocking_send(T value) const {
    if (async::detail::on_worker_thread())
      async::detail::fatal("blocking_send on a runtime worker thread");
    std::unique_lock lock(ch_->waits.mu);
    auto* c = ch_.get();
    c->waits.block(lock, [c] { return !c->open() || !c->full(); });
    return c->try_push(std::move(value));
  }
  bool is_closed() const {
    std::lock_guard lock(ch_->waits.mu);
    return !ch_->open();
  }
  std::size_t capacity() const { return ch_->capacity; }
  explicit operator bool() const { return ch_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::Chan<T>> ch) : ch_(std::move(ch)) {}
  std::shared_ptr<detail::Chan<T>> ch_;
};

// The sending side of an unbounded channel: sending never waits.
template <typename T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  UnboundedSender(const UnboundedSender& other) : ch_(other.ch_) { detail::add_sender(ch_); }
  UnboundedSender(UnboundedSender&&) noexcept = default;
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    std::swap(ch_, other.ch_);
    return *this;
  }
  ~UnboundedSender() { detail::drop_sender(ch_); }

  std::expected<void, SendError<T>> send(T value) const {
    std::lock_guard lock(ch_->waits.mu);
    return ch_->try_push(std::move(value));
  }
  bool is_closed() const {
    std::lock_guard lock(ch_->waits.mu);
    return !ch_->open();
  }
  explicit operator bool() const { return ch_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::Chan<T>> ch) : ch_(std::move(ch)) {}
  std::shared_ptr<detail::Chan<T>> ch_;
};

// The receiving side of either kind. Dropping it closes the channel and drops
// what is still queued.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(ch_, other.ch_);
    return *this;
  }
  ~Receiver() { release(); }

  // The next message; none once the channel has ended and is empty.
  Task<std::optional<T>> recv() const { return detail::recv(ch_); }
  std::expected<T, RecvError> try_recv() const {
    std::lock_guard lock(ch_->waits.mu);
    if (auto v = ch_->pop()) return std::move(*v);
    return std::unexpected(ch_->ended() ? RecvError::closed : RecvError::empty);
  }
  std::optional<T> blocking_recv() const {
    if (async::detail::on_worker_thread())
      async::detail::fatal("blocking_recv on a runtime worker thread");
    std::unique_lock lock(ch_->waits.mu);
    auto* c = ch_.get();
    c->waits.block(lock, [c] { return !c->items.empty() || c->ended(); });
    return c->pop();
  }
  // The same, waiting no later than `deadline`: empty when nothing came by then, closed
  // once the channel has ended and is empty.
  std::expected<T, RecvError> blocking_recv_until(
      std::chrono::steady_clock::time_point deadline) const {
    if (async::detail::on_worker_thread())
      async::detail::fatal("blocking_recv on a runtime worker thread");
    std::unique_lock lock(ch_->waits.mu);
    auto* c = ch_.get();
    c->waits.block_until(lock, deadline, [c] { return !c->items.empty() || c->ended(); });
    if (auto v = c->pop()) return std::move(*v);
    return std::unexpected(c->ended() ? RecvError::closed : RecvError::empty);
  }
  std::expected<T, RecvError> blocking_recv_for(std::chrono::steady_clock::duration limit) const {
    return blocking_recv_until(std::chrono::steady_clock::now() + limit);
  }
  // No further sends; what is queued can still be received.
  void close() const {
    std::lock_guard lock(ch_->waits.mu);
    ch_->closed = true;
    ch_->waits.wake_all(detail::kSenderList);
    ch_->waits.wake_all(detail::kReceiverList);
  }
  std::size_t size() const {
    std::lock_guard lock(ch_->waits.mu);
    return ch_->items.size();
  }
  // Takes out of the queue, in order, the messages `pick` chooses, leaving the others;
  // for an owner that sheds queued work from another thread than the receiving one.
  template <typename Pick>
  std::deque<T> take_queued_if(Pick pick) const {
    std::deque<T> taken, kept;
    std::lock_guard lock(ch_->waits.mu);
    for (auto& item : ch_->items)
      (pick(std::as_const(item)) ? taken : kept).push_back(std::move(item));
    ch_->items.swap(kept);
    if (!taken.empty() && ch_->capacity != 0) ch_->waits.wake_all(detail::kSenderList);
    return taken;
  }
  explicit operator bool() const { return ch_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  template <typename U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::Chan<T>> ch) : ch_(std::move(ch)) {}

  void release() {
    if (!ch_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(ch_->waits.mu);
      ch_->receiver_alive = false;
      dropped.swap(ch_->items);
      ch_->waits.wake_all(detail::kSenderList);
    }
    ch_.reset();
  }

  std::shared_ptr<detail::Chan<T>> ch_;
};

// A bounded channel; capacity must be at least 1.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto ch = std::make_shared<detail::Chan<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(ch), Receiver<T>(ch)};
}

template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto ch = std::make_shared<detail::Chan<T>>(0);
  return {UnboundedSender<T>(ch), Receiver<T>(ch)};
}

}  // namespace mpsc

}  // namespace korvik::async
