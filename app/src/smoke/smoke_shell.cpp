/*
 * Starts a real shell behind a pseudo terminal and checks it by typing lines and looking for their
 * results in the terminal grid. A reader thread puts the shell's output into a channel, and the
 * wait functions feed it to the session on the calling thread, so the grid moves on only while one
 * of them runs. The steps of run_shell_checks share one grid that keeps earlier text, so each
 * looks for text that no earlier step could have left. stop_shell takes the shell over and ends
 * it.
 */
#include "app/src/smoke/smoke_shell.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "app/src/smoke/smoke_text.h"
#include "model/shell/cwd.h"
#include "model/text/utf8_text.h"
#include "model/theme/terminal_colors.h"

namespace korvik::smoke {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The pseudo terminal and the session start with the same size, or the shell would wrap its lines
// at another width than the grid. The width must also differ from the 120 columns of the later
// resize, or that check would prove nothing.
constexpr std::uint16_t kCols = 100;
constexpr std::uint16_t kRows = 30;

std::unexpected<ChainError> fail(std::string text, std::vector<std::string> causes = {}) {
  return std::unexpected(ChainError{std::move(text), std::move(causes)});
}

// Compares the session's message word for word, so the text here must follow it. That one error
// keeps its cause as a separate entry of the chain; others become a single text.
ChainError render_error(const ghostty::SessionError& error) {
  if (error.message == "render update failed") return {error.message, {error.cause}};
  return {error.text(), {}};
}

void type(SmokeShell& shell, std::string_view text) {
  shell.session->terminal().scroll_to_bottom();
  shell.pty->write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The result tells only whether the enter key was sent, not whether the shell took the line.
bool type_line(SmokeShell& shell, std::string_view text) {
  type(shell, text);
  return shell.session->send_key("enter");
}

using RowTest = std::function<bool(const std::vector<std::string>&)>;

// Each pass renders, tests, checks the time and only then feeds more output. Text already in the
// grid thus passes at once, and output fed just before the deadline still gets its test. The loop
// has no sleep, so its pace depends on feed_terminal.
std::expected<std::vector<std::string>, ChainError> wait_rows(PtyOutput& output,
                                                              ghostty::TerminalSession& session,
                                                              const RowTest& test,
                                                              std::string_view label,
                                                              std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (true) {
    auto rows = session.render_row_texts();
    if (!rows) return std::unexpected(render_error(rows.error()));
    if (test(*rows)) return std::move(*rows);
    if (Clock::now() > deadline) {
      dump_grid(*rows);
      return fail(fmt::format("timed out waiting for {}", label));
    }
    pty_output::feed_terminal(output, session);
  }
}

}  // namespace

// Takes "PS " anywhere in the row or a ">" as the last visible character. The pointer arithmetic
// needs trim_white_space to return a view into row itself: for "  x >  " the trimmed "x >" starts
// at 2 and is 3 long, so the first 5 characters are kept and the row passes.
bool is_prompt_row(std::string_view row) {
  if (row.find("PS ") != std::string_view::npos) return true;
  // Only trailing white space goes; the start of the row stays.
  std::string_view trimmed = i18n::trim_white_space(row);
  std::string_view kept =
      row.substr(0, static_cast<std::size_t>(trimmed.data() - row.data()) + trimmed.size());
  return !kept.empty() && kept.back() == '>';
}

void dump_grid(const std::vector<std::string>& rows) {
  std::string out = "---- grid ----\n";
  for (const auto& row : rows) {
    // Drops only rows without any text; a row of blanks is still printed.
    if (!row.empty()) out += row + "\n";
  }
  out += "--------------\n";
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
}

std::expected<std::vector<std::string>, ChainError> wait_for_shell_prompt(
    PtyOutput& output, ghostty::TerminalSession& session, std::chrono::milliseconds limit) {
  return wait_rows(
      output, session,
      [](const std::vector<std::string>& rows) {
        return std::any_of(rows.begin(), rows.end(),
                           [](const auto& r) { return is_prompt_row(r); });
      },
      "the shell prompt", limit);
}

// Counts rows, not occurrences: two hits in one row count once. With rows_needed above 1 a caller
// can tell a command's output from the typed line that holds the same text.
std::expected<std::vector<std::string>, ChainError> wait_for_row_text(
    PtyOutput& output, ghostty::TerminalSession& session, std::string_view needle,
    std::string_view label, std::size_t rows_needed, std::chrono::milliseconds limit) {
  return wait_rows(
      output, session,
      [&](const std::vector<std::string>& rows) {
        auto hits = std::count_if(rows.begin(), rows.end(), [&](const std::string& r) {
          return r.find(needle) != std::string::npos;
        });
        return static_cast<std::size_t>(hits) >= rows_needed;
      },
      label, limit);
}

// Returns at once if the shell reported its directory while an earlier wait was feeding output. A
// URL that doesn't parse fails straight away, without waiting for another report.
std::expected<std::string, ChainError> wait_for_osc7(PtyOutput& output,
                                                     ghostty::TerminalSession& session,
                                                     std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  auto pwd = session.terminal().pwd();
  while (!pwd) {
    if (Clock::now() > deadline) {
      auto rows = session.render_row_texts();
      if (!rows) return std::unexpected(render_error(rows.error()));
      dump_grid(*rows);
      return fail(
          "no working directory (OSC 7) from the shell: the prompt hook did not run or the "
          "pseudo terminal did not pass its OSC 7 through");
    }
    pty_output::feed_terminal(output, session);
    pwd = session.terminal().pwd();
  }
  auto path = cwd::osc7_url_to_path(*pwd);
  if (!path)
    return fail(
        fmt::format("OSC 7 URL from the shell hook does not parse: {}", debug_quoted(*pwd)));
  return *path;
}

std::expected<SmokeShell, ChainError> start_shell_with(const PtyCommand& command) {
  // Printed before the start, so the log names the shell even when it can't be started.
  say(fmt::format("smoke: shell {} ({}); the stored choice and KORVIK_SHELL are not used",
                  command.display_name, command.program));
  auto spawned =
      local_pty::spawn(command, local_pty::probe_extra_args(command.program), kCols, kRows, {});
  if (!spawned) return std::unexpected(spawned.error());
  // The session gets the pty before it is moved into the result below, so this has to stay ahead
  // of that move.
  auto session = ghostty::TerminalSession::create_with_replies(spawned->pty, kCols, kRows,
                                                               theme::active_terminal_colors());
  if (!session) return fail(session.error().text());
  auto [sink, channel] = ChunkChannel::make();
  // The thread takes over the reader and the sending end; the receiving end goes into the returned
  // shell, where the waits take the output from it.
  if (!local_pty::spawn_reader_thread(std::move(spawned->reader), std::move(sink))) {
    return fail("the pty-reader thread could not be started");
  }
  return SmokeShell{command, std::move(spawned->pty),
                    std::make_unique<ghostty::TerminalSession>(std::move(*session)),
                    PtyOutput{std::move(channel)}};
}

std::expected<SmokeShell, ChainError> start_shell() {
  return start_shell_with(shells::fallback_command());
}

// Prompt, directory and echo must succeed, while the Unicode and column tests only print a
// warning, as their outcome also depends on the shell and its tools. The prompt comes first so
// that nothing is typed before the shell is ready.
std::expected<void, ChainError> run_shell_checks(SmokeShell& shell, Clock::time_point start,
                                                 const ShellWaits& waits) {
  auto since = [&] { return duration_text(Clock::now() - start); };
  auto& session = *shell.session;
  if (auto rows = wait_for_shell_prompt(shell.output, session, waits.screen); !rows) {
    return std::unexpected(rows.error());
  }
  say(fmt::format("smoke: prompt after {}", since()));

  auto dir = wait_for_osc7(shell.output, session, waits.osc7);
  if (!dir) return std::unexpected(dir.error());
  say(fmt::format("smoke: OSC 7 working directory {}", debug_quoted(*dir)));

  // The typed line shows "$((6*7))" and not 42, so a single row with "korvik-ok-42" proves that
  // the shell ran the command.
  if (!type_line(shell, "echo korvik-ok-$((6*7))")) return fail("enter not sent");
  if (auto rows =
          wait_for_row_text(shell.output, session, "korvik-ok-42", "korvik-ok-42", 1, waits.screen);
      !rows) {
    return std::unexpected(rows.error());
  }
  say(fmt::format("smoke: echo ok (korvik-ok-42 in grid) after {}", since()));

  (void)type_line(shell, "echo 'ti\u1EBFng Vi\u1EC7t'");
  // Here the typed line already holds the searched text, so two rows are needed: the typed one and
  // the printed one.
  if (auto rows = wait_for_row_text(shell.output, session, "ti\u1EBFng Vi\u1EC7t",
                                    "Vietnamese text", 2, waits.screen);
      !rows) {
    say(fmt::format("smoke: WARN unicode round-trip: {}", rows.error().text()));
  } else {
    say("smoke: unicode ok (ti\u1EBFng Vi\u1EC7t echoed by the shell)");
  }

  if (auto resized = session.resize(120, 40, 8, 16); !resized) return fail(resized.error().text());
  // Shows only that the grid has changed; the stty line below asks whether the shell sees the new
  // width as well.
  if (session.size() != std::pair<std::uint16_t, std::uint16_t>{120, 40}) {
    return fail("VT grid did not resize");
  }
  (void)type_line(shell, "echo cols-$(stty size | cut -d' ' -f2)");
  // One row is enough, because the typed line reads "cols-$(" and can't match "cols-120".
  if (auto rows = wait_for_row_text(shell.output, session, "cols-120", "cols-120", 1, waits.screen);
      !rows) {
    say(fmt::format("smoke: WARN resize not seen by shell: {}", rows.error().text()));
  } else {
    say("smoke: resize ok (shell reports 120 columns)");
  }

  auto rows = session.render_row_texts();
  if (!rows) return std::unexpected(render_error(rows.error()));
  dump_grid(*rows);
  return {};
}

void stop_shell(SmokeShell shell, const ShellWaits& waits) {
  (void)type_line(shell, "exit");
  // A shell that is still running at the limit is not reported; the teardown below goes ahead
  // either way.
  auto deadline = Clock::now() + waits.exit;
  while (!shell.pty->has_exited() && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  // The session was built on the pty, so it is destroyed first and the shell's own handle is
  // released after it.
  shell.session.reset();
  shell.pty.reset();
}

}  // namespace korvik::smoke
