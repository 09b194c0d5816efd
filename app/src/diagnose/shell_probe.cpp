/*
 * Runs a shell on a pseudo terminal and judges it by the text on the rendered screen. A reader
 * thread puts the shell's output into a chunk channel, and the calling thread moves those chunks
 * into the terminal session while it waits for a row condition to hold. The checks start the
 * shell, wait for its first visible output, then type each probe into that same session, so screen
 * content and width carry over from one probe to the next. The smoke pane is built from the same
 * parts but handed to the caller, who must keep feeding it.
 */
#include "app/src/diagnose/shell_probe.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "model/logger.h"
#include "model/shell/shell_state.h"
#include "model/theme/terminal_colors.h"

namespace korvik {
namespace {

using Clock = std::chrono::steady_clock;
// This limit applies to each waiting step, not to the whole check: first output and three probes
// can take about 40 s together.
constexpr auto kProbeWait = std::chrono::seconds(10);

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Empty text counts as blank. The cast to unsigned char matters because isspace is undefined for
// negative values.
bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

void write_text(SessionIo& io, std::string_view text) {
  io.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace

namespace pty_output {

// Waits up to 100 ms for one chunk, then takes whatever else is queued without waiting. Once the
// channel has closed it sleeps for the same time, so a caller that polls in a loop does not spin.
void feed_terminal(PtyOutput& output, ghostty::TerminalSession& session) {
  if (output.closed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
  auto first = output.channel->recv_for(std::chrono::milliseconds(100));
  if (first.kind == ChunkChannel::Recv::Closed) {
    output.closed = true;
    return;
  }
  if (first.kind == ChunkChannel::Recv::Timeout) return;
  session.terminal().feed(first.chunk);
  while (auto more = output.channel->try_recv()) session.terminal().feed(*more);
}

}  // namespace pty_output

namespace local_pty {

// The screen is tested before the deadline, so text brought in by the last feed still counts and
// even a zero timeout gets one look. Rows that cannot be rendered count as no match yet. One feed
// may wait 100 ms, so the return can come that much after the deadline.
bool wait_for_screen(std::chrono::milliseconds timeout, PtyOutput& output,
                     ghostty::TerminalSession& session, const RowPredicate& predicate) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (auto rows = session.render_row_texts(); rows && predicate(*rows)) return true;
    if (Clock::now() > deadline || output.closed) return false;
    pty_output::feed_terminal(output, session);
  }
}

// Searches the whole program text, path included, so a folder name can match too. A program such
// as "/bin/bash" gets no extra arguments.
std::vector<std::string> probe_extra_args(std::string_view program) {
  std::string lower(program);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (lower.find("powershell") != std::string::npos ||
      program.find("pwsh") != std::string_view::npos) {
    return {"-NoProfile"};
  }
  return {};
}

std::vector<diagnose::ProbeCheck> run_shell_probe(const PtyCommand& command) {
  return run_shell_probe_with(command, diagnose::shell_probes(command.kind), kProbeWait);
}

std::vector<diagnose::ProbeCheck> run_shell_probe_with(
    const PtyCommand& command, const std::optional<std::vector<diagnose::ShellProbe>>& probes,
    std::chrono::milliseconds wait) {
  std::vector<diagnose::ProbeCheck> checks;
  auto label = [&](std::string_view step) {
    return fmt::format("{} {}", command.display_name, step);
  };
  // Whole seconds for the messages only; a wait of 1500 ms would read as 1 s.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  auto start = Clock::now();

  // The size of 100 by 30 must agree with the session made below and with the 30 rows kept by the
  // resize step.
  auto spawned = spawn(command, {}, 100, 30, std::nullopt);
  if (!spawned) {
    // The start check is the first entry on success and on failure alike; shell_checks relies on
    // that when it decides about the fallback.
    checks.push_back(
        {ms_since(start), label("start"), log::short_error_text(spawned.error().message), false});
    return checks;
  }
  checks.push_back({ms_since(start), label("start"), {}, true});

  auto session = ghostty::TerminalSession::create_with_replies(spawned->pty, 100, 30,
                                                               theme::active_terminal_colors());
  if (!session) {
    checks.push_back({ms_since(start), label("terminal"), session.error().text(), false});
    return checks;
  }
  auto [sink, channel] = ChunkChannel::make();
  // Only the reader is moved out of the spawn result; its pty stays here for typing the probes.
  spawn_reader_thread(std::move(spawned->reader), std::move(sink));
  PtyOutput output{std::move(channel)};

  auto step_start = Clock::now();
  bool seen = wait_for_screen(wait, output, *session, [](const std::vector<std::string>& rows) {
    return std::any_of(rows.begin(), rows.end(), [](const std::string& r) { return !blank(r); });
  });
  checks.push_back({ms_since(step_start), label("first output"),
                    seen ? std::string() : fmt::format("nothing within {} s", seconds), seen});
  // A silent shell ends the check here, as each probe would otherwise use up its full wait too. A
  // shell without a probe list is judged by its start and first output alone.
  if (!seen || !probes) return checks;

  for (const auto& probe : *probes) {
    auto probe_start = Clock::now();
    if (probe.resize_cols) {
      // Widths below 2 are raised to 2. The new width stays for the probes that follow, until one
      // asks for another.
      std::uint16_t cols = std::max<std::uint16_t>(*probe.resize_cols, 2);
      if (session->applied_size() != std::pair<std::uint16_t, std::uint16_t>{cols, 30}) {
        // Resizes the terminal, then the pty, and records the size only when both did.
        if (auto resized = session->resize(cols, 30, 8, 16); !resized) {
          checks.push_back(
              {ms_since(probe_start), label(probe.name), resized.error().text(), false});
          // Nothing is typed for a probe whose resize failed, but the next probes still run.
          continue;
        }
      }
    }
    if (!probe.command.empty()) {
      session->terminal().scroll_to_bottom();
      write_text(*spawned->pty, probe.command);
    }
    // Enter is sent even when the probe has no command, which then submits an empty line.
    if (auto enter = session->encode_key("enter"); enter && !enter->empty()) {
      session->terminal().scroll_to_bottom();
      spawned->pty->write(*enter);
    }
    // Counts matching rows, not matches: the text twice on one row is one hit. Rows left on the
    // screen by earlier probes count as well, and so does the echoed command if it contains the
    // expected text.
    bool found = wait_for_screen(wait, output, *session, [&](const std::vector<std::string>& rows) {
      auto hits = std::count_if(rows.begin(), rows.end(), [&](const std::string& r) {
        return r.find(probe.expect) != std::string::npos;
      });
      return static_cast<std::uint64_t>(hits) >= probe.min_rows;
    });
    checks.push_back(
        {ms_since(probe_start), label(probe.name),
         found ? std::string() : fmt::format("{} not seen within {} s", probe.expect, seconds),
         found});
  }
  return checks;
}

std::expected<SmokePane, std::string> spawn_smoke_pane() {
  auto command = shells::fallback_command();
  auto opened = workspace::open_local_session(command, std::nullopt, 80, 24,
                                              probe_extra_args(command.program), std::nullopt);
  if (!opened) return std::unexpected(workspace::failures_text(opened.error()));
  auto [sink, channel] = ChunkChannel::make();
  spawn_reader_thread(std::move(opened->reader), std::move(sink));
  // The child must be fetched before the pty is moved into the result, as it is read through that
  // pty.
  auto child = opened->pty->child();
  return SmokePane{std::move(opened->session), PtyOutput{std::move(channel)},
                   std::move(opened->pty), std::move(child)};
}

}  // namespace local_pty

namespace shells {

PtyCommand fallback_command() {
  // The bash integration's OSC 7 hook, handed over as an exported function: no rc file is
  // read (the user's start-up files stay out, as "-NoProfile" keeps a profile out).
  std::string_view rc = shell::bash_integration_rc();
  constexpr std::string_view kHook = "__korvik_osc7() {";
  std::size_t from = rc.find(kHook);
  // When the hook is not found, this search starts at npos and finds nothing either, so the check
  // below covers both cases.
  std::size_t to = rc.find("\n}\n", from);
  // Cuts from the hook's opening brace through its closing one. The hook text has 17 characters,
  // so with from 100 and to 180 the cut starts at 116 and takes 66 characters, ending just after
  // the brace at 181. If the hook is missing, a function that does nothing keeps the prompt
  // command valid.
  std::string body =
      from == std::string_view::npos || to == std::string_view::npos
          ? std::string("{ :; }")
          : std::string(rc.substr(from + kHook.size() - 1, to + 2 - from - kHook.size() + 1));
  PtyCommand command;
  command.program = "/bin/bash";
  command.args = {"--noprofile", "--norc", "-i"};
  // Bash imports a function from a variable named BASH_FUNC_name%% whose value begins with "() {",
  // which is why the body must start at its brace. The name in PROMPT_COMMAND must match it, so
  // that the hook runs before each prompt.
  command.env = {{"LC_ALL", "C.UTF-8"},
                 {"PS1", "\\w> "},
                 {"HISTFILE", ""},
                 {"BASH_FUNC___korvik_osc7%%", "() " + body},
                 {"PROMPT_COMMAND", "__korvik_osc7"}};
  command.display_name = "bash";
  return command;
}

}  // namespace shells
}  // namespace korvik
