// Opening a local shell session for a pane: start the primary command and, when it or
// its terminal cannot start, the second one; every failed attempt is kept so the user
// can be told which shell did not start.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ghostty-vt/terminal_session.h"
#include "model/shell/local_pty.h"

namespace korvik::workspace {

struct FailedAttempt {
  std::string display_name;
  std::string program;
  std::string error;
};

// "{name} ({program}): {error}" per attempt, joined by "; ".
std::string failures_text(const std::vector<FailedAttempt>& failures);

struct LocalSession {
  std::unique_ptr<ghostty::TerminalSession> session;
  std::shared_ptr<LocalPty> pty;
  std::unique_ptr<pty::PtyReader> reader;
  std::vector<FailedAttempt> failed_before;
  std::string shell_name;  // display name of the command that started
};

std::expected<LocalSession, std::vector<FailedAttempt>> open_local_session(
    const PtyCommand& primary, const std::optional<PtyCommand>& fallback, std::uint16_t cols,
    std::uint16_t rows, const std::vector<std::string>& extra_args,
    const std::optional<std::string>& working_directory,
    std::shared_ptr<TypingHoldOff> hold_off = {});

}  // namespace korvik::workspace
