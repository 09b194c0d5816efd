// The phone link from end to end in one process: a core signed in on the test account
// server, the link host registered on the test relay, a root view with bash panes and the
// test phone on a relayed circuit. The phone trusted from the UI side opens the pane,
// types and sees its own and the desktop's typing; removing the phone ends its session;
// signing out stops the host and lets the machine sleep again. And the bound: a view that
// takes nothing while `cat` pours 50 MB keeps up with the pane and shows the end at once;
// a view whose mirror thread is starved past its backlog starts over from the pane.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/src/link_host/link_bridge.h"
#include "app/src/link_host/link_host.h"
#include "app/src/root/root_view.h"
#include "app/src/services/services.h"
#include "app/src/services/settings_service.h"
#include "app/tests/held_mirror.h"
#include "app/tests/link_phone.h"
#include "app/tests/window_process.h"
#include "core/core_service.h"
#include "platform/async/runtime.h"
#include "platform/ui/test_app.h"
#include "testing/account_server.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"
#include "testing/test_phone.h"
#include "testing/test_relay.h"

namespace korvik {
// Named: the test files are compiled in batches, where file-local helpers would meet.
namespace link_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PhoneJson;

constexpr auto kPatience = 60s;

bool shows(const std::vector<std::string>& rows, std::string_view text) {
  return std::ranges::any_of(
      rows, [&](const std::string& r) { return r.find(text) != std::string::npos; });
}

std::string row_text(const link::ViewRow& row) {
  std::string text;
  for (const auto& c : row) text += c.text.empty() ? " " : c.text;
  return text;
}

std::vector<std::string> snapshot_rows(const link::ViewSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& row : s.grid) out.push_back(row_text(row));
  return out;
}

// A root view with bash panes on the test's UI thread and the link's request channel.
struct Desktop {
  testing::TempFolder dir{"korvik-link-e2e"};
  ui::TestApp test;
  link_bridge::RequestChannel link = link_bridge::new_request_channel();
  std::optional<ui::TestWindow> win;
  ui::Entity<RootView> root;
  async::Runtime rt{"phone-side", 1};

  Desktop() {
    ::setenv("KORVIK_SHELL", "/bin/bash", 1);
    app().set_global(Services{});
    SettingsService::init(app(), {dir.path() / "settings.json", std::vector<ThemeEntry>{}});
    win.emplace(test.open_window({1200, 800}, [this](ui::Window& w, ui::App& a) -> ui::AnyView {
      root = root_view_new(w, a, link.feed, link.requests);
      return root;
    }));
    test.run_until_idle();
  }
  ui::App& app() { return test.app(); }
  RootView& r() { return root.get_unchecked(); }
  PaneId pane() { return r().focused_pane(); }
  std::string terminal_id() { return "t" + std::to_string(pane().value); }

  // Turns of the UI loop until `done` holds.
  template <typename F>
  bool pump_until(F done, std::chrono::milliseconds limit = kPatience) {
    return window_process::step_until(
        [&] {
          test.run_until_idle();
          std::this_thread::sleep_for(2ms);
        },
        done, limit);
  }
  // Runs a task of the phone's side while the UI thread answers the link's requests.
  template <typename Op>
  auto phone_side(Op op, std::chrono::milliseconds limit = kPatience) {
    auto handle = rt.spawn(std::move(op));
    EXPECT_TRUE(pump_until([&] { return handle.is_finished(); }, limit)) << "the phone hung";
    return handle;
  }
  // A view of the focused pane, opened as a phone's session opens one; null when it failed.
  std::unique_ptr<link::ViewSource> open_view() {
    auto result = phone_side([&] {
                    return link.bridge->open_terminal_view(7, terminal_id(), 80, 24);
                  }).wait();
    if (!result) return nullptr;
    auto* view = std::get_if<std::unique_ptr<link::ViewSource>>(&*result);
    return view ? std::move(*view) : nullptr;
  }
  std::vector<std::string> desktop_rows() {
    ghostty::TerminalSession* session = r().pane_view(pane())->get_unchecked().terminal_session();
    if (!session) return {};
    return session->render_row_texts().value_or(std::vector<std::string>{});
  }
};

// The desktop signed in and its link host registered on the relay.
struct LinkedDesk : Desktop {
  testing::ScopedTrust trust{testing::shared_test_ca()};
  testing::TestRelay relay{testing::shared_test_ca().localhost()};
  testing::AccountServer server;
  std::shared_ptr<CoreService> core = std::make_shared<CoreService>();
  std::shared_ptr<LinkHost> host;
  std::string machine_id, link_slot;
  std::mutex mutex;
  std::vector<bool> wake;  // keep-awake holds taken (true) and let go (false)

  LinkedDesk() {
    os::set_keep_awake_hook([this](bool held) {
      std::lock_guard lock(mutex);
      wake.push_back(held);
    });
    server.add_account("a@x", "pw-a", "u1");
    server.set_ticket_answer({relay.url(), link_phone::unix_seconds(), 3600, std::nullopt});
    auto set = core->dispatch("config.set", {{"api_base", server.base_url()},
                                             {"state_dir", (dir.path() / "core").string()},
                                             {"app_version", "1.7.3"},
                                             {"device_name", "Desk"}});
    EXPECT_TRUE(set) << set.error().message;
    auto login = core->dispatch("auth.login", {{"email", "a@x"}, {"password", "pw-a"}});
    EXPECT_TRUE(login) << login.error().message;
    auto registered = core->dispatch(
        "machines.register",
        {{"name", "Desk"}, {"platform", "linux"}, {"os_version", "6"}, {"app_version", "1.7.3"}});
    EXPECT_TRUE(registered) << registered.error().message;
    if (!registered) return;
    machine_id = (*registered)["machine_id"].get<std::string>();
    link_slot = (*registered)["link_slot"].get<std::string>();
    host = LinkHost::start(core, "Desk", dir.path() / "link", link.bridge);
    host->set_account(true, machine_id, link_slot);
  }
  ~LinkedDesk() {
    host.reset();
    os::set_keep_awake_hook({});
  }
  std::vector<bool> wakes() {
    std::lock_guard lock(mutex);
    return wake;
  }
  bool registered() { return link_phone::relay_registered(relay, kPatience); }
  // A phone of the account, allowed from the UI side as the pairing dialog does.
  crypto::Bytes32 allow_phone() {
    const crypto::Bytes32 key = testing::TestPhone::random_key();
    const crypto::Bytes32 pub = testing::TestPhone::public_key_of(key);
    host->trust_phone("u1", link_slot, link_phone::grant_phone(server, pub));
    return key;
  }
  bool trusted(const crypto::Bytes32& key) {
    return window_process::wait_for(
        [&] {
          auto running = host->running_host("u1", link_slot);
          return running && running->host_state->is_trusted(testing::TestPhone::public_key_of(key));
        },
        kPatience);
  }
};

// Frames until the phone's screen shows every text; false at the end of the circuit or
// after the time.
async::Task<bool> phone_sees(testing::TestPhone& phone, std::vector<std::string> texts,
                             std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto rows = link_phone::rows_of(phone.screen());
    if (std::ranges::all_of(texts, [&](const std::string& t) { return shows(rows, t); }))
      co_return true;
    if (std::chrono::steady_clock::now() > end) co_return false;
    auto frame = co_await phone.recv(1s);
    if (frame) continue;
    const bool over = co_await phone.ended(0ms);
    if (over) co_return false;
  }
}

TEST(LinkEndToEnd, ATrustedPhoneTypesIsRemovedAndSignOutStopsTheHost) {
  LinkedDesk f;
  ASSERT_FALSE(f.machine_id.empty());
  ASSERT_TRUE(f.registered());
  ASSERT_TRUE(window_process::wait_for([&] { return !f.wakes().empty(); }, kPatience));
  EXPECT_EQ(f.wakes(), std::vector<bool>{true});
  const crypto::Bytes32 key = f.allow_phone();
  ASSERT_TRUE(f.trusted(key));

  auto circuit = f.relay.announce();
  ASSERT_TRUE(circuit->wait_ready(kPatience));
  testing::TestPhone phone(testing::relayed_circuit(circuit), key);
  const std::string terminal = f.terminal_id();
  // The step that failed, or none.
  auto opened = f.phone_side([&]() -> async::Task<std::string> {
    // (Frames are built before each await: g++ 12 mishandles braced temporaries there.)
    if (!co_await phone.handshake(30s)) co_return "handshake";
    const PhoneJson greeting = link_phone::hello();
    co_await phone.send_json(greeting);
    if (!co_await phone.recv_type("welcome", 30s)) co_return "welcome";
    if (!co_await link_phone::open_view(phone, terminal, 80, 24)) co_return "open the view";
    const PhoneJson echo = link_phone::typed(terminal, "echo hi-$((40+2))");
    co_await phone.send_json(echo);
    const std::vector<std::string> expected{"hi-42"};
    if (!co_await phone_sees(phone, expected)) co_return "see the echo";
    co_return "";
  });
  ASSERT_EQ(opened.wait().value_or("hung"), "") << "the phone failed at this step";
  EXPECT_EQ(phone.screen().cols, 80);
  EXPECT_EQ(phone.screen().rows, 24);
  EXPECT_TRUE(phone.screen().errors.empty()) << phone.screen().errors.front();
  EXPECT_TRUE(f.pump_until([&] { return shows(f.desktop_rows(), "hi-42"); }))
      << "the pane shows what the phone typed";

  // The desktop's typing reaches the phone.
  f.win->simulate_input("echo desk-$((6*7))");
  f.win->simulate_keystroke("enter");
  auto desk = f.phone_side([&] { return phone_sees(phone, {"desk-42"}); });
  EXPECT_TRUE(desk.wait().value_or(false)) << "the desktop's typing did not reach the phone";

  // Removed in the UI: the session ends at once, and the phone is refused afterwards.
  f.host->untrust_phone("u1", f.link_slot, testing::TestPhone::public_key_of(key));
  auto ended = f.phone_side([&] { return phone.ended(30s); });
  EXPECT_TRUE(ended.wait().value_or(false)) << "the removed phone's session lives on";
  EXPECT_TRUE(circuit->wait_ended(30s));
  auto again = f.relay.announce();
  ASSERT_TRUE(again->wait_ready(kPatience));
  testing::TestPhone refused(testing::relayed_circuit(again), key);
  auto admitted = f.phone_side([&]() -> async::Task<bool> {
    if (!co_await refused.handshake(30s)) co_return false;
    const PhoneJson greeting = link_phone::hello();
    co_await refused.send_json(greeting);
    co_return (co_await refused.recv_type("welcome", 10s)).has_value();
  });
  EXPECT_FALSE(admitted.wait().value_or(true)) << "a removed phone was let in";

  // Signed out: the host stops, its registration ends and the machine may sleep.
  f.host->set_account(false, std::nullopt, std::nullopt);
  EXPECT_TRUE(window_process::wait_for([&] { return !f.host->identity(); }, kPatience));
  EXPECT_TRUE(f.relay.wait(
      [&] {
        auto r = f.relay.registrations();
        return std::ranges::none_of(r, [](const auto& x) { return x.open; });
      },
      kPatience));
  EXPECT_TRUE(window_process::wait_for([&] { return f.wakes().size() == 2; }, kPatience));
  EXPECT_EQ(f.wakes(), (std::vector<bool>{true, false}));
}

TEST(LinkEndToEnd, AViewThatTakesNothingDuringAFloodKeepsUpAndShowsTheEnd) {
  Desktop f;
  // 50 MB of numbered lines, then one the view must show.
  const fs::path big = f.dir.path() / "big.txt";
  int lines = 0;
  {
    std::ofstream out(big, std::ios::binary);
    std::string line;
    for (; out.tellp() < 50'000'000; ++lines) {
      line = "line " + std::to_string(lines) + " of the flood, \x1b[3" + std::to_string(lines % 8) +
             "mcoloured\x1b[0m text\n";
      out << line;
    }
    out << "the-last-line-of-the-file\n";
  }
  std::unique_ptr<link::ViewSource> view = f.open_view();
  ASSERT_TRUE(view);
  // The mirror's first snapshot waits in its slot; nobody takes it from here on.
  view->send_input({link::input::Text{"cat '" + big.string() + "'; echo END-$((6*7))"},
                    link::input::Key{"enter"}});
  const auto held_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.pump_until(
      [&] {
        return std::chrono::steady_clock::now() - held_since >= 10s &&
               shows(f.desktop_rows(), "END-42");
      },
      300s))
      << "the pane did not finish the cat";
  // The pane still feeds this client: it was not given up for falling behind.
  ASSERT_EQ(f.r().pane_view(f.pane())->get_unchecked().mirror_clients.client_count(), 1u);

  // A starved mirror thread may still be feeding the flood when the pane has shown its end
  // (up to the backlog cap behind), and catching up would cost a paced snapshot every
  // 90 ms. Its history, read through the same queue as the output it feeds, shows how far
  // it got: the newest history row, found by halving, must be one of the flood's last
  // lines. The slot keeps holding the first snapshot meanwhile.
  auto history_row = [&](std::uint32_t at) {
    auto got = f.phone_side([&] { return view->read_history(at, 1); }).wait();
    return got ? std::move(*got) : std::vector<link::ViewRow>{};
  };
  auto newest_flood_line = [&]() -> int {
    std::uint32_t lo = 0, hi = 1u << 24;  // rows [0, lo] exist, hi does not
    if (history_row(0).empty()) return -1;
    while (hi - lo > 1) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      (history_row(mid).empty() ? hi : lo) = mid;
    }
    const auto row = history_row(lo);
    if (row.empty()) return -1;
    const std::string text = row_text(row.front());
    int number = -1;
    if (text.starts_with("line "))
      std::from_chars(text.data() + 5, text.data() + text.size(), number);
    return number;
  };
  // Past these, no more than a screen and a half of the flood is left to feed.
  ASSERT_TRUE(f.pump_until([&] { return newest_flood_line() >= lines - 40; }, 300s))
      << "the mirror did not feed the flood";

  auto next = [&]() -> std::optional<link::ViewSnapshot> {
    auto got = f.phone_side([&] { return view->next_snapshot(); }).wait();
    if (!got) return std::nullopt;
    return std::move(*got);
  };
  // The one held back shows the screen before the cat: nothing newer replaced it.
  auto first = next();
  ASSERT_TRUE(first) << "the view ended";
  EXPECT_FALSE(shows(snapshot_rows(*first), "END-42"));
  // Then, at once, the newest state rather than a queue of stale ones.
  int taken = 0;
  std::optional<link::ViewSnapshot> last;
  while (taken < 200) {
    last = next();
    ASSERT_TRUE(last) << "the view ended";
    ++taken;
    if (shows(snapshot_rows(*last), "END-42")) break;
  }
  EXPECT_TRUE(shows(snapshot_rows(*last), "END-42"));
  EXPECT_TRUE(shows(snapshot_rows(*last), "the-last-line-of-the-file"));
  EXPECT_LT(taken, 50) << "snapshots piled up while the view took none";
  view.reset();
  EXPECT_TRUE(f.pump_until([&] {
    return f.r().pane_view(f.pane())->get_unchecked().mirror_clients.client_count() == 0;
  }));
}

TEST(LinkEndToEnd, AViewWhoseMirrorFellBehindStartsOverFromThePaneAndGoesOn) {
  Desktop f;
  held_mirror::Held held;
  f.link.bridge->mirror_options =
      std::make_shared<const link_host::MirrorOptions>(held.options(256 * 1024));
  const fs::path big = f.dir.path() / "big.txt";
  {
    std::ofstream out(big, std::ios::binary);
    for (int i = 0; out.tellp() < 4'000'000; ++i) out << "line " << i << " of the flood\n";
    out << "the-last-line-of-the-file\n";
  }
  std::unique_ptr<link::ViewSource> view = f.open_view();
  ASSERT_TRUE(view);
  // The mirror's thread waits while the pane pours four times its backlog cap.
  f.win->simulate_input("cat '" + big.string() + "'; echo END-$((6*7))");
  f.win->simulate_keystroke("enter");
  ASSERT_TRUE(f.pump_until([&] { return shows(f.desktop_rows(), "END-42"); }, 120s));
  held.open();
  auto next = [&]() -> std::optional<link::ViewSnapshot> {
    auto got = f.phone_side([&] { return view->next_snapshot(); }).wait();
    if (!got) return std::nullopt;
    return std::move(*got);
  };
  auto until_shown = [&](std::string_view text) -> std::optional<link::ViewSnapshot> {
    for (int taken = 0; taken < 200; ++taken) {
      auto s = next();
      if (!s) return std::nullopt;
      if (shows(snapshot_rows(*s), text)) return s;
    }
    return std::nullopt;
  };
  // From the pane's replay: its screen as the desktop shows it.
  auto s = until_shown("END-42");
  ASSERT_TRUE(s) << "the view ended or never showed the end";
  EXPECT_TRUE(shows(snapshot_rows(*s), "the-last-line-of-the-file"));
  EXPECT_GT(s->history_rows, 0u) << "the replay brings scrollback";
  // Still the pane's client: the desktop's typing and the phone's both come through.
  f.win->simulate_input("echo desk-$((6*7))");
  f.win->simulate_keystroke("enter");
  EXPECT_TRUE(until_shown("desk-42"));
  view->send_input({link::input::Text{"echo phone-$((3*3))"}, link::input::Key{"enter"}});
  EXPECT_TRUE(f.pump_until([&] { return shows(f.desktop_rows(), "phone-9"); }));
  EXPECT_EQ(f.r().pane_view(f.pane())->get_unchecked().mirror_clients.client_count(), 1u);
}

}  // namespace
}  // namespace link_e2e
}  // namespace korvik
