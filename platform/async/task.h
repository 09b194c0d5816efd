// The coroutine type of Korvik's asynchronous runtime and the small values its
// primitives share. Every task and every waiting operation is a Task<T>, an
// Asio awaitable on the runtime's executors, so the network layer's own
// awaitables mix freely with ours.
//
// Stopping: a task is stopped through Asio cancellation. Aborting a task (or
// losing a select) emits terminal cancellation on the task's strand; the
// operation it is suspended in completes with operation_aborted, which unwinds
// the coroutine as a boost::system::system_error, and the cancelled state is
// sticky, so every later co_await throws as well. A task therefore only ever
// stops at an await point, and its destructors run. A select's loser that waits
// in one of this runtime's own waits is not unwound but has its stack destroyed
// (detail/drop.h): its destructors run, its catch blocks do not.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

namespace korvik::async {

using Executor = boost::asio::any_io_executor;

template <typename T = void>
using Task = boost::asio::awaitable<T, Executor>;

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

// Why a joined task gave no result.
enum class JoinError {
  aborted,  // stopped by abort() (or by the runtime shutting down) before it finished
  failed,   // ended with an exception of its own
};
std::string_view text(JoinError error);

// Why a receive gave no value.
enum class RecvError {
  empty,   // nothing there yet (only from the non-waiting forms)
  closed,  // nothing there and nothing will come: the sending side is gone
};
std::string_view text(RecvError error);

// A send that did not happen; the value comes back to the caller.
template <typename T>
struct SendError {
  enum Kind {
    full,    // no room now (only from the non-waiting forms)
    closed,  // the receiving side is gone or closed
  };
  Kind kind;
  T value;
};

// A time limit passed before the operation finished.
struct Elapsed {
  friend bool operator==(Elapsed, Elapsed) = default;
};
std::string_view text(Elapsed);

namespace detail {

[[noreturn]] void throw_aborted();

inline bool cancelled(const boost::asio::cancellation_state& state) noexcept {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// Every operation that can complete without suspending starts with
//   if (spend_budget()) co_await pass_through_executor();
//   if (cancelled(co_await boost::asio::this_coro::cancellation_state)) throw_aborted();
// A task looping over such an operation (sending into a closed channel, say)
// would otherwise never give its thread back, so its abort, which is
// delivered through the executor, would never arrive: every so often the
// operation passes through the executor, and an abort already delivered
// stops it there. (Inline, since a nested coroutine per operation costs a
// quarter of a channel's throughput.)
bool spend_budget() noexcept;
Task<void> pass_through_executor();

// Stops with a message for misuse that would otherwise deadlock (waiting on a
// runtime from one of its own worker threads).
[[noreturn]] void fatal(const char* message) noexcept;

// Whether the calling thread is a worker thread of some runtime.
bool on_worker_thread() noexcept;

}  // namespace detail
}  // namespace korvik::async
