// Channels between tasks and threads.
//
// mpsc: many senders, one receiver; bounded (a capacity, senders wait for
//   room) or unbounded. The receiver sees the end once every sender is gone
//   or it closed the channel itself, after the messages still queued.
// oneshot: one value, once; the sender can see that the receiver is gone.
// watch: one current value with a version; receivers wake only when a newer
//   version than the one they saw is published, and see when the sender is gone.
//
// Every receive is loss-free when abandoned (a losing select arm, a timed-out
// receive, an aborted task): it takes a message only when it completes.
// Non-waiting forms (try_send, try_recv) and blocking forms for plain threads
// (blocking_send, blocking_recv; never on a runtime worker thread) work on the
// same channels.
#pragma once

#include "platform/async/detail/wait_list.h"
#include "platform/async/task.h"

#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <cstdint>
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

namespace oneshot {

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {

constexpr unsigned kReceiverList = 0;
constexpr unsigned kSenderList = 1;

template <typename T>
struct Slot {
  async::detail::WaitList waits;
  std::optional<T> value;
  bool sender_alive = true;  // false once sent or dropped
  bool receiver_alive = true;

  bool settled() const { return value.has_value() || !sender_alive; }
  std::expected<T, RecvError> take() {
    if (!value) return std::unexpected(sender_alive ? RecvError::empty : RecvError::closed);
    T v = std::move(*value);
    value.reset();
    return v;
  }
};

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
      slot_->sender_alive = false;
      slot_->waits.wake_all(detail::kReceiverList);
    }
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
