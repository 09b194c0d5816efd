// The real program signed in, for window tests: korvik-window-app under an X server of
// its own, its core on the test account server with the session and machine "Desk" that
// a core of the test made beforehand in the same state folder, and relay tickets that
// name the test relay. Screenshots are kept in a folder of the build tree.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/tests/link_phone.h"
#include "app/tests/program_window.h"
#include "app/tests/window_process.h"
#include "core/core_service.h"
#include "platform/codec/json.h"
#include "platform/ui/image.h"
#include "testing/account_server.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"
#include "testing/test_relay.h"

namespace korvik::desk_window {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kAccount = "u1";

// A core of the test on a state folder of its own (or the program's, before it starts).
struct SideCore {
  CoreService core;
  std::string machine_id;

  // Signed in as a@x and registered as a machine of that name and platform.
  bool sign_in(const std::string& api_base, const fs::path& state, const std::string& name,
               const std::string& platform) {
    auto set = core.dispatch("config.set", {{"api_base", api_base},
                                            {"state_dir", state.string()},
                                            {"app_version", "1.7.3"},
                                            {"device_name", name}});
    auto login = core.dispatch("auth.login", {{"email", "a@x"}, {"password", "pw-a"}});
    auto registered = core.dispatch(
        "machines.register",
        {{"name", name}, {"platform", platform}, {"os_version", "6"}, {"app_version", "1.7.3"}});
    EXPECT_TRUE(set && login && registered) << (!set     ? set.error().message
                                                : !login ? login.error().message
                                                         : registered.error().message);
    if (!registered) return false;
    machine_id = (*registered)["machine_id"].get<std::string>();
    return true;
  }
  CoreResult call(std::string_view method, const codec::Json& params = codec::Json::object()) {
    return core.dispatch(method, params);
  }
};

class SignedInDesk : public window_process::ProgramWindowTest {
 protected:
  // `shots` names the screenshot folder in the build tree.
  explicit SignedInDesk(std::string shots)
      : ProgramWindowTest("korvik-desk-window"), shots_(fs::current_path() / std::move(shots)) {}

  void SetUp() override {
    ProgramWindowTest::SetUp();
    if (set_up_stopped()) return;
    fs::create_directories(data());
    fs::create_directories(shots_);
    server_.add_account("a@x", "pw-a", kAccount);
    testing::TicketAnswer tickets;
    tickets.relay_url = relay_.url();
    tickets.issued_at_unix = link_phone::unix_seconds();
    tickets.lifetime_s = 3600;
    server_.set_ticket_answer(tickets);
    {
      SideCore desk;
      ASSERT_TRUE(desk.sign_in(server_.base_url(), core_dir(), "Desk", "linux"));
      machine_id_ = desk.machine_id;
    }
    std::ofstream(dir_ / "lsan.supp") << "leak:libdbus-1.so\n";
  }

  // Starts the program with `env` added and waits for its first frame and its window;
  // `ui_state` is written to "ui-state.json" first when given.
  void start(std::vector<std::string> env = {}, const std::string& ui_state = "") {
    if (!ui_state.empty()) std::ofstream(data() / "ui-state.json") << ui_state;
    const fs::path config = dir_ / "core-config.json";
    std::ofstream(config) << codec::Json{
        {"api_base", server_.base_url()},
        {"state_dir", core_dir().string()},
        {"app_version", "1.7.3"},
        {"device_name", "Desk"}}.dump();
    env.insert(env.end(), {"DISPLAY=" + display_, "LOCALAPPDATA=" + dir_.string(),
                           "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "KORVIK_LANG=en",
                           "KORVIK_SHELL=/bin/sh", "HOME=" + dir_.string(),
                           "LSAN_OPTIONS=suppressions=" + (dir_ / "lsan.supp").string()});
    program_ = window_process::spawn_group(
        {KORVIK_WINDOW_APP_EXE, "--core-config", config.string()}, env,
        {"KORVIK_SETTINGS_HOST", "KORVIK_RENDER_RETRY", "KORVIK_UI_DISABLE_DIRECT_COMPOSITION",
         "WAYLAND_DISPLAY", "GDK_SCALE"});
    ASSERT_GT(program_, 0);
    ASSERT_TRUE(window_process::wait_for(
        [&] { return log().find("first frame drawn") != std::string::npos; }, 60s))
        << log();
    window_ = window_process::run_capture("DISPLAY=" + display_ +
                                          " timeout 30 xdotool search --sync --pid " +
                                          std::to_string(program_) + " | head -n 1");
    while (!window_.empty() && (window_.back() == '\n' || window_.back() == ' '))
      window_.pop_back();
    ASSERT_FALSE(window_.empty());
    ASSERT_EQ(xdo("windowfocus --sync " + window_), 0);
  }

  fs::path data() const { return dir_ / "Korvik" / "native"; }
  fs::path core_dir() const { return dir_ / "core"; }
  std::string log() const { return window_process::slurp(data() / "logs" / "korvik.log"); }
  int xdo(const std::string& args) const {
    return std::system(
        ("DISPLAY=" + display_ + " timeout 10 xdotool " + args + " >/dev/null 2>&1").c_str());
  }
  void keys(const std::string& k) { ASSERT_EQ(xdo("key " + k), 0) << k; }
  void click(int x, int y) {
    ASSERT_EQ(xdo("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1"),
              0);
  }
  fs::path shot_path(const std::string& name) const { return shots_ / (name + ".png"); }
  ui::Image shot(const std::string& name) {
    return window_process::screenshot(display_, shot_path(name));
  }
  // Screenshots kept as `name` until one shows what `done` looks for (a failure when
  // none does in time); the last one taken.
  template <typename F>
  ui::Image shot_until(const std::string& name, F done, std::chrono::milliseconds limit = 45s) {
    auto [image, seen] = window_process::screenshot_until(display_, shot_path(name), done, limit);
    EXPECT_TRUE(seen) << "never shown: " << shot_path(name).string();
    return std::move(image);
  }
  testing::ScopedTrust trust_{testing::shared_test_ca()};
  testing::AccountServer server_;
  testing::TestRelay relay_{testing::shared_test_ca().localhost()};
  const fs::path shots_;
  std::string machine_id_, window_;
};

}  // namespace korvik::desk_window
