// The remote tabs: which session and terminal each remote pane gets, the overlay drawn
// over a remote pane in both languages, and a remote pane end to end: opened through the
// remote tabs on a real session, through the test relay to a real bash on the test daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/src/remote/remote_pane.h"
#include "app/src/remote/tab_registry.h"
#include "app/tests/scripted_session.h"
#include "model/core_api/core_api.h"
#include "mux/keys.h"
#include "platform/crypto/x25519.h"
#include "remote/mac_client.h"
#include "remote/remote_store.h"
#include "testing/mux/mux_daemon.h"
#include "testing/mux/mux_relay.h"
#include "testing/mux/mux_terminals.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

using namespace std::chrono_literals;
using testing_support::ScriptedSession;
using Msg = i18n::MessageId;
namespace fs = std::filesystem;

// The scripted factories ignore the link they are given, so this route is never dialled; only the
// enrolled flag changes what a test sees.
remote::RemoteLink link_of(std::string machine, bool enrolled = true) {
  return {machine, "Mac", "relay+ws://127.0.0.1:1", "slot-1", "fp", std::nullopt, enrolled};
}

// The factory captures this, so a fixture must stay where it was built and not be copied or moved.
// Sessions are kept in the order they were started: made[0] is the first, and the size of made
// tells whether an open started a new one.
struct TabsFixture {
  RemoteTabs tabs;
  std::vector<std::shared_ptr<ScriptedSession>> made;
  RemoteTabs::SessionFactory factory = [this](const remote::RemoteLink&) {
    made.push_back(std::make_shared<ScriptedSession>());
    return std::expected<std::shared_ptr<RemoteSession>, RemoteError>(made.back()->session);
  };
  // The link is passed on as a pointer to this call's own copy, and std::nullopt becomes a null
  // pointer, which stands for a Mac with no link.
  RemotePaneOpen open(PaneId pane, const std::string& machine, std::string target = {},
                      std::optional<remote::RemoteLink> link = link_of("mac-1")) {
    return tabs.open_pane(
        pane, machine, target, link ? &*link : nullptr, true, [](RemotePaneEvent) { return true; },
        factory);
  }
};

TEST(RemoteTabs, PanesShareTheirMacsSessionAndCloseOnlyTheirTerminal) {
  TabsFixture t;
  auto first = t.open(PaneId{1}, "mac-1");
  ASSERT_TRUE(first);
  ASSERT_EQ(t.made.size(), 1u);
  EXPECT_EQ(t.made[0]->online_sent(), std::vector<bool>{true}) << "before anything else";
  // The plan has to be stored before the pane opens. The three panes then cover each choice of
  // target: no plan and no target gives First, a remembered plan gives New, and the target "12"
  // gives that Terminal.
  t.tabs.remember_plan(PaneId{2}, TerminalTarget{TerminalTarget::New{}});
  auto second = t.open(PaneId{2}, "mac-1");
  ASSERT_TRUE(second);
  EXPECT_EQ(t.made.size(), 1u) << "one session per Mac";
  auto third = t.open(PaneId{3}, "mac-1", "12");
  ASSERT_TRUE(third);
  const auto opened = t.made[0]->opened();
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0].target, TerminalTarget{TerminalTarget::First{}});
  EXPECT_EQ(opened[1].target, TerminalTarget{TerminalTarget::New{}});
  EXPECT_EQ(opened[2].target, (TerminalTarget{TerminalTarget::Terminal{"12"}}));
  EXPECT_EQ(opened[0].pane->size(), (std::pair<std::uint16_t, std::uint16_t>{80, 24}));

  // Panes 2 and 3 still use the session, so only the terminal id handed to pane 1 is closed and
  // the session stays in the map.
  t.tabs.close_pane(PaneId{1});
  EXPECT_EQ(t.made[0]->closed_terminals(), std::vector<std::uint64_t>{first->terminal_id});
  EXPECT_TRUE(t.tabs.sessions().contains("mac-1"));

  // A finished session is pruned once no pane uses it; the next pane starts a new one,
  // or fails without a link.
  remote::SessionStatus done;
  done.finished = true;
  t.made[0]->set(done);
  t.tabs.close_pane(PaneId{2});
  EXPECT_TRUE(t.tabs.sessions().contains("mac-1")) << "pane 3 still uses it";
  // The finished session is still in the map for pane 3, yet it is not handed to a new pane: pane
  // 4 needs a fresh session, and without a link that fails with NoLink.
  auto no_link = t.open(PaneId{4}, "mac-1", {}, std::nullopt);
  ASSERT_FALSE(no_link);
  EXPECT_TRUE(std::holds_alternative<OpenPaneError::NoLink>(no_link.error().value));
  t.tabs.close_pane(PaneId{3});
  EXPECT_FALSE(t.tabs.sessions().contains("mac-1"));
  ASSERT_TRUE(t.open(PaneId{5}, "mac-1"));
  EXPECT_EQ(t.made.size(), 2u);

  t.tabs.close_all();
  EXPECT_GE(t.made[1]->closes(), 1);
  EXPECT_TRUE(t.tabs.sessions().empty());
  EXPECT_TRUE(t.tabs.panes().empty());

  RemoteTabs refused;
  const auto link = link_of("mac-1");
  // When the factory fails, its error text reaches the caller unchanged in OpenPaneError::Failed.
  auto failed = refused.open_pane(
      PaneId{1}, "mac-1", "", &link, std::nullopt, [](RemotePaneEvent) { return true; },
      [](const remote::RemoteLink&) -> std::expected<std::shared_ptr<RemoteSession>, RemoteError> {
        return std::unexpected(RemoteError::local("no data folder: gone"));
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::get<OpenPaneError::Failed>(failed.error().value).text, "no data folder: gone");
}

TEST(RemoteTabs, AnEnrollingSessionAsksForTheLinksOnce) {
  TabsFixture t;
  // Pane 1's link is not enrolled yet and pane 2's is. Both sessions later reach Connected, so the
  // flag alone explains why only pane 1 asks. The request is taken once: the first call after
  // connecting gives true, the next false.
  ASSERT_TRUE(t.open(PaneId{1}, "mac-1", {}, link_of("mac-1", false)));
  ASSERT_TRUE(t.open(PaneId{2}, "mac-2"));
  remote::SessionStatus status;
  status.phase = {ConnectionPhase::Connecting{}};
  t.made[0]->set(status);
  EXPECT_FALSE(t.tabs.take_links_reload(PaneId{1}));
  status.phase = {ConnectionPhase::Connected{}};
  t.made[0]->set(status);
  t.made[1]->set(status);
  EXPECT_TRUE(t.tabs.take_links_reload(PaneId{1}));
  EXPECT_FALSE(t.tabs.take_links_reload(PaneId{1}));
  EXPECT_FALSE(t.tabs.take_links_reload(PaneId{2})) << "an enrolled link never asks";
}

TEST(RemoteTabs, StatusOverlays) {
  using remote::TrustError;
  using Tone = OverlayTone;
  auto status = [](auto phase) {
    SessionStatus s;
    s.phase = {phase};
    return s;
  };
  struct Case {
    std::string name;
    SessionStatus status;
    bool attached;
    std::optional<StatusOverlay> english;
    std::vector<std::string> vietnamese_lines;  // when they differ
  };
  SessionStatus reconnecting = status(ConnectionPhase::Reconnecting{2, 900});
  reconnecting.reason = "relay connect failed: refused";
  SessionStatus connecting = status(ConnectionPhase::Connecting{});
  // A reason is set on purpose, so that the case shows Connecting leaves it out rather than having
  // none to show.
  connecting.reason = "not shown";
  SessionStatus attach_failed = status(ConnectionPhase::Connected{});
  // Used by two cases that differ only in attached: with a terminal attached the error gives no
  // overlay at all, without one it becomes the overlay's line.
  attach_failed.attach_error = "the Mac refused the attach: busy";
  SessionStatus saved = status(ConnectionPhase::Offline{});
  // Two spaces are not an empty string but still count as no detail: the line reads "Could not
  // save the access" with no colon, while "disk full" below is added after one.
  saved.save_error = "  ";
  SessionStatus pairing = status(ConnectionPhase::Disconnected{});
  // With both a trust error and a save error the overlay has two lines, the trust error first.
  pairing.error =
      TrustError{TrustError::NeedsPairing{"this PC is not enrolled; request access again"}};
  pairing.save_error = "disk full";
  SessionStatus mismatch = status(ConnectionPhase::Disconnected{});
  mismatch.error = TrustError{TrustError::FingerprintMismatch{"a", "b"}};
  SessionStatus long_reason = reconnecting;
  // A line is cut at 200 characters and closed with an ellipsis, so 50 of these 250 are dropped.
  long_reason.reason = std::string(250, 'r');
  SessionStatus shown = status(ConnectionPhase::Connecting{});
  // The phase is Connecting but the message to show is Reconnecting. The shown message also
  // decides about the reason: "lost" appears, though plain Connecting would hide it.
  shown.shown = Msg::Reconnecting;
  shown.reason = "lost";
  const std::vector<Case> cases = {
      {"connected and attached", attach_failed, true, std::nullopt, {}},
      {"connected, attach failed",
       attach_failed,
       false,
       StatusOverlay{Msg::RemoteAttachFailed, Tone::Progress, {"the Mac refused the attach: busy"}},
       {}},
      {"reconnecting with its reason",
       reconnecting,
       true,
       StatusOverlay{Msg::Reconnecting, Tone::Progress, {"relay connect failed: refused"}},
       {}},
      {"connecting hides its reason",
       connecting,
       true,
       StatusOverlay{Msg::Connecting, Tone::Progress, {}},
       {}},
      {"shown message wins",
       shown,
       true,
       StatusOverlay{Msg::Reconnecting, Tone::Progress, {"lost"}},
       {}},
      {"blank save error",
       saved,
       true,
       StatusOverlay{Msg::Offline, Tone::Notice, {"Could not save the access"}},
       {"Không lưu được quyền truy cập"}},
      {"needs pairing",
       pairing,
       true,
       StatusOverlay{Msg::NeedsPairing,
                     Tone::Problem,
                     {"this PC is not enrolled; request access again",
                      "Could not save the access: disk full"}},
       {"this PC is not enrolled; request access again",
        "Không lưu được quyền truy cập: disk full"}},
      {"key mismatch shows no fingerprints",
       mismatch,
       true,
       StatusOverlay{Msg::FingerprintMismatch, Tone::Problem, {}},
       {}},
      {"ended",
       status(ConnectionPhase::Ended{}),
       true,
       StatusOverlay{Msg::RemoteEnded, Tone::Notice, {}},
       {}},
      {"long reason",
       long_reason,
       true,
       StatusOverlay{Msg::Reconnecting, Tone::Progress, {std::string(200, 'r') + "…"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remote_tabs::status_overlay(c.status, c.attached, true), c.english);
    auto vietnamese = remote_tabs::status_overlay(c.status, c.attached, false);
    ASSERT_EQ(vietnamese.has_value(), c.english.has_value());
    // An empty list means the case names no separate Vietnamese lines; then only the presence of
    // an overlay is compared, not its text.
    if (vietnamese && !c.vietnamese_lines.empty()) {
      EXPECT_EQ(vietnamese->lines, c.vietnamese_lines);
    }
  }
}

// Writes a ticket file per mint, as the core does for "tickets.mint".
class MintingCore final : public CoreApi {
 public:
  explicit MintingCore(fs::path dir) : dir_(std::move(dir)) {}
  // Each mint writes a new number, "v2.ticket-1" and then "v2.ticket-2", and gives an expiry far
  // in the future, so no ticket runs out during a test. Any other method is answered with an
  // error.
  CoreResult call(std::string_view method, codec::Json params) override {
    if (method != "tickets.mint") return std::unexpected(CoreErr("unknown_method", "no"));
    const int n = ++mints;
    auto path = dir_ / params.value("write_to", std::string("connect.ticket"));
    korvik::testing::write_file(path, fmt::format("v2.ticket-{}", n));
    return codec::Json{
        {"path", path.string()}, {"expires_at_unix", 4'000'000'000}, {"relay_url", "wss://relay"}};
  }
  std::atomic<int> mints{0};

 private:
  fs::path dir_;
};

// The pane's terminal fed with every event the session sends it. The sink holds its
// inbox, since the session's thread may outlive the test.
struct PaneScreen {
  // The lock guards events alone; replays is atomic so that a test can poll it without the lock.
  struct Inbox {
    std::mutex lock;
    std::vector<RemotePaneEvent> events;
    std::atomic<std::size_t> replays{0};
  };
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::optional<RemotePane> pane;

  std::size_t replays() const { return inbox->replays.load(); }
  RemoteTabs::PaneSink sink() {
    return [inbox = inbox](RemotePaneEvent e) {
      // Checked before the event is moved into the inbox. The count covers replays received, not
      // replays fed, so it can rise before screen() has shown them.
      if (std::holds_alternative<RemotePaneEvent::Replay>(e.value)) ++inbox->replays;
      std::lock_guard guard(inbox->lock);
      inbox->events.push_back(std::move(e));
      return true;
    };
  }
  // Feeds what came and gives the screen's text.
  std::string screen() {
    // The events are swapped out under the lock and applied after it is released, so the session's
    // thread does not wait while the terminal works through them. Their order is kept.
    std::vector<RemotePaneEvent> taken;
    {
      std::lock_guard guard(inbox->lock);
      taken.swap(inbox->events);
    }
    std::size_t bytes = 0;
    for (auto& e : taken) {
      // Sizes are taken before apply_event, since the event is moved into that call. Replay bytes
      // count just as output bytes do, and the sum is reported to the shared state below.
      if (auto* o = std::get_if<RemotePaneEvent::Output>(&e.value)) bytes += o->bytes.size();
      if (auto* r = std::get_if<RemotePaneEvent::Replay>(&e.value)) bytes += r->bytes.size();
      (void)pane->apply_event(std::move(e));
    }
    pane->shared()->output_fed(bytes);
    std::string out;
    if (auto rows = pane->session().render_row_texts())
      for (auto& r : *rows) out += r + "\n";
    return out;
  }
  // Each poll also feeds the pane, so the screen only moves on while someone waits or calls
  // screen(). Rows are joined with "\n", so a text that wraps onto a second row is not found.
  bool wait_for(const std::string& text, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

void type(RemotePaneShared& pane, std::string_view text) {
  pane.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A Mac this PC enrolled with, behind the test relay: real shells under the test daemon.
struct EnrolledMac {
  // The order matters: the relay needs the daemon's port and the link needs the relay's route. The
  // stored daemon key, the slot's fingerprint and the link's fingerprint all come from the one key
  // pair, so they agree.
  EnrolledMac() {
    fs::create_directories(tickets);
    fs::create_directories(remote_dir);
    start_daemon();
    korvik::testing::MuxRelayOptions r;
    r.daemon_port = daemon->port();
    relay = std::make_unique<korvik::testing::MuxRelay>(r);
    const auto fingerprint = mux::mux_key_fingerprint(key.public_key);
    remote::remote_store::Key32 public_key;
    std::copy(key.public_key.begin(), key.public_key.end(), public_key.begin());
    EXPECT_TRUE(remote::remote_store::remember_daemon({remote_dir}, "Studio Mac", public_key));
    EXPECT_TRUE(remote::remote_store::record_slot({remote_dir}, "slot-1", fingerprint));
    link = {"mac-1", "Studio Mac", relay->route(), "slot-1", fingerprint, std::nullopt, true};
  }
  // The tabs close while the relay and daemon still run. The daemon pointer is cleared here
  // because members are destroyed in reverse order, so daemon goes before terms.
  ~EnrolledMac() {
    tabs.close_all();
    terms.set_daemon(nullptr);
  }
  // A restart uses the same key, which still matches the remembered fingerprint, and the same
  // terminal service. The relay keeps its route and is only told the new port, so the link stays
  // valid. On the first call there is no relay yet.
  void start_daemon() {
    korvik::testing::MuxDaemonOptions d;
    d.key = key;
    d.services = terms.hook();
    d.new_sessions = true;
    daemon = std::make_unique<korvik::testing::MuxDaemon>(std::move(d));
    terms.set_daemon(daemon.get());
    if (relay) relay->set_daemon_port(daemon->port());
  }
  // The pointer is cleared before the daemon is destroyed, so terms never holds one to a dead
  // object.
  void stop_daemon() {
    terms.set_daemon(nullptr);
    daemon.reset();
  }

  // The sink can receive events before the pane exists; they wait in the inbox until screen()
  // feeds them. That function uses the pane unchecked, so call it only after a successful open.
  RemotePaneOpen open() {
    auto opened = tabs.open_pane(
        PaneId{1}, "mac-1", "", &link, true, screen.sink(), [&](const remote::RemoteLink& l) {
          remote::SessionConfig config;
          config.link = l;
          config.remote_dir = remote_dir;
          config.tickets_dir = tickets;
          config.device_name = "desk";
          config.links = remote::LinksLocation::at(remote_dir / "links.json");
          config.core = core;
          config.connector = connector;
          auto started = remote::RemoteSession::start(std::move(config));
          if (!started)
            return std::expected<std::shared_ptr<RemoteSession>, RemoteError>(
                std::unexpected(started.error()));
          return std::expected<std::shared_ptr<RemoteSession>, RemoteError>(*started);
        });
    if (opened) {
      auto made = RemotePane::create(opened->pane);
      EXPECT_TRUE(made);
      if (made) screen.pane.emplace(std::move(*made));
    }
    return opened;
  }

  // Declaration order is initialisation order: both paths are built from data, and core from
  // tickets.
  korvik::testing::TempFolder data{"korvik-remote-e2e"};
  fs::path remote_dir = data.path() / "remote";
  fs::path tickets = data.path() / "core" / "tickets";
  crypto::X25519Keypair key = *crypto::x25519_generate();
  korvik::testing::MuxTerminalService terms;
  std::unique_ptr<korvik::testing::MuxDaemon> daemon;
  std::unique_ptr<korvik::testing::MuxRelay> relay;
  remote::RemoteLink link;
  std::shared_ptr<MintingCore> core = std::make_shared<MintingCore>(tickets);
  std::shared_ptr<remote::MacConnector> connector = std::make_shared<remote::MacConnector>();
  PaneScreen screen;
  RemoteTabs tabs;
};

TEST(RemotePaneEndToEnd, TypedKeysReachARealShellOnTheMacAndItsOutputThePane) {
  EnrolledMac mac;
  auto opened = mac.open();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(mac.screen.wait_for("mac$")) << mac.screen.screen();
  EXPECT_TRUE(opened->session->status().phase.is<ConnectionPhase::Connected>());

  // The shell echoes the typed "$((40+2))" as it stands, so "remote-42" can only come from the
  // command having run.
  type(*opened->pane, "echo remote-$((40+2))\r");
  EXPECT_TRUE(mac.screen.wait_for("remote-42")) << mac.screen.screen();

  // Circuits cut between keystrokes: the connection replaces its links and replays.
  type(*opened->pane, "echo ke");
  mac.relay->drop_circuits();
  type(*opened->pane, "ys-kept\r");
  EXPECT_TRUE(mac.screen.wait_for("keys-kept")) << mac.screen.screen();
  // The exact input shows that no key was lost, doubled or reordered by the cut; the text on the
  // screen alone would not.
  EXPECT_EQ(mac.terms.input(1), "echo remote-$((40+2))\recho keys-kept\r");
}

TEST(RemotePaneEndToEnd, AStoppedDaemonShowsReconnectingAndARestartedOneReplays) {
  EnrolledMac mac;
  auto opened = mac.open();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(mac.screen.wait_for("mac$")) << mac.screen.screen();
  type(*opened->pane, "echo before-$((1+1))\r");
  ASSERT_TRUE(mac.screen.wait_for("before-2")) << mac.screen.screen();

  mac.stop_daemon();
  // The connection tries for its 30 s, then the session backs off and says why.
  std::optional<StatusOverlay> overlay;
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < end) {
    overlay =
        remote_tabs::status_overlay(opened->session->status(), opened->pane->has_sink(), true);
    if (overlay && overlay->message == Msg::Reconnecting && !overlay->lines.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->message, Msg::Reconnecting);
  EXPECT_FALSE(overlay->lines.empty());
  // Noted before the daemon returns, so a later rise can only come from a new attach.
  const std::size_t replays = mac.screen.replays();

  mac.start_daemon();
  ASSERT_TRUE(mac.screen.wait_for("before-2", 120s)) << mac.screen.screen();
  auto reattached = std::chrono::steady_clock::now() + 60s;
  // The pane may still show "before-2" from before the stop, so that text does not prove a new
  // attach; the replay count does.
  while (mac.screen.replays() == replays && std::chrono::steady_clock::now() < reattached)
    std::this_thread::sleep_for(50ms);
  EXPECT_GT(mac.screen.replays(), replays) << "the terminal was attached again with its replay";
  // Attached is passed as true here, so this checks that the connection itself has nothing left to
  // report.
  EXPECT_FALSE(remote_tabs::status_overlay(opened->session->status(), true, true));
}

}  // namespace
}  // namespace korvik
