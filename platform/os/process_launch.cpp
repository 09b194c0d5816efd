/*
 * Builds the child's environment and argument vectors, spawns it and leaves a detached thread to
 * collect its exit status. An error comes back only when the spawn fails; how the program later
 * ends is not reported. The pointers in argv and envp point into local strings, which must stay
 * unchanged until posix_spawn has returned.
 */
#include "platform/os/process_launch.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace korvik::os {

std::expected<void, IoError> spawn_detached(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env_overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    bool overridden = false;
    for (const auto& [name, value] : env_overrides) {
      // The "=" check makes the whole name match: an override of PATH drops "PATH=/bin" but keeps
      // "PATHX=1".
      overridden |= text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=';
    }
    if (!overridden) env.emplace_back(text);
  }
  for (const auto& [name, value] : env_overrides) env.push_back(name + "=" + value);

  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> arg_copies = args;
  for (auto& arg : arg_copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // This process ignores SIGPIPE; the child gets the default back.
  posix_spawnattr_t attributes;
  if (int rc = ::posix_spawnattr_init(&attributes); rc != 0)
    return std::unexpected(IoError::from_errno(rc));
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, so rc goes to from_errno
  // directly.
  int rc =
      ::posix_spawn(&pid, program_text.c_str(), nullptr, &attributes, argv.data(), envp.data());
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  // Reaped when it ends, however long it runs, so it never stays a zombie; a waiter
  // that cannot start leaves it to be reaped at exit.
  try {
    std::thread([pid] {
      ::pthread_setname_np(::pthread_self(), "child-reaper");
      // Waiting for this pid alone leaves the exit status of other children to their own waiters.
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    }).detach();
  } catch (const std::system_error&) {}
  return {};
}

}  // namespace korvik::os
