// The real korvik-desktop under an X server of its own with real bash shells, driven
// by keys through XTEST (xdotool): splits, focus moves, surfaces, workspaces and closing
// act as the main window's commands say, checked on screenshots of the X screen (slot
// gaps, tab strips, the focused tab's accent underline), and text typed after a focus
// move lands in the newly focused pane; the sidebar's workspace cards grow a branch line
// after a cd into a git repository and a click on a card switches workspace. One
// program start for the whole sequence; the screenshots stay beside the test binary.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/src/services/settings_service.h"
#include "app/src/widgets/theme_colors.h"
#include "app/tests/program_window.h"
#include "app/tests/window_process.h"
#include "model/workspace/tabs.h"
#include "platform/ui/image.h"
#include "platform/ui/test_app.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_process;

bool near(ui::Rgba a, ui::Rgba b) {
  return std::abs(a.r - b.r) * 255 < 4 && std::abs(a.g - b.g) * 255 < 4 &&
         std::abs(a.b - b.b) * 255 < 4;
}

class RootWindow : public ProgramWindowTest {
 protected:
  RootWindow() : ProgramWindowTest("korvik-root-window") {}
  void SetUp() override {
    ProgramWindowTest::SetUp();
    if (set_up_stopped()) return;
    fs::create_directories(shots_);
    // The colours the window should show, from the default theme.
    ui::TestApp t;
    SettingsService::init(t.app(), {dir_ / "none.json", std::vector<ThemeEntry>{}});
    gap_ = theme::border_subtle().to_rgba();
    accent_ = theme::accent().to_rgba();
    faint_ = theme::text_faint().to_rgba();
    sidebar_ = theme::sidebar_background().to_rgba();
  }

  std::string log() const { return slurp(dir_ / "Korvik" / "native" / "logs" / "korvik.log"); }
  int xdotool(const std::string& args) {
    return std::system(("DISPLAY=" + display_ + " xdotool " + args + " >/dev/null").c_str());
  }
  void keys(const std::string& k) {
    ASSERT_EQ(xdotool("key --window " + window_ + " " + k), 0) << k;
    std::this_thread::sleep_for(900ms);
  }
  ui::Image shot(const std::string& name) {
    ui::Image image = screenshot(display_, shots_ / (name + ".png"));
    EXPECT_GT(image.width(), 0) << name;
    return image;
  }
  // The slots of the model after the same steps, in screen pixels.
  std::vector<Rect> slots(const Tab& tab) {
    std::vector<Rect> out;
    for (auto& [slot, r] : tab.layout.layout(Rect{0, 0, 910, 720}, 1))
      out.push_back({area_x_ + r.x, area_y_ + r.y, r.width, r.height});
    return out;
  }
  ui::Rgba at(const ui::Image& im, float x, float y) {
    return im.pixel(static_cast<int>(x), static_cast<int>(y));
  }
  // The first tab starts at the slot's left edge, which may lie half a pixel in.
  static bool at_left(int x) { return x == 0 || x == 1; }
  // Where along a slot's tab strip the 2 px underline of the visible tab runs, in the
  // given colour: the first x from the slot's left, or -1.
  int underline_x(const ui::Image& im, const Rect& slot, ui::Rgba color) {
    const float y = slot.y + 27.5f;
    for (int x = static_cast<int>(slot.x); x < static_cast<int>(slot.x + slot.width); ++x)
      if (near(im.pixel(x, static_cast<int>(y)), color)) return x - static_cast<int>(slot.x);
    return -1;
  }
  // The 1 px gap after slot a, which may fall across two pixel columns (or rows): one of
  // them shows the gap's colour or a blend that differs from the terminal beside it.
  bool gap_between(const ui::Image& im, const Rect& a, const Rect& b) {
    const bool side_by_side = b.x > a.x + a.width - 0.5f;
    const float edge = side_by_side ? a.x + a.width : a.y + a.height;
    auto px = [&](float along) {
      return side_by_side ? at(im, along, a.y + a.height / 2) : at(im, a.x + a.width / 2, along);
    };
    const ui::Rgba inside = px(edge - 4);
    for (float p : {edge - 0.5f, edge, edge + 0.5f})
      if (near(px(p), gap_) || !near(px(p), inside)) return true;
    return false;
  }
  // Pixels that changed inside a slot's terminal area between two screenshots.
  int changed(const ui::Image& before, const ui::Image& after, const Rect& slot) {
    int n = 0;
    for (int y = static_cast<int>(slot.y + 31); y < static_cast<int>(slot.y + slot.height); ++y)
      for (int x = static_cast<int>(slot.x); x < static_cast<int>(slot.x + slot.width); ++x)
        n += !near(before.pixel(x, y), after.pixel(x, y));
    return n;
  }

  // The workspace cards down the sidebar, as the vertical runs their rails (and the
  // selected card's fill) draw in the column 2 px inside the card border: screen y of
  // each run's top and its height.
  std::vector<std::pair<int, int>> cards(const ui::Image& im) {
    std::vector<std::pair<int, int>> out;
    const int x = 40 + 8 + 1 + 3;
    int top = -1;
    for (int y = static_cast<int>(area_y_); y <= static_cast<int>(area_y_) + 720; ++y) {
      const bool marked = y < static_cast<int>(area_y_) + 720 && !near(im.pixel(x, y), sidebar_);
      if (marked && top < 0) top = y;
      if (!marked && top >= 0) {
        if (y - top >= 18) out.push_back({top, y - top});
        top = -1;
      }
    }
    return out;
  }
  int click(int x, int y) {
    return xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  }

  fs::path shots_ = fs::read_symlink("/proc/self/exe").parent_path() / "root_window_shots";
  std::string window_;
  ui::Rgba gap_, accent_, faint_, sidebar_;
  // The window is centred, 1200 x 760 at (40, 20); the pane area starts below the 40 px
  // title bar and right of the 290 px sidebar.
  float area_x_ = 40 + 290, area_y_ = 20 + 40;
};

TEST_F(RootWindow, KeysSplitFocusAndCloseAsTheCommandsSay) {
  std::ofstream(dir_ / "lsan.supp") << "leak:libdbus-1.so\n";
  program_ = spawn_group(
      {KORVIK_DESKTOP_EXE},
      {"DISPLAY=" + display_, "LOCALAPPDATA=" + dir_.string(),
       "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "KORVIK_LANG=en", "KORVIK_SHELL=/bin/bash",
       // The overriding shell runs without the folder hook: the prompt reports it.
       "PROMPT_COMMAND=printf '\\033]7;file://localhost%s\\033\\\\' \"$PWD\"",
       "HOME=" + dir_.string(), "LSAN_OPTIONS=suppressions=" + (dir_ / "lsan.supp").string()},
      {"KORVIK_RENDER_RETRY", "KORVIK_UI_DISABLE_DIRECT_COMPOSITION", "WAYLAND_DISPLAY",
       "GDK_SCALE"});
  ASSERT_GT(program_, 0);
  ASSERT_TRUE(wait_for([&] { return log().find("first frame drawn") != std::string::npos; }, 60s))
      << log();
  window_ = run_capture("DISPLAY=" + display_ + " xdotool search --sync --pid " +
                        std::to_string(program_) + " | head -n 1");
  while (!window_.empty() && (window_.back() == '\n' || window_.back() == ' ')) window_.pop_back();
  ASSERT_FALSE(window_.empty());
  ASSERT_EQ(xdotool("windowfocus --sync " + window_), 0);
  std::this_thread::sleep_for(1500ms);  // the first prompt

  // The same steps on a model of our own give the slot rectangles to look at.
  auto [model, first] = Tabs::create();
  ui::Image start = shot("1-start");
  auto one = slots(model.active_tab());
  EXPECT_TRUE(at_left(underline_x(start, one[0], accent_))) << "the only tab is focused";

  keys("alt+shift+equal");
  model.split(SplitDirection::Right, PaneSource::local());
  ui::Image right = shot("2-split-right");
  auto two = slots(model.active_tab());
  ASSERT_EQ(two.size(), 2u);
  EXPECT_TRUE(gap_between(right, two[0], two[1]));
  EXPECT_TRUE(at_left(underline_x(right, two[1], accent_))) << "the new slot has the focus";
  EXPECT_TRUE(at_left(underline_x(right, two[0], faint_)));

  keys("alt+shift+minus");
  model.split(SplitDirection::Down, PaneSource::local());
  ui::Image down = shot("3-split-down");
  auto three = slots(model.active_tab());
  ASSERT_EQ(three.size(), 3u);
  EXPECT_TRUE(gap_between(down, three[1], three[2]));
  EXPECT_TRUE(at_left(underline_x(down, three[2], accent_)));

  // Alt+Left moves the focus into the left slot; typed text goes to its shell only.
  keys("alt+Left");
  ui::Image left = shot("4-focus-left");
  EXPECT_TRUE(at_left(underline_x(left, three[0], accent_)));
  EXPECT_TRUE(at_left(underline_x(left, three[2], faint_)));
  ASSERT_EQ(xdotool("type --window " + window_ + " --delay 30 'echo left-pane-marker'"), 0);
  keys("Return");
  ui::Image typed = shot("5-typed");
  EXPECT_GT(changed(left, typed, three[0]), 200);
  EXPECT_LT(changed(left, typed, three[1]), 40);
  EXPECT_LT(changed(left, typed, three[2]), 40);

  // Ctrl+Shift+T: a second tab in the left slot, now the visible one.
  keys("ctrl+shift+t");
  ui::Image surface = shot("6-new-surface");
  const int second = underline_x(surface, three[0], accent_);
  EXPECT_GE(second, 62) << "the underline moved to the second tab";

  // Ctrl+Shift+N: a new workspace with one slot; Ctrl+Tab wraps back to the first.
  keys("ctrl+shift+n");
  ui::Image fresh = shot("7-new-workspace");
  EXPECT_FALSE(gap_between(fresh, two[0], two[1]));
  EXPECT_TRUE(at_left(underline_x(fresh, one[0], accent_)));
  keys("ctrl+Tab");
  ui::Image back = shot("8-next-workspace");
  EXPECT_TRUE(gap_between(back, three[0], three[1]));
  EXPECT_NEAR(underline_x(back, three[0], accent_), second, 1);

  // Ctrl+Shift+W closes the focused surface: the left slot's first tab is visible again.
  keys("ctrl+shift+w");
  ui::Image closed = shot("9-close-tab");
  EXPECT_TRUE(at_left(underline_x(closed, three[0], accent_)));
  EXPECT_TRUE(gap_between(closed, three[0], three[1]));

  // The sidebar holds a card per workspace; after a cd into a git repository the first
  // card gains the branch line above its folder.
  const auto before = cards(closed);
  ASSERT_EQ(before.size(), 2u) << "one card per workspace";
  const fs::path repo = dir_ / "sidebar-repo";
  ASSERT_EQ(std::system(("git init -q -b sidebar-topic '" + repo.string() + "'").c_str()), 0);
  ASSERT_EQ(xdotool("type --window " + window_ + " --delay 30 'cd " + repo.string() + "'"), 0);
  keys("Return");
  std::vector<std::pair<int, int>> after;
  ASSERT_TRUE(wait_for(
      [&] {
        after = cards(shot("10-cd-repository"));
        return after.size() == 2 && after[0].second >= before[0].second + 10;
      },
      10s))
      << "the first card did not grow a line";
  EXPECT_GT(after[1].first, before[1].first) << "the second card moved down with it";

  // A click on the second card shows that workspace; one on the first brings it back.
  ASSERT_EQ(click(40 + 150, after[1].first + after[1].second / 2), 0);
  std::this_thread::sleep_for(900ms);
  ui::Image second_ws = shot("11-click-second-card");
  EXPECT_FALSE(gap_between(second_ws, two[0], two[1]));
  EXPECT_TRUE(at_left(underline_x(second_ws, one[0], accent_)));
  ASSERT_EQ(click(40 + 150, after[0].first + after[0].second / 2), 0);
  std::this_thread::sleep_for(900ms);
  ui::Image first_ws = shot("12-click-first-card");
  EXPECT_TRUE(gap_between(first_ws, three[0], three[1]));
  std::printf("screenshots: %s\n", shots_.c_str());
}

}  // namespace
}  // namespace korvik
