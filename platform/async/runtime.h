// A runtime: named worker threads over one Asio io_context on which tasks
// (Task<T> coroutines) run, plus a pool of named threads for blocking work.
//
// Every task runs on a strand of its own, so a task (and everything it awaits,
// the arms of a select included) runs on one thread at a time, like a task of
// a work-stealing runtime; tasks run in parallel with each other.
//
//   Runtime rt("link-host", 2);
//   JoinHandle<int> h = rt.spawn([]() -> Task<int> { co_await sleep(10ms); co_return 7; });
//   std::expected<int, JoinError> r = h.wait();      // from a plain thread
//   ... inside a task:  auto r = co_await h.join();
//
// Spawning a lambda (not the Task it returns) keeps the lambda and its
// captures alive for the whole task; spawning `lambda()` would not.
#pragma once

#include "platform/async/detail/wait_list.h"
#include "platform/async/task.h"

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvik::async {

class Runtime;

namespace detail {

// What the runtime, the handles and a task set share about one task.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore();
  virtual ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  // List 0: tasks waiting for the end. Also guards the end state.
  WaitList waits;

  void abort();
  bool finished() const;
  // The same with `waits.mu` already held.
  bool finished_unlocked() const { return finished_; }
  // After the end: the error, if the task gave no result.
  std::optional<JoinError> error() const;
  // Runs fn once the task has ended (at once when it has already).
  void on_end(std::function<void()> fn);
  void block_until_end();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend void launch(Runtime&, Task<void>, std::shared_ptr<TaskCore>, Executor);
  void finish(bool started, std::exception_ptr error);

  std::unique_ptr<Impl> impl_;
  bool finished_ = false;
  std::optional<JoinError> error_;
  std::vector<std::function<void()>> on_end_;
};

template <typename T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
class TaskState final : public TaskCore {
 public:
  std::optional<TaskValue<T>> value;

  std::expected<T, JoinError> take() {
    if (auto e = error()) return std::unexpected(*e);
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      if (!value) return std::unexpected(JoinError::failed);  // already taken
      T v = std::move(*value);
      value.reset();
      return v;
    }
  }
};

template <typename T>
Task<void> run_and_keep(Task<T> task, std::shared_ptr<TaskState<T>> state) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    state->value.emplace();
  } else {
    state->value.emplace(co_await std::move(task));
  }
}

// Keeps a callable (and its captures) alive for as long as the Task it makes.
template <typename F>
auto call_owned(F f) -> std::invoke_result_t<F&> {
  co_return co_await f();
}

template <typename F>
concept TaskFactory = std::invocable<F&> && requires(F& f) {
  { f() } -> std::convertible_to<Task<typename std::invoke_result_t<F&>::value_type>>;
};

// An empty `strand`: a strand of its own.
void launch(Runtime& runtime, Task<void> body, std::shared_ptr<TaskCore> core,
            Executor strand = {});
Task<void> wait_end(std::shared_ptr<TaskCore> core);

template <typename T>
Task<std::expected<T, JoinError>> join(std::shared_ptr<TaskState<T>> state) {
  co_await wait_end(state);
  co_return state->take();
}

// Collects the ends of the tasks of one task set.
class TaskSetCore : public std::enable_shared_from_this<TaskSetCore> {
 public:
  WaitList waits;  // list 0: the waiter of join_next
  void add(std::shared_ptr<TaskCore> task);
  std::size_t size() const;
  void abort_all();
  std::vector<std::shared_ptr<TaskCore>> running;
  std::vector<std::shared_ptr<TaskCore>> ended;
};
// The next task of the set to end, or null when the set is empty.
Task<std::shared_ptr<TaskCore>> next_end(std::shared_ptr<TaskSetCore> set);

void submit_blocking(std::move_only_function<void()> job);

template <typename R>
struct BlockingSlot {
  WaitList waits;  // list 0: the awaiting task
  bool done = false;
  std::optional<TaskValue<R>> value;
  std::exception_ptr error;

  template <typename F>
  void run(F& f) noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        value.emplace();
      } else {
        value.emplace(f());
      }
    } catch (...) {
      error = std::current_exception();
    }
    finish();
  }
  void finish() {
    std::lock_guard lock(waits.mu);
    done = true;
    waits.wake_all(0);
  }
};

std::exception_ptr pool_closed_error();

// A queued blocking job; one dropped unrun (the pool shut down) fails its waiter.
template <typename R, typename F>
struct BlockingJob {
  std::shared_ptr<BlockingSlot<R>> slot;
  F f;

  BlockingJob(std::shared_ptr<BlockingSlot<R>> s, F fn) : slot(std::move(s)), f(std::move(fn)) {}
  BlockingJob(BlockingJob&&) noexcept = default;
  ~BlockingJob() {
    if (!slot) return;
    slot->error = pool_closed_error();
    slot->finish();
  }
  void operator()() {
    auto s = std::move(slot);
    s->run(f);
  }
};

}  // namespace detail

// Stops one task from anywhere; copies refer to the same task.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
  void abort() const {
    if (core_) core_->abort();
  }
  bool is_finished() const { return !core_ || core_->finished(); }

 private:
  std::shared_ptr<detail::TaskCore> core_;
};

// The handle of a spawned task. Dropping it detaches the task (it keeps
// running); abort() stops it at its next await point.
template <typename T = void>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  explicit operator bool() const { return state_ != nullptr; }
  void abort() const {
    if (state_) state_->abort();
  }
  bool is_finished() const { return state_ && state_->finished(); }
  AbortHandle abort_handle() const { return AbortHandle(state_); }

  // Waits for the end: the result, or why there is none. The result can be
  // taken once. Abandoning the wait does not stop the task.
  Task<std::expected<T, JoinError>> join() const { return detail::join(state_); }

  // The same for plain threads (not for a runtime's worker threads).
  std::expected<T, JoinError> wait() const {
    state_->block_until_end();
    return state_->take();
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// The pool for blocking work grows on demand up to max_threads threads.
struct BlockingOptions {
  std::string name;  // thread name; empty: the runtime's name (cut to 10 bytes) + "-pool"
  unsigned max_threads = 16;
};

class Runtime {
 public:
  // Thread names keep at most 15 bytes.
  explicit Runtime(std::string name = "korvik-async", unsigned worker_threads = 2,
                   BlockingOptions blocking = {});
  // Shuts down (see shutdown()). Must not run on one of its own threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  template <typename T>
  JoinHandle<T> spawn(Task<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>();
    detail::launch(*this, detail::run_and_keep(std::move(task), state), state);
    return JoinHandle<T>(std::move(state));
  }
  template <detail::TaskFactory F>
  auto spawn(F f) {
    return spawn(detail::call_owned(std::move(f)));
  }
  // The same on `strand`, a strand over this runtime's executor that other work runs on
  // too (an I/O object's): the task runs one at a time with that work, and reaches it
  // without a hop through the scheduler.
  template <typename T>
  JoinHandle<T> spawn_on(Executor strand, Task<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>();
    detail::launch(*this, detail::run_and_keep(std::move(task), state), state, std::move(strand));
    return JoinHandle<T>(std::move(state));
  }
  template <detail::TaskFactory F>
  auto spawn_on(Executor strand, F f) {
    return spawn_on(std::move(strand), detail::call_owned(std::move(f)));
  }

  // Runs a task and blocks the calling plain thread until it ends.
  template <typename T>
  std::expected<T, JoinError> block_on(Task<T> task) {
    if (detail::on_worker_thread()) detail::fatal("block_on called on a runtime worker thread");
    return spawn(std::move(task)).wait();
  }
  template <detail::TaskFactory F>
  auto block_on(F f) {
    return block_on(detail::call_owned(std::move(f)));
  }

  // Aborts every task, waits up to `grace` for them to end, then stops the
  // worker threads and joins the blocking pool (a running blocking job is
  // waited for; queued ones are dropped). Tasks spawned afterwards are aborted
  // at once. Safe to call more than once.
  void shutdown(Duration grace = std::chrono::seconds(2));
  // The first half of shutdown(): the tasks are aborted and the worker threads joined,
  // but the blocking pool's running jobs are not waited for (shutdown() does that, and
  // must still be called, or the destructor calls it). A worker is held only by the
  // handler it runs, so this ends soon after `grace`.
  void stop_workers(Duration grace = std::chrono::seconds(2));

  // The io_context's executor, for I/O objects (sockets, timers, resolvers).
  Executor executor() const;
  const std::string& name() const;

  // The runtime whose worker or blocking thread this is, else null.
  static Runtime* current() noexcept;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The runtime of the calling worker or blocking thread; stops the process
// with a message on any other thread.
Runtime& current_runtime();

// Spawns on the runtime of the calling thread.

template <typename T>
JoinHandle<T> spawn(Task<T> task) {
  return current_runtime().spawn(std::move(task));
}
template <detail::TaskFactory F>
auto spawn(F f) {
  return current_runtime().spawn(std::move(f));
}
template <typename T>
JoinHandle<T> spawn_on(Executor strand, Task<T> task) {
  return current_runtime().spawn_on(std::move(strand), std::move(task));
}

// Lets the other work of this thread run before the task goes on.
Task<void> yield_now();

// Runs f on the current runtime's blocking pool and awaits its result (an
// exception of f is rethrown here). Abandoning the wait does not stop f.
template <typename F>
Task<std::invoke_result_t<F&>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto slot = std::make_shared<detail::BlockingSlot<R>>();
  detail::submit_blocking(detail::BlockingJob<R, F>(slot, std::move(f)));
  auto* s = slot.get();
  co_await detail::wait(detail::wait_list_of(slot), 0, 0, [s] { return s->done; });
  if (slot->error) std::rethrow_exception(slot->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot->value);
}

// A group of tasks of one result type that ends with its owner: dropping the
// set aborts what still runs; shutdown() aborts and waits for the ends.
template <typename T = void>
class TaskSet {
 public:
  TaskSet() : core_(std::make_shared<detail::TaskSetCore>()) {}
  explicit TaskSet(Runtime& runtime)
      : runtime_(&runtime), core_(std::make_shared<detail::TaskSetCore>()) {}
  ~TaskSet() {
    if (core_) core_->abort_all();
  }
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&& other) noexcept {
    if (this != &other) {
      if (core_) core_->abort_all();
      runtime_ = other.runtime_;
      core_ = std::move(other.core_);
    }
    return *this;
  }

  AbortHandle spawn(Task<T> task) {
    Runtime& rt = runtime_ ? *runtime_ : current_runtime();
    auto state = std::make_shared<detail::TaskState<T>>();
    core_->add(state);
    detail::launch(rt, detail::run_and_keep(std::move(task), state), state);
    return AbortHandle(state);
  }
  template <detail::TaskFactory F>
  AbortHandle spawn(F f) {
    return spawn(detail::call_owned(std::move(f)));
  }

  // Tasks spawned and not yet taken by join_next.
  std::size_t size() const { return core_->size(); }
  bool empty() const { return size() == 0; }

  // The result of the next task to end, in the order they end; none once the
  // set is empty. Abandoning the wait loses no result.
  Task<std::optional<std::expected<T, JoinError>>> join_next() { return next(core_); }

  void abort_all() { core_->abort_all(); }

  // Aborts every task and waits until all have ended; their results are dropped.
  Task<void> shutdown() { return drain(core_); }

 private:
  static Task<std::optional<std::expected<T, JoinError>>> next(
      std::shared_ptr<detail::TaskSetCore> core) {
    auto ended = co_await detail::next_end(core);
    if (!ended) co_return std::nullopt;
    co_return std::static_pointer_cast<detail::TaskState<T>>(ended)->take();
  }
  static Task<void> drain(std::shared_ptr<detail::TaskSetCore> core) {
    core->abort_all();
    for (;;) {
      auto ended = co_await detail::next_end(core);
      if (!ended) break;
    }
  }

  Runtime* runtime_ = nullptr;
  std::shared_ptr<detail::TaskSetCore> core_;
};

}  // namespace korvik::async
