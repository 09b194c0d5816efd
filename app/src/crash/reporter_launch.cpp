/*
 * Starts the reporter as a separate process and holds the flag that limits it to one start.
 * Callers claim the flag first and then launch; the launch functions do not check it themselves.
 */
#include "app/src/crash/reporter_launch.h"

#include <signal.h>
#include <spawn.h>
#include <string>

extern char** environ;

namespace korvik::crash {

// The constexpr constructor gives the flag its value before any code runs, so the first call needs
// no initialisation guard, even from a signal handler.
std::atomic<bool>& reporter_started() {
  static std::atomic<bool> flag{false};
  return flag;
}

// The exchange is atomic, so of several threads racing here exactly one gets false, which is its
// go-ahead to start the reporter.
bool claim_reporter_start() { return reporter_started().exchange(true); }

bool spawn_reporter(char* const argv[]) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  ::posix_spawnattr_init(&attributes);
  // The failing process may be inside a signal handler or ignore SIGPIPE.
  sigset_t all, none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // posix_spawn takes argv[0] as a path and does not search PATH.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv, environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

bool launch_crash_reporter(const std::filesystem::path& executable, ReportViewKind kind,
                           const std::filesystem::path& report) {
  if (executable.empty()) return false;
  std::string program = executable.string();
  std::string option = kind == ReportViewKind::Window ? "--report-window" : "--report-crash";
  std::string path = report.string();
  char* argv[] = {program.data(), option.data(), path.data(), nullptr};
  return spawn_reporter(argv);
}

}  // namespace korvik::crash
