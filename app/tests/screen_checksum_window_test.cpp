// The real korvik-desktop under an X server of its own with a real bash: a script typed
// into the pane (through XTEST) draws a known screen, asks for its checksum (DECRQCRA)
// and keeps the answer, so what the pane holds is read back through the program, its
// pty and its engine together. The expected sum is the one xterm 379 gives for the same
// bytes. The screenshot stays beside the test binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>

#include "app/tests/program_window.h"
#include "app/tests/window_process.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_process;

class ScreenChecksumWindow : public ProgramWindowTest {
 protected:
  ScreenChecksumWindow() : ProgramWindowTest("korvik-checksum-window") {}
  std::string log() const { return slurp(dir_ / "Korvik" / "native" / "logs" / "korvik.log"); }
  int xdotool(const std::string& args) {
    return std::system(("DISPLAY=" + display_ + " xdotool " + args + " >/dev/null").c_str());
  }
};

TEST_F(ScreenChecksumWindow, APaneAnswersTheChecksumOfWhatItShows) {
  // Row 1: "abc", a bold "B" and a wide character; row 2 from column 3: an underlined
  // "x" with a combining mark. The answer (its ESC and the ST's ESC dropped, read up to
  // the ST's backslash) goes to a file once the script has seen it.
  const fs::path script = dir_ / "draw.sh", answer = dir_ / "answer.txt";
  std::ofstream(script) << "printf '\\033[2J\\033[Habc\\033[1mB\\033[0m\\344\\270\\255"
                           "\\033[2;3H\\033[4mx\\314\\201\\033[0m\\033[5;1H'\n"
                           "stty -echo -icanon\n"
                           "printf '\\033[7;1;1;1;2;10*y'\n"
                           "IFS= read -r -s -t 10 -d '\\' reply\n"
                           "stty echo icanon\n"
                           "printf '%s' \"${reply:1:${#reply}-2}\" > '"
                        << answer.string() << ".part'\n"
                        << "mv '" << answer.string() << ".part' '" << answer.string() << "'\n";
  std::ofstream(dir_ / "lsan.supp") << "leak:libdbus-1.so\n";
  program_ = spawn_group(
      {KORVIK_DESKTOP_EXE},
      {"DISPLAY=" + display_, "LOCALAPPDATA=" + dir_.string(),
       "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "KORVIK_LANG=en", "KORVIK_SHELL=/bin/bash",
       "HOME=" + dir_.string(), "LSAN_OPTIONS=suppressions=" + (dir_ / "lsan.supp").string()},
      {"KORVIK_RENDER_RETRY", "KORVIK_UI_DISABLE_DIRECT_COMPOSITION", "WAYLAND_DISPLAY",
       "GDK_SCALE"});
  ASSERT_GT(program_, 0);
  ASSERT_TRUE(wait_for([&] { return log().find("first frame drawn") != std::string::npos; }, 60s))
      << log();
  std::string window = run_capture("DISPLAY=" + display_ + " xdotool search --sync --pid " +
                                   std::to_string(program_) + " | head -n 1");
  while (!window.empty() && (window.back() == '\n' || window.back() == ' ')) window.pop_back();
  ASSERT_FALSE(window.empty());
  ASSERT_EQ(xdotool("windowfocus --sync " + window), 0);
  std::this_thread::sleep_for(1500ms);  // the first prompt

  ASSERT_EQ(xdotool("type --window " + window + " --delay 20 'bash " + script.string() + "'"), 0);
  ASSERT_EQ(xdotool("key --window " + window + " Return"), 0);
  ASSERT_TRUE(wait_for([&] { return fs::exists(answer); }, 30s)) << "no answer\n" << log();
  const fs::path shot =
      fs::read_symlink("/proc/self/exe").parent_path() / "screen_checksum_window.png";
  EXPECT_GT(screenshot(display_, shot).width(), 0);
  // 97 + 98 + 99 + (66 + 0x80 bold) + 0x2d (the wide character's low byte) + 0xff (its
  // second half) + (120 + 0x10 underline; the mark counts nothing) = 924, negated.
  EXPECT_EQ(slurp(answer), "P7!~FC64");
}

}  // namespace
}  // namespace korvik
