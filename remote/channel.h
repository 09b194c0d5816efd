// A first-in-first-out channel between threads: any number of senders, one receiver.
// A send fails once the receiver is gone; a receive answers none once every sender is
// gone and the queue is empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace korvik::remote {

template <typename T>
class ChannelState {
 public:
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (!receiver_alive_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }
  // Waits at most `timeout`; none on a time-out or when no sender is left.
  std::optional<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !queue_.empty() || senders_ == 0; });
    return pop(lock);
  }
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    return pop(lock);
  }
  std::optional<T> try_recv() {
    std::unique_lock lock(mutex_);
    return pop(lock);
  }
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    {
      std::lock_guard lock(mutex_);
      --senders_;
    }
    ready_.notify_all();
  }
  void drop_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      dropped.swap(queue_);
    }
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
};

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) state_->add_sender();
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }
  bool send(T value) const { return state_ && state_->send(std::move(value)); }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (state_) state_->drop_receiver();
  }
  std::optional<T> recv() { return state_->recv(); }
  std::optional<T> recv_for(std::chrono::milliseconds t) { return state_->recv_for(t); }
  std::optional<T> try_recv() { return state_->try_recv(); }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace korvik::remote
