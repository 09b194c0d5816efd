/*
 * Exercises the shell diagnosis against real child processes: which arguments a probe adds, how
 * the steps turn into named checks, and how a failed start, a silent program and an early exit are
 * reported. Most results come from a pseudo-terminal whose output is read until the expected text
 * shows or a time limit passes. A probe run gives its checks in order: start, first output, then
 * one for each step.
 */
#include "app/src/diagnose/shell_probe.h"

#include <gtest/gtest.h>

#include "model/theme/terminal_colors.h"

namespace korvik {
namespace {

using namespace std::chrono_literals;

// A fixed prompt keeps the first output independent of the user's setup. The label "sh" becomes
// the prefix of the check names, as in "sh echo".
PtyCommand interactive_sh() {
  return PtyCommand{"/bin/sh", {"-i"}, {{"PS1", "$ "}}, "sh", std::nullopt};
}

TEST(ShellProbe, ProbeExtraArguments) {
  using V = std::vector<std::string>;
  // The flag goes with paths that contain "powershell", in either case. The program name alone
  // doesn't bring it: C:\TOOLS\PWSH.EXE gets nothing.
  EXPECT_EQ(local_pty::probe_extra_args("/opt/microsoft/powershell/7/pwsh"), V{"-NoProfile"});
  EXPECT_EQ(
      local_pty::probe_extra_args("C:\\WINDOWS\\SYSTEM32\\WINDOWSPOWERSHELL\\V1.0\\POWERSHELL.EXE"),
      V{"-NoProfile"});
  EXPECT_EQ(local_pty::probe_extra_args("C:\\TOOLS\\PWSH.EXE"), V{});
  EXPECT_EQ(local_pty::probe_extra_args("/bin/bash"), V{});
}

TEST(ShellProbe, RunsItsStepsInARealShell) {
  // The arithmetic keeps the echoed command line from matching, since korvik-ok-42 appears only
  // after the shell has evaluated 6*7. The unicode text stands in the command itself, so its
  // output is the second showing. stty size prints rows before columns, hence "30 120" for a width
  // of 120.
  std::vector<diagnose::ShellProbe> probes = {
      {"echo", "echo korvik-ok-$((6*7))", "korvik-ok-42", 1, std::nullopt},
      {"unicode", "echo 'ti\u1EBFng Vi\u1EC7t'", "ti\u1EBFng Vi\u1EC7t", 2, std::nullopt},
      {"resize", "stty size", "30 120", 1, 120},
      {"missing", "true", "never-shown", 1, std::nullopt},
  };
  auto checks = local_pty::run_shell_probe_with(interactive_sh(), probes, 3s);
  ASSERT_EQ(checks.size(), 6u);
  const char* labels[] = {"sh start",   "sh first output", "sh echo",
                          "sh unicode", "sh resize",       "sh missing"};
  for (std::size_t i = 0; i < checks.size(); ++i) {
    EXPECT_EQ(checks[i].name, labels[i]);
    EXPECT_TRUE(checks[i].elapsed_ms.has_value());
    EXPECT_EQ(checks[i].passed, i < 5) << checks[i].name << ": " << checks[i].detail;
  }
  EXPECT_EQ(checks[5].detail, "never-shown not seen within 3 s");
}

TEST(ShellProbe, FailuresBecomeChecks) {
  auto missing =
      local_pty::run_shell_probe(PtyCommand{"/korvik/none", {}, {}, "none", std::nullopt});
  // A failed start ends the run with this single check; no output is waited for.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].name, "none start");
  EXPECT_FALSE(missing[0].passed);
  EXPECT_NE(missing[0].detail.find("failed to start"), std::string::npos);

  // A shell without a kind has no probe steps; one that prints nothing fails its first output.
  auto silent = local_pty::run_shell_probe_with(
      PtyCommand{"/bin/sleep", {"5"}, {}, "sleep", std::nullopt}, std::nullopt, 1s);
  // sleep runs for 5 s and the limit is 1 s, so the check fails on time and not because the
  // program ended.
  ASSERT_EQ(silent.size(), 2u);
  EXPECT_FALSE(silent[1].passed);
  EXPECT_EQ(silent[1].detail, "nothing within 1 s");
}

TEST(ShellProbe, WaitEndsWhenTheShellEnds) {
  auto spawned = local_pty::spawn(PtyCommand{"/bin/sh", {"-c", "exit 0"}, {}, "sh", std::nullopt},
                                  {}, 80, 24, std::nullopt);
  ASSERT_TRUE(spawned);
  auto session = ghostty::TerminalSession::create_with_replies(spawned->pty, 80, 24,
                                                               theme::active_terminal_colors());
  ASSERT_TRUE(session);
  auto [sink, channel] = ChunkChannel::make();
  local_pty::spawn_reader_thread(std::move(spawned->reader), std::move(sink));
  PtyOutput output{channel};
  auto start = std::chrono::steady_clock::now();
  // The condition is never true, so only the closed channel can end this wait before its 10 s
  // limit; the 5 s bound below tells the two apart.
  EXPECT_FALSE(
      local_pty::wait_for_screen(10s, output, *session, [](const auto&) { return false; }));
  EXPECT_TRUE(output.closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ShellProbe, SmokePaneStartsTheFallbackShell) {
  auto pane = local_pty::spawn_smoke_pane();
  ASSERT_TRUE(pane) << pane.error();
  EXPECT_FALSE(pane->pty->has_exited());
  EXPECT_EQ(pane->session->size(), (std::pair<std::uint16_t, std::uint16_t>{80, 24}));
  pid_t pid = pane->child->pid();
  pane->session.reset();
  pane->pty.reset();
  EXPECT_TRUE(pane->child->try_wait().value().has_value());
  // Signal 0 only asks whether the process exists. An exited child that hasn't been reaped would
  // still answer, so a failure here means it was collected as well.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace korvik
