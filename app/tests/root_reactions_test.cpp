// The root view's reactions with real shells and scripted services: the terminal-view
// events and the add-machine button; the account reaction (sign-out and another machine
// close only the remote panes, finished sessions, Mac online values, the update-required
// layer, the link host's account); the settings view's, dialogs' and pairing panel's
// events; and the link host's notices, sent from a thread of their own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/link_host/link_host.h"
#include "app/src/root/root_view.h"
#include "app/src/services/services.h"
#include "app/src/services/settings_service.h"
#include "app/tests/held_core.h"
#include "app/tests/scripted_session.h"
#include "platform/codec/base64.h"
#include "platform/ui/test_app.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

// Where a test brings the account, through scripted core answers.
enum class Sign { In, Out, LoggingIn, Error, ListFails };
using Kind = TermViewEvent::Kind;

using testing_support::ScriptedSession;

// Only the machine id varies; the account "acct-1" and the slot "slot-1" are fixed, so two calls
// with the same machine compare equal, and the trust test at the end can check those two values
// literally.
HostIdentity identity_of(const std::string& machine) {
  return {"acct-1", machine, "slot-1", "DESK", {}};
}

MachineInfo mac(const std::string& id, bool online) {
  MachineInfo m;
  m.machine_id = id;
  m.name = id;
  m.platform = "macos";
  m.online = online;
  return m;
}

// The list starts from a reply that already has this machine as "self", and the given Macs are
// added after it. Without that first entry the account service would see a list that lacks its own
// machine and go on to register, as Sign::LoggingIn provokes on purpose.
codec::Json machines_json(const std::vector<MachineInfo>& list) {
  codec::Json out = machines_result({}, "self");
  for (const auto& m : list)
    out["machines"].push_back(codec::Json{{"is_this_machine", false},
                                          {"machine_id", m.machine_id},
                                          {"name", m.name},
                                          {"platform", m.platform},
                                          {"online", m.online},
                                          {"last_seen_unix", 0},
                                          {"fingerprint", nullptr},
                                          {"can_host", true}});
  return out;
}

// The fixture for these tests: a root view in a test window, with a scripted core behind the
// account service and, by default, a link host. Members are destroyed in reverse order, so the
// root handle and the window go before the app they belong to, and the settings folder goes last.
struct Desk {
  testing::TempFolder dir{"korvik-react"};
  ui::TestApp t;
  std::shared_ptr<HeldCore> core = std::make_shared<HeldCore>();
  std::shared_ptr<LinkHost> host;
  std::optional<ui::TestWindow> w;
  ui::Entity<RootView> root;

  // The environment, the core's replies and the global services are all in place before the window
  // opens, because building the root view starts the account service's first requests. The closing
  // settle() waits those out, so a test begins signed out with nothing running.
  explicit Desk(bool with_link_host = true) {
    ::setenv("KORVIK_SHELL", "/bin/sh", 1);
    ::setenv("KORVIK_SETTINGS_HOST", "panel", 1);
    if (with_link_host) host = std::make_shared<LinkHost>();
    auto& script = core->script;
    // This error is what makes the desk start signed out; sign() replaces the reply when a test
    // wants another state.
    script.set_reply("machines.list", std::unexpected(CoreErr("not_logged_in", "no session")));
    script.set_reply("version.check", codec::Json{{"status", "ok"}});
    script.set_reply("auth.google.available", codec::Json{{"available", false}});
    script.set_reply("auth.login", codec::Json{{"user_id", "u"},
                                               {"device_id", "d"},
                                               {"device_public_key_b64", "k"},
                                               {"fingerprint", "f"}});
    script.set_reply("auth.logout", codec::Json::object());
    script.set_reply("auth.session", codec::Json{{"user_id", "u"},
                                                 {"device_id", "d"},
                                                 {"email", "a@x.io"},
                                                 {"auth_method", "password"}});
    // Registrations carry no link slot until a test calls register_slot(), so signing in alone
    // does not give the link host an account.
    registers(std::nullopt);
    app().set_global(Services{core, host, true});
    SettingsService::init(app(), {dir.path() / "settings.json", std::vector<ThemeEntry>{}});
    w.emplace(t.open_window({1200, 800}, [this](ui::Window& win, ui::App& a) -> ui::AnyView {
      // The fixture keeps a handle of its own beside the one the window gets, so closing the
      // window does not end the root view; a test that wants it gone must clear root as well.
      root = root_view_new(win, a);
      return root;
    }));
    settle();
  }
  ~Desk() {
    // A test may end with a request still held, as the "logging in" case does with
    // machines.register. Held answers are let go here, before the members are destroyed.
    core->release_all();
    ::unsetenv("KORVIK_SETTINGS_HOST");
  }

  ui::App& app() { return t.app(); }
  ui::Window& window() { return w->window(); }
  RootView& r() { return root.get_unchecked(); }
  const Tab& active() { return r().model().active_tab(); }
  const AccountService& account() { return r().account_service().read(app()); }
  const PhonePairingDialog& phone() { return r().phone_pairing_dialog().read(app()); }
  // Runs f inside an update of the root view and then drains the UI loop, so the effects that f
  // queued have happened when act() returns.
  template <typename F>
  void act(F f) {
    root.update(app(), [&](RootView& rv, ui::Context<RootView>& cx) { f(rv, window(), cx); });
    t.run_until_idle();
  }
  // Works on the account service directly, past the views. The root view learns of the change
  // through its own reaction, which runs while the loop is drained here.
  template <typename F>
  void script(F f) {
    r().account_service().update(
        app(), [&](AccountService& a, ui::Context<AccountService>& cx) { f(a, cx); });
    t.run_until_idle();
  }
  void apply(AccountEvent e) {
    script([&](AccountService& a, auto& cx) { a.apply(std::move(e), cx); });
  }
  const AccountModel& model() { return account().model(); }
  // Every answer the service waits for has arrived.
  void settle() {
    // The version check and the Google check have flags of their own outside the model, so they
    // are asked separately. A timeout is recorded as a failure but does not stop the test.
    EXPECT_TRUE(pump_until(t, [&] {
      return !model().state.is<AccountState::Unknown>() && !model().listing_machines &&
             !model().registering_again && !model().signing_out && !model().signing_in &&
             !account().version_check_running() && !account().google_check_running();
    }));
  }
  // Only scripts the answer; nothing is sent until the service registers the next time. Without a
  // slot the field is still present, holding a default Json value.
  void registers(std::optional<std::string> link_slot) {
    codec::Json slot = link_slot ? codec::Json(*link_slot) : codec::Json();
    core->script.set_reply("machines.register",
                           codec::Json{{"machine_id", "m"}, {"slot", "s"}, {"link_slot", slot}});
  }
  // Brings the account to the given state by scripting the core's replies first and then applying
  // the event that makes the service ask for them. In the other order the service could still get
  // the previous reply.
  void sign(Sign to, std::optional<std::string> machine = std::nullopt) {
    auto& script = core->script;
    switch (to) {
      case Sign::In:
        // Sign::In needs a machine id: value() throws without one. The scripted list names that id
        // as this machine, which is where the account gets it from.
        script.set_reply("machines.list", machines_result({}, machine.value()));
        // A signed-in account only has to read the new list, which is how a test moves from "m1"
        // to "m2" without a sign-out between them. Otherwise a password sign-in is needed first.
        if (model().state.logged_in())
          apply(AccountEvent::RefreshMachines{});
        else
          apply(AccountEvent::PasswordSignIn{"a@x.io", "pw"});
        EXPECT_TRUE(pump_until(t, [&] { return account().machine_id() == machine; }));
        break;
      case Sign::Out:
        apply(AccountEvent::SignOut{});
        break;
      case Sign::LoggingIn:
        // The list lacks this machine; its registration is held.
        core->hold("machines.register");
        script.set_reply("machines.list", machines_result({}, std::nullopt));
        apply(AccountEvent::RefreshMachines{});
        EXPECT_TRUE(pump_until(t, [&] { return core->waiting("machines.register") == 1; }));
        // Returns without settle(), which would wait for the registration that is deliberately
        // held. The hold stays in place until the test releases it or the fixture is destroyed.
        return;
      case Sign::Error:
        // The same list as for LoggingIn, but here the registration is answered. The list read
        // afterwards still lacks this machine, and the state ends in Error.
        script.set_reply("machines.list", machines_result({}, std::nullopt));
        apply(AccountEvent::RefreshMachines{});
        EXPECT_TRUE(pump_until(t, [&] { return model().state.is<AccountState::Error>(); }));
        break;
      case Sign::ListFails:
        // There is no new state to wait for: a failed refresh leaves the account signed in with
        // the machine it had, so settle() is enough.
        script.set_reply("machines.list", std::unexpected(CoreErr("network", "down")));
        apply(AccountEvent::RefreshMachines{});
        break;
    }
    settle();
  }
  // A list of these Macs beside this machine, signed in as "self".
  void list_machines(const std::vector<MachineInfo>& list) {
    core->script.set_reply("machines.list", machines_json(list));
    // Counted before the refresh, so that the wait below sees this request and not an earlier one.
    // Once it has gone out, settle() waits for its answer.
    const auto lists = core->count("machines.list");
    apply(AccountEvent::RefreshMachines{});
    EXPECT_TRUE(pump_until(t, [&] { return core->count("machines.list") > lists; }));
    settle();
  }
  // Has the service register again with a reply that carries the slot. The account must be signed
  // in already; the machine id it has then stays, although the scripted reply names "m".
  void register_slot(std::string slot) {
    registers(slot);
    apply(AccountEvent::RegisterAgain{});
    settle();
    EXPECT_EQ(account().link_slot(), slot);
  }
  // Emits the event from the entity itself, so it reaches the root view through the same
  // subscription as one the view raised on its own.
  template <typename E, typename T>
  void emit(const ui::Entity<T>& from, E event) {
    from.update(app(), [&](T&, ui::Context<T>& cx) { cx.emit(std::move(event)); });
    t.run_until_idle();
  }
  // The pane must have a view, since the result of pane_view() is dereferenced unchecked. The
  // target matters only to events that name one, such as Retargeted.
  void view_event(PaneId pane, Kind kind, std::string target = {}) {
    TermViewEvent e;
    e.kind = kind;
    e.target = std::move(target);
    emit(*r().pane_view(pane), e);
  }
  void settings_event(SettingsViewEvent e) { emit(r().settings_host().view(), e); }
  // A workspace on that Mac through the given session; gives its pane.
  PaneId open_mac(const std::string& id, std::shared_ptr<ScriptedSession> session,
                  bool enrolling = false) {
    act([&](RootView& rv, ui::Window& win, auto& cx) {
      // The session is adopted before the workspace opens, so that opening finds an entry for this
      // Mac and uses the scripted session. The new workspace becomes the active one, which is why
      // its focused pane is the one to return.
      rv.adopt_remote_session(id, {session->session, std::nullopt, enrolling});
      rv.open_remote_workspace(id, win, cx);
    });
    return active().focused;
  }
  bool focused(const ui::FocusHandle& h) { return window().is_focused(h.id()); }
  // False also when the focused pane has no view, so a check on this covers both that the view
  // exists and that it has the focus.
  bool pane_focused() {
    const TermView* v = r().focused_view(app());
    return v && focused(v->focus());
  }
  // The link host's threads report from outside the UI thread.
  template <typename F>
  void from_host(F f) {
    // The thread is joined before the loop runs, so the notice is already queued and one drain is
    // enough to apply it. Needs a desk built with a link host.
    std::thread([&] { f(*host); }).join();
    t.run_until_idle();
  }
};

// ---- terminal-view events and the add-machine button

TEST(RootViewEvents, AnExitedShellClosesItsPaneLikeCloseTab) {
  // The only shell of the only workspace exits. With keep_workspace_open the tab keeps its id and
  // gets a new pane; without it a new workspace takes its place. Either way there is one tab, and
  // the respawn guard has noted one restart.
  for (const bool keep_open : {false, true}) {
    Desk f;
    SettingsService::entity(f.app()).update(f.app(), [&](SettingsService& s, auto&) {
      const_cast<settings::Settings&>(s.settings()).keep_workspace_open = keep_open;
    });
    const TabId tab = f.active().id;
    const PaneId pane = f.active().focused;
    f.view_event(pane, Kind::ShellExited);
    ASSERT_EQ(f.r().model().tabs().size(), 1u) << keep_open;
    EXPECT_NE(f.active().focused, pane);
    EXPECT_EQ(f.active().id == tab, keep_open);
    EXPECT_EQ(f.r().respawn_guard().times.size(), 1u);
    EXPECT_FALSE(f.r().has_view(pane));
    EXPECT_TRUE(f.pane_focused());
  }
}

TEST(RootViewEvents, AKeyInTheHeldPaneClosesIt) {
  Desk f;
  // Each round ends the shell that replaced the previous one. The exits fall at 0, 100, 200, 300,
  // 400 and 500 ms of the test clock, close enough together for the guard to stop restarting and
  // hold the last pane without a session.
  for (int i = 0; i < 6; ++i) {
    f.view_event(f.active().focused, Kind::ShellExited);
    f.t.advance_clock(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(f.r().respawn_guard().held);
  const PaneId held = *f.r().respawn_guard().held;
  ASSERT_FALSE(f.r().pane_view(held)->read(f.app()).has_session());

  f.view_event(held, Kind::CloseEndedPane);
  EXPECT_FALSE(f.r().respawn_guard().held);
  // The fresh workspace for the last pane starts a new series.
  EXPECT_EQ(f.r().respawn_guard().times.size(), 1u);
  EXPECT_FALSE(f.r().model().contains_pane(held));
  EXPECT_NE(f.active().focused, held);
  EXPECT_TRUE(f.pane_focused());
}

TEST(RootViewEvents, RetargetAndChangeLeaveALocalPaneAlone) {
  Desk f;
  const PaneId pane = f.active().focused;
  // A copy, because pane_source() gives a pointer into the model and a comparison through that
  // pointer would compare the source with itself.
  const PaneSource before = *f.r().model().pane_source(pane);
  f.view_event(pane, Kind::Retargeted, "term-9");
  f.view_event(pane, Kind::TitleOrCwdChanged);
  EXPECT_EQ(*f.r().model().pane_source(pane), before);
  EXPECT_EQ(f.r().model().pane_ids(), std::vector<PaneId>{pane});
}

// links.json is read again once per enrolling session, when it connects or needs pairing.
TEST(RootViewEvents, AnEnrollmentReloadsTheLinksOnce) {
  Desk f;
  auto session = std::make_shared<ScriptedSession>();
  SessionStatus status;
  status.phase = {ConnectionPhase::Connecting{}};
  status.reason = "handshake failed";
  session->set(status);
  const PaneId pane = f.open_mac("mac-1", session, true);
  ASSERT_TRUE(f.r().remote_tabs().panes().contains(pane));
  auto refreshes = [&] { return f.r().mac_pairing_panel().read(f.app()).refreshes(); };
  // The entry's links_reload flag is what limits the reload to one: adopting an enrolling session
  // sets it, and the first status that qualifies clears it.
  auto reload = [&] { return f.r().remote_tabs().sessions().at("mac-1").links_reload; };

  // Still connecting, so the failure reason alone does not trigger the reload and the flag stays
  // set for the next status.
  f.view_event(pane, Kind::RemoteStatusChanged);
  EXPECT_EQ(refreshes(), 0u);
  EXPECT_TRUE(reload());
  status.phase = {ConnectionPhase::Connected{}};
  session->set(status);
  f.view_event(pane, Kind::RemoteStatusChanged);
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_FALSE(reload());
  f.view_event(pane, Kind::RemoteStatusChanged);
  EXPECT_EQ(refreshes(), 1u);

  // An entry that belongs to another session than the pane's is left alone.
  auto other = std::make_shared<ScriptedSession>();
  other->set(status);
  // Replaces the entry for "mac-1" while the pane's view keeps the first session. The pane's next
  // event therefore comes from a session that is not the entry's, and the new entry's reload stays
  // pending.
  f.r().adopt_remote_session("mac-1", {other->session, {}, true});
  f.view_event(pane, Kind::RemoteStatusChanged);
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_TRUE(reload());
}

TEST(RootViewEvents, AddMachineSignsInOrTogglesThePicker) {
  Desk f;
  auto picker = [&] { return f.r().mac_pairing_panel().read(f.app()).picker_open(); };
  auto click = [&] { f.act([](RootView& r, auto& w, auto& cx) { r.add_machine_clicked(w, cx); }); };
  click();
  EXPECT_TRUE(f.r().sign_in_dialog().read(f.app()).is_open());
  EXPECT_FALSE(picker());
  f.r().sign_in_dialog().update(f.app(), [](SignInDialog& d, auto& cx) { d.close(cx); });
  f.t.run_until_idle();
  EXPECT_TRUE(f.pane_focused());

  f.sign(Sign::In, "m1");
  click();
  EXPECT_TRUE(picker());
  click();
  EXPECT_FALSE(picker());
  // A press outside the closed picker still moves the focus back to the pane.
  f.window().blur();
  f.act([](RootView& r, auto& w, auto& cx) { r.close_access_picker(w, cx); });
  EXPECT_TRUE(f.pane_focused());
}

TEST(RootViewEvents, CheckForUpdatesInTheHelpMenuStartsACheck) {
  Desk f;
  f.w->click("sidebar-help");
  f.t.run_until_idle();
  // The menu item has bounds only once the open menu has been laid out, so this also shows that
  // the first click opened it.
  ASSERT_TRUE(f.w->bounds_of("menu-item-1"));
  // The service has already checked the version once at startup, so the test compares with the
  // count so far.
  const auto checks = f.core->count("version.check");
  f.w->click("menu-item-1");
  f.settle();
  EXPECT_EQ(f.core->count("version.check"), checks + 1);
  EXPECT_FALSE(f.r().help_menu_open());
  EXPECT_TRUE(f.r().settings_host().panel_open());
}

// ---- the account reaction

TEST(RootReactions, SignOutAndAnotherMachineCloseOnlyTheRemotePanes) {
  struct Step {
    Sign state;
    std::optional<std::string> machine;
  };
  struct Case {
    const char* name;
    std::vector<Step> before;
    Step last;
    // True when the account leaves a machine it had: from "m1" to none by signing out, or from
    // "m1" to "m2". Going from none to "m2" is not a reset, since the earlier sign-out already was
    // one, and passing states such as a failed list keep "m1".
    bool reset;
    std::optional<std::string> machine_after;
  };
  const Case cases[] = {
      {"first sign-in", {}, {Sign::In, "m1"}, false, "m1"},
      {"sign-out", {{Sign::In, "m1"}}, {Sign::Out, {}}, true, {}},
      {"another machine", {{Sign::In, "m1"}}, {Sign::In, "m2"}, true, "m2"},
      {"same machine", {{Sign::In, "m1"}}, {Sign::In, "m1"}, false, "m1"},
      {"a failed list", {{Sign::In, "m1"}}, {Sign::ListFails, {}}, false, "m1"},
      {"logging in", {{Sign::In, "m1"}}, {Sign::LoggingIn, {}}, false, "m1"},
      {"error", {{Sign::In, "m1"}}, {Sign::Error, {}}, false, "m1"},
      {"signed in after a sign-out",
       {{Sign::In, "m1"}, {Sign::Out, {}}},
       {Sign::In, "m2"},
       false,
       "m2"},
  };
  for (const Case& c : cases) {
    Desk f;
    // The earlier steps run before any pane is opened, so only the last step can close the remote
    // panes checked below.
    for (const Step& s : c.before) f.sign(s.state, s.machine);
    f.act([](RootView& r, auto& w, auto& cx) {
      r.split(r.model().active_tab().focused_slot(), SplitDirection::Right, w, cx);
    });
    const std::vector<PaneId> local = f.r().model().pane_ids();
    // The entity ids are kept because equal pane ids alone would not show that the shells
    // survived: a view that was closed and built again would have a new entity id.
    std::vector<ui::EntityId> views;
    for (PaneId p : local) views.push_back(f.r().pane_view(p)->id());
    auto session = std::make_shared<ScriptedSession>();
    const PaneId remote = f.open_mac("mac-1", session);
    // Splitting in the Mac's workspace adds a second remote pane there, so a reset has to close
    // more than the one pane that opened the workspace.
    f.act([](RootView& r, auto& w, auto& cx) {
      r.split(r.model().active_tab().focused_slot(), SplitDirection::Down, w, cx);
    });
    ASSERT_EQ(f.r().model().tabs().size(), 2u) << c.name;

    f.sign(c.last.state, c.last.machine);
    EXPECT_EQ(f.r().account_machine_id(), c.machine_after) << c.name;
    EXPECT_EQ(f.r().model().contains_pane(remote), !c.reset) << c.name;
    EXPECT_EQ(session->closes() > 0, c.reset) << c.name;
    EXPECT_EQ(f.r().remote_tabs().sessions().empty(), c.reset) << c.name;
    if (c.reset) {
      // The Mac's workspace held only remote panes and is gone; the shells run on.
      EXPECT_TRUE(f.r().remote_tabs().panes().empty()) << c.name;
      EXPECT_EQ(f.r().model().pane_ids(), local) << c.name;
      EXPECT_EQ(f.r().model().tabs().size(), 1u) << c.name;
      EXPECT_TRUE(f.pane_focused()) << c.name;
    }
    for (std::size_t i = 0; i < local.size(); ++i) {
      EXPECT_EQ(f.r().pane_view(local[i])->id(), views[i]) << c.name;
      EXPECT_TRUE(f.r().pane_view(local[i])->read(f.app()).has_session()) << c.name;
    }
  }
}

// Four sessions, one for each way a machine list can treat an entry: "mac-a" is finished and
// unused, "mac-b" is finished but has a pane, "mac-c" has no online value yet, and "mac-d" has
// lost its manager and starts as online.
TEST(RootReactions, FinishedSessionsAndMacOnlineValues) {
  Desk f;
  auto finished = std::make_shared<ScriptedSession>();
  auto in_use = std::make_shared<ScriptedSession>();
  auto fresh = std::make_shared<ScriptedSession>();
  auto ended = std::make_shared<ScriptedSession>();
  SessionStatus done;
  done.finished = true;
  finished->set(done);
  ended->end_manager();
  const PaneId pane = f.open_mac("mac-b", in_use);
  in_use->set(done);
  f.r().adopt_remote_session("mac-a", {finished->session, true, false});
  f.r().adopt_remote_session("mac-c", {fresh->session, std::nullopt, false});
  f.r().adopt_remote_session("mac-d", {ended->session, true, false});
  // This is a first sign-in, so it does not reset the adopted sessions. The machine must be
  // "self", as the lists below name this machine so.
  f.sign(Sign::In, "self");
  auto machines = [&](std::vector<MachineInfo> list) { f.list_machines(list); };
  auto online = [&](const char* id) { return f.r().remote_tabs().sessions().at(id).online; };

  machines({mac("mac-a", false), mac("mac-c", true), mac("mac-d", false)});
  EXPECT_FALSE(f.r().remote_tabs().sessions().contains("mac-a"));
  EXPECT_TRUE(f.r().remote_tabs().sessions().contains("mac-b"));  // a pane still uses it
  EXPECT_EQ(fresh->online_sent(), std::vector<bool>{true});
  // The send goes nowhere, the entry keeps the new value all the same.
  EXPECT_TRUE(ended->online_sent().empty());
  EXPECT_EQ(online("mac-d"), false);

  // "mac-c" is online as before, so nothing is sent again; only a changed value goes to the
  // session, as the next list shows by adding false.
  machines({mac("mac-c", true), mac("mac-d", false)});
  EXPECT_EQ(fresh->online_sent(), std::vector<bool>{true});
  machines({mac("mac-c", false)});
  EXPECT_EQ(fresh->online_sent(), (std::vector<bool>{true, false}));
  // A Mac that is missing from the list keeps the value it had: "mac-c" stays offline and its
  // session is told nothing.
  machines({});
  EXPECT_EQ(online("mac-c"), false);
  EXPECT_EQ(fresh->online_sent().size(), 2u);

  // With its pane closed nothing uses the finished session any more, and the next list removes the
  // entry. "mac-c" has no pane either but stays, because its session is not finished.
  f.act([&](RootView& r, auto& w, auto& cx) { r.close_pane(pane, w, cx); });
  machines({});
  EXPECT_FALSE(f.r().remote_tabs().sessions().contains("mac-b"));
  EXPECT_TRUE(f.r().remote_tabs().sessions().contains("mac-c"));
}

TEST(RootReactions, ARequiredUpdateClosesTheSettingsAndPopovers) {
  Desk f;
  f.act([](RootView& r, auto& w, auto& cx) { r.run_command(AppCommand::OpenSettings, w, cx); });
  ASSERT_TRUE(f.r().settings_host().panel_open());
  f.act([](RootView& r, auto&, auto& cx) { r.toggle_help_menu(cx); });
  f.script([](AccountService& a, auto& cx) {
    a.set_update_status({UpdateStatus::Required{"2.0.0", "https://korvik.app/get"}}, cx);
  });
  EXPECT_FALSE(f.r().settings_host().panel_open());
  EXPECT_FALSE(f.r().help_menu_open());
  // The focus goes to the root view's own handle and not to a pane, so typing does not reach a
  // shell behind the update layer.
  EXPECT_TRUE(f.focused(f.r().focus_handle()));
  // Every further notification keeps the layer on top.
  f.window().blur();
  f.sign(Sign::In, "m1");
  EXPECT_TRUE(f.focused(f.r().focus_handle()));
}

TEST(RootReactions, TheLinkHostFollowsTheAccount) {
  Desk f;
  // The counters are compared only as greater than before, since one sign-in may pass the account
  // on more than once.
  const std::uint32_t updates = f.host->account_updates();
  f.sign(Sign::In, "m1");
  EXPECT_FALSE(f.host->account());  // no link slot yet
  EXPECT_GT(f.host->account_updates(), updates);
  const std::uint32_t signed_in = f.host->account_updates();
  f.register_slot("slot-1");
  // The machine id is the one from the list, not the "m" of the registration reply; only the slot
  // comes from the registration.
  EXPECT_EQ(f.host->account(), (HostAccount{"m1", "slot-1"}));
  EXPECT_GT(f.host->account_updates(), signed_in);

  // A sign-out also forgets that the host asked for a registration.
  f.from_host([](LinkHost& h) { h.registration_failed("not_registered"); });
  ASSERT_TRUE(f.host->relink_requested());
  f.sign(Sign::Out);
  EXPECT_FALSE(f.host->account());
  EXPECT_FALSE(f.host->relink_requested());
}

// ---- the settings view, the dialogs and the pairing panel

TEST(RootReactions, ShowingTheSettingsReloadsTheSignInMethodsOnlyWhileSignedIn) {
  Desk f;
  f.core->script.set_reply("account.identities.list",
                           codec::Json{{"identities", codec::Json::array()}});
  auto show_and_close = [&] {
    f.act([](RootView& r, auto& w, auto& cx) { r.run_command(AppCommand::OpenSettings, w, cx); });
    EXPECT_TRUE(f.r().settings_host().panel_open());
    f.settings_event({SettingsViewEvent::Close{}});
    EXPECT_FALSE(f.r().settings_host().panel_open());
  };
  show_and_close();  // signed out: nothing asked
  f.settle();
  EXPECT_EQ(f.core->count("account.identities.list"), 0u);
  f.sign(Sign::In, "m1");
  // Each showing asks once more, so the count follows the number of showings and does not stay at
  // one after the first.
  for (std::size_t shown = 1; shown <= 2; ++shown) {
    show_and_close();
    EXPECT_TRUE(pump_until(f.t, [&] { return f.core->count("account.identities.list") == shown; }));
  }
}

TEST(RootReactions, SettingsViewEvents) {
  Desk f;
  f.act([](RootView& r, auto& w, auto& cx) { r.run_command(AppCommand::OpenSettings, w, cx); });
  ASSERT_TRUE(f.r().settings_host().panel_open());
  f.settings_event({SettingsViewEvent::Close{}});
  EXPECT_FALSE(f.r().settings_host().panel_open());
  EXPECT_TRUE(f.pane_focused());

  // A version check runs once however often it is asked for; nothing else moves.
  const auto checks = f.core->count("version.check");
  // Holding the answer keeps the first check running while the second request arrives. Otherwise
  // the first could finish in between, and the second would rightly start another check.
  f.core->hold("version.check");
  f.settings_event({SettingsViewEvent::CheckForUpdates{}});
  f.settings_event({SettingsViewEvent::CheckForUpdates{}});
  EXPECT_TRUE(f.account().version_check_running());
  f.core->release("version.check");
  f.settle();
  EXPECT_EQ(f.core->count("version.check"), checks + 1);
  EXPECT_TRUE(f.pane_focused());

  // Sign-in comes to the front first, in the mode asked for.
  f.w->platform_window().set_active(false);
  f.settings_event({SettingsViewEvent::SignIn{true}});
  EXPECT_TRUE(f.window().is_active());
  const SignInDialog& dialog = f.r().sign_in_dialog().read(f.app());
  ASSERT_TRUE(dialog.is_open());
  EXPECT_TRUE(dialog.switch_mode());
  EXPECT_TRUE(f.focused(dialog.focus_handle()));

  // Behind the sign-in dialog the phone pairing dialog does not open; popovers close.
  f.act([](RootView& r, auto&, auto& cx) { r.toggle_help_menu(cx); });
  f.w->platform_window().set_active(false);
  f.settings_event({SettingsViewEvent::ShowPairingQr{}});
  EXPECT_TRUE(f.window().is_active());
  EXPECT_FALSE(f.r().help_menu_open());
  EXPECT_FALSE(f.phone().is_open());

  // Closing the sign-in dialog gives the pane the focus back.
  f.r().sign_in_dialog().update(f.app(), [](SignInDialog& d, auto& cx) { d.close(cx); });
  f.t.run_until_idle();
  EXPECT_TRUE(f.pane_focused());

  f.sign(Sign::In, "m1");
  f.host->host_started(identity_of("m1"));
  f.settings_event({SettingsViewEvent::ShowPairingQr{}});
  ASSERT_TRUE(f.phone().is_open());
  EXPECT_EQ(f.phone().identity(), identity_of("m1"));
  EXPECT_TRUE(f.phone().signed_in());
  EXPECT_TRUE(f.focused(f.phone().focus_handle()));
  // An open dialog keeps its state.
  const std::uint64_t generation = f.phone().poll_generation();
  f.settings_event({SettingsViewEvent::ShowPairingQr{}});
  EXPECT_EQ(f.phone().poll_generation(), generation);
  f.r().phone_pairing_dialog().update(f.app(),
                                      [](PhonePairingDialog& d, auto& cx) { d.close(cx); });
  f.t.run_until_idle();
  EXPECT_TRUE(f.pane_focused());

  // With an update required, a sign-in request only activates the window.
  f.sign(Sign::Out);
  f.script([](AccountService& a, auto& cx) {
    a.set_update_status({UpdateStatus::Required{"2.0.0", std::nullopt}}, cx);
  });
  f.w->platform_window().set_active(false);
  f.settings_event({SettingsViewEvent::SignIn{false}});
  EXPECT_TRUE(f.window().is_active());
  EXPECT_FALSE(f.r().sign_in_dialog().read(f.app()).is_open());
}

TEST(RootReactions, PairingPanelEvents) {
  Desk f;
  const std::size_t workspaces = f.r().model().tabs().size();
  f.emit(f.r().mac_pairing_panel(), MacPairingPanelEvent{MacPairingPanelEvent::Open{"mac-7"}});
  ASSERT_EQ(f.r().model().tabs().size(), workspaces + 1);
  const PaneSource* source = f.r().model().pane_source(f.active().focused);
  ASSERT_TRUE(source && !source->is_local());
  EXPECT_EQ(source->machine_id, "mac-7");
  EXPECT_TRUE(f.pane_focused());

  f.window().blur();
  f.emit(f.r().mac_pairing_panel(), MacPairingPanelEvent{MacPairingPanelEvent::Closed{}});
  EXPECT_TRUE(f.pane_focused());
}

// ---- the link host's notices

TEST(RootLinkNotices, ARegistrationErrorAsksOnceForARegistration) {
  Desk f;
  f.sign(Sign::In, "m1");
  f.register_slot("slot-1");
  // Both requests are counted because the answer to a failure depends on what came before: the
  // first one registers again, and a later one only refreshes the machine list.
  const auto registrations = f.core->count("machines.register");
  const auto lists = f.core->count("machines.list");
  f.from_host([](LinkHost& h) { h.registration_failed("not_registered"); });
  f.settle();
  EXPECT_EQ(f.core->count("machines.register"), registrations + 1);
  EXPECT_EQ(f.core->count("machines.list"), lists);

  // Moves the clock so that the start time of the next listing differs from that of any earlier
  // one. An unchanged machines_requested_at then proves further down that no new listing was
  // started.
  f.t.advance_clock(std::chrono::seconds(5));
  const std::uint64_t at = f.account().now_ms(f.app());
  f.core->hold("machines.list");
  f.from_host([](LinkHost& h) { h.registration_failed("not_registered"); });
  EXPECT_EQ(f.core->count("machines.register"), registrations + 1);
  EXPECT_TRUE(f.model().listing_machines);
  EXPECT_EQ(f.model().machines_requested_at, at);

  // A listing still running is not started again.
  f.t.advance_clock(std::chrono::seconds(5));
  f.from_host([](LinkHost& h) { h.registration_failed("timeout"); });
  EXPECT_EQ(f.model().machines_requested_at, at);
  f.core->release("machines.list");
  f.settle();
  EXPECT_EQ(f.core->count("machines.list"), lists + 1);
}

TEST(RootLinkNotices, NoticesUpdateTheOpenDialogInOrder) {
  Desk f;
  // Opened while signed out and before the host has started, so the dialog has no identity to make
  // an offer from.
  f.settings_event({SettingsViewEvent::ShowPairingQr{}});
  ASSERT_TRUE(f.phone().is_open());
  EXPECT_TRUE(f.phone().model().offers.empty());
  // Three status notices queued while the UI thread is busy: one change, one offer.
  std::thread([&] {
    for (int i = 0; i < 3; ++i) f.host->host_started(identity_of("m1"));
  }).join();
  f.t.run_until_idle();
  EXPECT_EQ(f.phone().identity(), identity_of("m1"));
  ASSERT_EQ(f.phone().model().offers.size(), 1u);
  EXPECT_EQ(f.phone().model().offers.back().machine_id(), "m1");

  // Signed out: the dialog learns that the host stopped, nothing is registered.
  f.from_host([](LinkHost& h) { h.registration_failed("link_slot_mismatch"); });
  EXPECT_FALSE(f.phone().identity());
  EXPECT_TRUE(f.phone().model().offers.empty());
  EXPECT_EQ(f.core->count("machines.register"), 0u);
}

TEST(RootLinkNotices, ABurstIsAppliedAFewPerTurn) {
  Desk f;
  int applied = 0;
  // Counts the root view's notifications, which stand in here for applied notices. Other changes
  // may notify too, so the final check asks for at least 100 and not exactly 100.
  ui::Subscription counting = f.app().add_observer(f.root.id(), [&](ui::App&) {
    ++applied;
    return true;
  });
  std::thread([&] {
    for (int i = 0; i < 100; ++i) f.host->host_stopped();
  }).join();
  // Two turns apply some of the 100 notices but not all of them, so a burst cannot keep the UI
  // thread from its other work. The drain below takes the rest.
  f.app().tick();
  f.app().tick();
  EXPECT_GT(applied, 0);
  EXPECT_LT(applied, 100);
  f.t.run_until_idle();
  EXPECT_GE(applied, 100);
}

TEST(RootLinkNotices, ANoticeAfterTheRootViewIsGoneTouchesNothing) {
  Desk f;
  // Keeps the account service alive past the root view, so that a notice that still got through
  // would have a service to act on. It is fetched now because r() cannot be used once root is
  // cleared.
  const ui::Entity<AccountService> account = f.r().account_service();
  const auto lists = f.core->count("machines.list");
  f.app().close_window(f.window().handle().id);
  f.w.reset();
  f.root = {};
  f.t.run_until_idle();
  f.from_host([](LinkHost& h) { h.registration_failed("timeout"); });
  // Sent twice because, with a live root view, a first failure asks for a registration and only a
  // later one refreshes the list that is counted here.
  f.from_host([](LinkHost& h) { h.registration_failed("timeout"); });
  f.t.run_until_idle();
  EXPECT_EQ(f.core->count("machines.list"), lists);
}

TEST(RootLinkNotices, WithoutALinkHostThePhoneDialogKnowsNoHost) {
  Desk f(false);
  f.sign(Sign::In, "m1");
  f.settings_event({SettingsViewEvent::ShowPairingQr{}});
  ASSERT_TRUE(f.phone().is_open());
  EXPECT_FALSE(f.phone().identity());
  EXPECT_TRUE(f.phone().signed_in());
}

// The dialog's Allow and Remove reach the running host's trust list.
TEST(RootLinkNotices, TrustHooksGoToTheRunningHost) {
  Desk f;
  f.sign(Sign::In, "m1");
  f.host->host_started(identity_of("m1"));
  f.core->script.set_reply("phones.grants", codec::Json{{"grants", codec::Json::array()}});
  f.core->script.set_reply("phones.approve", codec::Json::object());
  f.core->script.set_reply("phones.revoke", codec::Json::object());
  f.core->script.set_reply("phones.pending", codec::Json{{"pairings", codec::Json::array()}});
  f.settings_event({SettingsViewEvent::ShowPairingQr{}});
  ASSERT_EQ(f.phone().identity(), identity_of("m1"));
  crypto::Bytes32 key{};
  key[0] = 7;
  // The proof is made from the offer the open dialog is showing, so the dialog has to open first,
  // with an empty pending list; the pairing is scripted only afterwards.
  const auto proof = f.phone().model().offers.back().proof(key);
  const std::string key_b64 = codec::base64_encode(key);
  f.core->script.set_reply(
      "phones.pending",
      codec::Json{
          {"pairings", codec::Json::array({codec::Json{{"pairing_id", "pp-1"},
                                                       {"device_name", "Pixel 9"},
                                                       {"platform", "android"},
                                                       {"client_key_b64", key_b64},
                                                       {"proof_b64", codec::base64_encode(proof)},
                                                       {"created_at_unix", 1}}})}});
  // Lets the dialog's next poll come due on the test clock, which is how it finds the pairing
  // scripted above.
  f.t.advance_clock(std::chrono::seconds(2));
  ASSERT_EQ(f.phone().model().pending.size(), 1u);
  f.r().phone_pairing_dialog().update(f.app(),
                                      [&](PhonePairingDialog& d, auto& cx) { d.allow(cx); });
  // The approval has to be answered before the removal starts, so that the host records the two
  // changes in this order: trusted first, then not.
  ASSERT_TRUE(pump_until(f.t, [&] { return !f.phone().busy(); }));
  f.r().phone_pairing_dialog().update(f.app(), [&](PhonePairingDialog& d, auto& cx) {
    // The grant carries the same key in base64 as the pairing, so both changes must come back to
    // the same key bytes.
    d.remove(PhoneGrant{"g1", "dev", "Pixel 9", "android", key_b64, 1, std::nullopt}, cx);
  });
  f.settle();
  const auto changes = f.host->trust_changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[0].trusted);
  EXPECT_EQ(changes[0].account_id, "acct-1");
  EXPECT_EQ(changes[0].link_slot, "slot-1");
  EXPECT_EQ(changes[0].phone.key, key);
  EXPECT_EQ(changes[0].phone.name, "Pixel 9");
  EXPECT_EQ(changes[0].phone.device_id, "");
  // The scripted pairing has a created_at_unix of 1, so a value this large shows that the pairing
  // time is not taken from that field.
  EXPECT_GT(changes[0].phone.paired_at, 1'700'000'000u);
  EXPECT_FALSE(changes[1].trusted);
  EXPECT_EQ(changes[1].phone.key, key);
}

}  // namespace
}  // namespace korvik
