/*
 * Opens a shell together with the terminal that displays it, so a caller gets both or a list of
 * what went wrong. The same attempt runs for the primary command and, only if that fails, for the
 * fallback. Failures collect in one list, which leaves either as the error or inside the session
 * that did start.
 */
#include "app/src/term/local_session.h"

#include <fmt/format.h>

#include "model/theme/terminal_colors.h"

namespace korvik::workspace {

std::string failures_text(const std::vector<FailedAttempt>& failures) {
  std::string out;
  for (const auto& f : failures) {
    if (!out.empty()) out += "; ";
    out += fmt::format("{} ({}): {}", f.display_name, f.program, f.error);
  }
  return out;
}

std::expected<LocalSession, std::vector<FailedAttempt>> open_local_session(
    const PtyCommand& primary, const std::optional<PtyCommand>& fallback, std::uint16_t cols,
    std::uint16_t rows, const std::vector<std::string>& extra_args,
    const std::optional<std::string>& working_directory, std::shared_ptr<TypingHoldOff> hold_off) {
  std::vector<FailedAttempt> failures;
  auto attempt = [&](const PtyCommand& command) -> std::optional<LocalSession> {
    auto spawned = local_pty::spawn(command, extra_args, cols, rows, working_directory, hold_off);
    if (!spawned) {
      failures.push_back({command.display_name, command.program, spawned.error().text()});
      return std::nullopt;
    }
    // The pty is not moved here, because the returned session still has to hand it out. If the
    // terminal cannot be created, returning drops `spawned` and with it this function's hold on
    // the pty and reader.
    auto session = ghostty::TerminalSession::create_with_replies(spawned->pty, cols, rows,
                                                                 theme::active_terminal_colors());
    if (!session) {
      failures.push_back({command.display_name, command.program, session.error().text()});
      return std::nullopt;
    }
    return LocalSession{std::make_unique<ghostty::TerminalSession>(std::move(*session)),
                        std::move(spawned->pty),
                        std::move(spawned->reader),
                        {},
                        command.display_name};
  };
  if (auto started = attempt(primary)) return std::move(*started);
  if (fallback) {
    if (auto started = attempt(*fallback)) {
      // Only a started fallback carries earlier failures, so a non-empty failed_before means that
      // the primary command did not start.
      started->failed_before = std::move(failures);
      return std::move(*started);
    }
  }
  // Holds one entry without a fallback and two with one; it is never empty.
  return std::unexpected(std::move(failures));
}

}  // namespace korvik::workspace
