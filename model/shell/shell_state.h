// The process-wide shell state: the environment snapshot, "KORVIK_SHELL", the user's
// shell choice and the latest detection with the shell it resolves to.
//
// Detection touches the file system, so it runs on a short-lived detached thread
// "shell-lookup" that publishes into the state. New terminals ask for their launch
// command without waiting, except the very first of the process, which waits up to 2 s
// for the first lookup. Overlapping lookups are ordered by generation alone: a lookup
// never replaces one that was requested after it.
//
// Lock order: this state's lock, then the settings-file lock (a choice is written while
// the state's lock is held).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/shell/local_pty.h"
#include "model/shell/shell_catalogue.h"
#include "platform/os/io_error.h"

namespace korvik::shells {

using shell::ResolveError;
using shell::ResolveResult;
using shell::ShellChoice;
using shell::ShellEntry;
using shell::ShellEnvironment;

struct ShellLookup {
  std::vector<ShellEntry> detected;
  ResolveResult resolution;
};

struct ShellSummary {
  std::vector<ShellEntry> detected;
  std::optional<std::string> shell_override;
  ShellChoice choice;
  std::optional<ResolveResult> resolution;  // none before the first publication
};

struct LaunchCommands {
  PtyCommand command;
  std::optional<PtyCommand> fallback;
  // The name of a missing custom or override program replaced by the automatic pick.
  std::optional<std::string> replaced;
};
using LaunchPlan = std::expected<LaunchCommands, ResolveError>;

class ShellState : public std::enable_shared_from_this<ShellState> {
 public:
  struct Config {
    ShellEnvironment environment;
    std::optional<std::filesystem::path> settings_path;
    std::optional<std::string> shell_override;  // untrimmed, absent when blank
    std::chrono::milliseconds first_wait{2000};
    shell::FileTest file_test = shell::is_file;
  };

  // The process's state, created on first use from the environment and settings.json.
  static std::shared_ptr<ShellState> global();
  // A state of its own (tests); reads the stored choice like the global one.
  static std::shared_ptr<ShellState> create(Config config);

  ShellSummary summary();
  ShellChoice choice();
  const ShellEnvironment& environment_snapshot() const { return config_.environment; }
  const std::optional<std::string>& shell_override() const { return config_.shell_override; }

  // Counters, for tests and diagnostics.
  struct Counters {
    std::uint64_t generation, published_generation, pending;
    bool restart_requested;
  };
  Counters counters();

 private:
  explicit ShellState(Config config);
  void start_lookup_locked();
  void publish(std::uint64_t generation, std::vector<ShellEntry> detected,
               ResolveResult resolution);

  friend LaunchPlan launch_command_for_new_terminal(ShellState& state);
  friend std::expected<void, os::IoError> set_shell_choice(ShellState& state, ShellChoice choice);
  friend ShellSummary status_report(ShellState& state);

  const Config config_;
  std::mutex lock_;
  std::condition_variable lookup_published_;
  std::optional<ShellLookup> lookup_;
  ShellChoice choice_;
  std::uint64_t generation_ = 0;
  std::uint64_t published_generation_ = 0;
  std::uint64_t pending_ = 0;
  bool restart_requested_ = false;
  bool waited_once_ = false;
};

// What a new terminal starts; the first call of a state may wait up to its first wait.
LaunchPlan launch_command_for_new_terminal(ShellState& state);
// Stores the choice in settings.json (member "shell") and resolves it.
std::expected<void, os::IoError> set_shell_choice(ShellState& state, ShellChoice choice);
// Detects and resolves on the caller's thread, publishes and returns the result.
ShellSummary status_report(ShellState& state);

// The label trimmed; else the shell's display name (a local pane's shell); else the
// catalogue's name for a local shell.
std::string label_or_default(const std::optional<std::string>& label, bool english,
                             std::string_view shell_name = {});
// Started while no detection exists yet: the login shell, then /bin/sh.
std::pair<PtyCommand, PtyCommand> fallback_launch_command(const ShellEnvironment& env);
LaunchPlan launch_plan(const ResolveResult& resolution, const std::vector<ShellEntry>& detected,
                       const ShellEnvironment& env);

}  // namespace korvik::shells
