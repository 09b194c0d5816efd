// Losing select arms end without an exception.
//
// A select cancels its losing arms synchronously, on the task's strand. A wait
// of this runtime's own (channels, watches, locks, notifications, sleeps) that
// is cancelled then drops its completion handler instead of completing with
// operation_aborted: Asio destroys the dropped coroutine stack through the
// executor, so the arm's destructors run but no catch block does. Unwinding
// every frame of every loser as an exception cost a trip through the C++
// unwinder, and loops racing each receive against a stop signal paid it for
// every message. Other cancellations (aborts, a select that is aborted, other
// libraries' operations) unwind as before.
#pragma once

namespace korvik::async::detail {

// Whether the calling thread is cancelling the losing arms of a select now.
bool dropping_losers() noexcept;

}  // namespace korvik::async::detail
