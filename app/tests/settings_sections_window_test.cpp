// The settings sections in the real program under an X server of its own, driven through
// XTEST (xdotool), with the settings as the panel of the main window: a shortcut recorded
// in the Keyboard Shortcuts section runs its command once the settings are closed; a
// click on a theme card of the kind in force recolours the panes; a custom command line
// typed into the shell card is what the next terminal runs.
// Each step waits for what it expects on the screen (a loaded machine may take seconds
// to draw a frame), so no key or click lands before the control it is meant for.
// The screenshots stay beside the test binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>

#include "app/tests/program_window.h"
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

class SectionsWindow : public ProgramWindowTest {
 protected:
  SectionsWindow() : ProgramWindowTest("korvik-sections-window") {}
  void SetUp() override {
    ProgramWindowTest::SetUp();
    if (set_up_stopped()) return;
    fs::create_directories(data());
    fs::create_directories(shots_);
    std::ofstream(dir_ / "lsan.supp") << "leak:libdbus-1.so\n";
  }
  fs::path data() const { return dir_ / "Korvik" / "native"; }
  void start(const std::string& section) {
    std::ofstream(data() / "ui-state.json") << R"({"settingsSection":")" << section << R"("})";
    program_ =
        spawn_group({KORVIK_DESKTOP_EXE},
                    {"DISPLAY=" + display_, "LOCALAPPDATA=" + dir_.string(),
                     "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "KORVIK_LANG=en",
                     "KORVIK_SETTINGS_HOST=panel", "SHELL=/bin/bash", "HOME=" + dir_.string(),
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
    // The first prompt: the pane shows more than its background.
    start_ = shot_until(
        section + "-0-start",
        [&](const ui::Image& im) {
          const ui::Rgba ground = im.pixel(kPaneX, kPaneY);
          int marks = 0;
          for (int y = 90; y < 300; y += 2)
            for (int x = 300; x < 900; x += 3) marks += !same_colour(im.pixel(x, y), ground);
          return marks > 20;
        },
        60s);
    ASSERT_FALSE(HasFailure()) << "no prompt drawn";
  }
  std::string log() const { return slurp(data() / "logs" / "korvik.log"); }
  int xdotool(const std::string& args) {
    return std::system(
        ("DISPLAY=" + display_ + " timeout 10 xdotool " + args + " >/dev/null").c_str());
  }
  // Keys to whichever window holds the keyboard, as a user's keyboard sends them.
  void keys(const std::string& k) { ASSERT_EQ(xdotool("key " + k), 0) << k; }
  void click(int x, int y) {
    ASSERT_EQ(
        xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1"), 0);
  }
  // Screenshots kept as `name` until one shows what `done` looks for (a failure when
  // none does in time); the last one taken.
  template <typename F>
  ui::Image shot_until(const std::string& name, F done, std::chrono::milliseconds limit = 45s) {
    auto [image, seen] = screenshot_until(display_, shots_ / (name + ".png"), done, limit);
    EXPECT_TRUE(seen) << "never shown: " << (shots_ / name).string() << ".png";
    return std::move(image);
  }
  // The panel's header covers the tab strip.
  static bool panel_shown(const ui::Image& closed, const ui::Image& now) {
    return pixels_changed(closed, now, 340, 64, 1200, 96) > 50;
  }
  // Ctrl+, and then the panel drawn over the start screen.
  ui::Image open_settings(const std::string& name) {
    keys("ctrl+comma");
    return shot_until(name, [&](const ui::Image& now) { return panel_shown(start_, now); });
  }
  // Escape and then the panel's header gone from the screen it was on.
  ui::Image close_settings(const std::string& name, const ui::Image& open) {
    keys("Escape");
    return shot_until(name, [&](const ui::Image& now) { return panel_shown(open, now); });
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
      if (!same_colour(im.pixel(52, y), sidebar)) {
        ++run;
      } else {
        n += run >= 18;
        run = 0;
      }
    }
    return n;
  }

  ui::Image start_;
  fs::path shots_ = fs::read_symlink("/proc/self/exe").parent_path() / "settings_sections_shots";
  std::string window_;
};

TEST_F(SectionsWindow, ARecordedShortcutRunsItsCommandAfterTheSettingsClose) {
  start("keyboardShortcuts");
  const ui::Image open = open_settings("shortcut-1-settings");
  ASSERT_FALSE(HasFailure());
  // A click starts the recorder: its box takes the accent tint.
  click(kNewWorkspaceRecorderX, kNewWorkspaceRecorderY);
  shot_until("shortcut-2-listening", [&](const ui::Image& now) {
    return pixels_changed(open, now, kNewWorkspaceRecorderX - 70, kNewWorkspaceRecorderY - 8,
                          kNewWorkspaceRecorderX + 70, kNewWorkspaceRecorderY + 8) > 100;
  });
  ASSERT_FALSE(HasFailure());
  keys("ctrl+shift+y");
  ASSERT_TRUE(wait_for(
      [&] { return slurp(data() / "settings.json").find("ctrl+shift+y") != std::string::npos; },
      30s))
      << slurp(data() / "settings.json");
  const ui::Image closed = close_settings("shortcut-4-closed", shot("shortcut-3-recorded"));
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(cards(closed), cards(start_));
  keys("ctrl+shift+y");
  shot_until("shortcut-5-added",
             [&](const ui::Image& now) { return cards(now) == cards(closed) + 1; });
}

TEST_F(SectionsWindow, AThemeCardOfTheKindInForceRecoloursThePanes) {
  start("themes");
  open_settings("theme-1-settings");
  ASSERT_FALSE(HasFailure());
  const std::string stored = slurp(data() / "settings.json");
  click(kFirstThemeCardX, kFirstThemeCardY);
  ASSERT_TRUE(wait_for([&] { return slurp(data() / "settings.json") != stored; }, 30s)) << stored;
  EXPECT_NE(slurp(data() / "settings.json").find("\"dark\""), std::string::npos);
  close_settings("theme-3-closed", shot("theme-2-chosen"));
  shot_until("theme-4-recoloured", [&](const ui::Image& now) {
    return !same_colour(start_.pixel(kPaneX, kPaneY), now.pixel(kPaneX, kPaneY));
  });
}

TEST_F(SectionsWindow, ACustomCommandLineIsWhatTheNextTerminalRuns) {
  start("terminal");
  const ui::Image open = open_settings("shell-1-settings");
  ASSERT_FALSE(HasFailure());
  // The custom row shows its field once chosen.
  click(kCustomRowX, kCustomRowY);
  const ui::Image custom = shot_until("shell-2-custom", [&](const ui::Image& now) {
    return pixels_changed(open, now, 340, kCustomRowY + 10, 1200, kCustomRowY + 60) > 50;
  });
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(xdotool("type --delay 30 '/bin/sh'"), 0);
  // Stored once the check found it.
  ASSERT_TRUE(wait_for(
      [&] { return slurp(data() / "settings.json").find("/bin/sh") != std::string::npos; }, 30s))
      << slurp(data() / "settings.json");
  // "Runs /bin/sh." under the field in the muted colour, which moves "Applies to
  // terminals you open next." a line down (an error would be a line in red).
  const ui::Image checked = shot_until("shell-3-checked", [&](const ui::Image& now) {
    const ui::Rgba card = now.pixel(862, kCustomRowY + 55);
    int below = 0, red = 0;
    for (int x = 285; x < 700; ++x) {
      for (int y = kCustomRowY + 57; y < kCustomRowY + 75; ++y) {
        const ui::Rgba p = now.pixel(x, y);
        red += p.r > p.g + 0.15f;
      }
      for (int y = kCustomRowY + 77; y < kCustomRowY + 95; ++y) {
        const ui::Rgba p = now.pixel(x, y);
        below += p.r + p.g + p.b > card.r + card.g + card.b + 0.6f;  // text, not the card
      }
    }
    return red == 0 && below > 30;
  });
  const ui::Image closed = close_settings("shell-4-closed", checked);
  ASSERT_FALSE(HasFailure());
  // A new surface in the focused pane: its tab and a fresh screen.
  keys("ctrl+shift+t");
  shot_until("shell-5-new-surface", [&](const ui::Image& now) {
    return pixels_changed(closed, now, 300, 60, 1240, 400) > 200;
  });
  ASSERT_FALSE(HasFailure());
  // Typed ahead of the prompt, the line waits in the terminal for the shell.
  const fs::path marker = dir_ / "which-shell";
  ASSERT_EQ(xdotool("type --delay 30 'echo $0 > " + marker.string() + "'"), 0);
  keys("Return");
  ASSERT_TRUE(wait_for([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 45s))
      << log();
  EXPECT_EQ(slurp(marker), "/bin/sh\n");
  shot("shell-5-new-terminal");
}

}  // namespace
}  // namespace korvik
