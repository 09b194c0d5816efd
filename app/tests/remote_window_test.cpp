// A paired Mac's terminal in the real program under an X server of its own:
// korvik-window-app starts signed in against the test account server, which lists the
// Mac online, with the Mac's link in links.json; the Mac is the test daemon behind the
// test relay over wss, its terminal a real bash. A click on the Mac's Open button shows
// "connecting…" (the relay holds its answer until the screen shows it), then the Mac's
// prompt; `echo remote-ok` typed through XTEST comes back as the shell's output; a stopped
// daemon brings "reconnecting…" with its reason. Every step waits for what it expects on
// the screen; the screenshots stay in the build folder.
//
// The texts are read off the screen without OCR: the prompt has a background of a
// colour nothing else draws, which gives the terminal's cell grid, and each cell either
// holds ink or not; the status card's dot has the warning colour, and the card of
// "reconnecting…" with a reason line is wider and taller than the one of "connecting…".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/src/services/settings_service.h"
#include "app/src/widgets/theme_colors.h"
#include "app/tests/program_window.h"
#include "app/tests/window_process.h"
#include "core/core_service.h"
#include "mux/keys.h"
#include "platform/crypto/x25519.h"
#include "platform/ui/image.h"
#include "platform/ui/test_app.h"
#include "remote/links_store.h"
#include "remote/remote_store.h"
#include "testing/account_server.h"
#include "testing/mux/mux_daemon.h"
#include "testing/mux/mux_relay.h"
#include "testing/mux/mux_terminals.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_process;

// The prompt's background; the theme has no such colour.
constexpr int kPromptR = 0, kPromptG = 200, kPromptB = 0;

int distance(ui::Rgba a, ui::Rgba b) {
  auto d = [](float x, float y) { return static_cast<int>(std::abs(x - y) * 255 + 0.5f); };
  return d(a.r, b.r) + d(a.g, b.g) + d(a.b, b.b);
}
bool is_prompt_colour(ui::Rgba c) {
  return distance(c, {kPromptR / 255.f, kPromptG / 255.f, kPromptB / 255.f, 1}) < 12;
}

struct Box {
  int left = 0, top = 0, right = -1, bottom = -1;  // inclusive
  bool empty() const { return right < left; }
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
  void add(int x, int y) {
    if (empty()) {
      *this = {x, y, x, y};
      return;
    }
    left = std::min(left, x), right = std::max(right, x);
    top = std::min(top, y), bottom = std::max(bottom, y);
  }
};

// The window opens centred, 1200 x 760 at (40, 20) on the 1280 x 800 screen: the pane
// area lies right of the 290 px sidebar and below the 40 px title bar.
constexpr Box kSidebar{40, 60, 329, 779};
constexpr Box kPaneArea{331, 60, 1239, 779};

// The bands of rows that show the prompt's colour, top to bottom, each with its extent.
std::vector<Box> prompt_bands(const ui::Image& im) {
  std::vector<Box> bands;
  Box current;
  for (int y = kPaneArea.top; y <= kPaneArea.bottom; ++y) {
    Box row;
    for (int x = kPaneArea.left; x <= kPaneArea.right; ++x)
      if (is_prompt_colour(im.pixel(x, y))) row.add(x, y);
    if (!row.empty()) {
      if (current.empty())
        current = row;
      else
        current.add(row.left, y), current.add(row.right, y);
    } else if (!current.empty()) {
      bands.push_back(current);
      current = {};
    }
  }
  if (!current.empty()) bands.push_back(current);
  return bands;
}

// The terminal's cells as the prompt "mac$" on its coloured background gives them.
struct Grid {
  float left = 0, cell_w = 0;
  int cell_h = 0;
  ui::Rgba background;
  // Whether the cell at `col` of the row starting at `top` holds ink.
  bool ink(const ui::Image& im, int top, int col) const {
    const int x0 = static_cast<int>(left + col * cell_w) + 1;
    const int x1 = static_cast<int>(left + (col + 1) * cell_w) - 1;
    int n = 0;
    for (int y = top + 1; y < top + cell_h - 1; ++y)
      for (int x = x0; x < x1; ++x) n += distance(im.pixel(x, y), background) > 90;
    return n >= 2;
  }
  // The row's cells from `from` to `to` as '#' (ink) and '.' (none).
  std::string cells(const ui::Image& im, int top, int from, int to) const {
    std::string out;
    for (int c = from; c <= to; ++c) out.push_back(ink(im, top, c) ? '#' : '.');
    return out;
  }
};

// The status card over the pane: its dot's centre, how far its headline reaches to the
// right of the dot and how tall the card is.
struct Card {
  int dot_x = -1, dot_y = -1, headline = 0, height = 0;
  bool shown() const { return dot_x >= 0; }
};

Card status_card(const ui::Image& im, ui::Rgba warning) {
  Box dot;
  for (int y = kPaneArea.top; y <= kPaneArea.bottom; ++y)
    for (int x = kPaneArea.left; x <= kPaneArea.right; ++x)
      if (distance(im.pixel(x, y), warning) < 12) dot.add(x, y);
  // The dot is 8 px across; anything larger is not the card's dot.
  if (dot.empty() || dot.width() > 12 || dot.height() > 12) return {};
  Card card;
  card.dot_x = (dot.left + dot.right) / 2;
  card.dot_y = (dot.top + dot.bottom) / 2;
  // The card's own colour just left of the dot, inside its padding; its left edge along
  // the dot's row, its height along a column inside that padding (clear of every text
  // line) and its right edge along a row inside its top padding.
  const ui::Rgba fill = im.pixel(dot.left - 5, card.dot_y);
  auto card_colour = [&](int x, int y) { return distance(im.pixel(x, y), fill) < 8; };
  int edge = dot.left - 5;
  while (edge > kPaneArea.left && card_colour(edge - 1, card.dot_y)) --edge;
  const int column = edge + 4;
  int top = card.dot_y, bottom = card.dot_y;
  while (top > kPaneArea.top && card_colour(column, top - 1)) --top;
  while (bottom < kPaneArea.bottom && card_colour(column, bottom + 1)) ++bottom;
  int right = dot.right + 2;
  while (right < kPaneArea.right && card_colour(right + 1, top + 3)) ++right;
  // The headline: the last column with ink on the dot's rows, inside the card.
  for (int x = dot.right + 2; x < right - 2; ++x)
    for (int y = card.dot_y - 7; y <= card.dot_y + 7; ++y)
      if (distance(im.pixel(x, y), fill) > 60) card.headline = x - dot.right;
  card.height = bottom - top + 1;
  return card;
}

// The relay's answer to the first "connect", held until the test lets it go.
struct HeldConnect {
  std::mutex lock;
  std::condition_variable changed;
  bool held = true;
  int seen = 0;
  void release() {
    std::lock_guard guard(lock);
    held = false;
    changed.notify_all();
  }
  void wait() {
    std::unique_lock guard(lock);
    if (++seen > 1) return;
    changed.notify_all();
    changed.wait_for(guard, 90s, [&] { return !held; });
  }
};

class RemoteWindow : public ProgramWindowTest {
 protected:
  RemoteWindow() : ProgramWindowTest("korvik-remote-window") {}
  void SetUp() override {
    ProgramWindowTest::SetUp();
    if (set_up_stopped()) return;
    fs::create_directories(shots_);
    ui::TestApp t;
    SettingsService::init(t.app(), {dir_ / "none.json", std::vector<ThemeEntry>{}});
    warning_ = theme::warning().to_rgba();
    accent_ = theme::sidebar_accent().to_rgba();

    // The Mac: the daemon with real shells behind the relay over wss.
    start_daemon();
    korvik::testing::MuxRelayOptions r;
    r.tls = &korvik::testing::shared_test_ca().localhost();
    r.daemon_port = daemon_->port();
    r.on_connect = [this](const nlohmann::json&, const std::string& allocated) {
      held_.wait();
      return std::vector<std::string>{allocated};
    };
    relay_ = std::make_unique<korvik::testing::MuxRelay>(r);

    // The account lists the Mac online; this PC is signed in before the program starts.
    server_.add_account("a@x.io", "pw-pw-pw-pw", "user-1");
    korvik::testing::FakeMachine mac;
    mac.machine_id = "mac-1";
    mac.owner = "user-1";
    mac.name = "Studio Mac";
    mac.platform = "macos";
    mac.os_version = "15.1";
    mac.app_version = "1.7.3";
    mac.online = true;
    server_.add_machine(mac);
    core_config_ = {{"api_base", server_.base_url()},
                    {"state_dir", (native_ / "core").string()},
                    {"app_version", "1.7.3"},
                    {"device_name", "Desk"}};
    CoreService core;
    ASSERT_TRUE(core.dispatch("config.set", core_config_));
    auto login = core.dispatch("auth.login", {{"email", "a@x.io"}, {"password", "pw-pw-pw-pw"}});
    ASSERT_TRUE(login) << login.error().message;

    // The enrolled link and the daemon it trusts.
    const fs::path remote_dir = native_ / "remote";
    fs::create_directories(remote_dir);
    remote::remote_store::Key32 public_key;
    std::copy(key_.public_key.begin(), key_.public_key.end(), public_key.begin());
    const auto fingerprint = mux::mux_key_fingerprint(key_.public_key);
    ASSERT_TRUE(remote::remote_store::remember_daemon({remote_dir}, "Studio Mac", public_key));
    ASSERT_TRUE(remote::remote_store::record_slot({remote_dir}, "slot-1", fingerprint));
    remote::Links links;
    links.links.push_back(
        {"mac-1", "Studio Mac", relay_->route(), "slot-1", fingerprint, std::nullopt, true});
    ASSERT_TRUE(
        remote::links_store::save(remote::LinksLocation::at(remote_dir / "links.json"), links));
  }
  void TearDown() override {
    held_.release();
    ProgramWindowTest::TearDown();
    terms_.set_daemon(nullptr);
  }
  void start_daemon() {
    korvik::testing::MuxDaemonOptions d;
    d.key = key_;
    d.services = terms_.hook();
    d.new_sessions = true;
    daemon_ = std::make_unique<korvik::testing::MuxDaemon>(std::move(d));
    terms_.set_daemon(daemon_.get());
  }
  void stop_daemon() {
    terms_.set_daemon(nullptr);
    daemon_.reset();
  }
  void start_program() {
    const fs::path config = dir_ / "core-config.json";
    std::ofstream(config) << core_config_.dump();
    program_ = spawn_group(
        {KORVIK_WINDOW_APP_EXE, "--core-config", config.string()},
        {"DISPLAY=" + display_, "LOCALAPPDATA=" + dir_.string(),
         "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "KORVIK_LANG=en", "HOME=" + dir_.string()},
        {"KORVIK_RENDER_RETRY", "KORVIK_UI_DISABLE_DIRECT_COMPOSITION", "WAYLAND_DISPLAY",
         "GDK_SCALE"});
    ASSERT_GT(program_, 0);
  }
  int xdo(const std::string& args) const {
    return std::system(("DISPLAY=" + display_ + " xdotool " + args + " >/dev/null 2>&1").c_str());
  }
  ui::Image shot(const std::string& name) { return screenshot(display_, shots_ / (name + ".png")); }
  // Screenshots under `name` until `done` holds for one.
  bool wait_for_screen(const std::string& name, const std::function<bool(const ui::Image&)>& done,
                       std::chrono::seconds limit = 60s) {
    return wait_for(
        [&] {
          const ui::Image im = shot(name);
          return im.width() >= 1280 && done(im);
        },
        limit);
  }
  // The Open button of the Mac's row: its label is the only text in the sidebar's accent.
  Box open_button(const ui::Image& im) const {
    Box label;
    for (int y = kSidebar.top; y <= kSidebar.top + 300; ++y)
      for (int x = kSidebar.left; x <= kSidebar.right; ++x)
        if (distance(im.pixel(x, y), accent_) < 24) label.add(x, y);
    return label;
  }
  std::string log() const { return slurp(native_ / "logs" / "korvik.log"); }

  korvik::testing::ScopedTrust trust_{korvik::testing::shared_test_ca()};
  korvik::testing::AccountServer server_;
  const fs::path native_ = dir_ / "Korvik" / "native";
  const fs::path shots_ = fs::current_path() / "remote-window";
  crypto::X25519Keypair key_ = *crypto::x25519_generate();
  korvik::testing::MuxTerminalService terms_{[] {
    korvik::testing::MuxTerminalOptions o;
    o.prompt = "\\[\\e[48;2;0;200;0m\\]mac$\\[\\e[0m\\] ";
    return o;
  }()};
  std::unique_ptr<korvik::testing::MuxDaemon> daemon_;
  HeldConnect held_;
  std::unique_ptr<korvik::testing::MuxRelay> relay_;
  codec::Json core_config_;
  ui::Rgba warning_, accent_;
};

TEST_F(RemoteWindow, TheMacsShellWorksInAPaneAndAStoppedDaemonShowsReconnecting) {
  start_program();
  ASSERT_TRUE(wait_for([&] { return log().find("first frame drawn") != std::string::npos; }, 60s))
      << log();

  // The Mac's row gets its Open button once the account's list and the link are in.
  Box open;
  ASSERT_TRUE(wait_for_screen("1-signed-in", [&](const ui::Image& im) {
    open = open_button(im);
    return !open.empty() && open.width() > 10;
  })) << log();

  // A click opens the Mac's pane, which says "connecting…" while the relay holds on.
  const std::string at = std::to_string((open.left + open.right) / 2) + " " +
                         std::to_string((open.top + open.bottom) / 2);
  // Another click only after a long wait: each one opens a workspace.
  Card connecting;
  for (int click = 0; click < 3 && !connecting.shown(); ++click) {
    ASSERT_EQ(xdo("mousemove --sync " + at + " click 1"), 0);
    (void)wait_for_screen(
        "2-connecting",
        [&](const ui::Image& im) {
          connecting = status_card(im, warning_);
          return connecting.shown() && connecting.headline > 20;
        },
        20s);
  }
  ASSERT_TRUE(connecting.shown()) << log();
  held_.release();

  // Then the Mac's prompt, with the status card gone.
  std::vector<Box> bands;
  ASSERT_TRUE(wait_for_screen("3-prompt", [&](const ui::Image& im) {
    bands = prompt_bands(im);
    return bands.size() == 1 && bands[0].width() >= 16 && !status_card(im, warning_).shown();
  })) << log();
  Grid grid;
  grid.left = static_cast<float>(bands[0].left);
  grid.cell_w = static_cast<float>(bands[0].width()) / 4;
  grid.cell_h = bands[0].height();
  const int row0 = bands[0].top;

  // Typed keys reach the Mac's shell, whose echo and output come back: the command row
  // reads "mac$ echo remote-ok", the next "remote-ok", and a new prompt follows.
  const std::string window = [&] {
    std::string w = run_capture("DISPLAY=" + display_ + " xdotool search --sync --pid " +
                                std::to_string(program_) + " | head -n 1");
    while (!w.empty() && (w.back() == '\n' || w.back() == ' ')) w.pop_back();
    return w;
  }();
  ASSERT_FALSE(window.empty());
  ASSERT_EQ(xdo("windowfocus --sync " + window), 0);
  ASSERT_EQ(xdo("type --delay 40 'echo remote-ok'"), 0);
  ASSERT_TRUE(wait_for_screen("4-typed", [&](const ui::Image& im) {
    grid.background =
        im.pixel(static_cast<int>(grid.left + 60 * grid.cell_w), row0 + grid.cell_h / 2);
    return grid.cells(im, row0, 5, 18) == "####.#########";
  })) << log();
  ASSERT_EQ(xdo("key Return"), 0);
  std::string output_row;
  ASSERT_TRUE(wait_for_screen("5-echo",
                              [&](const ui::Image& im) {
                                bands = prompt_bands(im);
                                if (bands.size() != 2 ||
                                    std::abs(bands[1].top - (row0 + 2 * grid.cell_h)) > 2)
                                  return false;
                                output_row = grid.cells(im, row0 + grid.cell_h, 0, 14);
                                return output_row == "#########......";
                              }))
      << "the output row reads " << output_row << "\n"
      << log();
  EXPECT_EQ(terms_.input(1), "echo remote-ok\r");

  // A stopped daemon: the connection gives up, and the pane says "reconnecting…" with
  // the reason on a line below, a wider and taller card than the first.
  stop_daemon();
  Card reconnecting;
  ASSERT_TRUE(wait_for_screen(
      "6-reconnecting",
      [&](const ui::Image& im) {
        reconnecting = status_card(im, warning_);
        return reconnecting.shown() && reconnecting.headline > connecting.headline + 8 &&
               reconnecting.height > connecting.height + 10;
      },
      180s))
      << "connecting: headline " << connecting.headline << " height " << connecting.height
      << "; last: headline " << reconnecting.headline << " height " << reconnecting.height << "\n"
      << log();
  std::printf("screenshots in %s\n", shots_.c_str());
}

}  // namespace
}  // namespace korvik
