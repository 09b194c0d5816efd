// The settings window of the real program under an X server of its own with no window
// manager, driven by keys and clicks through XTEST (xdotool): Ctrl+, opens a window of
// its own that takes the keyboard, a search leads to a row, Light turns the program
// light, Escape closes and the window comes back where it was; with
// KORVIK_SETTINGS_HOST=panel the gear opens the panel in the main window instead, and
// Escape closes that. The screenshots stay beside the test binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <tuple>

#include "app/tests/program_window.h"
#include "app/tests/window_process.h"
#include "platform/codec/json.h"
#include "platform/ui/image.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_process;

class SettingsWindowProcess : public ProgramWindowTest {
 protected:
  SettingsWindowProcess() : ProgramWindowTest("korvik-settings-window") {}
  void SetUp() override {
    ProgramWindowTest::SetUp();
    if (set_up_stopped()) return;
    fs::create_directories(shots_);
    std::ofstream(dir_ / "lsan.supp") << "leak:libdbus-1.so\n";
  }
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"DISPLAY=" + display_,
                                    "LOCALAPPDATA=" + dir_.string(),
                                    "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                    "KORVIK_LANG=en",
                                    "KORVIK_SHELL=/bin/sh",
                                    "HOME=" + dir_.string(),
                                    "LSAN_OPTIONS=suppressions=" + (dir_ / "lsan.supp").string()};
    env.insert(env.end(), extra.begin(), extra.end());
    program_ = spawn_group(
        {KORVIK_DESKTOP_EXE}, env,
        {"KORVIK_SETTINGS_HOST", "KORVIK_RENDER_RETRY", "WAYLAND_DISPLAY", "GDK_SCALE"});
    ASSERT_GT(program_, 0);
    ASSERT_TRUE(wait_for([&] { return log().find("first frame drawn") != std::string::npos; }, 60s))
        << log();
    main_ = window_named("Korvik");
    ASSERT_FALSE(main_.empty());
    ASSERT_EQ(xdotool("windowfocus --sync " + main_), 0);
    std::this_thread::sleep_for(800ms);
  }
  std::string log() const { return slurp(dir_ / "Korvik" / "native" / "logs" / "korvik.log"); }
  int xdotool(const std::string& args) {
    return std::system(
        ("DISPLAY=" + display_ + " timeout 10 xdotool " + args + " >/dev/null").c_str());
  }
  std::string window_named(const std::string& name) {
    std::string id =
        run_capture("DISPLAY=" + display_ + " timeout 10 xdotool search --sync --name '^" + name +
                    "$' | head -n 1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
  }
  void keys(const std::string& window, const std::string& k) {
    ASSERT_EQ(xdotool("key --window " + window + " " + k), 0) << k;
    std::this_thread::sleep_for(700ms);
  }
  // Keys to whichever window holds the keyboard, as a user's keyboard sends them. (With
  // --window, xdotool sends each key event by XTEST only while that window has the focus:
  // a key that opens another window is then released by a synthetic event the server
  // never sees, and its auto-repeat runs on.)
  void type_keys(const std::string& k) {
    ASSERT_EQ(xdotool("key " + k), 0) << k;
    std::this_thread::sleep_for(700ms);
  }
  void click(int x, int y) {
    ASSERT_EQ(
        xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1"), 0);
    std::this_thread::sleep_for(700ms);
  }
  std::string focused_window() {
    std::string id = run_capture("DISPLAY=" + display_ + " timeout 10 xdotool getwindowfocus");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
  }
  // A window by its name without waiting for one to appear; empty when there is none.
  std::string find_window(const std::string& name) {
    return run_capture("DISPLAY=" + display_ + " timeout 10 xdotool search --name '^" + name +
                       "$'");
  }
  fs::path state_file() const { return dir_ / "Korvik" / "native" / "ui-state.json"; }
  static float brightness(ui::Rgba p) { return p.r + p.g + p.b; }
  // Pixels that differ between two screenshots in a rectangle, every third one looked at.
  static int changed(const ui::Image& a, const ui::Image& b, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; y += 3)
      for (int x = x0; x < x1; x += 3) n += !(a.pixel(x, y) == b.pixel(x, y));
    return n;
  }
  ui::Image shot(const std::string& name) {
    const fs::path file = shots_ / (name + ".png");
    EXPECT_EQ(
        std::system(
            ("import -display " + display_ + " -window root '" + file.string() + "'").c_str()),
        0);
    const std::string bytes = slurp(file);
    auto image = ui::Image::decode_png(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(image) << file;
    return image ? std::move(*image) : ui::Image();
  }

  fs::path shots_ = fs::path(KORVIK_DESKTOP_EXE).parent_path() / "settings-window-shots";
  std::string main_;
};

TEST_F(SettingsWindowProcess, CtrlCommaOpensAWindowOfItsOwn) {
  start();
  const ui::Image before = shot("1-main");
  type_keys("ctrl+comma");
  const std::string settings = window_named("Settings");
  ASSERT_FALSE(settings.empty()) << "no settings window";
  std::this_thread::sleep_for(500ms);
  const ui::Image open = shot("2-settings");
  // The 980 x 680 window, centred on the 1280 x 800 screen, shows its navigation column.
  const int left = (1280 - 980) / 2, top = (800 - 680) / 2;
  int changed = 0;
  for (int y = top + 100; y < top + 600; y += 3)
    for (int x = left + 5; x < left + 205; x += 3)
      changed += !(before.pixel(x, y) == open.pixel(x, y));
  EXPECT_GT(changed, 200);
  // A dialog of the main window, which window managers keep above it and move with it.
  const auto prop = [&](const std::string& window, const std::string& name) {
    return run_capture("DISPLAY=" + display_ + " timeout 10 xprop -id " + window + " " + name);
  };
  const std::string owner = prop(settings, "WM_TRANSIENT_FOR");
  const auto hash = owner.find("# ");
  ASSERT_NE(hash, std::string::npos) << owner;
  EXPECT_EQ(std::stoul(owner.substr(hash + 2), nullptr, 16), std::stoul(main_)) << owner;
  EXPECT_NE(prop(settings, "_NET_WM_WINDOW_TYPE").find("= _NET_WM_WINDOW_TYPE_DIALOG"),
            std::string::npos);
  EXPECT_EQ(prop(main_, "_NET_WM_WINDOW_TYPE").find("DIALOG"), std::string::npos);
  std::printf("screenshots: %s\n", shots_.c_str());
}

// Where the walk below clicks, in screen pixels: the 980 x 680 window sits centred on
// the 1280 x 800 screen, its view below the 40 px title bar.
constexpr int kLeft = (1280 - 980) / 2, kTop = (800 - 680) / 2;
constexpr int kNavX = kLeft + 80;
constexpr int kThemesY = kTop + 40 + 50 + 29 + 2 * 28 + 14;  // search block, group title, 2 rows
constexpr int kSearchY = kTop + 40 + 25;
constexpr int kFirstHitY = kTop + 40 + 50 + 4 + 18;
constexpr int kGearX = 1082, kGearY = 39;
constexpr int kLightX = kLeft + 822, kLightY = kTop + 125;  // the middle appearance card

TEST_F(SettingsWindowProcess, TypingAndClickingReachTheWindowAndItRemembersWhereItWas) {
  start();
  const ui::Image dark = shot("walk-1-main");
  type_keys("ctrl+comma");
  const std::string settings = window_named("Settings");
  ASSERT_FALSE(settings.empty()) << "no settings window";
  // No window manager runs here: the window takes the keyboard itself.
  ASSERT_TRUE(wait_for([&] { return focused_window() == settings; }, 10s))
      << "the keyboard stayed with " << focused_window();

  // Themes, then Light: the main window beside the settings turns light.
  click(kNavX, kThemesY);
  const ui::Image themes = shot("walk-2-themes");
  click(kLightX, kLightY);
  ui::Image light;
  EXPECT_TRUE(wait_for(
      [&] {
        light = shot("walk-3-light");
        return brightness(light.pixel(60, 500)) > brightness(dark.pixel(60, 500)) + 1.0f;
      },
      10s))
      << "the main window stayed dark";

  // A click in the search field and typing: the results stand in place of the sections.
  click(kNavX + 20, kSearchY);
  ASSERT_EQ(xdotool("type --delay 80 scroll"), 0);
  std::this_thread::sleep_for(700ms);
  const ui::Image results = shot("walk-4-results");
  EXPECT_GT(changed(themes, results, kLeft + 5, kTop + 100, kLeft + 205, kTop + 400), 300);

  // "Scroll Speed" leads first: a click shows Terminal with that row highlighted, and
  // the highlight is gone after its two and a half seconds.
  click(kNavX, kFirstHitY);
  const ui::Image hit = shot("walk-5-hit");
  std::this_thread::sleep_for(3s);
  const ui::Image faded = shot("walk-6-faded");
  EXPECT_GT(changed(hit, faded, kLeft + 215, kTop + 45, kLeft + 975, kTop + 675), 300);
  EXPECT_EQ(codec::Json::parse(slurp(state_file())).value("settingsSection", ""), "terminal");

  // Escape closes the window; its frame is remembered beside the section, and the
  // keyboard is back with the main window.
  type_keys("Escape");
  ASSERT_TRUE(wait_for([&] { return find_window("Settings").empty(); }, 10s));
  EXPECT_TRUE(wait_for([&] { return focused_window() == main_; }, 10s)) << focused_window();
  const auto state = codec::Json::parse(slurp(state_file()));
  EXPECT_EQ(state.value("settingsSection", ""), "terminal");
  EXPECT_EQ(state["settingsFrame"].dump(), "[150.0,60.0,980.0,680.0]");

  // Ctrl+, again: the window is back where it was, on Terminal.
  type_keys("ctrl+comma");
  ASSERT_FALSE(window_named("Settings").empty());
  std::this_thread::sleep_for(700ms);
  const ui::Image again = shot("walk-7-reopened");
  EXPECT_LT(changed(faded, again, kLeft + 215, kTop + 45, kLeft + 975, kTop + 675), 100);
  // With the main window holding the keyboard, Ctrl+, activates the open window, which
  // takes the keyboard back.
  const std::string reopened = window_named("Settings");
  ASSERT_EQ(xdotool("windowfocus --sync " + main_), 0);
  type_keys("ctrl+comma");
  EXPECT_TRUE(wait_for([&] { return focused_window() == reopened; }, 10s)) << focused_window();
  std::printf("screenshots: %s\n", shots_.c_str());
}

TEST_F(SettingsWindowProcess, WithThePanelVariableTheGearOpensThePanel) {
  start({"KORVIK_SETTINGS_HOST=panel"});
  const ui::Image before = shot("panel-1-main");
  // The gear is the last icon button at the right of the title bar, before the caption
  // buttons of the 1200 x 760 main window centred on the screen.
  click(kGearX, kGearY);
  const ui::Image panel = shot("panel-2-open");
  EXPECT_TRUE(run_capture("DISPLAY=" + display_ + " xdotool search --name '^Settings$'").empty());
  // The panel covers the main window below its title bar: the pixels there changed.
  const auto differing = [&](const ui::Image& a, const ui::Image& b) {
    int n = 0;
    for (int y = 100; y < 700; y += 4)
      for (int x = 50; x < 1200; x += 4) n += !(a.pixel(x, y) == b.pixel(x, y));
    return n;
  };
  EXPECT_GT(differing(before, panel), 500);
  keys(main_, "Escape");
  const ui::Image closed = shot("panel-3-closed");
  EXPECT_LT(differing(before, closed), 200);
}

}  // namespace
}  // namespace korvik
