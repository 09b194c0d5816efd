// The sign-in dialog in the real program under an X server of its own: korvik-window-app
// starts with its core pointed at the test account server; a click on the sidebar's
// add-machine entry shows the card over the dimmed workspace, an address and Enter
// bring the code step, and the code the server mailed signs in and registers this
// machine, after which the dialog is gone. A second start, with a fresh data folder,
// signs in with Google: the browser is a test program first on the PATH as xdg-open.
// Screenshots stay in the build folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/tests/program_window.h"
#include "app/tests/window_process.h"
#include "platform/codec/json.h"
#include "platform/ui/image.h"
#include "testing/account_server.h"
#include "testing/fake_google.h"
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

// The window opens centred, 1200 x 760 at (40, 20) on the 1280 x 800 screen; the card
// is centred below the 40 px title bar.
constexpr int kCardX = 640, kCardY = 420;
constexpr int kAddMachineX = 303, kAddMachineY = 115;

class SignInWindow : public ProgramWindowTest {
 protected:
  SignInWindow() : ProgramWindowTest("korvik-sign-in-window") {}
  void start(const codec::Json& core_config, std::vector<std::string> env = {}) {
    const fs::path config = dir_ / "core-config.json";
    std::ofstream(config) << core_config.dump();
    env.insert(env.end(), {"DISPLAY=" + display_, "LOCALAPPDATA=" + dir_.string(),
                           "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "KORVIK_LANG=en"});
    program_ = spawn_group({KORVIK_WINDOW_APP_EXE, "--core-config", config.string()}, env,
                           {"KORVIK_RENDER_RETRY", "KORVIK_UI_DISABLE_DIRECT_COMPOSITION",
                            "WAYLAND_DISPLAY", "GDK_SCALE"});
    ASSERT_GT(program_, 0);
  }
  int xdo(const std::string& args) const {
    return std::system(("DISPLAY=" + display_ + " xdotool " + args + " >/dev/null 2>&1").c_str());
  }
  // Once the first frame is drawn: a click on the sidebar's add-machine entry until the
  // card shows; gives the workspace's colour where the card stands.
  Rgb open_card() {
    EXPECT_TRUE(wait_for([&] { return log().find("first frame drawn") != std::string::npos; }, 60s))
        << log();
    const Rgb workspace = pixel("before", kCardX, kCardY);
    EXPECT_GE(workspace.r, 0);
    EXPECT_TRUE(wait_for(
        [&] {
          xdo("mousemove " + std::to_string(kAddMachineX) + " " + std::to_string(kAddMachineY) +
              " click 1");
          const Rgb c = pixel("card", kCardX, kCardY);
          return c.r >= 0 && (c.r != workspace.r || c.g != workspace.g || c.b != workspace.b);
        },
        20s));
    return workspace;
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
  // Kept in the build folder for a look afterwards.
  const fs::path shots_ = [] {
    fs::path p = fs::current_path() / "sign-in-window";
    fs::create_directories(p);
    return p;
  }();
};

TEST_F(SignInWindow, EmailCodeSignsInAndTheDialogCloses) {
  start({{"api_base", server_.base_url()},
         {"state_dir", (dir_ / "core").string()},
         {"app_version", "1.7.3"},
         {"device_name", "Desk"}});
  // The add-machine entry, while signed out, opens the sign-in card.
  const Rgb workspace = open_card();
  ASSERT_FALSE(HasFailure());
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

bool close_to_rgb(ui::Rgba c, std::uint32_t rgb, int tolerance) {
  auto byte = [](float f) { return static_cast<int>(f * 255 + 0.5f); };
  return std::abs(byte(c.r) - static_cast<int>((rgb >> 16) & 0xff)) <= tolerance &&
         std::abs(byte(c.g) - static_cast<int>((rgb >> 8) & 0xff)) <= tolerance &&
         std::abs(byte(c.b) - static_cast<int>(rgb & 0xff)) <= tolerance;
}

// The Google button on a screenshot: the first row down the card's middle that is
// white for over 100 px (no text is), and the face's extent along a row clear of the
// rounded corners and the label.
struct GoogleButtonProbe {
  int y = -1, left = -1, right = -1;
};
GoogleButtonProbe find_google_button(const ui::Image& shot) {
  GoogleButtonProbe p;
  if (shot.width() < 1280 || shot.height() < 800) return p;
  auto white = [&](int x, int y) { return close_to_rgb(shot.pixel(x, y), 0xFFFFFF, 2); };
  for (int y = 100; y < 760; ++y) {
    if (!white(kCardX, y)) continue;
    int l = kCardX, r = kCardX;
    while (l > kCardX - 200 && white(l - 1, y)) --l;
    while (r < kCardX + 200 && white(r + 1, y)) ++r;
    if (r - l < 100) continue;
    p.y = y + 6;
    l = r = kCardX;
    while (l > kCardX - 200 && white(l - 1, p.y)) --l;
    while (r < kCardX + 200 && white(r + 1, p.y)) ++r;
    p.left = l;
    p.right = r;
    return p;
  }
  return p;
}

// The edge drawn just outside the face, from x going by step: the button's 1 px outline
// lies across pixel edges and is blended with the face and the card, so of the three
// pixels there the one closest to the outline colour is taken.
ui::Rgba outline_beside(const ui::Image& shot, int x, int y, int step, std::uint32_t outline) {
  ui::Rgba best = shot.pixel(x + step, y);
  auto distance = [&](ui::Rgba c) {
    auto d = [](float v, std::uint32_t byte) {
      return std::abs(v * 255 - static_cast<float>(byte));
    };
    return std::max(
        {d(c.r, (outline >> 16) & 0xff), d(c.g, (outline >> 8) & 0xff), d(c.b, outline & 0xff)});
  };
  for (int i = 2; i <= 3; ++i)
    if (const ui::Rgba c = shot.pixel(x + i * step, y); distance(c) < distance(best)) best = c;
  return best;
}

// A fresh data folder: the Google button shows in the provider's colours; a click opens
// the browser and the card waits for it; the browser goes through the authorization
// page to the listener on this machine, and the signed-in account closes the dialog.
TEST_F(SignInWindow, GoogleThroughTheBrowserSignsInAndTheDialogCloses) {
  testing::FakeGoogle google{server_, "desk-client.apps", "s3cret"};
  google.set_email("g@gmail.com");
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::create_symlink(KORVIK_FAKE_BROWSER_EXE, bin / "xdg-open");
  const fs::path browser_log = dir_ / "browser.log", go = dir_ / "browser.go";
  const char* path = std::getenv("PATH");
  start(
      {{"api_base", server_.base_url()},
       {"state_dir", (dir_ / "core").string()},
       {"app_version", "1.7.3"},
       {"device_name", "Desk"},
       {"google_auth_url", google.auth_url()},
       {"google_token_url", google.token_url()},
       {"google_client_id", "desk-client.apps"},
       {"google_client_secret", "s3cret"}},
      {"PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"),
       "KORVIK_FAKE_BROWSER_LOG=" + browser_log.string(), "KORVIK_FAKE_BROWSER_GO=" + go.string()});
  const Rgb workspace = open_card();
  ASSERT_FALSE(HasFailure());

  // White face, #747775 outline, about as wide as "Continue with Google" and its mark.
  GoogleButtonProbe button;
  ui::Image shot;
  ASSERT_TRUE(wait_for(
      [&] {
        shot = screenshot(display_, shots_ / "google-button.png");
        button = find_google_button(shot);
        return button.y >= 0;
      },
      20s))
      << "no white Google button down the card";
  EXPECT_GT(button.right - button.left, 120);
  EXPECT_LT(button.right - button.left, 300);
  // Blended with the white face on one side and the dark card on the other, the outline
  // stays within 24 of #747775; the dark card or a light grey outline would not.
  EXPECT_TRUE(
      close_to_rgb(outline_beside(shot, button.left, button.y, -1, 0x747775), 0x747775, 24));
  EXPECT_TRUE(
      close_to_rgb(outline_beside(shot, button.right, button.y, 1, 0x747775), 0x747775, 24));

  // The click opens the browser on the authorization page; the card waits for it.
  xdo("mousemove " + std::to_string((button.left + button.right) / 2) + " " +
      std::to_string(button.y + 4) + " click 1");
  ASSERT_TRUE(
      wait_for([&] { return slurp(browser_log).find("opened ") != std::string::npos; }, 20s))
      << log();
  EXPECT_NE(slurp(browser_log).find("opened " + google.auth_url()), std::string::npos);
  // "Waiting for Google…" in place of the button, on the card.
  ASSERT_TRUE(wait_for(
      [&] {
        const ui::Image shot = screenshot(display_, shots_ / "google-waiting.png");
        return shot.width() >= 1280 && find_google_button(shot).y < 0 &&
               !close_to_rgb(shot.pixel(kCardX, kCardY),
                             (static_cast<std::uint32_t>(workspace.r) << 16) |
                                 (static_cast<std::uint32_t>(workspace.g) << 8) |
                                 static_cast<std::uint32_t>(workspace.b),
                             0);
      },
      20s));

  std::ofstream(go) << "go";
  ASSERT_TRUE(wait_for([&] { return !server_.machines().empty(); }, 30s))
      << slurp(browser_log) << log();
  EXPECT_NE(slurp(browser_log).find("page HTTP/1.1 200 OK closable"), std::string::npos)
      << slurp(browser_log);
  ASSERT_EQ(google.authorizations().size(), 1u);
  EXPECT_EQ(google.authorizations()[0].at("client_id"), "desk-client.apps");
  ASSERT_TRUE(wait_for(
      [&] {
        const Rgb c = pixel("google-signed-in", kCardX, kCardY);
        return c.r == workspace.r && c.g == workspace.g && c.b == workspace.b;
      },
      20s));
}

}  // namespace
}  // namespace korvik
