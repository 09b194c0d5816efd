// Native crash capture: a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) leaves
// a "crash-native" report and wakes the watcher thread, which starts the reporter while
// the faulting thread waits for it (at most 5 s); then the signal ends the process as it
// would have. Everything the handler needs is prepared at installation: it allocates
// nothing, takes no lock and uses only async-signal-safe calls, on the thread's
// alternate stack (os::prepare_thread), so a stack overflow is reported too.
#pragma once

#include "app/src/build_identity.h"

namespace korvik::crash {

inline constexpr const char* kNativeLogTarget = "korvik_desktop::crash_native";
inline constexpr int kAnswerWaitMs = 5000;
inline constexpr int kSecondFaultWaitMs = 10000;

// Once per process; a second call does nothing. Quiet: the report without a reporter.
void install_crash_filter(const app::BuildIdentity& identity, bool quiet);

}  // namespace korvik::crash
