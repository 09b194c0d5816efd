// The real korvik-desktop under an X server of its own, beside another X client (the
// desktop's other programs and its window manager, app/tests/x_peer.h): what the window
// does as a desktop window, and what it hands on to the programs it starts. Keys and the
// pointer go through XTEST (xdotool); screenshots stay beside the test binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/tests/program_window.h"
#include "app/tests/window_process.h"
#include "app/tests/x_peer.h"
#include "platform/ui/image.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_process;

class WindowManners : public ProgramWindowTest {
 protected:
  WindowManners() : ProgramWindowTest("korvik-window-manners") {}
  void SetUp() override {
    ProgramWindowTest::SetUp();
    if (set_up_stopped()) return;
    fs::create_directories(shots_);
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

  // A screenshot of the X screen, kept as shots_/name.png.
  ui::Image shot(const std::string& name) {
    ui::Image image = screenshot(display_, shots_ / (name + ".png"));
    EXPECT_GT(image.width(), 0) << name;
    return image;
  }
  int move_pointer(int x, int y) {
    return xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y));
  }

  fs::path shots_ = fs::read_symlink("/proc/self/exe").parent_path() / "window_manners_shots";
  std::string window_;
  // The window is centred, 1200 x 760 at (40, 20); its 40 px title bar ends with the
  // minimise, maximise and close buttons, 46 px each.
  static constexpr int kLeft = 40, kTop = 20, kMinimizeX = kLeft + 1200 - 3 * 46;
};

bool same(ui::Rgba a, ui::Rgba b) {
  return std::abs(a.r - b.r) * 255 < 3 && std::abs(a.g - b.g) * 255 < 3 &&
         std::abs(a.b - b.b) * 255 < 3;
}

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

// A wheel notch (an X button 4 or 5 press) scrolls three lines. On the alternate screen
// without mouse reports the lines go to the program as arrow keys, so a raw-mode reader
// counts them; the typed "x" ends each notch's keys.
TEST_F(WindowManners, AWheelNotchScrollsThreeLines) {
  start();
  const fs::path out = dir_ / "wheel";
  run_line("printf \"\\033[?1049h\"; stty raw -echo; head -c 20 > " + out.string() +
           "; stty sane; printf \"\\033[?1049l\"");
  std::this_thread::sleep_for(500ms);  // head waits on the terminal
  ASSERT_EQ(move_pointer(kLeft + 600, kTop + 400), 0);
  ASSERT_EQ(xdotool("click 4 key x click 5 key x"), 0);
  EXPECT_TRUE(wait_for([&] { return fs::exists(out) && fs::file_size(out) == 20; }, 10s));
  EXPECT_EQ(slurp(out), "\x1b[A\x1b[A\x1b[Ax\x1b[B\x1b[B\x1b[Bx");
}

// A selection in a pane is offered as the PRIMARY selection, which other programs read.
TEST_F(WindowManners, ASelectionIsOfferedAsPrimary) {
  start();
  run_line("clear; yes korvik-primary | head -n 30");
  std::this_thread::sleep_for(800ms);
  ASSERT_EQ(move_pointer(kLeft + 300, kTop + 300), 0);
  ASSERT_EQ(xdotool("click --repeat 3 --delay 60 1"), 0);
  std::string primary;
  EXPECT_TRUE(wait_for(
      [&] {
        primary = run_capture("DISPLAY=" + display_ + " timeout 5 xclip -o -selection primary");
        return primary.starts_with("korvik-primary");
      },
      10s))
      << primary;
}

// The middle button pastes another program's PRIMARY selection (not the clipboard, which
// Ctrl+Shift+V still pastes) by the paste rules: several lines wait for the paste bar.
TEST_F(WindowManners, TheMiddleButtonPastesThePrimarySelection) {
  start();
  const auto own = [&](const std::string& selection, const std::string& text) {
    const fs::path file = dir_ / ("own-" + selection);
    std::ofstream(file, std::ios::binary) << text;
    // xclip stays behind as the selection's owner until the X server goes.
    ASSERT_EQ(std::system(("DISPLAY=" + display_ + " xclip -selection " + selection + " -i " +
                           file.string() + " >/dev/null 2>&1")
                              .c_str()),
              0);
  };
  own("primary", "from-primary");
  own("clipboard", "from-clipboard");
  const fs::path out = dir_ / "pasted";
  const auto reader = [&](std::size_t bytes) {
    fs::remove(out);
    run_line("stty raw -echo; head -c " + std::to_string(bytes) + " > " + out.string() +
             "; stty sane");
    std::this_thread::sleep_for(500ms);  // head waits on the terminal
  };
  const auto arrived = [&](std::size_t bytes) {
    return wait_for([&] { return fs::exists(out) && fs::file_size(out) == bytes; }, 10s);
  };
  reader(26);
  ASSERT_EQ(move_pointer(kLeft + 600, kTop + 400), 0);
  ASSERT_EQ(xdotool("click 2"), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(xdotool("key ctrl+shift+v"), 0);
  EXPECT_TRUE(arrived(26));
  EXPECT_EQ(slurp(out), "from-primaryfrom-clipboard");

  // Two lines: nothing until the paste bar's Enter.
  own("primary", "echo one\necho two\n");
  reader(18);
  ASSERT_EQ(xdotool("click 2"), 0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(out) && fs::file_size(out) > 0) << slurp(out);
  ASSERT_EQ(xdotool("key Return"), 0);
  EXPECT_TRUE(arrived(18)) << (fs::exists(out) ? fs::file_size(out) : 0) << " bytes arrived";
  std::string text = slurp(out);
  std::replace(text.begin(), text.end(), '\r', '\n');
  EXPECT_EQ(text, "echo one\necho two\n");
}

// A window manager holds the pointer while it minimises a window, so the window hears
// of no leave; when it comes back the pointer is elsewhere. The minimise button must
// not stay hovered.
TEST_F(WindowManners, HoverEndsWhenTheWindowGoesAwayWithThePointer) {
  start();
  x_peer::XPeer peer(display_);
  ASSERT_TRUE(peer.ok());
  // A corner of the minimise button, clear of its glyph.
  const int px = kMinimizeX + 4, py = kTop + 4;
  ASSERT_EQ(move_pointer(5, 5), 0);
  std::this_thread::sleep_for(300ms);
  const ui::Rgba plain = shot("hover-1-plain").pixel(px, py);
  ASSERT_EQ(move_pointer(kMinimizeX + 23, kTop + 20), 0);
  ASSERT_TRUE(wait_for([&] { return !same(shot("hover-2-hovered").pixel(px, py), plain); }, 5s))
      << "the button never showed its hover";

  peer.grab_pointer_and_move(5, 5);
  ASSERT_EQ(xdotool("windowunmap --sync " + window_), 0);
  ASSERT_EQ(xdotool("windowmap --sync " + window_), 0);
  peer.ungrab_pointer();
  EXPECT_TRUE(wait_for([&] { return same(shot("hover-3-restored").pixel(px, py), plain); }, 5s))
      << "the minimise button stayed hovered";
}

// A press on the title bar's drag area goes to the window manager as a move, so the
// program has to see a double click there itself: it asks for the maximised state, as a
// desktop's own title bars do. A single click asks for nothing.
TEST_F(WindowManners, DoubleClickOnTheTitleBarMaximises) {
  start();
  x_peer::XPeer peer(display_);
  ASSERT_TRUE(peer.ok());
  auto maximise_requests = [&] {
    int n = 0;
    for (const auto& r : peer.wm_state_requests()) n += r == "_NET_WM_STATE_MAXIMIZED_VERT";
    return n;
  };
  // Right of the title, clear of every button.
  const std::string at = std::to_string(kLeft + 760) + " " + std::to_string(kTop + 20);
  ASSERT_EQ(xdotool("mousemove --sync " + at + " click 1"), 0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(maximise_requests(), 0);
  ASSERT_EQ(xdotool("mousemove --sync " + at + " click --repeat 2 --delay 80 1"), 0);
  EXPECT_TRUE(wait_for([&] { return maximise_requests() > 0; }, 10s)) << log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(maximise_requests(), 1);
}

// Closing the window with ten shells running: the shells are hung up, not waited for, so
// the process is gone at once and leaves none of them behind.
TEST_F(WindowManners, ClosingWithTenShellsEndsAtOnceAndLeavesNoShell) {
  start();
  for (int i = 0; i < 9; ++i) ASSERT_EQ(xdotool("key --window " + window_ + " ctrl+shift+n"), 0);
  ASSERT_TRUE(wait_for([&] { return children().size() == 10; }, 60s)) << children().size();
  const std::vector<pid_t> shells = children();
  ASSERT_EQ(move_pointer(kLeft + 1200 - 23, kTop + 20), 0);
  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_EQ(xdotool("click 1"), 0);
  int status = 0;
  ASSERT_TRUE(wait_for([&] { return ::waitpid(program_, &status, WNOHANG) == program_; }, 30s))
      << "the program did not exit";
  const auto took = std::chrono::steady_clock::now() - clicked;
  program_ = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // 0.5 s in a Release build; the sanitizers' exit (the leak check) and a loaded machine
  // take longer.
#if defined(__SANITIZE_ADDRESS__)
  constexpr auto kBound = 5s;
#else
  constexpr auto kBound = 500ms;
#endif
  EXPECT_LT(took, kBound) << std::chrono::duration<double>(took).count() << " s";
  EXPECT_TRUE(wait_for(
      [&] {
        // A zombie is gone too: whether it is reaped is up to the reaper it was handed to.
        for (pid_t shell : shells) {
          const std::string stat = slurp("/proc/" + std::to_string(shell) + "/stat");
          const auto state = stat.rfind(") ");
          if (state != std::string::npos && stat.size() > state + 2 && stat[state + 2] != 'Z')
            return false;
        }
        return true;
      },
      10s))
      << "a shell outlived the program";
}

// scripts/run's screenshot: a window is mapped before its first frame is drawn, and
// under load that frame can come seconds later. The screenshot waits for it, and says
// so when none comes within its time limit. Korvik stands in as an X window of this
// test that stays black until the test draws into it.
TEST_F(WindowManners, RunScriptScreenshotWaitsForADrawnFrame) {
  Display* d = XOpenDisplay(display_.c_str());
  ASSERT_NE(d, nullptr);
  const int screen = DefaultScreen(d);
  const ::Window win = XCreateSimpleWindow(d, RootWindow(d, screen), 100, 100, 400, 300, 0,
                                           BlackPixel(d, screen), BlackPixel(d, screen));
  XStoreName(d, win, "Korvik");
  XMapWindow(d, win);
  XSync(d, False);
  const std::string script = std::string(KORVIK_SOURCE_DIR) + "/scripts/screenshot-when-drawn";
  auto run = [&](const fs::path& shot, int limit, const fs::path& out) {
    return spawn_group(
        {"/bin/sh", "-c",
         "exec '" + script + "' " + std::to_string(::getpid()) + " '" + shot.string() + "' " +
             std::to_string(limit) + " >'" + out.string() + "' 2>&1"},
        {"DISPLAY=" + display_});
  };
  auto exit_status = [](pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  // Never drawn: no screenshot, a message, status 1.
  const fs::path none = shots_ / "run-never-drawn.png";
  fs::remove(none);
  const pid_t never = run(none, 3, dir_ / "never.out");
  ASSERT_GT(never, 0);
  EXPECT_EQ(exit_status(never), 1);
  EXPECT_FALSE(fs::exists(none));
  EXPECT_NE(slurp(dir_ / "never.out").find("showed no drawn frame within 3 s"), std::string::npos)
      << slurp(dir_ / "never.out");

  // Drawn 2.5 s after mapping: the screenshot waits for it and shows it.
  const fs::path shot = shots_ / "run-drawn.png";
  fs::remove(shot);
  const pid_t waiting = run(shot, 60, dir_ / "drawn.out");
  ASSERT_GT(waiting, 0);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(::waitpid(waiting, nullptr, WNOHANG), 0) << "gave up or shot the black window";
  GC gc = XCreateGC(d, win, 0, nullptr);
  XSetForeground(d, gc, WhitePixel(d, screen));
  XFillRectangle(d, win, gc, 0, 0, 200, 300);
  XSync(d, False);
  EXPECT_EQ(exit_status(waiting), 0) << slurp(dir_ / "drawn.out");
  const std::string bytes = slurp(shot);
  auto image = ui::Image::decode_png(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(image);
  EXPECT_TRUE(same(image->pixel(150, 200), ui::Rgba{1, 1, 1, 1}));
  XFreeGC(d, gc);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace korvik
