// Starting the crash reporter: this executable again with "--report-crash" or
// "--report-window" and the report's path, at most once per process.
#pragma once

#include <atomic>
#include <filesystem>

namespace korvik::crash {

enum class ReportViewKind { Crash, Window };

// The process-wide one-time flag: whoever sets it first starts the one reporter.
// Lock-free, so the signal handler may exchange it too.
std::atomic<bool>& reporter_started();
// Sets the flag; true when it was set already.
bool claim_reporter_start();

// Starts `argv` (the program's path first) with every signal at its default, none
// blocked and every descriptor above 2 closed; allocates nothing itself, so the crash
// watcher may call it while the heap is broken.
bool spawn_reporter(char* const argv[]);

// Starts the reporter with every descriptor above 2 closed and does not wait for it;
// false when it could not be started.
bool launch_crash_reporter(const std::filesystem::path& executable, ReportViewKind kind,
                           const std::filesystem::path& report);

}  // namespace korvik::crash
