// A phone drives the real program under an X server of its own: korvik-window-app starts
// signed in (the account's session made with "auth.login" before the start) with the
// test phone trusted; its link host registers on the test relay and the phone joins a
// circuit. The phone creates a workspace (a second card in the sidebar, the visible one
// stays), opens the visible bash pane at 80 x 24 and types two commands; the window draws
// their output lines as the phone sees them. Screenshots stay in the build folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/src/services/settings_service.h"
#include "app/src/widgets/theme_colors.h"
#include "app/tests/link_phone.h"
#include "app/tests/program_window.h"
#include "app/tests/window_process.h"
#include "core/core_service.h"
#include "link/trust.h"
#include "platform/async/runtime.h"
#include "platform/codec/json.h"
#include "platform/ui/image.h"
#include "platform/ui/test_app.h"
#include "testing/account_server.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"
#include "testing/test_phone.h"
#include "testing/test_relay.h"

namespace korvik {
// Named: the test files are compiled in batches, where file-local helpers would meet.
namespace link_window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_process;
using testing::PhoneJson;

constexpr auto kPatience = 60s;

// The window is centred, 1200 x 760 at (40, 20) on the 1280 x 800 screen; the pane area
// starts below the 40 px title bar and right of the 290 px sidebar, its terminal below
// the slot's 31 px tab strip.
constexpr int kAreaX = 40 + 290, kAreaY = 20 + 40, kAreaW = 910, kAreaH = 720, kStrip = 31;

bool near(ui::Rgba a, ui::Rgba b, float tolerance = 6.0f / 255) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

// The text lines the pane draws: runs of pixel rows with ink (anything far from the
// terminal's background), top and height in screen pixels, with each line's ink width.
struct DrawnLine {
  int top = 0, height = 0, left = 0, right = 0;
};
std::vector<DrawnLine> drawn_lines(const ui::Image& im) {
  std::vector<DrawnLine> out;
  if (im.width() < kAreaX + kAreaW || im.height() < kAreaY + kAreaH) return out;
  // The bottom right of the pane stays empty in this test.
  const ui::Rgba background = im.pixel(kAreaX + kAreaW - 12, kAreaY + kAreaH - 12);
  std::optional<DrawnLine> line;
  for (int y = kAreaY + kStrip + 2; y < kAreaY + kAreaH - 4; ++y) {
    int left = -1, right = -1;
    for (int x = kAreaX + 2; x < kAreaX + kAreaW - 16; ++x) {
      if (near(im.pixel(x, y), background, 60.0f / 255)) continue;
      if (left < 0) left = x;
      right = x;
    }
    if (left >= 0) {
      if (!line) line = DrawnLine{y, 0, left, right};
      line->height = y - line->top + 1;
      line->left = std::min(line->left, left);
      line->right = std::max(line->right, right);
    } else if (line) {
      if (line->height >= 5) out.push_back(*line);
      line.reset();
    }
  }
  return out;
}

// Frames until the phone's rows satisfy `seen`.
async::Task<bool> phone_sees(testing::TestPhone& phone,
                             std::function<bool(const std::vector<std::string>&)> seen) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    if (seen(link_phone::rows_of(phone.screen()))) co_return true;
    (void)co_await phone.recv(1s);
  }
  co_return false;
}

// ... until a row of the phone's screen is exactly `row`.
async::Task<bool> phone_sees_row(testing::TestPhone& phone, std::string row) {
  std::function<bool(const std::vector<std::string>&)> has_row =
      [&row](const std::vector<std::string>& rows) {
        return std::ranges::find(rows, row) != rows.end();
      };
  co_return co_await phone_sees(phone, std::move(has_row));
}

class LinkWindow : public ProgramWindowTest {
 protected:
  LinkWindow() : ProgramWindowTest("korvik-link-window") {}
  void SetUp() override {
    ProgramWindowTest::SetUp();
    if (set_up_stopped()) return;
    // The sidebar's colour in the default theme.
    ui::TestApp t;
    SettingsService::init(t.app(), {dir_ / "none.json", std::vector<ThemeEntry>{}});
    sidebar_ = theme::sidebar_background().to_rgba();
  }
  void TearDown() override {
    phone_.reset();
    ProgramWindowTest::TearDown();
  }
  std::string log() const { return slurp(dir_ / "Korvik" / "native" / "logs" / "korvik.log"); }
  ui::Image shot(const std::string& name) { return screenshot(display_, shots_ / (name + ".png")); }
  // Screenshots until `done` holds for one; the last is kept under `name`.
  bool shot_until(const std::string& name, const std::function<bool(const ui::Image&)>& done) {
    return wait_for([&] { return done(shot(name)); }, kPatience);
  }
  // The sidebar's workspace cards, as the runs their rails draw in the column 2 px inside
  // the card border.
  int cards(const ui::Image& im) {
    if (im.width() < kAreaX) return 0;
    int n = 0, run = 0;
    for (int y = kAreaY; y <= kAreaY + kAreaH; ++y) {
      const bool marked = y < kAreaY + kAreaH && !near(im.pixel(40 + 8 + 1 + 3, y), sidebar_);
      if (marked) {
        ++run;
      } else {
        n += run >= 18;
        run = 0;
      }
    }
    return n;
  }
  template <typename Op>
  auto on_phone(Op op) {
    return rt_.spawn(std::move(op)).wait();
  }

  testing::ScopedTrust trust_{testing::shared_test_ca()};
  testing::TestRelay relay_{testing::shared_test_ca().localhost()};
  testing::AccountServer server_;
  const fs::path shots_ = [] {
    fs::path p = fs::current_path() / "link-window";
    fs::create_directories(p);
    return p;
  }();
  async::Runtime rt_{"phone-side", 1};
  std::unique_ptr<testing::TestPhone> phone_;
  ui::Rgba sidebar_;
};

TEST_F(LinkWindow, APhoneMakesAWorkspaceAndTypesIntoTheVisiblePane) {
  server_.add_account("a@x", "pw-a", "u1");
  server_.set_ticket_answer({relay_.url(), link_phone::unix_seconds(), 3600, std::nullopt});
  const codec::Json core_config{{"api_base", server_.base_url()},
                                {"state_dir", (dir_ / "core").string()},
                                {"app_version", "1.7.3"},
                                {"device_name", "Desk"}};
  {
    // Signed in before the start, as a user who signed in last time.
    CoreService core;
    ASSERT_TRUE(core.dispatch("config.set", core_config));
    auto login = core.dispatch("auth.login", {{"email", "a@x"}, {"password", "pw-a"}});
    ASSERT_TRUE(login) << login.error().message;
  }
  // The phone, paired earlier: in the account's trust list and granted by the server.
  const crypto::Bytes32 key = testing::TestPhone::random_key();
  const crypto::Bytes32 pub = testing::TestPhone::public_key_of(key);
  link::TrustStore trust(dir_ / "Korvik" / "native" / "link", "u1");
  ASSERT_TRUE(trust.upsert_phone(link_phone::grant_phone(server_, pub)));

  const fs::path config = dir_ / "core-config.json";
  std::ofstream(config) << core_config.dump();
  program_ = spawn_group({KORVIK_WINDOW_APP_EXE, "--core-config", config.string()},
                         {"DISPLAY=" + display_, "LOCALAPPDATA=" + dir_.string(),
                          "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "KORVIK_LANG=en",
                          "KORVIK_SHELL=/bin/bash", "HOME=" + dir_.string()},
                         {"KORVIK_RENDER_RETRY", "KORVIK_UI_DISABLE_DIRECT_COMPOSITION",
                          "WAYLAND_DISPLAY", "GDK_SCALE", "PROMPT_COMMAND"});
  ASSERT_GT(program_, 0);
  ASSERT_TRUE(
      wait_for([&] { return log().find("first frame drawn") != std::string::npos; }, kPatience))
      << log();
  ASSERT_TRUE(link_phone::relay_registered(relay_, kPatience)) << log();
  // The first prompt is drawn.
  ASSERT_TRUE(shot_until("1-start", [&](const ui::Image& im) {
    return drawn_lines(im).size() == 1;
  })) << "no prompt";
  const ui::Image start = shot("1-start");
  ASSERT_EQ(cards(start), 1);

  auto circuit = relay_.announce();
  ASSERT_TRUE(circuit->wait_ready(kPatience)) << log();
  phone_ = std::make_unique<testing::TestPhone>(testing::relayed_circuit(circuit), key);
  testing::TestPhone& phone = *phone_;
  // (Frames are built before each await: g++ 12 mishandles braced temporaries there.)
  auto listed = on_phone([&]() -> async::Task<std::optional<PhoneJson>> {
    if (!co_await phone.handshake(30s)) co_return std::nullopt;
    const PhoneJson hello = link_phone::hello();
    co_await phone.send_json(hello);
    if (!co_await phone.recv_type("welcome", 30s)) co_return std::nullopt;
    const PhoneJson create{{"v", 1}, {"t", "workspace.create"}, {"call_id", "c1"}};
    co_await phone.send_json(create);
    auto created = co_await phone.recv_type("workspace.create.result", 30s);
    if (!created || (*created)["outcome"] != "ok") co_return std::nullopt;
    const PhoneJson list{{"v", 1}, {"t", "workspace.list.get"}, {"call_id", "l1"}};
    co_await phone.send_json(list);
    co_return co_await phone.recv_type("workspace.list", 30s);
  });
  ASSERT_TRUE(listed && *listed) << log();
  const PhoneJson& workspaces = (**listed)["workspaces"];
  ASSERT_EQ(workspaces.size(), 2u) << (**listed).dump();
  // The visible workspace is the first; its focused pane is the one on screen.
  std::string terminal;
  for (const auto& t : workspaces[0]["terminals"])
    if (t.value("selected", false)) terminal = t["terminal_id"].get<std::string>();
  ASSERT_FALSE(terminal.empty()) << (**listed).dump();
  ASSERT_TRUE(shot_until("2-workspace-created", [&](const ui::Image& im) {
    return cards(im) == 2;
  })) << "no second card in the sidebar";
  // The new workspace opened in the background: the pane still shows its prompt alone.
  EXPECT_EQ(drawn_lines(shot("2-workspace-created")).size(), 1u);

  auto typed_in = on_phone([&]() -> async::Task<bool> {
    if (!co_await link_phone::open_view(phone, terminal, 80, 24)) co_return false;
    const PhoneJson echo = link_phone::typed(terminal, "echo from-phone");
    co_await phone.send_json(echo);
    if (!co_await phone_sees_row(phone, "from-phone")) co_return false;
    const PhoneJson size = link_phone::typed(terminal, "stty size");
    co_await phone.send_json(size);
    if (!co_await phone_sees_row(phone, "24 80")) co_return false;
    // The prompt after it may come in a later frame.
    std::function<bool(const std::vector<std::string>&)> prompt_after =
        [](const std::vector<std::string>& rows) {
          const auto at = std::ranges::find(rows, "24 80");
          return at != rows.end() &&
                 std::any_of(at + 1, rows.end(), [](const std::string& r) { return !r.empty(); });
        };
    co_return co_await phone_sees(phone, std::move(prompt_after));
  });
  ASSERT_TRUE(typed_in.value_or(false)) << "the phone did not see its commands' output";

  // The window draws the same lines: the two commands, their output, and a prompt.
  const std::vector<std::string> rows = link_phone::rows_of(phone.screen());
  std::vector<std::string> texts;
  for (const auto& r : rows)
    if (!r.empty()) texts.push_back(r);
  ASSERT_EQ(texts.size(), 5u) << ::testing::PrintToString(rows);
  std::vector<DrawnLine> lines;
  EXPECT_TRUE(shot_until("3-typed",
                         [&](const ui::Image& im) {
                           lines = drawn_lines(im);
                           return lines.size() == texts.size();
                         }))
      << lines.size() << " lines drawn, screenshots in " << shots_;
  if (lines.size() == texts.size()) {
    // Each line's ink as wide as its text: "from-phone" twice "24 80", the commands wider
    // (the last prompt carries the cursor).
    auto width = [&](int i) { return lines[i].right - lines[i].left + 1; };
    const double cell = static_cast<double>(width(1)) / texts[1].size();
    for (std::size_t i = 0; i + 1 < texts.size(); ++i)
      EXPECT_NEAR(width(static_cast<int>(i)) / cell, static_cast<double>(texts[i].size()), 1.5)
          << i << " '" << texts[i] << "'";
  }
  std::printf("screenshots in %s\n", shots_.c_str());
}

}  // namespace
}  // namespace link_window
}  // namespace korvik
