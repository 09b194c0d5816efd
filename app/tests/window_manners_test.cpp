// The real korvik-desktop under an X server of its own, beside another X client (the
// desktop's other programs and its window manager, app/tests/x_peer.h): what the window
// does as a desktop window, and what it hands on to the programs it starts. Keys and the
// pointer go through XTEST (xdotool); screenshots stay beside the test binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/tests/window_process.h"
#include "app/tests/x_peer.h"
#include "platform/ui/image.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_process;

class WindowManners : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "run");
    fs::create_directories(shots_);
    std::tie(display_, xvfb_) = start_xvfb();
    if (display_.empty()) GTEST_SKIP() << "no X server could be started";
  }
  void TearDown() override {
    end_group(program_);
    end_group(xvfb_);
  }

  // The program with bash in its pane, its window found and focused, its prompt shown.
  void start() {
    std::ofstream(dir_ / "lsan.supp") << "leak:libdbus-1.so\n";
    program_ = spawn_group(
        {KORVIK_DESKTOP_EXE},
        {"DISPLAY=" + display_, "LOCALAPPDATA=" + dir_.string(),
         "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "KORVIK_LANG=en", "KORVIK_SHELL=/bin/bash",
         "HOME=" + dir_.string(), "PS1=$ ",
         "LSAN_OPTIONS=suppressions=" + (dir_ / "lsan.supp").string()},
        {"KORVIK_RENDER_RETRY", "KORVIK_UI_DISABLE_DIRECT_COMPOSITION", "WAYLAND_DISPLAY",
         "GDK_SCALE", "SDL_VIDEO_X11_WMCLASS", "SDL_VIDEO_WAYLAND_WMCLASS"});
    ASSERT_GT(program_, 0);
    ASSERT_TRUE(wait_for([&] { return logged("first frame drawn"); }, 60s)) << log();
    window_ = run_capture("DISPLAY=" + display_ + " xdotool search --sync --pid " +
                          std::to_string(program_) + " | head -n 1");
    while (!window_.empty() && (window_.back() == '\n' || window_.back() == ' '))
      window_.pop_back();
    ASSERT_FALSE(window_.empty());
    ASSERT_EQ(xdotool("windowfocus --sync " + window_), 0);
  }

  std::string log() const { return slurp(dir_ / "Korvik" / "native" / "logs" / "korvik.log"); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
  int xdotool(const std::string& args) {
    return std::system(("DISPLAY=" + display_ + " xdotool " + args + " >/dev/null").c_str());
  }
  // Types a command line into the focused pane and runs it.
  void run_line(const std::string& line) {
    ASSERT_EQ(xdotool("type --window " + window_ + " --delay 5 '" + line + "'"), 0);
    ASSERT_EQ(xdotool("key --window " + window_ + " Return"), 0);
  }
  std::vector<pid_t> children() const {
    std::vector<pid_t> out;
    std::istringstream in(run_capture("pgrep -P " + std::to_string(program_)));
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }

  korvik::testing::TempFolder temp_{"korvik-window-manners"};
  const fs::path& dir_ = temp_.path();
  fs::path shots_ = fs::read_symlink("/proc/self/exe").parent_path() / "window_manners_shots";
  std::string display_, window_;
  pid_t xvfb_ = 0, program_ = 0;
};

// The window takes the program's class; the shells it starts do not inherit the
// variables that set it, so an SDL program run in a pane keeps its own.
TEST_F(WindowManners, WindowClassIsTheProgramsAndNotTheShells) {
  start();
  x_peer::XPeer peer(display_);
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer.window_class(std::stoul(window_)), "app.korvik.desktop");
  const auto shells = children();
  ASSERT_FALSE(shells.empty());
  for (pid_t shell : shells) {
    const std::string env = slurp("/proc/" + std::to_string(shell) + "/environ");
    EXPECT_EQ(env.find("WMCLASS"), std::string::npos) << shell;
  }
}

// Large selections come in INCR pieces: 2 MiB arrives whole in the shell; a clipboard
// whose owner never answers gives a notice rather than nothing.
TEST_F(WindowManners, LargePasteFromAnotherProgramArrivesWhole) {
  start();
  x_peer::XPeer peer(display_);
  ASSERT_TRUE(peer.ok());
  std::string text;
  for (std::size_t i = 0; text.size() < 2 * 1024 * 1024; ++i)
    text += "korvik paste " + std::to_string(i) + " ";
  text.resize(2 * 1024 * 1024);
  peer.own_clipboard(text);
  const fs::path out = dir_ / "pasted";
  run_line("stty raw -echo; head -c " + std::to_string(text.size()) + " > " + out.string() +
           "; stty sane; echo pasted-done");
  std::this_thread::sleep_for(500ms);  // head waits on the terminal
  ASSERT_EQ(xdotool("key --window " + window_ + " ctrl+shift+v"), 0);
  EXPECT_TRUE(wait_for([&] { return fs::exists(out) && fs::file_size(out) == text.size(); }, 20s))
      << (fs::exists(out) ? fs::file_size(out) : 0) << " bytes arrived";
  EXPECT_EQ(slurp(out), text);

  peer.own_clipboard("never sent", x_peer::XPeer::Owner::Silent);
  ASSERT_EQ(xdotool("key --window " + window_ + " ctrl+shift+v"), 0);
  EXPECT_TRUE(wait_for([&] { return logged("owner did not answer"); }, 10s)) << log();
}

}  // namespace
}  // namespace korvik
