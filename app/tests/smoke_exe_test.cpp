// The self-test modes on the real executable with a temporary data folder: their lines
// in order and their exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tests/window_process.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;

// Outcome of one run of the executable. The code stays -1 when the captured text holds no exit
// line, so a run whose status is unknown cannot pass for exit code 0.
struct Ran {
  std::string out, err;
  int code = -1;
};

// Runs the executable through the shell with its data and temporary folders both in dir. Standard
// output comes back through the pipe, standard error through the file err in dir, and the exit
// status as a last line the shell echoes after the program.
Ran run(const korvik::testing::TempFolder& dir, const std::string& args) {
  // Without the display variables the modes have to work with no window system, and input from
  // /dev/null ends at once. The paths stand in single quotes, so a folder name must not contain
  // one.
  std::string command =
      "env -u DISPLAY -u WAYLAND_DISPLAY -u KORVIK_SHELL SHELL=/bin/sh LOCALAPPDATA='" +
      dir.path().string() + "' TMPDIR='" + dir.path().string() + "' '" + KORVIK_DESKTOP_EXE + "' " +
      args + " 2>'" + (dir / "err").string() + "' </dev/null; echo \"exit=$?\"";
  std::string out = window_process::run_capture(command);
  Ran r;
  // The search runs from the end because the shell's line comes last: for "smoke: PASS\nexit=0\n"
  // stoi reads "0" and stops at the newline, and the cut leaves only the program's own text.
  auto at = out.rfind("exit=");
  r.code = at == std::string::npos ? -1 : std::stoi(out.substr(at + 5));
  r.out = out.substr(0, at == std::string::npos ? out.size() : at);
  r.err = window_process::slurp(dir / "err");
  return r;
}

// Each expected line starts a line of the output, in this order.
void expect_in_order(const std::string& out, const std::vector<std::string>& starts) {
  std::size_t at = 0;
  for (const auto& start : starts) {
    // A match needs a newline before it, except at the very start of the output. Going on from
    // found + 1 passes that newline, so one line cannot satisfy two entries; other lines may stand
    // in between.
    auto found = out.find("\n" + start, at == 0 ? 0 : at);
    if (at == 0 && out.starts_with(start)) found = 0;
    ASSERT_NE(found, std::string::npos) << start << "\n" << out;
    at = found + 1;
  }
}

TEST(SmokeExe, PanesLinesInOrder) {
  korvik::testing::TempFolder dir{"korvik-smoke-exe"};
  Ran r = run(dir, "--smoke-panes");
  EXPECT_EQ(r.code, 0) << r.err;
  expect_in_order(
      r.out,
      {"smoke: panes open: live [PaneId(1), PaneId(2), PaneId(3), PaneId(4)], added [PaneId(1), "
       "PaneId(2), PaneId(3), PaneId(4)], removed [] (exited)",
       "smoke: panes shell exit -> PaneClosed: live [PaneId(1), PaneId(3), PaneId(4)], added [], "
       "removed [PaneId(2)] (exited)",
       "smoke: panes Ctrl+Shift+W -> PaneClosed: live [PaneId(1), PaneId(4)], added [], removed "
       "[PaneId(3)] (exited)",
       "smoke: panes last pane of a tab -> TabClosed: live [PaneId(4)], added [], removed "
       "[PaneId(1)] (exited)",
       "smoke: panes last pane of last tab -> Respawned: live [PaneId(5)], added [PaneId(5)], "
       "removed [PaneId(4)] (exited)",
       "smoke: panes respawned shell PaneId(5) shows a prompt", "smoke: panes ok in "});
}

TEST(SmokeExe, SmokeLinesInOrder) {
  korvik::testing::TempFolder dir{"korvik-smoke-exe"};
  Ran r = run(dir, "--smoke");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  expect_in_order(
      r.out,
      {"smoke-ui-assets: 28 icons, 73 strings x 2 languages", "smoke-ui-assets: PASS",
       "smoke-core: config.set OK, machines.list -> not_logged_in",
       "smoke-account: start -> LoggedOut (sign-in card); login offline -> ",
       "smoke-pairing: denied -> no link, approved -> link saved",
       "smoke-remote: enrolled (invite deleted), \"ti\u1EBFng Vi\u1EC7t\" = 1 write, input "
       "refused while reconnecting, reconnected with a fresh ticket (2 mints)",
       "smoke-remote-tabs: open -> terminal 1, links reloaded once; split -> terminal 2 on the "
       "same session, 1 write; its end closed only that pane; sign-out closed the session",
       "smoke-input: bracketed paste, IME commit (one UTF-8 write), copy ok",
       "smoke: shell bash (/bin/bash); the stored choice and KORVIK_SHELL are "
       "not used",
       "smoke: palette and fonts ok", "smoke: key encoding ok", "smoke: prompt after ",
       "smoke: OSC 7 working directory ", "smoke: echo ok (korvik-ok-42 in grid) after ",
       "smoke: unicode ok", "smoke: resize ok", "smoke: panes open: ", "smoke: panes ok in ",
       "smoke: PASS in "});
  // The screen dump goes to standard error on a passing run too.
  EXPECT_NE(r.err.find("---- grid ----"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "Korvik" / "native" / "logs" / "korvik.log"));
  // TMPDIR points here as well, so a scratch folder that the run failed to remove would show up in
  // this listing.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("korvik-smoke-"))
        << entry.path() << " left behind";
}

}  // namespace
}  // namespace korvik
