// Foreground tasks: C++20 coroutines that run on the UI thread and await channels fed
// by other threads, timers and background work. Dropping a Task cancels it (its frame
// is destroyed at the next safe point); detach() lets it run to the end.
#pragma once

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvik::ui {

// Hands a function to the UI thread from any thread; set by the app.
using PostFn = std::function<void(std::function<void()>)>;

struct TaskCore : std::enable_shared_from_this<TaskCore> {
  std::coroutine_handle<> handle;
  PostFn post;
  bool done = false;
  bool running = false;
  std::function<void()> on_done;
  std::shared_ptr<TaskCore> self_while_detached;
  ~TaskCore() {
    if (handle) handle.destroy();
  }
  TaskCore() = default;
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  void resume() {
    if (done || !handle || running) return;
    auto keep = shared_from_this();
    running = true;
    handle.resume();
    running = false;
    if (handle.done()) finish();
  }
  void finish() {
    done = true;
    if (on_done) std::exchange(on_done, nullptr)();
    self_while_detached.reset();
  }
  // A waker may be called from any thread; it resumes the task on the UI thread if it
  // still exists.
  std::function<void()> waker() {
    std::weak_ptr<TaskCore> weak = weak_from_this();
    PostFn p = post;
    return [weak, p] {
      p([weak] {
        if (auto core = weak.lock()) core->resume();
      });
    };
  }
};

struct PromiseBase {
  std::weak_ptr<TaskCore> core;
  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void unhandled_exception() { std::terminate(); }
  std::function<void()> waker() const {
    auto c = core.lock();
    return c ? c->waker() : std::function<void()>([] {});
  }
};

template <typename T>
class Task;

template <typename T>
struct TaskPromise : PromiseBase {
  std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
  Task<T> get_return_object();
  void return_value(T v) { *result = std::move(v); }
};

template <>
struct TaskPromise<void> : PromiseBase {
  Task<void> get_return_object();
  void return_void() {}
};

template <typename T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = TaskPromise<T>;
  Task() = default;
  explicit Task(std::coroutine_handle<promise_type> h) : core_(std::make_shared<TaskCore>()) {
    core_->handle = h;
    h.promise().core = core_;
    if constexpr (!std::is_void_v<T>) result_ = h.promise().result;
  }
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  // Lets the task run to its end without a handle.
  void detach() {
    if (core_ && !core_->done) core_->self_while_detached = core_;
    core_.reset();
  }
  bool is_ready() const { return core_ && core_->done; }
  bool valid() const { return core_ != nullptr; }
  // The result of a finished task.
  template <typename U = T>
    requires(!std::is_void_v<U>)
  const std::optional<U>& result() const {
    return *result_;
  }
  // Started by the app: schedules the first step on the UI thread.
  void start(PostFn post) {
    core_->post = std::move(post);
    core_->waker()();
  }
  const std::shared_ptr<TaskCore>& core() const { return core_; }

  // Awaiting a task from another task.
  bool await_ready() const { return !core_ || core_->done; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> h) {
    core_->on_done = h.promise().waker();
    if (!core_->post) {
      // A task awaited before it was spawned runs on its awaiter's executor.
      if (auto parent = h.promise().core.lock()) start(parent->post);
    }
  }
  auto await_resume() {
    if constexpr (!std::is_void_v<T>) return std::move(*result_);
  }

 private:
  std::shared_ptr<TaskCore> core_;
  std::shared_ptr<std::optional<T>> result_;
};

template <typename T>
Task<T> TaskPromise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

// An unbounded channel: any thread sends, the UI thread receives. recv() ends with
// nullopt once every sender is gone and the queue is drained.
template <typename T>
class Channel {
  struct State {
    std::mutex mutex;
    std::deque<T> queue;
    size_t senders = 0;
    bool receiver_alive = true;
    std::function<void()> waiter;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    Sender(const Sender& o) : Sender(o.state_) {}
    Sender& operator=(const Sender& o) {
      if (this != &o) {
        release();
        state_ = o.state_;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
      }
      return *this;
    }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) release(), state_ = std::move(o.state_);
      return *this;
    }
    ~Sender() { release(); }
    // False when the receiver is gone.
    bool send(T value) {
      std::function<void()> wake;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(value));
        wake = std::exchange(state_->waiter, nullptr);
      }
      if (wake) wake();
      return true;
    }

   private:
    void release() {
      if (!state_) return;
      std::function<void()> wake;
      {
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) wake = std::exchange(state_->waiter, nullptr);
      }
      if (wake) wake();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    // What is still queued goes with the receiver, so nothing a sender handed over (such
    // as a reply channel someone waits on) outlives it; dropped outside the lock.
    ~Receiver() {
      if (!state_) return;
      std::deque<T> unread;
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->waiter = nullptr;
      unread.swap(state_->queue);
    }
    std::optional<T> try_recv() {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty()) return std::nullopt;
      T v = std::move(state_->queue.front());
      state_->queue.pop_front();
      return v;
    }
    struct RecvAwaiter {
      State* state;
      bool await_ready() {
        std::lock_guard lock(state->mutex);
        return !state->queue.empty() || state->senders == 0;
      }
      template <typename P>
      bool await_suspend(std::coroutine_handle<P> h) {
        std::lock_guard lock(state->mutex);
        if (!state->queue.empty() || state->senders == 0) return false;
        state->waiter = h.promise().waker();
        return true;
      }
      std::optional<T> await_resume() {
        std::lock_guard lock(state->mutex);
        if (state->queue.empty()) return std::nullopt;
        T v = std::move(state->queue.front());
        state->queue.pop_front();
        return v;
      }
    };
    RecvAwaiter recv() { return {state_.get()}; }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> create() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

template <typename T>
auto channel() {
  return Channel<T>::create();
}

}  // namespace korvik::ui
