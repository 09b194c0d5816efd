// The settings sections in the real program under an X server of its own, driven through
// XTEST (xdotool), with the settings as the panel of the main window: a shortcut recorded
// in the Keyboard Shortcuts section runs its command once the settings are closed; a
// click on a theme card of the kind in force recolours the panes; a custom command line
// typed into the shell card is what the next terminal runs.
// The screenshots stay beside the test binary.
// Disabled for now: at a load average of 40 the keys and the typed line sometimes land
// before the panel is drawn, so the steps still need waits on what is shown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>

#include "app/tests/window_process.h"
#include "platform/ui/image.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_process;

// Screen positions (the 1200 x 760 main window at 40, 20 on the 1280 x 800 screen; the
// panel below its title bar): the New Workspace recorder, the first theme card, the
// shell card's custom row and a point inside the pane.
constexpr int kNewWorkspaceRecorderX = 512, kNewWorkspaceRecorderY = 356;
constexpr int kFirstThemeCardX = 355, kFirstThemeCardY = 440;
constexpr int kCustomRowX = 378, kCustomRowY = 235;
constexpr int kPaneX = 900, kPaneY = 600;

bool same(ui::Rgba a, ui::Rgba b) {
  return std::abs(a.r - b.r) * 255 < 4 && std::abs(a.g - b.g) * 255 < 4 &&
         std::abs(a.b - b.b) * 255 < 4;
}

class SectionsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "run");
    fs::create_directories(data());
    fs::create_directories(shots_);
    std::tie(display_, xvfb_) = start_xvfb();
    if (display_.empty()) GTEST_SKIP() << "no X server could be started";
    std::ofstream(dir_ / "lsan.supp") << "leak:libdbus-1.so\n";
  }
  void TearDown() override {
    end_group(program_);
    end_group(xvfb_);
  }
  fs::path data() const { return dir_.path() / "Korvik" / "native"; }
  void start(const std::string& section) {
    std::ofstream(data() / "ui-state.json") << R"({"settingsSection":")" << section << R"("})";
    program_ = spawn_group(
        {KORVIK_DESKTOP_EXE},
        {"DISPLAY=" + display_, "LOCALAPPDATA=" + dir_.path().string(),
         "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "KORVIK_LANG=en",
         "KORVIK_SETTINGS_HOST=panel", "SHELL=/bin/bash", "HOME=" + dir_.path().string(),
         "LSAN_OPTIONS=suppressions=" + (dir_ / "lsan.supp").string()},
        {"KORVIK_SHELL", "KORVIK_RENDER_RETRY", "KORVIK_UI_DISABLE_DIRECT_COMPOSITION",
         "WAYLAND_DISPLAY", "GDK_SCALE"});
    ASSERT_GT(program_, 0);
    ASSERT_TRUE(wait_for([&] { return log().find("first frame drawn") != std::string::npos; }, 60s))
        << log();
    window_ = run_capture("DISPLAY=" + display_ + " xdotool search --sync --pid " +
                          std::to_string(program_) + " | head -n 1");
    while (!window_.empty() && (window_.back() == '\n' || window_.back() == ' '))
      window_.pop_back();
    ASSERT_FALSE(window_.empty());
    ASSERT_EQ(xdotool("windowfocus --sync " + window_), 0);
    std::this_thread::sleep_for(1500ms);  // the first prompt
  }
  std::string log() const { return slurp(data() / "logs" / "korvik.log"); }
  int xdotool(const std::string& args) {
    return std::system(
        ("DISPLAY=" + display_ + " timeout 10 xdotool " + args + " >/dev/null").c_str());
  }
  void keys(const std::string& k) {
    ASSERT_EQ(xdotool("key --window " + window_ + " " + k), 0) << k;
    std::this_thread::sleep_for(900ms);
  }
  void click(int x, int y) {
    ASSERT_EQ(
        xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1"), 0);
    std::this_thread::sleep_for(900ms);
  }
  // Ctrl+, and then wait for the panel's navigation column to be drawn (a loaded
  // machine may take a while to draw it).
  void open_settings(const std::string& name) {
    const ui::Image before = shot(name + "-before");
    keys("ctrl+comma");
    ASSERT_TRUE(wait_for(
        [&] {
          const ui::Image now = shot(name);
          int changed = 0;
          // The panel's header covers the tab strip.
          for (int y = 64; y < 96; y += 2)
            for (int x = 340; x < 1200; x += 4)
              changed += !same(before.pixel(x, y), now.pixel(x, y));
          return changed > 100;
        },
        30s));
  }
  ui::Image shot(const std::string& name) {
    ui::Image image = screenshot(display_, shots_ / (name + ".png"));
    EXPECT_GT(image.width(), 0) << name;
    return image;
  }
  // The workspace cards down the sidebar: runs of pixels that differ from the sidebar's
  // own colour in a column inside the cards.
  int cards(const ui::Image& im) {
    const ui::Rgba sidebar = im.pixel(200, 600);
    int n = 0, run = 0;
    for (int y = 160; y < 740; ++y) {
      if (!same(im.pixel(52, y), sidebar)) {
        ++run;
      } else {
        n += run >= 18;
        run = 0;
      }
    }
    return n;
  }

  testing::TempFolder dir_{"korvik-sections-window"};
  fs::path shots_ = fs::read_symlink("/proc/self/exe").parent_path() / "settings_sections_shots";
  std::string display_, window_;
  pid_t xvfb_ = 0, program_ = 0;
};

TEST_F(SectionsWindow, DISABLED_ARecordedShortcutRunsItsCommandAfterTheSettingsClose) {
  start("keyboardShortcuts");
  const ui::Image before = shot("shortcut-1-start");
  open_settings("shortcut-2-settings");
  click(kNewWorkspaceRecorderX, kNewWorkspaceRecorderY);
  keys("ctrl+shift+y");
  shot("shortcut-3-recorded");
  ASSERT_TRUE(wait_for(
      [&] { return slurp(data() / "settings.json").find("ctrl+shift+y") != std::string::npos; },
      5s))
      << slurp(data() / "settings.json");
  keys("Escape");
  const ui::Image closed = shot("shortcut-4-closed");
  keys("ctrl+shift+y");
  const ui::Image added = shot("shortcut-5-added");
  EXPECT_EQ(cards(added), cards(closed) + 1);
  EXPECT_EQ(cards(closed), cards(before));
}

TEST_F(SectionsWindow, DISABLED_AThemeCardOfTheKindInForceRecoloursThePanes) {
  start("themes");
  const ui::Image before = shot("theme-1-start");
  open_settings("theme-2-settings");
  click(kFirstThemeCardX, kFirstThemeCardY);
  keys("Escape");
  const ui::Image after = shot("theme-3-chosen");
  EXPECT_FALSE(same(before.pixel(kPaneX, kPaneY), after.pixel(kPaneX, kPaneY)));
  EXPECT_NE(slurp(data() / "settings.json").find("\"dark\""), std::string::npos);
}

TEST_F(SectionsWindow, DISABLED_ACustomCommandLineIsWhatTheNextTerminalRuns) {
  start("terminal");
  open_settings("shell-1-settings");
  click(kCustomRowX, kCustomRowY);
  ASSERT_EQ(xdotool("type --window " + window_ + " --delay 30 '/bin/sh'"), 0);
  ASSERT_TRUE(wait_for(
      [&] { return slurp(data() / "settings.json").find("/bin/sh") != std::string::npos; }, 30s))
      << slurp(data() / "settings.json");
  std::this_thread::sleep_for(1500ms);
  shot("shell-2-checked");  // "Runs /bin/sh." under the field
  keys("Escape");
  keys("ctrl+shift+t");  // a new surface in the focused pane
  const fs::path marker = dir_.path() / "which-shell";
  ASSERT_EQ(xdotool("type --window " + window_ + " --delay 30 'echo $0 > " + marker.string() + "'"),
            0);
  keys("Return");
  ASSERT_TRUE(wait_for([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 30s));
  EXPECT_EQ(slurp(marker), "/bin/sh\n");
  shot("shell-3-new-terminal");
}

}  // namespace
}  // namespace korvik
