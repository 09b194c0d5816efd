// The settings window of the real program under an X server of its own, driven by keys
// through XTEST (xdotool): Ctrl+, opens a window of its own; with
// KORVIK_SETTINGS_HOST=panel it opens the panel in the main window instead, and Escape
// closes that.
// The screenshots stay beside the test binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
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

class SettingsWindowProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "run");
    fs::create_directories(shots_);
    std::tie(display_, xvfb_) = start_xvfb();
    if (display_.empty()) GTEST_SKIP() << "no X server could be started";
    std::ofstream(dir_ / "lsan.supp") << "leak:libdbus-1.so\n";
  }
  void TearDown() override {
    end_group(program_);
    end_group(xvfb_);
  }
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"DISPLAY=" + display_,
                                    "LOCALAPPDATA=" + dir_.path().string(),
                                    "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                    "KORVIK_LANG=en",
                                    "KORVIK_SHELL=/bin/sh",
                                    "HOME=" + dir_.path().string(),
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

  testing::TempFolder dir_{"korvik-settings-window"};
  fs::path shots_ = fs::path(KORVIK_DESKTOP_EXE).parent_path() / "settings-window-shots";
  std::string display_, main_;
  pid_t xvfb_ = 0, program_ = 0;
};

TEST_F(SettingsWindowProcess, CtrlCommaOpensAWindowOfItsOwn) {
  start();
  const ui::Image before = shot("1-main");
  keys(main_, "ctrl+comma");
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
  std::printf("screenshots: %s\n", shots_.c_str());
}

TEST_F(SettingsWindowProcess, WithThePanelVariableTheGearOpensThePanel) {
  start({"KORVIK_SETTINGS_HOST=panel"});
  const ui::Image before = shot("panel-1-main");
  // The gear is the last icon button at the right of the title bar, before the caption
  // buttons; Ctrl+, takes the same way.
  keys(main_, "ctrl+comma");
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
