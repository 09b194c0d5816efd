// The sign-in dialog in the real program under an X server of its own: korvik-window-app
// starts with its core pointed at the test account server; a click on the sidebar's
// add-machine entry shows the card over the dimmed workspace, an address and Enter
// bring the code step, and the code the server mailed signs in and registers this
// machine, after which the dialog is gone. Screenshots stay in the build folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "app/tests/window_process.h"
#include "platform/codec/json.h"
#include "testing/account_server.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_process;

struct Rgb {
  int r = -1, g = -1, b = -1;
};

class SignInWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "run");
    std::tie(display_, xvfb_) = start_xvfb();
    if (display_.empty()) GTEST_SKIP() << "no X server could be started";
  }
  void TearDown() override {
    end_group(program_);
    end_group(xvfb_);
  }
  void start(const codec::Json& core_config) {
    const fs::path config = dir_ / "core-config.json";
    std::ofstream(config) << core_config.dump();
    program_ = spawn_group({KORVIK_WINDOW_APP_EXE, "--core-config", config.string()},
                           {"DISPLAY=" + display_, "LOCALAPPDATA=" + dir_.string(),
                            "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "KORVIK_LANG=en"},
                           {"KORVIK_RENDER_RETRY", "KORVIK_UI_DISABLE_DIRECT_COMPOSITION",
                            "WAYLAND_DISPLAY", "GDK_SCALE"});
    ASSERT_GT(program_, 0);
  }
  std::string log() const { return slurp(dir_ / "Korvik" / "native" / "logs" / "korvik.log"); }
  // A screenshot kept under this name and the colour at one screen point.
  Rgb pixel(const std::string& name, int px, int py) const {
    const fs::path shot = shots_ / (name + ".png");
    const std::string grab =
        "import -display " + display_ + " -window root '" + shot.string() + "'";
    if (std::system(grab.c_str()) != 0) return {};
    const std::string at = "p{" + std::to_string(px) + "," + std::to_string(py) + "}";
    const std::string out =
        run_capture("convert '" + shot.string() + "' -format '%[fx:int(255*" + at +
                    ".r)] %[fx:int(255*" + at + ".g)] %[fx:int(255*" + at + ".b)]' info:");
    Rgb c;
    std::sscanf(out.c_str(), "%d %d %d", &c.r, &c.g, &c.b);
    return c;
  }

  testing::ScopedTrust trust_{testing::shared_test_ca()};
  testing::AccountServer server_;
  korvik::testing::TempFolder temp_{"korvik-sign-in-window"};
  const fs::path& dir_ = temp_.path();
  // Kept in the build folder for a look afterwards.
  const fs::path shots_ = [] {
    fs::path p = fs::current_path() / "sign-in-window";
    fs::create_directories(p);
    return p;
  }();
  std::string display_;
  pid_t xvfb_ = 0, program_ = 0;
};

// The window opens centred, 1200 x 760 at (40, 20) on the 1280 x 800 screen; the card
// is centred below the 40 px title bar.
constexpr int kCardX = 640, kCardY = 420;
constexpr int kAddMachineX = 303, kAddMachineY = 115;

TEST_F(SignInWindow, EmailCodeSignsInAndTheDialogCloses) {
  start({{"api_base", server_.base_url()},
         {"state_dir", (dir_ / "core").string()},
         {"app_version", "1.7.3"},
         {"device_name", "Desk"}});
  ASSERT_TRUE(wait_for([&] { return log().find("first frame drawn") != std::string::npos; }, 60s))
      << log();
  const Rgb workspace = pixel("before", kCardX, kCardY);
  ASSERT_GE(workspace.r, 0);

  const std::string display = "DISPLAY=" + display_ + " ";
  auto xdo = [&](const std::string& args) {
    return std::system((display + "xdotool " + args + " >/dev/null 2>&1").c_str());
  };
  // The add-machine entry, while signed out, opens the sign-in card.
  ASSERT_TRUE(wait_for(
      [&] {
        xdo("mousemove " + std::to_string(kAddMachineX) + " " + std::to_string(kAddMachineY) +
            " click 1");
        const Rgb c = pixel("card", kCardX, kCardY);
        return c.r >= 0 && (c.r != workspace.r || c.g != workspace.g || c.b != workspace.b);
      },
      20s));
  xdo("type --delay 20 new@x.io");
  xdo("key Return");
  ASSERT_TRUE(wait_for([&] { return !server_.mails().empty(); }, 20s)) << log();
  const std::string code = server_.mails().back().code;
  pixel("code-step", kCardX, kCardY);
  xdo("type --delay 20 " + code);
  ASSERT_TRUE(wait_for([&] { return !server_.machines().empty(); }, 20s)) << log();
  ASSERT_TRUE(wait_for(
      [&] {
        const Rgb c = pixel("signed-in", kCardX, kCardY);
        return c.r == workspace.r && c.g == workspace.g && c.b == workspace.b;
      },
      20s));
  std::printf("screenshots in %s\n", shots_.c_str());
}

}  // namespace
}  // namespace korvik
