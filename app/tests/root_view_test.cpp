// The main window's root view on the headless app with real shells: the commands as a
// table over the model, the layers' key decisions and Escape, the popovers, the focus
// history, and the render tree (title bar, slot gaps, the pane-area correction).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "app/src/link_host/link_bridge.h"
#include "app/src/root/root_view.h"
#include "app/src/services/services.h"
#include "app/src/services/settings_service.h"
#include "app/src/services/sysinfo.h"
#include "app/tests/drawn_texts.h"
#include "app/tests/window_process.h"
#include "platform/codec/utf8.h"
#include "platform/ui/scene.h"
#include "platform/ui/test_app.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;

struct Root {
  testing::TempFolder dir{"korvik-root"};
  ui::TestApp t;
  std::optional<ui::TestWindow> w;
  ui::Entity<RootView> root;

  explicit Root(ui::Size size = {1200, 800}, std::shared_ptr<WorkspaceFeed> feed = nullptr) {
    ::setenv("KORVIK_SHELL", "/bin/sh", 1);
    app().set_global(Services{});
    SettingsService::init(app(), {dir.path() / "settings.json", std::vector<ThemeEntry>{}});
    w.emplace(t.open_window(size, [this, feed](ui::Window& win, ui::App& a) -> ui::AnyView {
      root = root_view_new(win, a, feed);
      return root;
    }));
    t.run_until_idle();
  }
  ui::App& app() { return t.app(); }
  ui::Window& window() { return w->window(); }
  RootView& r() { return root.get_unchecked(); }
  template <typename F>
  void act(F f) {
    root.update(app(), [&](RootView& rv, ui::Context<RootView>& cx) { f(rv, window(), cx); });
    t.run_until_idle();
  }
  void command(AppCommand c) {
    act([c](RootView& rv, ui::Window& win, auto& cx) { rv.run_command(c, win, cx); });
  }
  template <typename F>
  void setting(F f) {
    SettingsService::entity(app()).update(app(),
                                          [&](SettingsService& s, ui::Context<SettingsService>&) {
                                            f(const_cast<settings::Settings&>(s.settings()));
                                          });
  }
  const Tab& active() { return r().model().active_tab(); }
  std::size_t workspaces() { return r().model().tabs().size(); }
  bool focused_view_has_focus() {
    const TermView* v = r().focused_view(app());
    return v && window().is_focused(v->focus().id());
  }
  void open_phone_dialog() {
    r().phone_pairing_dialog().update(
        app(), [this](PhonePairingDialog& d, ui::Context<PhonePairingDialog>& cx) {
          d.open(std::nullopt, false, window(), cx);
        });
    t.run_until_idle();
  }
};

TEST(RootView, StartsWithOneFocusedLocalPane) {
  Root f;
  EXPECT_EQ(f.workspaces(), 1u);
  ASSERT_EQ(f.r().view_count(), 1u);
  EXPECT_EQ(f.r().last_focused(), f.active().focused);
  EXPECT_TRUE(f.focused_view_has_focus());
  EXPECT_TRUE(Overlays::of(f.r(), f.app()).none_open());
}

TEST(RootView, CommandsActOnTheModel) {
  Root f;
  // New workspaces follow the placement setting; the new one is active.
  f.command(AppCommand::NewWorkspace);
  ASSERT_EQ(f.workspaces(), 2u);
  EXPECT_EQ(f.r().model().active_index(), 1u);
  f.setting([](settings::Settings& s) { s.new_workspace_placement = NewWorkspacePlacement::Top; });
  f.command(AppCommand::NewWorkspace);
  ASSERT_EQ(f.workspaces(), 3u);
  EXPECT_EQ(f.r().model().active_index(), 0u);
  EXPECT_EQ(f.r().view_count(), 3u);
  EXPECT_TRUE(f.focused_view_has_focus());

  // Wrap-around both ways.
  f.command(AppCommand::PreviousWorkspace);
  EXPECT_EQ(f.r().model().active_index(), 2u);
  f.command(AppCommand::NextWorkspace);
  EXPECT_EQ(f.r().model().active_index(), 0u);
  EXPECT_TRUE(f.focused_view_has_focus());

  // Splits and surfaces go into the focused slot.
  f.command(AppCommand::SplitRight);
  EXPECT_EQ(f.active().stacks.size(), 2u);
  const SlotId right = f.active().focused_slot();
  f.command(AppCommand::SplitDown);
  EXPECT_EQ(f.active().stacks.size(), 3u);
  f.command(AppCommand::NewSurface);
  EXPECT_EQ(f.active().stacks.at(f.active().focused_slot()).panes.size(), 2u);
  EXPECT_EQ(f.r().view_count(), 6u);
  EXPECT_TRUE(f.focused_view_has_focus());

  // A given slot: its visible pane takes the focus first, the new surface lands there.
  f.act([&](RootView& r, ui::Window& w, auto& cx) { r.new_surface(right, w, cx); });
  EXPECT_EQ(f.active().focused_slot(), right);
  EXPECT_EQ(f.active().stacks.at(right).panes.size(), 2u);
  f.act([&](RootView& r, ui::Window& w, auto& cx) { r.split(right, SplitDirection::Down, w, cx); });
  EXPECT_EQ(f.active().stacks.size(), 4u);

  // Directional focus uses the estimate before a measurement exists: from the bottom
  // slot upwards reaches the slot above it.
  const PaneId before = f.active().focused;
  f.command(AppCommand::FocusUp);
  EXPECT_NE(f.active().focused, before);
  EXPECT_TRUE(f.focused_view_has_focus());

  // CloseTab removes the focused surface and its view.
  const std::size_t views = f.r().view_count();
  f.command(AppCommand::CloseTab);
  EXPECT_EQ(f.r().view_count(), views - 1);
  EXPECT_TRUE(f.focused_view_has_focus());
}

// Splitting stops where a pane would drop below the usable minimum; each pane keeps it.
TEST(RootView, SplitsStopAtTheSmallestUsablePane) {
  Root f;
  for (const auto command : {AppCommand::SplitRight, AppCommand::SplitDown}) {
    for (int i = 0; i < 12; ++i) f.command(command);
    const std::size_t panes = f.active().stacks.size();
    EXPECT_LT(panes, 12u);
    f.command(command);
    EXPECT_EQ(f.active().stacks.size(), panes) << "a refused split adds no pane";
  }
  const TermView* view = f.r().focused_view(f.app());
  ASSERT_TRUE(view);
  const ui::Size area =
      pane_area_size(*f.r().pane_area(), f.window().viewport_size(), f.r().sidebar_visible());
  for (const auto& [slot, rect] : f.active().layout.layout({0, 0, area.width, area.height}, 1)) {
    EXPECT_GE(rect.width, kMinPaneColumns * view->cell_width()) << slot.value;
    EXPECT_GE(rect.height, 30 + kMinPaneRows * view->cell_height()) << slot.value;
  }
  EXPECT_EQ(f.r().view_count(), f.active().stacks.size());
}

TEST(RootView, CloseTabOnTheLastPane) {
  for (const bool keep_open : {false, true}) {
    Root f;
    f.setting([&](settings::Settings& s) { s.keep_workspace_open = keep_open; });
    const TabId tab = f.active().id;
    const PaneId pane = f.active().focused;
    f.command(AppCommand::CloseTab);
    // Never an empty window: a fresh pane, in the same workspace only when kept open.
    ASSERT_EQ(f.workspaces(), 1u) << keep_open;
    EXPECT_NE(f.active().focused, pane);
    EXPECT_EQ(f.active().id == tab, keep_open);
    EXPECT_EQ(f.r().view_count(), 1u);
    EXPECT_FALSE(f.r().has_view(pane));
    EXPECT_TRUE(f.focused_view_has_focus());
  }
}

TEST(RootView, SixthRespawnWithinTenSecondsIsHeld) {
  Root f;
  f.setting([](settings::Settings& s) { s.keep_workspace_open = true; });
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(f.r().respawn_guard().held) << i;
    f.command(AppCommand::CloseTab);
    f.t.advance_clock(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(f.r().respawn_guard().held);
  EXPECT_EQ(*f.r().respawn_guard().held, f.active().focused);
  // The held pane's view starts no shell.
  const TermView* v = f.r().focused_view(f.app());
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(v->has_session());
}

TEST(RootView, NewWorkspaceInheritsAnExistingFolder) {
  Root f;
  testing::TempFolder folder{"korvik-root-cwd"};
  auto report = [&](const std::string& url) {
    f.r().pane_view(f.active().focused)->update(f.app(), [&](TermView& v, auto&) {
      const std::string osc = "\x1b]7;" + url + "\x07";
      v.feed_output(false,
                    std::span(reinterpret_cast<const std::uint8_t*>(osc.data()), osc.size()));
    });
  };
  struct Case {
    std::string url;
    bool inherit;
    bool expect;
  };
  const std::string good = "file://" + folder.path().string();
  const Case cases[] = {
      {good, true, true},
      {good, false, false},
      {"file://" + (folder.path() / "gone").string(), true, false},
      {"https://example.com/", true, false},
  };
  for (const Case& c : cases) {
    f.setting([&](settings::Settings& s) { s.workspace_inherit_working_directory = c.inherit; });
    report(c.url);
    // Held back: the next pane's view takes its folder out of start_dirs when it is made.
    bool recorded = false;
    f.act([&](RootView& r, ui::Window& w, auto& cx) {
      r.new_workspace(w, cx);
      const TermView* v = r.focused_view(cx.app());
      recorded = v && v->start_directory().has_value();
      if (recorded) {
        EXPECT_EQ(*v->start_directory(), folder.path()) << c.url;
      }
    });
    EXPECT_EQ(recorded, c.expect) << c.url;
    EXPECT_FALSE(f.r().has_pending_start_dirs());
  }
}

TEST(RootView, LocalPanesAreNamedAfterTheirShellAndThisPcAfterItsHost) {
  Root f;
  testing::TempFolder one{"korvik-root-one"}, two{"korvik-root-two"};
  auto report = [&](const fs::path& folder) {
    const std::string osc = "\x1b]7;file://" + folder.string() + "\x07";
    f.r().pane_view(f.active().focused)->update(f.app(), [&](TermView& v, auto& cx) {
      v.feed_output(false,
                    std::span(reinterpret_cast<const std::uint8_t*>(osc.data()), osc.size()));
      cx.notify();
    });
    f.t.run_until_idle();
  };
  report(one.path());
  f.command(AppCommand::NewWorkspace);
  report(two.path());
  f.window().refresh();
  f.t.run_until_idle();
  const auto texts = drawn_texts(f.window());
  auto count = [&](const std::string& text) {
    return std::count(texts.begin(), texts.end(), text);
  };
  // Two cards and the title bar name the shell; each card shows its own folder. The shell
  // state is the process's, made by whichever test came first: with this fixture's
  // KORVIK_SHELL ("sh") or without it (the login shell, "bash" here).
  EXPECT_GE(count("sh") + count("bash"), 3) << ::testing::PrintToString(texts);
  EXPECT_EQ(count("PowerShell"), 0);
  EXPECT_EQ(count(one.path().string()), 1);
  EXPECT_EQ(count(two.path().string()), 1);
  EXPECT_EQ(count(sysinfo::computer_name()), 1);
  EXPECT_EQ(count("PC Windows"), 0);
}

TEST(RootView, NothingActsBehindALayer) {
  Root f;
  f.open_phone_dialog();
  const auto overlays = Overlays::of(f.r(), f.app());
  EXPECT_EQ(overlays.top(), Overlays::Layer::PhonePairing);
  const std::size_t views = f.r().view_count();
  for (AppCommand c : {AppCommand::NewWorkspace, AppCommand::SplitRight, AppCommand::NewSurface,
                       AppCommand::CloseTab, AppCommand::ToggleSidebar}) {
    f.act([](RootView& r, auto&, auto& cx) { r.toggle_new_menu(cx); });
    f.command(c);
    EXPECT_FALSE(f.r().new_menu_open());  // popovers still close
  }
  EXPECT_EQ(f.workspaces(), 1u);
  EXPECT_EQ(f.r().view_count(), views);
  EXPECT_TRUE(f.r().sidebar_visible());
  // The button paths only give the layer the focus back.
  f.act([&](RootView& r, ui::Window& w, auto& cx) {
    r.new_surface(r.model().active_tab().focused_slot(), w, cx);
  });
  EXPECT_EQ(f.r().view_count(), views);
  EXPECT_TRUE(
      f.window().is_focused(f.r().phone_pairing_dialog().read(f.app()).focus_handle().id()));
}

TEST(Overlays, KeyDecisions) {
  const KeyRoute cmd = KeyRoute::to_command(AppCommand::NewSurface);
  const KeyRoute term = KeyRoute::to_terminal({"enter"});
  const KeyRoute text = KeyRoute::text();
  const KeyRoute ignore = KeyRoute::ignore();
  using L = Overlays::Layer;
  auto with = [](std::initializer_list<L> layers) {
    Overlays o;
    for (L l : layers) o.set_open(l, true);
    return o;
  };
  using D = LayerKeyDecision;
  struct Case {
    Overlays o;
    KeyRoute route;
    bool escape;
    LayerKeyDecision decision;
  };
  const Case cases[] = {
      {with({}), cmd, false, D::run(AppCommand::NewSurface)},
      {with({}), text, false, D::pass_on()},
      {with({}), term, true, D::pass_on()},  // no layer: Escape is the shell's
      {with({L::SignIn}), term, true, D::close_top_layer()},
      {with({L::SignIn}), cmd, false, D::swallow()},
      {with({L::SignIn}), text, false, D::pass_on()},
      {with({L::SignIn}), term, false, D::swallow()},
      {with({L::MacPairing}), ignore, false, D::pass_on()},
      {with({L::UpdateRequired, L::SignIn}), term, true,
       D::swallow()},  // no key closes the update-required layer
      {with({L::UpdateRequired}), text, true, D::pass_on()},
      {with({L::PhonePairing, L::SettingsPanel}), KeyRoute::to_terminal({"escape"}), true,
       D::close_top_layer()},
  };
  for (const Case& c : cases) {
    const LayerKeyDecision got = c.o.key_decision(c.route, c.escape);
    EXPECT_EQ(got, c.decision) << (c.o.top() ? int(*c.o.top()) : -1) << " " << int(c.route.kind)
                               << " " << c.escape << " got kind " << int(got.kind);
  }

  const Overlays upd = with({L::UpdateRequired, L::SignIn});
  EXPECT_EQ(upd.top(), L::UpdateRequired);
  EXPECT_EQ(upd.top_for_keys(), std::nullopt);
  EXPECT_FALSE(upd.allows(L::SignIn));
  EXPECT_TRUE(upd.allows(L::UpdateRequired));
  const Overlays panel = with({L::MacPairing});
  EXPECT_EQ(panel.top(), L::MacPairing);
  EXPECT_TRUE(panel.allows(L::SettingsPanel));
  EXPECT_TRUE(panel.allows(L::MacPairing));
  EXPECT_FALSE(panel.none_open());
  EXPECT_FALSE(with({L::UpdateRequired}).escape_dismisses_popovers(term, true));
  EXPECT_FALSE(with({}).escape_dismisses_popovers(ignore, true));
  EXPECT_TRUE(with({L::PhonePairing}).escape_dismisses_popovers(term, true));
  EXPECT_FALSE(with({}).escape_dismisses_popovers(term, false));
}

TEST(RootView, EscapeClosesTheTopLayer) {
  Root f;
  f.open_phone_dialog();
  f.act([](RootView& r, ui::Window& w, auto& cx) { r.open_sign_in(false, w, cx); });
  EXPECT_EQ(Overlays::of(f.r(), f.app()).top(), Overlays::Layer::SignIn);
  // The sign-in dialog's own key rule lets Shift be held with Escape.
  f.w->simulate_keystroke("shift-escape");
  f.t.run_until_idle();
  EXPECT_FALSE(f.r().sign_in_dialog().read(f.app()).is_open());
  EXPECT_TRUE(
      f.window().is_focused(f.r().phone_pairing_dialog().read(f.app()).focus_handle().id()));
  f.w->simulate_keystroke("ctrl-shift-t");  // a command behind a layer does nothing
  EXPECT_EQ(f.r().view_count(), 1u);
  f.w->simulate_keystroke("escape");
  f.t.run_until_idle();
  EXPECT_TRUE(Overlays::of(f.r(), f.app()).none_open());
  EXPECT_TRUE(f.focused_view_has_focus());
  // The update-required layer: Escape closes nothing.
  f.r().account_service().update(f.app(), [](AccountService& a, auto& cx) {
    a.set_update_status(
        UpdateStatus{UpdateStatus::Required{"2.0.0", std::string("http://insecure")}}, cx);
  });
  f.t.run_until_idle();
  auto required = f.r().update_required(f.app());
  ASSERT_TRUE(required);
  EXPECT_EQ(required->min_version, "2.0.0");
  EXPECT_FALSE(required->download_url);
  f.act([](RootView& r, ui::Window& w, auto& cx) { r.focus_top_layer(w, cx.app()); });
  EXPECT_TRUE(f.window().is_focused(f.r().focus_handle().id()));
  f.w->simulate_keystroke("escape");
  f.w->simulate_keystroke("ctrl-shift-t");
  f.t.run_until_idle();
  EXPECT_TRUE(f.r().update_required(f.app()));
  EXPECT_EQ(f.r().view_count(), 1u);
}

TEST(RootView, KeysNoViewConsumedRunCommands) {
  Root f;
  f.window().blur();
  f.w->simulate_keystroke("ctrl-shift-t");
  f.t.run_until_idle();
  EXPECT_EQ(f.r().view_count(), 2u);
  f.window().blur();
  f.w->simulate_keystroke("enter");
  f.w->simulate_keystroke("a");
  f.t.run_until_idle();
  EXPECT_EQ(f.r().view_count(), 2u);
}

// A key goes from the window through the route and the encoder into the pane's pty:
// Ctrl+Alt+letter reaches the program as ESC and the control character, as in xterm,
// while AltGr+letter sends no key and only its text arrives.
TEST(RootView, CtrlAltLetterReachesTheShellAndAltGrTypesText) {
  Root f;
  ghostty::TerminalSession* session =
      f.r().pane_view(f.active().focused)->get_unchecked().terminal_session();
  ASSERT_TRUE(session);
  auto shows = [&](std::string_view text) {
    return window_process::step_until(
        [&] {
          f.t.run_until_idle();
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        },
        [&] {
          const auto rows = session->render_row_texts();
          return rows && std::ranges::any_of(*rows, [&](const std::string& row) {
                   return row.find(text) != std::string::npos;
                 });
        },
        std::chrono::seconds(10));
  };
  // READY comes from the process that then reads the keys, so none reaches the shell.
  f.w->simulate_input("sh -c 'echo READY >&2; exec head -c 3' | od -An -c");
  f.w->simulate_keystroke("enter");
  ASSERT_TRUE(shows("READY"));
  f.w->simulate_keystroke("ctrl-alt-a");
  f.w->simulate_keystroke("altgr-q");
  f.w->simulate_input("@");  // the text AltGr+Q types on a German layout
  f.w->simulate_keystroke("enter");
  EXPECT_TRUE(shows("033 001   @"));
}

TEST(RootView, PopoversCloseOnEscapeAndOtherButtons) {
  Root f;
  auto open_all = [&] {
    f.act([](RootView& r, auto&, auto& cx) {
      r.open_color_menu(r.model().active_tab().id, ui::Point{10, 10}, cx);
      r.toggle_new_menu(cx);
      r.toggle_help_menu(cx);
      r.mac_pairing_panel().update(
          cx.app(), [](MacPairingPanel& p, auto& pcx) { p.set_picker_open(true, pcx); });
    });
  };
  auto any_open = [&] { return f.r().any_popover_open(f.app()); };
  open_all();
  f.w->simulate_keystroke("a");  // a letter leaves them open
  EXPECT_TRUE(any_open());
  f.w->simulate_keystroke("escape");
  f.t.run_until_idle();
  EXPECT_FALSE(any_open());
  EXPECT_FALSE(f.r().mac_pairing_panel().read(f.app()).picker_open());

  for (ui::MouseButton b : {ui::MouseButton::Right, ui::MouseButton::Middle, ui::MouseButton::Back,
                            ui::MouseButton::Forward}) {
    open_all();
    f.w->simulate_mouse_down({600, 400}, b);
    f.w->simulate_mouse_up({600, 400}, b);
    f.t.run_until_idle();
    EXPECT_FALSE(any_open()) << int(b);
  }
  // With an IME composition open, Escape belongs to it.
  open_all();
  f.r().pane_view(f.active().focused)->get_unchecked().set_marked_text("a", std::nullopt);
  f.w->simulate_keystroke("escape");
  EXPECT_TRUE(any_open());
}

TEST(RootView, FocusHistory) {
  Root f;
  const PaneId first = f.active().focused;
  // Inside one workspace nothing is recorded by default.
  f.command(AppCommand::SplitRight);
  f.command(AppCommand::FocusLeft);
  EXPECT_TRUE(f.r().focus_history().back.empty());
  // A new workspace records its predecessor's pane.
  f.command(AppCommand::NewWorkspace);
  const PaneId second = f.active().focused;
  ASSERT_EQ(f.r().focus_history().back, std::vector<PaneId>{first});
  f.command(AppCommand::FocusBack);
  EXPECT_EQ(f.active().focused, first);
  EXPECT_EQ(f.r().last_focused(), first);
  EXPECT_EQ(f.r().focus_history().forward, std::vector<PaneId>{second});
  f.command(AppCommand::FocusForward);
  EXPECT_EQ(f.active().focused, second);
  // A closed pane is skipped and the step lands on nothing: back stays as it was.
  f.command(AppCommand::FocusBack);
  f.command(AppCommand::NextWorkspace);  // records first -> second
  f.act([&](RootView& r, ui::Window& w, auto& cx) { r.close_pane(first, w, cx); });
  const auto back = f.r().focus_history().back;
  f.command(AppCommand::FocusBack);
  EXPECT_EQ(f.r().focus_history().back, back);
  // With the setting on, moves inside a workspace are recorded too.
  f.setting([](settings::Settings& s) { s.focus_history_includes_panes_and_tabs = true; });
  f.command(AppCommand::SplitDown);
  EXPECT_EQ(f.r().focus_history().back.back(), f.active().stacks.begin()->second.visible());
  // A step while a layer is open only focuses that layer.
  f.open_phone_dialog();
  const PaneId now = f.active().focused;
  f.command(AppCommand::FocusBack);
  f.act([](RootView& r, ui::Window& w, auto& cx) { r.focus_history_step(true, w, cx); });
  EXPECT_EQ(f.active().focused, now);
}

// The sidebar's cards and help button act on the root view; a card drawn for a workspace
// closed since does nothing.
TEST(RootView, SidebarActions) {
  Root f;
  f.command(AppCommand::NewWorkspace);
  ASSERT_EQ(f.workspaces(), 2u);
  const TabId first = f.r().model().tabs()[0].id, second = f.r().model().tabs()[1].id;
  ASSERT_EQ(f.active().id, second);
  ASSERT_TRUE(f.w->bounds_of("sidebar-session-1"));
  EXPECT_FALSE(f.w->bounds_of("sidebar-session-2"));

  f.w->click("sidebar-session-0");
  f.t.run_until_idle();
  EXPECT_EQ(f.active().id, first);
  EXPECT_TRUE(f.focused_view_has_focus());

  const ui::Point p = f.w->center_of("sidebar-session-1");
  f.w->simulate_mouse_down(p, ui::MouseButton::Right);
  f.t.run_until_idle();
  ASSERT_TRUE(f.r().color_menu());
  EXPECT_EQ(f.r().color_menu()->first, second);
  EXPECT_EQ(f.r().color_menu()->second, p);
  EXPECT_EQ(f.active().id, first);
  f.act([](RootView& r, auto&, auto& cx) { r.close_color_menu(cx); });

  // The help button opens the menu; a second press closes it and it stays closed.
  f.w->click("sidebar-help");
  f.t.run_until_idle();
  EXPECT_TRUE(f.r().help_menu_open());
  f.w->click("sidebar-help");
  f.t.run_until_idle();
  EXPECT_FALSE(f.r().help_menu_open());
  // "Settings…" closes the menu; the stand-in settings host opens nothing.
  f.w->click("sidebar-help");
  f.t.run_until_idle();
  f.w->click("Settings\xE2\x80\xA6");
  f.t.run_until_idle();
  EXPECT_FALSE(f.r().help_menu_open());
  EXPECT_FALSE(f.r().settings_host().panel_open());

  // A card drawn for a workspace closed since finds nothing.
  f.act([&](RootView& r, ui::Window& w, auto& cx) {
    r.edit_model([&](Tabs& tabs) { tabs.close_tab(second); }, w, cx);
    r.on_chrome_action(SidebarAction{SidebarAction::Kind::SelectWorkspace, {}, {}, second, {}}, w,
                       cx);
  });
  EXPECT_EQ(f.workspaces(), 1u);
  EXPECT_EQ(f.active().id, first);
  EXPECT_FALSE(f.r().color_menu());
}

TEST(RootView, RenderTree) {
  Root f({1200, 800});
  auto bounds = [&](const std::string& id) {
    auto b = f.w->bounds_of(id);
    EXPECT_TRUE(b) << id;
    return b.value_or(ui::Bounds{});
  };
  EXPECT_EQ(bounds("pane-area").origin.y, 40);
  EXPECT_EQ(bounds("pane-area").size.width, 910);
  // The first frame used the estimate; the measurement matched it, so no extra frame.
  EXPECT_EQ(f.r().pane_area()->sidebar, std::optional<bool>(true));
  EXPECT_EQ(f.r().pane_area()->size.width, 910);
  EXPECT_EQ(f.r().pane_area()->size.height, 760);

  f.command(AppCommand::SplitRight);
  const ui::Bounds a = bounds("slot-1"), b = bounds("slot-2");
  EXPECT_EQ(a.size.height, 760);
  EXPECT_FLOAT_EQ(b.origin.x - (a.origin.x + a.size.width), 1.f);
  EXPECT_FLOAT_EQ(a.size.width + b.size.width + 1, 910);

  // Hiding the sidebar: the next frame lays out in the full width.
  f.command(AppCommand::ToggleSidebar);
  EXPECT_FALSE(f.w->bounds_of("sidebar"));
  EXPECT_EQ(bounds("pane-area").size.width, 1200);
  EXPECT_FLOAT_EQ(bounds("slot-1").size.width + bounds("slot-2").size.width + 1, 1200);

  // A cache that is off by more than half a pixel is corrected one frame later.
  f.r().pane_area()->size.width -= 30;
  f.window().refresh();
  f.t.run_until_idle();
  EXPECT_EQ(f.r().pane_area()->size.width, 1200);
  EXPECT_FLOAT_EQ(bounds("slot-1").size.width + bounds("slot-2").size.width + 1, 1200);
}

}  // namespace
}  // namespace korvik

namespace korvik {
namespace {

TEST(LinkBridge, Ids) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> workspace;
  };
  const Case cases[] = {
      {"w12", 12},
      {"w007", 7},
      {"w", std::nullopt},
      {"w+1", std::nullopt},
      {"w1a", std::nullopt},
      {"t3", std::nullopt},
      {"w-1", std::nullopt},
      {"w18446744073709551615", 18446744073709551615ull},
      {"w18446744073709551616", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(link_bridge::parse_workspace_id(c.text), c.workspace) << c.text;
  EXPECT_EQ(link_bridge::parse_terminal_id("t42"), 42u);
  EXPECT_EQ(link_bridge::parse_terminal_id("w42"), std::nullopt);
  EXPECT_EQ(link_bridge::non_empty_string("   "), std::nullopt);
  EXPECT_EQ(link_bridge::non_empty_string("  word \t"), "word");
}

TEST(LinkBridge, ListingSkipsRemoteOnlyWorkspacesButCountsThem) {
  auto [tabs, first] = Tabs::create();
  tabs.add_tab(PaneSource::remote("mac-1", ""));
  const auto [third, pane] = tabs.insert_tab(PaneSource::local(), NewWorkspacePlacement::End);
  const PaneId second = tabs.add_surface(PaneSource::local());
  link_bridge::Lookups lookups{
      [](TabId t) { return "ws" + std::to_string(t.value); },
      [](TabId) {
        return std::pair<std::optional<std::string>, std::optional<std::string>>{"~/src", "main"};
      },
      [](PaneId p) { return "pane" + std::to_string(p.value); }};
  const auto list = link_bridge::workspace_list(tabs, lookups);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].workspace_id, "w1");
  EXPECT_EQ(list[0].order, 0u);
  EXPECT_EQ(list[1].workspace_id, "w" + std::to_string(third.value));
  EXPECT_EQ(list[1].order, 2u);  // the remote workspace still counts
  EXPECT_EQ(list[1].directory, "~/src");
  ASSERT_EQ(list[1].terminals.size(), 2u);
  EXPECT_EQ(list[1].terminals[1].terminal_id, "t" + std::to_string(second.value));
  EXPECT_TRUE(list[1].terminals[1].selected);
  EXPECT_FALSE(list[1].terminals[0].selected);
  EXPECT_EQ(list[1].terminals[0].title, "pane" + std::to_string(pane.value));
}

TEST(RootView, PublishesTheListingOnlyWhenItChanges) {
  auto [sender, receiver] = async::watch::channel(std::vector<link::SurfaceWorkspace>{});
  auto feed = std::make_shared<WorkspaceFeed>(WorkspaceFeed{std::move(sender)});
  Root f({1200, 800}, feed);
  ASSERT_EQ(receiver.borrow_and_update().size(), 1u);
  f.window().refresh();
  f.t.run_until_idle();
  EXPECT_FALSE(receiver.has_changed()) << "an unchanged frame wakes no reader";
  f.command(AppCommand::NewWorkspace);
  EXPECT_TRUE(receiver.has_changed());
  const auto list = receiver.borrow_and_update();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].workspace_id, "w2");
}

}  // namespace
}  // namespace korvik
