// The local shell checks of "--smoke": the fallback shell on a real pseudo terminal with
// a pane's engine, key encoder and output path, driven like a user: the prompt, the
// working directory its hook reports through OSC 7, an echo, a Unicode text, a resize
// and the exit. No window: the screen is read as row texts, and a time-out writes the
// whole screen to standard error.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/src/diagnose/shell_probe.h"
#include "model/chain_error.h"

namespace korvik::smoke {

struct SmokeShell {
  PtyCommand command;
  std::shared_ptr<LocalPty> pty;
  std::unique_ptr<ghostty::TerminalSession> session;
  PtyOutput output;
};

// The waits' limits, kept together so tests can shorten them.
struct ShellWaits {
  std::chrono::milliseconds screen{std::chrono::seconds(45)};
  std::chrono::milliseconds osc7{std::chrono::seconds(5)};
  std::chrono::milliseconds exit{std::chrono::seconds(5)};
};

// The shell with the given command (the fallback shell in the run).
std::expected<SmokeShell, ChainError> start_shell_with(const PtyCommand& command);
std::expected<SmokeShell, ChainError> start_shell();
std::expected<void, ChainError> run_shell_checks(SmokeShell& shell,
                                                 std::chrono::steady_clock::time_point start,
                                                 const ShellWaits& waits = {});
void stop_shell(SmokeShell shell, const ShellWaits& waits = {});

std::expected<std::vector<std::string>, ChainError> wait_for_shell_prompt(
    PtyOutput& output, ghostty::TerminalSession& session, std::chrono::milliseconds limit);
std::expected<std::vector<std::string>, ChainError> wait_for_row_text(
    PtyOutput& output, ghostty::TerminalSession& session, std::string_view needle,
    std::string_view label, std::size_t rows_needed, std::chrono::milliseconds limit);
std::expected<std::string, ChainError> wait_for_osc7(PtyOutput& output,
                                                     ghostty::TerminalSession& session,
                                                     std::chrono::milliseconds limit);
// The prompt rule: a row that ends in ">" once trailing white space is gone, or holds "PS ".
bool is_prompt_row(std::string_view row);
void dump_grid(const std::vector<std::string>& rows);

}  // namespace korvik::smoke
