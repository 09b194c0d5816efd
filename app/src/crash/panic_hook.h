// The panic hook: a panic (os::panic, or an exception that reaches std::terminate)
// leaves a "crash" report in the logs folder (else the temporary folder), a log line
// saying where, and starts the reporter once per process unless quiet or inside a
// probe scope; the backtrace is appended after the reporter started. And the report of
// a main window that could not be opened.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/src/build_identity.h"
#include "model/chain_error.h"
#include "platform/os/panic.h"

namespace korvik::crash {

// Installs the hook over the one in place (once; later calls do nothing).
void install_panic_hook(bool quiet);
// The hook's body; `previous` runs at its end.
void panic_hook(os::PanicHook previous, bool quiet, const os::PanicInfo& info);
// The crash file the hook wrote last on this thread.
std::optional<std::filesystem::path> last_crash_file();

// Writes the "start-failed" report; the path written, else where it would have been
// in the logs folder.
std::filesystem::path write_start_failure_report(const app::BuildIdentity& identity,
                                                 const ChainError& error,
                                                 const std::optional<std::string>& render_line);

// This thread's backtrace, one frame a line.
std::string capture_backtrace();

}  // namespace korvik::crash
