// "--diagnose" on the real executable under an X server of its own (1920x1080), with a
// temporary data folder after one normal start: the console line, the report's
// sections in order, the displays and layouts of that server, and the folder shown
// through xdg-open (a recording one first on PATH).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/tests/program_window.h"
#include "app/tests/window_process.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_process;

// Both runs in this test share one temporary data folder: the normal start leaves its log there,
// and "--diagnose" then reads that log for its report.
class DiagnoseExe : public ProgramWindowTest {
 protected:
  DiagnoseExe() : ProgramWindowTest("korvik-diag-exe", "1920x1080x24") {}
  void SetUp() override {
    ProgramWindowTest::SetUp();
    // A skip or failure inside the base SetUp only ends that function, so this one has to ask
    // before it goes on using dir_.
    if (set_up_stopped()) return;
    fs::create_directories(dir_ / "bin");
    // The recorder appends one line per argument. The file "opened" existing means a call was
    // made, and its line count tells how many arguments came.
    std::ofstream(dir_ / "bin" / "xdg-open")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
        << (dir_ / "opened").string() << "'\n";
    // A new file has no execute permission, and a PATH lookup would pass over the script without
    // it.
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
    // Leaks whose stack runs through these two libraries are ignored; otherwise a leak-checking
    // build could end with its own exit code and spoil the check for 0.
    std::ofstream(dir_ / "lsan.supp") << "leak:libdbus-1.so\nleak:libX11.so\n";
  }

  std::vector<std::string> env() const {
    const char* path = std::getenv("PATH");
    // The bin folder comes first on PATH so that the recorder hides a real xdg-open. The fallback
    // covers an unset PATH, where getenv gives null.
    return {"DISPLAY=" + display_,
            "LOCALAPPDATA=" + dir_.string(),
            "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
            "SHELL=/bin/bash",
            "PATH=" + (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
            "LSAN_OPTIONS=suppressions=" + (dir_ / "lsan.supp").string()};
  }
  fs::path logs() const { return dir_ / "Korvik" / "native" / "logs"; }

  // The console output and the exit code of one run.
  std::pair<std::string, int> run(const std::string& args) {
    // The shell line inherits the test's own environment, so variables that could change the
    // outcome are removed here. Values are put in single quotes and must not hold one themselves.
    std::string command = "env -u KORVIK_SHELL -u WAYLAND_DISPLAY -u GDK_SCALE";
    for (const auto& e : env()) command += " '" + e + "'";
    // Error output goes to a file of its own, so the captured text is the program's standard
    // output followed by the echoed exit code.
    command += std::string(" '") + KORVIK_DESKTOP_EXE + "' " + args + " 2>'" +
               (dir_ / "err").string() + "' </dev/null; echo \"exit=$?\"";
    std::string out = run_capture(command);
    // The last "exit=" is the echoed one even if the program prints the same word. "abc\nexit=0\n"
    // gives "abc\n" and 0; a missing mark gives -1 and the whole text.
    auto at = out.rfind("exit=");
    int code = at == std::string::npos ? -1 : std::stoi(out.substr(at + 5));
    return {out.substr(0, at == std::string::npos ? out.size() : at), code};
  }
};

TEST_F(DiagnoseExe, ReportAfterANormalStart) {
  pid_t program = spawn_group({KORVIK_DESKTOP_EXE}, env(),
                              {"KORVIK_RENDER_RETRY", "KORVIK_UI_DISABLE_DIRECT_COMPOSITION",
                               "WAYLAND_DISPLAY", "GDK_SCALE", "KORVIK_SHELL"});
  ASSERT_GT(program, 0);
  // The report is later expected to quote this start's first frame, so the log line has to be
  // there before the program is stopped.
  bool drawn = wait_for(
      [&] { return slurp(logs() / "korvik.log").find("first frame drawn") != std::string::npos; },
      90s);
  // The program is ended before the assertion, so a timeout does not leave it running.
  end_group(program);
  ASSERT_TRUE(drawn) << slurp(logs() / "korvik.log");

  auto [out, code] = run("--diagnose --no-open");
  EXPECT_EQ(code, 0) << slurp(dir_ / "err");
  const std::string prefix = "Diagnostics report: " + logs().string() + "/diagnostics.";
  ASSERT_TRUE(out.starts_with(prefix) && out.ends_with(".txt\n")) << out;
  // The label "Diagnostics report: " has 20 characters and the line ends in one newline, so 21
  // characters are dropped in all. The assertion above makes both cuts valid.
  const fs::path report = out.substr(20, out.size() - 21);
  const std::string text = slurp(report);

  std::size_t at = 0;
  for (const char* header :
       {"Korvik diagnostics\n", "[app]\n", "[windows]\n", "[cpu]\n", "[displays]\n", "[gpu]\n",
        "[keyboard]\n", "[shells]\n", "[state]\n", "[account]\n", "[relay]\n", "[crash files]\n",
        "[log: last 200 lines]\n"}) {
    // Each search starts at the previous header, so a header that comes too early in the report is
    // not found.
    auto found = text.find(header, at);
    ASSERT_NE(found, std::string::npos) << header << "\n" << text;
    at = found;
  }
  for (const char* part :
       {"version: Korvik 1.7.3\n", "build: release\n",
        "(primary), 1920x1080 px, 100%, work area 0,0",
        "first window: 1200x760 at 360,160, maximized no\n", "layouts: us\n",
        "render mode: remembered standard, no start marker, last start: standard (default), first "
        "frame drawn\n",
        "gpus: none\n", "gpu 1: no DXGI factory: not implemented (0x80004001), driver unknown",
        "dwm timing: unknown: 0x80004001\n", "state dir: ok, ", "sign-in: signed out\n",
        "windows error events: unavailable (could not start wevtutil: No such file or directory)\n",
        "first frame drawn in standard display mode"}) {
    // This entry is turned round: the text must be absent, because a failed factory is reported as
    // a "gpu 1" line and the list is therefore not empty.
    if (std::string_view(part) == "gpus: none\n") {
      EXPECT_EQ(text.find(part), std::string::npos) << text;
      continue;
    }
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  EXPECT_NE(text.find("\ndisplay 1: "), std::string::npos) << text;
  // Signed out, the report has no phones line at all. "not run yet" is the first pass's
  // placeholder, which the completed report must have replaced.
  EXPECT_EQ(text.find("phones:"), std::string::npos);
  EXPECT_EQ(text.find("not run yet"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(logs())) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }
  EXPECT_FALSE(fs::exists(dir_ / "opened"));

  // Without "--no-open" the report's folder is shown, as one argument.
  auto shown = run("--diagnose");
  EXPECT_EQ(shown.second, 0);
  // The opener may still be working when the program has exited, so the file is waited for.
  EXPECT_TRUE(wait_for([&] { return fs::exists(dir_ / "opened"); }, 10s));
  EXPECT_EQ(slurp(dir_ / "opened"), logs().string() + "\n");
}

}  // namespace
}  // namespace korvik
