// The real korvik-desktop under an X server of its own (Xvfb on a free display) with a
// temporary data folder: the main window opens and a screenshot shows the themed
// background; "--crash-test window" relaunches once and the relaunched run remembers
// the compatible mode. Every run is its own process group and is ended as a group.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/src/services/settings_service.h"
#include "app/src/widgets/theme_colors.h"
#include "app/tests/program_window.h"
#include "app/tests/window_process.h"
#include "platform/ui/test_app.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_process;

class AppWindow : public ProgramWindowTest {
 protected:
  AppWindow() : ProgramWindowTest("korvik-window") {}
  void start(const std::vector<std::string>& args) {
    // A run that ends through exit() while SDL is up leaves SDL's D-Bus connection: the
    // program's own leak suppressions cover it, so no suppression file is given here.
    std::vector<std::string> argv{KORVIK_DESKTOP_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    program_ = spawn_group(argv,
                           {"DISPLAY=" + display_, "LOCALAPPDATA=" + dir_.string(),
                            "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "KORVIK_LANG=en"},
                           {"KORVIK_RENDER_RETRY", "KORVIK_UI_DISABLE_DIRECT_COMPOSITION",
                            "WAYLAND_DISPLAY", "GDK_SCALE"});
    ASSERT_GT(program_, 0);
  }
  fs::path data() const { return dir_ / "Korvik" / "native"; }
  std::string log() const { return slurp(data() / "logs" / "korvik.log"); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
};

TEST_F(AppWindow, OpensWithTheThemedBackground) {
  start({});
  ASSERT_TRUE(wait_for([&] { return logged("first frame drawn in standard display mode"); }, 60s))
      << log();
  EXPECT_FALSE(fs::exists(data() / "starting.json"));
  EXPECT_FALSE(fs::exists(data() / "render.json")) << "no failure-driven choice";

  // The colour the window should show: the default theme's background.
  ui::TestApp t;
  SettingsService::init(t.app(), {dir_ / "none.json", std::vector<ThemeEntry>{}});
  const ui::Rgba want = theme::background().to_rgba();

  const fs::path shot = dir_ / "screen.png";
  const std::string grab = "import -display " + display_ + " -window root '" + shot.string() + "'";
  ASSERT_EQ(std::system(grab.c_str()), 0);
  // The window is centred: 1200 x 760 at (40, 20) on a 1280 x 800 screen.
  const std::string pixel = run_capture("convert '" + shot.string() +
                                        "' -format '%[fx:int(255*p{640,400}.r)] "
                                        "%[fx:int(255*p{640,400}.g)] %[fx:int(255*p{640,400}.b)]' "
                                        "info:");
  int r = -1, g = -1, b = -1;
  ASSERT_EQ(std::sscanf(pixel.c_str(), "%d %d %d", &r, &g, &b), 3) << pixel;
  EXPECT_NEAR(r, want.r * 255, 3) << pixel;
  EXPECT_NEAR(g, want.g * 255, 3) << pixel;
  EXPECT_NEAR(b, want.b * 255, 3) << pixel;
  std::printf("screenshot: %s (pixel %s)\n", shot.c_str(), pixel.c_str());
}

TEST_F(AppWindow, WindowCrashTestRelaunchesOnce) {
  start({"--crash-test", "window"});
  int status = -1;
  ASSERT_EQ(::waitpid(program_, &status, 0), program_);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first run relaunched";
  ASSERT_TRUE(wait_for([&] { return fs::exists(data() / "render.json"); }, 60s)) << log();
  EXPECT_NE(slurp(data() / "render.json").find("\"compatible\""), std::string::npos)
      << slurp(data() / "render.json");
  EXPECT_TRUE(wait_for([&] { return logged("first frame drawn in compatible display mode"); }, 10s))
      << log();
  const std::string text = log();
  const std::string relaunch = "relaunched in compatible display mode";
  const auto first = text.find(relaunch);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(relaunch, first + 1), std::string::npos) << "only one relaunch";
  EXPECT_NE(text.find("crash test: the window was not opened"), std::string::npos) << text;
}

}  // namespace
}  // namespace korvik
