// Shells without a window, for the diagnostics and the self-tests: the output pump that
// feeds queued chunks into a TerminalSession, the wait loop that watches the row texts,
// the shell probe that types its steps into the chosen shell, and the self-test's smoke
// pane. Everything runs on the calling thread except the "pty-reader" thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/term/local_session.h"
#include "ghostty-vt/terminal_session.h"
#include "model/diagnose/report.h"
#include "model/diagnose/shell_probes.h"
#include "model/shell/chunk_channel.h"
#include "model/shell/local_pty.h"

namespace korvik {

// The receiving side of a reader thread's chunks.
struct PtyOutput {
  std::shared_ptr<ChunkChannel> channel;
  bool closed = false;
};

namespace pty_output {
// One pump step: waits up to 100 ms for a chunk, then feeds it and everything queued.
void feed_terminal(PtyOutput& output, ghostty::TerminalSession& session);
}  // namespace pty_output

namespace local_pty {

using RowPredicate = std::function<bool(const std::vector<std::string>& rows)>;

// True once the predicate holds for the visible rows; false at the deadline or when the
// output has ended.
bool wait_for_screen(std::chrono::milliseconds timeout, PtyOutput& output,
                     ghostty::TerminalSession& session, const RowPredicate& predicate);

// ["-NoProfile"] for PowerShell programs, so self-tests do not run the user's profile.
std::vector<std::string> probe_extra_args(std::string_view program);

std::vector<diagnose::ProbeCheck> run_shell_probe(const PtyCommand& command);
// The same with the probe steps and the wait given (tests).
std::vector<diagnose::ProbeCheck> run_shell_probe_with(
    const PtyCommand& command, const std::optional<std::vector<diagnose::ShellProbe>>& probes,
    std::chrono::milliseconds wait);

struct SmokePane {
  std::unique_ptr<ghostty::TerminalSession> session;
  PtyOutput output;
  std::shared_ptr<LocalPty> pty;
  std::shared_ptr<pty::Child> child;
};

std::expected<SmokePane, std::string> spawn_smoke_pane();

}  // namespace local_pty

namespace shells {
// The self-tests' shell whatever $SHELL, the stored choice or KORVIK_SHELL say: bash
// without start-up files, C.UTF-8, a prompt ending in "> " and the OSC 7 hook.
PtyCommand fallback_command();
}  // namespace shells

}  // namespace korvik
