// The crash reporter and the crash self-checks of the real korvik-desktop under an X
// server of its own: the message box in the user's language, Return opening the
// report's folder through xdg-open (a recording one first on PATH), Escape doing
// nothing; and "--crash-test" leaving its report and bringing up one box.
// Screenshots are kept in the build folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs the desktop program on the fixture's display and judges it from outside: boxes through
// xwininfo, reports from the logs folder, and opened folders from what the recording xdg-open
// wrote.
class CrashWindow : public ProgramWindowTest {
 protected:
  CrashWindow() : ProgramWindowTest("korvik-crash-window") {}
  void SetUp() override {
    ProgramWindowTest::SetUp();
    // The base set-up returns here even when it has stopped the test, so this has to be asked
    // before going on.
    if (set_up_stopped()) return;
    fs::create_directories(dir_ / "bin");
    // Records its arguments, one a line, instead of opening anything.
    std::ofstream(dir_ / "bin" / "xdg-open")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
        << (dir_ / "opened").string() << "'\n";
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
    std::ofstream(dir_ / "lsan.supp") << "leak:libdbus-1.so\nleak:libX11.so\n";
  }

  void start(const std::vector<std::string>& args, const std::string& lang = "en") {
    std::vector<std::string> argv{KORVIK_DESKTOP_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    const char* path = std::getenv("PATH");
    // LOCALAPPDATA points at dir_, which is why logs() looks below it. The sanitizer's handlers
    // for SIGSEGV and SIGABRT are off so that the program's own crash handling gets them.
    program_ =
        spawn_group(argv,
                    {"DISPLAY=" + display_, "LOCALAPPDATA=" + dir_.string(),
                     "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "KORVIK_LANG=" + lang,
                     "PATH=" + (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
                     "ASAN_OPTIONS=handle_segv=0:handle_abort=0:detect_leaks=1",
                     "LSAN_OPTIONS=suppressions=" + (dir_ / "lsan.supp").string()},
                    {"KORVIK_RENDER_RETRY", "KORVIK_UI_DISABLE_DIRECT_COMPOSITION",
                     "WAYLAND_DISPLAY", "GDK_SCALE"});
    ASSERT_GT(program_, 0);
  }

  // The id of the window whose name is `title`, once it is there. (The box names itself
  // in UTF-8 only, which xdotool's search does not read.)
  std::string wait_for_box(const std::string& title) {
    std::string id;
    wait_for(
        [&] {
          const std::string tree = run_capture("DISPLAY=" + display_ + " xwininfo -root -tree");
          // xwininfo prints the id, a space and the quoted name on one line. The quotes make the
          // whole title match, and rfind steps back from there to the id: in a line of three
          // spaces, 0x40 and "T", the hit is at 7 and "0x" at 3, so the four characters "0x40" are
          // taken.
          const auto at = tree.find(" \"" + title + "\"");
          if (at == std::string::npos) return false;
          const auto start = tree.rfind("0x", at);
          id = tree.substr(start, at - start);
          return true;
        },
        60s);
    return id;
  }
  void screenshot(const std::string& name) {
    const fs::path shot = fs::current_path() / ("crash-" + name + ".png");
    std::system(("import -display " + display_ + " -window root '" + shot.string() + "'").c_str());
    std::printf("screenshot: %s\n", shot.c_str());
  }
  // xdotool's key goes to the window that has the focus, and --sync waits until the box has it.
  void press(const std::string& window, const std::string& key) {
    std::system(
        ("DISPLAY=" + display_ + " xdotool windowfocus --sync " + window + " key " + key).c_str());
  }
  // Polls, so that a program that hangs costs 60 seconds and not the whole run; the -1 left then
  // reads as neither exited nor signalled. Success reaps the process, so a second call for the
  // same pid would only time out.
  int wait_exit(pid_t pid) {
    int status = -1;
    wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
    return status;
  }
  std::string opened() const { return slurp(dir_ / "opened"); }
  fs::path logs() const { return dir_ / "Korvik" / "native" / "logs"; }
  // The error code turns a folder that does not exist yet into an empty list, so a test can poll
  // before the first report. The dot added to the prefix keeps "crash" from matching
  // "crash-native." files.
  std::vector<fs::path> reports(const std::string& prefix) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logs(), ec)) {
      if (e.path().filename().string().starts_with(prefix + ".")) out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(CrashWindow, ReturnOpensTheFolderInTheUsersLanguage) {
  // The space in the folder and the dash before the file name test the quoting: the folder must
  // reach xdg-open as a single argument.
  const fs::path report = dir_ / "my logs" / "-crash.txt";
  start({"--report-crash", report.string()}, "vi");
  const std::string box = wait_for_box("Korvik gặp lỗi");
  ASSERT_FALSE(box.empty());
  screenshot("vi");
  press(box, "Return");
  const int status = wait_exit(program_);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // xdg-open may still be running when the program has exited, so its output is polled for.
  EXPECT_TRUE(wait_for([&] { return !opened().empty(); }, 10s));
  EXPECT_EQ(opened(), (dir_ / "my logs").string() + "\n") << "one argument, the folder";
}

TEST_F(CrashWindow, EscapeOpensNothing) {
  start({"--report-window", "w.txt"});
  const std::string box = wait_for_box("Korvik couldn't open its window");
  ASSERT_FALSE(box.empty());
  screenshot("window");
  press(box, "Escape");
  const int status = wait_exit(program_);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(opened(), "");
}

TEST_F(CrashWindow, BothOptionsShowTheCrashForm) {
  // The window option stands first here, so the crash form does not win by its place on the line.
  start({"--report-window", "w.txt", "--report-crash", "c.txt"});
  EXPECT_FALSE(wait_for_box("Korvik ran into a problem").empty());
}

TEST_F(CrashWindow, CrashTestsLeaveAReportAndOneBox) {
  for (const char* kind : {"native", "panic"}) {
    SCOPED_TRACE(kind);
    start({"--crash-test", kind});
    const std::string prefix = kind == std::string("native") ? "crash-native" : "crash";
    ASSERT_TRUE(wait_for([&] { return !reports(prefix).empty(); }, 60s));
    const std::string box = wait_for_box("Korvik ran into a problem");
    ASSERT_FALSE(box.empty());
    screenshot(kind);
    const auto found = reports(prefix);
    ASSERT_EQ(found.size(), 1u);
    const std::string report = slurp(found[0]);
    // 0x0000000B is 11, SIGSEGV on Linux.
    EXPECT_NE(
        report.find(kind == std::string("native") ? "\nexception: 0x0000000B\n"
                                                  : "\nmessage: crash test: a panic on the UI "
                                                    "thread (--crash-test panic)\n"),
        std::string::npos)
        << report;
    // The program is gone by its signal; the abort that ends a panic starts no second box.
    const int status = wait_exit(program_);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    const std::string tree = run_capture("DISPLAY=" + display_ + " xwininfo -root -tree");
    // The first and the last place of the title are the same only when there is no second box.
    EXPECT_EQ(tree.find("\"Korvik ran into a problem\""),
              tree.rfind("\"Korvik ran into a problem\""))
        << tree;
    end_group(program_);
    program_ = 0;
    fs::remove_all(logs());
    // Both passes show a box with the same title, so the old one must be gone from the display
    // before the next wait_for_box, which would otherwise find it.
    EXPECT_TRUE(wait_for(
        [&] {
          return run_capture("DISPLAY=" + display_ + " xwininfo -root -tree").find("\"Korvik") ==
                 std::string::npos;
        },
        10s));
  }
}

TEST_F(CrashWindow, WindowCrashTestInRememberedCompatibleModeIsReported) {
  fs::create_directories(dir_ / "Korvik" / "native");
  // Written before the start, so that the program takes the mode as remembered from an earlier
  // run; the report's last lines must say so.
  std::ofstream(dir_ / "Korvik" / "native" / "render.json") << "{\"mode\":\"compatible\"}";
  start({"--crash-test", "window"});
  const int status = wait_exit(program_);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  // The program has already exited by itself with 1, so the box has to come from a process that
  // outlives it.
  EXPECT_FALSE(wait_for_box("Korvik couldn't open its window").empty());
  const auto found = reports("start-failed");
  ASSERT_EQ(found.size(), 1u);
  const std::string report = slurp(found[0]);
  EXPECT_NE(report.find("\nkind: window not opened\n"), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with(
      "\nrender mode: compatible (remembered)\nerror: crash test: the window was not opened\n"))
      << report;
}

}  // namespace
}  // namespace korvik
