/*
 * Spawns tasks as coroutines on strands over one io_context, tracks them until they end and tears
 * everything down in order. launch records a task in the runtime's live map; its completion
 * handler marks the core finished, which wakes waiters and runs the on_end hooks, and then removes
 * it from the map. A task set is fed by such a hook, and next_end hands out what it collected.
 * Where both mutexes are held, the runtime's mu is taken before the core's waits.mu. Shutdown
 * aborts live tasks, waits for the map to empty, then ends the workers and the pool.
 */
#include "platform/async/runtime.h"

#include "platform/async/blocking_pool.h"
#include "platform/os/panic.h"
#include "platform/os/thread.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_map>

namespace korvik::async {

namespace {
thread_local Runtime* tls_runtime = nullptr;
thread_local bool tls_worker = false;
}  // namespace

std::string_view text(JoinError error) {
  switch (error) {
    case JoinError::aborted:
      return "task was aborted";
    case JoinError::failed:
      return "task failed";
  }
  return "task failed";
}

std::string_view text(RecvError error) {
  switch (error) {
    case RecvError::empty:
      return "channel is empty";
    case RecvError::closed:
      return "channel is closed";
  }
  return "channel is closed";
}

std::string_view text(Elapsed) { return "deadline has elapsed"; }

namespace detail {

std::exception_ptr pool_closed_error() {
  return std::make_exception_ptr(boost::system::system_error(boost::asio::error::shut_down));
}

void throw_aborted() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

void fatal(const char* message) noexcept { os::panic(std::string("korvik async: ") + message); }

bool on_worker_thread() noexcept { return tls_worker; }

void name_thread(const std::string& name) { os::prepare_thread(name); }

void enter_runtime_thread(Runtime* runtime, bool worker) {
  tls_runtime = runtime;
  tls_worker = worker;
}

struct TaskCore::Impl {
  // The task's strand; guarded by the core's mutex and dropped when the task
  // ends, since it must not outlive the runtime's io_context.
  Executor strand;
  boost::asio::cancellation_signal signal;
  // launch sets launched and then reads abort_requested, while abort() sets abort_requested and
  // then reads launched. With sequentially consistent atomics at least one side sees the other's
  // flag, so a request racing with the launch is not lost.
  std::atomic<bool> launched{false};
  std::atomic<bool> abort_requested{false};
  bool ended_on_strand = false;  // touched only on the strand
};

// The signal is emitted from a handler on the task's own strand, because a cancellation_signal
// must not be used concurrently with the coroutine it cancels. The captured pointer keeps the core
// alive until that handler runs.
void emit_abort(const std::shared_ptr<TaskCore>& core) {
  Executor strand;
  {
    std::lock_guard lock(core->waits.mu);
    strand = core->impl().strand;
  }
  if (!strand) return;  // already ended
  boost::asio::post(strand, [self = core] {
    auto& impl = self->impl();
    // The task may end after the post above but before this handler runs.
    if (!impl.ended_on_strand) impl.signal.emit(boost::asio::cancellation_type::terminal);
  });
}

TaskCore::TaskCore() : impl_(std::make_unique<Impl>()) {}
TaskCore::~TaskCore() = default;

void TaskCore::abort() {
  if (impl_->abort_requested.exchange(true)) return;
  // Not launched yet: launch sees the request and emits it.
  if (impl_->launched.load()) emit_abort(shared_from_this());
}

bool TaskCore::finished() const {
  std::lock_guard lock(waits.mu);
  return finished_;
}

std::optional<JoinError> TaskCore::error() const {
  std::lock_guard lock(waits.mu);
  return error_;
}

// The finished_ test and the push share one critical section with the swap in finish(), so a hook
// is either queued in time or run here, and runs once.
void TaskCore::on_end(std::function<void()> fn) {
  {
    std::lock_guard lock(waits.mu);
    if (!finished_) {
      on_end_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void TaskCore::block_until_end() {
  // A blocked worker cannot run handlers; with a single worker the awaited task could never
  // finish.
  if (on_worker_thread()) fatal("waiting for a task on a runtime worker thread");
  std::unique_lock lock(waits.mu);
  waits.block(lock, [this] { return finished_; });
}

void TaskCore::finish(bool started, std::exception_ptr error) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(waits.mu);
    finished_ = true;
    if (!started) {
      error_ = JoinError::aborted;
    } else if (error) {
      // Once an abort was requested, whatever exception ends the task counts as aborted. A task
      // that returns normally despite the request has no error and keeps its result.
      error_ = impl_->abort_requested.load() ? JoinError::aborted : JoinError::failed;
    }
    hooks.swap(on_end_);
    waits.wake_all(0);
  }
  // Hooks run after the lock is released, since one that calls finished() or error() would lock
  // the same mutex again.
  for (auto& hook : hooks) hook();
}

Task<void> wait_end(std::shared_ptr<TaskCore> core) {
  auto* c = core.get();
  // The predicate runs with the mutex held, so it reads the state directly.
  co_await wait(wait_list_of(core), 0, 0, [c] { return c->finished_unlocked(); });
}

}  // namespace detail

struct Runtime::Impl {
  // The pool's default name reads the member name, not the moved-from parameter, so name must stay
  // declared before pool. For example "korvik-async" is cut to "korvik-asy" and gives
  // "korvik-asy-pool", 15 bytes.
  Impl(Runtime& self, std::string thread_name, unsigned threads, BlockingOptions blocking)
      : name(std::move(thread_name)),
        io(static_cast<int>(threads)),
        work(boost::asio::make_work_guard(io)),
        pool(self, blocking.name.empty() ? name.substr(0, 10) + "-pool" : blocking.name,
             blocking.max_threads) {}

  void forget(detail::TaskCore* core) {
    std::lock_guard lock(mu);
    live.erase(core);
    if (live.empty()) cv.notify_all();
  }

  std::string name;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  detail::BlockingPool pool;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<detail::TaskCore*, std::shared_ptr<detail::TaskCore>> live;
  // Counts the threads still in their run loop, which lets stop_workers wait with a time limit;
  // std::thread::join has none.
  unsigned running_workers = 0;
  // While only shutting_down is set, new tasks are still launched but with an abort already
  // requested. Once stopped is set, launch refuses them.
  bool shutting_down = false;
  bool stopped = false;
};

Runtime::Runtime(std::string name, unsigned worker_threads, BlockingOptions blocking) {
  unsigned n = std::max(1u, worker_threads);
  impl_ = std::make_unique<Impl>(*this, std::move(name), n, std::move(blocking));
  // Set before the first thread starts, because each worker decrements it on leaving.
  impl_->running_workers = n;
  for (unsigned i = 0; i < n; ++i) {
    impl_->workers.emplace_back([this] {
      detail::name_thread(impl_->name);
      detail::enter_runtime_thread(this, true);
      for (;;) {
        try {
          // Returns normally only once the io_context is stopped or out of work; the work guard
          // keeps idle workers in here until stop_workers resets it.
          impl_->io.run();
          break;
        } catch (...) {
          // A handler let an exception escape; the other tasks keep running.
        }
      }
      std::lock_guard lock(impl_->mu);
      if (--impl_->running_workers == 0) impl_->cv.notify_all();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown(Duration grace) {
  stop_workers(grace);
  impl_->pool.shutdown();
  // Tasks that did not end in time: their handles may outlive the io_context,
  // their strands must not.
  std::lock_guard lock(impl_->mu);
  for (auto& [raw, core] : impl_->live) {
    std::lock_guard core_lock(core->waits.mu);
    // With the strand empty, a later abort() through a surviving handle finds nothing to post to
    // and returns.
    core->impl().strand = Executor();
    core->impl().signal.slot().clear();
  }
}

void Runtime::stop_workers(Duration grace) {
  // A worker calling this would have to join itself.
  if (tls_runtime == this) detail::fatal("runtime shut down from one of its own threads");
  std::vector<std::shared_ptr<detail::TaskCore>> tasks;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->shutting_down = true;
    // Owning copies keep the cores valid for the abort loop, although tasks may end and be
    // forgotten meanwhile.
    for (auto& [raw, core] : impl_->live) tasks.push_back(core);
  }
  for (auto& t : tasks) t->abort();
  tasks.clear();
  auto until = Clock::now() + grace;
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_until(lock, until, [this] { return impl_->live.empty(); });
    // Set in the critical section that ends the wait, so no task can enter live afterwards, even
    // if the grace period ran out with some left.
    impl_->stopped = true;
  }
  // Let the handlers still queued (the last wake-ups, releases) run out, then stop.
  impl_->work.reset();
  {
    std::unique_lock lock(impl_->mu);
    // The rest of the grace period is used, but at least 100 ms. If tasks end 50 ms into a 2 s
    // grace, up to 1950 ms remain; if they used it all, 100 ms do.
    impl_->cv.wait_until(lock, std::max(until, Clock::now() + std::chrono::milliseconds(100)),
                         [this] { return impl_->running_workers == 0; });
  }
  impl_->io.stop();
  for (auto& w : impl_->workers) {
    if (w.joinable()) w.join();
  }
}

Executor Runtime::executor() const { return impl_->io.get_executor(); }

const std::string& Runtime::name() const { return impl_->name; }

Runtime* Runtime::current() noexcept { return tls_runtime; }

namespace detail {

namespace {
// Operations that may complete at once between two passes through the executor.
constexpr unsigned kCheckpointBudget = 128;
thread_local unsigned tls_budget = kCheckpointBudget;
}  // namespace

bool spend_budget() noexcept {
  // The budget belongs to the thread, not to a task: 127 calls return false, and the 128th returns
  // true and refills it.
  if (--tls_budget != 0) return false;
  tls_budget = kCheckpointBudget;
  return true;
}

Task<void> pass_through_executor() {
  Executor ex = co_await boost::asio::this_coro::executor;
  // post never resumes inline, so handlers that are already queued get a turn first.
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

}  // namespace detail

Task<void> yield_now() { return detail::pass_through_executor(); }

Runtime& current_runtime() {
  if (!tls_runtime) detail::fatal("no runtime on this thread");
  return *tls_runtime;
}

namespace detail {

void launch(Runtime& runtime, Task<void> body, std::shared_ptr<TaskCore> core, Executor given) {
  auto& rt = runtime.impl();
  auto& ci = core->impl();
  Executor strand;
  {
    std::lock_guard lock(rt.mu);
    if (!rt.stopped) {
      rt.live.emplace(core.get(), core);
      if (rt.shutting_down) ci.abort_requested.store(true);
      strand = given ? std::move(given) : Executor(boost::asio::make_strand(rt.io));
      std::lock_guard core_lock(core->waits.mu);
      ci.strand = strand;
    }
  }
  // Only a stopped runtime leaves the strand empty. The body is then destroyed without having run,
  // and the task reports aborted.
  if (!strand) {
    core->finish(false, nullptr);
    return;
  }
  Runtime::Impl* rtp = &rt;
  boost::asio::co_spawn(strand, std::move(body),
                        boost::asio::bind_cancellation_slot(
                            ci.signal.slot(), [core, rtp](std::exception_ptr e) mutable {
                              auto& impl = core->impl();
                              impl.ended_on_strand = true;
                              Executor strand;
                              {
                                std::lock_guard lock(core->waits.mu);
                                // Taking the strand out under the mutex makes emit_abort see an
                                // ended task; the local copy serves the final post.
                                strand = std::move(impl.strand);
                                impl.strand = Executor();
                              }
                              // The slot's handler keeps an executor, which must not
                              // outlive the io_context; nothing emits on it any more.
                              impl.signal.slot().clear();
                              core->finish(true, e);
                              // Comes after finish(), so stop_workers counts the task as live
                              // until its hooks have run.
                              rtp->forget(core.get());
                              // Released only after the coroutine's own frame is gone.
                              boost::asio::post(strand, [c = std::move(core)] {});
                            }));
  // Set only after co_spawn has returned, because an emit before the slot has a handler would
  // reach nothing. If the task has already ended, emit_abort finds no strand.
  ci.launched.store(true);
  if (ci.abort_requested.load()) emit_abort(core);
}

void TaskSetCore::add(std::shared_ptr<TaskCore> task) {
  {
    std::lock_guard lock(waits.mu);
    // Listed before on_end is called, and with the lock released again, because the hook runs at
    // once for a task that has ended and must both lock the set and find the task.
    running.push_back(task);
  }
  // The set owns the task and the task owns the hook, so a strong pointer here would form a cycle.
  std::weak_ptr<TaskSetCore> weak = weak_from_this();
  TaskCore* raw = task.get();
  task->on_end([weak, raw] {
    auto set = weak.lock();
    if (!set) return;
    std::lock_guard lock(set->waits.mu);
    auto it = std::find_if(set->running.begin(), set->running.end(),
                           [raw](auto& t) { return t.get() == raw; });
    if (it == set->running.end()) return;
    set->ended.push_back(std::move(*it));
    set->running.erase(it);
    set->waits.wake_one(0);
  });
}

std::size_t TaskSetCore::size() const {
  std::lock_guard lock(waits.mu);
  return running.size() + ended.size();
}

void TaskSetCore::abort_all() {
  std::vector<std::shared_ptr<TaskCore>> tasks;
  {
    std::lock_guard lock(waits.mu);
    tasks = running;
  }
  for (auto& t : tasks) t->abort();
}

Task<std::shared_ptr<TaskCore>> next_end(std::shared_ptr<TaskSetCore> set) {
  if (spend_budget()) co_await pass_through_executor();
  // Checked before anything is taken, so an aborted caller leaves the ended task in the set.
  if (cancelled(co_await boost::asio::this_coro::cancellation_state)) throw_aborted();
  auto* s = set.get();
  for (;;) {
    {
      std::lock_guard lock(s->waits.mu);
      if (!s->ended.empty()) {
        auto t = std::move(s->ended.front());
        s->ended.erase(s->ended.begin());
        co_return t;
      }
      if (s->running.empty()) co_return nullptr;
    }
    // Waking does not reserve a task: another caller may take it first, so the loop looks again
    // under the lock.
    co_await wait(
        wait_list_of(set), 0, 0, [s] { return !s->ended.empty() || s->running.empty(); },
        [s] {
          // Passes the wake-up on while an ended task is still queued, so another waiter can take
          // it.
          if (!s->ended.empty()) s->waits.wake_one(0);
        });
  }
}

// Needs a thread that belongs to a runtime; on any other, current_runtime() stops the process.
void submit_blocking(std::move_only_function<void()> job) {
  current_runtime().impl().pool.submit(std::move(job));
}

}  // namespace detail
}  // namespace korvik::async
