// The main window's element tree: the title bar, the body row (sidebar and main column
// with the pane area), and the modal layers drawn over them in reverse priority order.
#include <cmath>
#include <set>

#include "app/src/chrome/menus.h"
#include "app/src/chrome/sidebar.h"
#include "app/src/chrome/tab_strip.h"
#include "app/src/chrome/title_bar.h"
#include "app/src/diagnose/diagnose_launch.h"
#include "app/src/root/root_view.h"
#include "app/src/services/services.h"
#include "app/src/services/settings_service.h"
#include "app/src/settings/update_banner.h"
#include "app/src/widgets/fonts.h"
#include "app/src/widgets/theme_colors.h"
#include "model/logger.h"
#include "model/workspace/sidebar.h"

namespace korvik {

namespace {

Keymap current_keymap(ui::App& app) {
  if (app.has_global<SharedSettings>()) return SettingsService::entity(app).read(app).keymap();
  return Keymap::from_bindings({});
}

// An update of the root view through a weak handle, from a listener of this frame.
template <typename F>
void with_root(const ui::WeakEntity<RootView>& weak, ui::Window& window, ui::App& app, F&& f) {
  weak.update(app, [&](RootView& r, ui::Context<RootView>& cx) { f(r, window, cx); });
}

// What the sidebar shows: the machine rows, this PC's id, the open picker and one card
// per workspace, under its focused pane's Mac when that Mac has a row.
SidebarInput sidebar_input(const RootView& r, const std::vector<WorkspaceSummary>& summaries,
                           bool english, ui::App& app) {
  const AccountService& account = r.account_service.read(app);
  const PairingPanel& panel = r.pairing_panel.read(app);
  const std::vector<MachineInfo> machines = root::machine_list(account.machines(), r.computer_name);
  const LinkStateLookup lookup = [&panel](std::string_view id) {
    return panel.machine_link_state(id);
  };
  SidebarInput in;
  for (const MachineInfo& m : machines)
    if (m.is_this_machine) {
      in.local_machine = m.machine_id;
      break;
    }
  in.machines =
      sidebar::machine_rows(machines, lookup, account.utc_offset(), english, r.offer_all_macs);
  if (panel.picker_open()) {
    MacOffer offer = sidebar::mac_entries(machines, lookup, r.offer_all_macs);
    MacPicker picker;
    for (const MachineInfo* m : offer.macs)
      picker.macs.push_back({m->machine_id, m->name, m->online});
    picker.notices = std::move(offer.notices);
    in.picker = std::move(picker);
  }
  const TabId active = r.tabs.active_tab().id;
  for (const WorkspaceSummary& w : summaries) {
    WorkspaceCard card;
    card.machine = in.local_machine;
    if (const PaneSource* s = r.tabs.pane_source(w.focused_pane);
        s && s->kind == PaneSource::Kind::Remote) {
      const std::string& mac = s->machine_id;
      for (const MachineRow& row : in.machines)
        if (row.machine_id == mac) {
          card.machine = mac;
          break;
        }
    }
    card.title = w.title;
    card.dir = w.focused.dir;
    card.branch = w.focused.branch;
    if (const Tab* t = r.tabs.find_tab(w.tab)) card.color = t->color;
    card.tab = w.tab;
    card.active = w.tab == active;
    in.cards.push_back(std::move(card));
  }
  in.account.logged_in = account.logged_in();
  in.account.session_expired = account.session_expired();
  in.account.update = account.update_status();
  in.help_menu_open = r.help_menu_open;
  in.english = english;
  return in;
}

void on_sidebar_action(RootView& r, const SidebarAction& a, ui::Window& w,
                       ui::Context<RootView>& c) {
  using Kind = SidebarAction::Kind;
  switch (a.kind) {
    case Kind::OpenSignIn:
      r.open_sign_in(false, w, c);
      break;
    case Kind::OpenMac:
      r.open_remote_workspace(a.machine_id, w, c);
      break;
    case Kind::RequestAccess:
      r.request_access(a.machine_id, a.name, w, c);
      break;
    case Kind::ToggleMacPicker:
      r.add_machine_clicked(w, c);
      break;
    case Kind::CloseMacPicker:
      r.close_access_picker(w, c);
      break;
    case Kind::SelectWorkspace:
      r.select_workspace(a.tab, w, c);
      break;
    case Kind::OpenColorMenu:
      r.open_color_menu(a.tab, a.at, c);
      break;
    case Kind::ToggleHelpMenu:
      r.toggle_help_menu(c);
      break;
    case Kind::CloseHelpMenu:
      r.help_button_pressed(c);  // the sidebar stops the press itself
      break;
    case Kind::OpenSettings:
    case Kind::CheckForUpdates:
      if (a.kind == Kind::CheckForUpdates)
        r.account_service.update(c.app(), [](AccountService& s, ui::Context<AccountService>& sc) {
          s.start_version_check(sc);
        });
      r.dismiss_popovers(c);
      if (Overlays::of(r, c.app()).allows(Overlays::SettingsPanel))
        r.settings_host->open(a.kind == Kind::OpenSettings ? kLastShownSection : 9, w, c.app());
      c.notify();
      break;
    case Kind::CreateDiagnosticsReport:
      if (auto started = diagnose::launch_diagnose(); !started)
        log::warn("korvik_desktop::ui::sidebar", "the diagnostics report did not start: {}",
                  started.error().text());
      break;
  }
}

}  // namespace

ui::AnyElement RootView::render(ui::Window& win, ui::Context<RootView>& cx) {
  ui::App& app = cx.app();
  const bool english = !app.has_global<Services>() || app.global<Services>().english;
  const auto weak = cx.weak_entity();
  const Tab& active = tabs.active_tab();

  // The title bar.
  chrome::TitleBarInput bar;
  bar.title = workspace_title(active, english, app);
  {
    const PaneId current = active.focused;
    auto usable = [this, current](PaneId c) { return focus_history::is_usable(tabs, current, c); };
    bar.can_go_back = focus_history.can_go_back(usable);
    bar.can_go_forward = focus_history.can_go_forward(usable);
  }
  bar.new_menu_open = new_menu_open;
  bar.maximized = win.is_maximized();
  bar.english = english;
  using chrome::TitleBarAction;
  ui::AnyElement title_bar = chrome::title_bar(
      bar, current_keymap(app), [weak](TitleBarAction action, ui::Window& w, ui::App& a) {
        with_root(weak, w, a, [action](RootView& r, ui::Window& w, ui::Context<RootView>& c) {
          switch (action) {
            case TitleBarAction::ToggleSidebar:
              r.toggle_sidebar_from_titlebar(w, c);
              break;
            case TitleBarAction::NewWorkspace:
            case TitleBarAction::MenuNewWorkspace:
              r.new_workspace(w, c);
              break;
            case TitleBarAction::ToggleNewMenu:
              r.toggle_new_menu(c);
              break;
            case TitleBarAction::CloseNewMenu:
              if (r.close_new_menu_on_press(c)) w.stop_propagation();
              break;
            case TitleBarAction::FocusBack:
              r.focus_history_step(true, w, c);
              break;
            case TitleBarAction::FocusForward:
              r.focus_history_step(false, w, c);
              break;
            case TitleBarAction::ToggleSettings:
              r.toggle_settings(w, c);
              break;
            case TitleBarAction::MenuNewSurface:
              r.new_surface_from_menu(w, c);
              break;
          }
        });
      });

  // The sidebar and the phone link's listing, from this frame's summaries.
  std::vector<WorkspaceSummary> summaries;
  if (sidebar_visible || workspace_feed) summaries = workspace_summaries(english, cx);
  if (workspace_feed) publish_workspaces(summaries, app);
  std::optional<ui::AnyElement> sidebar_el;
  if (sidebar_visible)
    sidebar_el = sidebar_render(
        sidebar_input(*this, summaries, english, app), SettingsService::global(app),
        current_keymap(app), [weak](const SidebarAction& action, ui::Window& w, ui::App& a) {
          with_root(weak, w, a, [&action](RootView& r, ui::Window& w, ui::Context<RootView>& c) {
            on_sidebar_action(r, action, w, c);
          });
        });

  // The colour menu.
  std::optional<ui::AnyElement> color_layer;
  if (color_menu) {
    chrome::ColorMenuInput input;
    if (const Tab* t = tabs.find_tab(color_menu->first)) input.current = t->color;
    input.press = color_menu->second;
    input.viewport = win.viewport_size();
    input.english = english;
    const TabId tab = color_menu->first;
    color_layer = chrome::color_menu(
        input, SettingsService::global(app),
        [weak, tab](std::optional<std::string> color, ui::Window& w, ui::App& a) {
          with_root(weak, w, a, [&](RootView& r, ui::Window&, ui::Context<RootView>& c) {
            r.set_workspace_color(tab, std::move(color), c);
          });
        },
        [weak](ui::Window& w, ui::App& a) {
          with_root(weak, w, a, [](RootView& r, ui::Window&, ui::Context<RootView>& c) {
            r.close_color_menu(c);
          });
        });
  }

  // The update-required layer and the settings panel.
  std::optional<ui::AnyElement> update_layer;
  if (auto required = update_required(app))
    update_layer = update_banner::render_required_overlay(english, required->min_version,
                                                          required->download_url, focus_handle);
  std::optional<ui::AnyElement> settings_layer;
  if (settings_host->panel_open())
    settings_layer = SettingsHost::render_panel(settings_host->view(), english);

  // The tab strips' scroll handles: entries of gone slots go, visible tabs follow.
  if (!tab_strip_scroll.empty()) {
    std::set<SlotId> slots;
    for (const Tab& t : tabs.tabs())
      for (const auto& [slot, stack] : t.stacks) slots.insert(slot);
    std::erase_if(tab_strip_scroll, [&](const auto& e) { return !slots.contains(e.first); });
  }
  for (const auto& [slot, stack] : active.stacks) {
    const PaneId visible = stack.visible();
    auto it = tab_strip_scroll.find(slot);
    if (it == tab_strip_scroll.end()) {
      tab_strip_scroll.emplace(slot, TabStripScroll{ui::ScrollHandle(), visible});
    } else if (it->second.visible != visible) {
      it->second.visible = visible;
      it->second.handle.scroll_to_item(stack.active);
    }
  }

  // The pane area.
  const ui::Size viewport = win.viewport_size();
  const ui::Size area = pane_area_size(*pane_area, viewport, sidebar_visible);
  const SlotId focused_slot = active.focused_slot();
  ui::Div pane_area_el = std::move(ui::div()
                                       .id("pane-area")
                                       .relative_pos()
                                       .flex_1()
                                       .min_h(ui::px(0))
                                       .w_full()
                                       .overflow_hidden()
                                       .bg(theme::border_subtle()));
  pane_area_el.child(
      ui::canvas(
          [cache = pane_area, sidebar = sidebar_visible](ui::Bounds bounds, ui::Window& w,
                                                         ui::App&) {
            const ui::Size v = w.viewport_size();
            const ui::Size m = bounds.size;
            const ui::Size used = pane_area_size(*cache, v, sidebar);
            if (cache->sidebar == sidebar && cache->viewport == v && cache->size == m) return;
            *cache = PaneAreaCache{v, m, sidebar};
            if (std::abs(used.width - m.width) > 0.5f || std::abs(used.height - m.height) > 0.5f)
              w.refresh();
          },
          [](ui::Bounds, ui::Window&, ui::App&) {})
          .absolute()
          .left(ui::px(0))
          .top(ui::px(0))
          .size_full());
  const settings::Settings& settings = SettingsService::global(app);
  for (const auto& [slot, rect] : active.layout.layout(Rect{0, 0, area.width, area.height}, 1)) {
    auto stack_it = active.stacks.find(slot);
    if (stack_it == active.stacks.end()) continue;
    const Stack& stack = stack_it->second;
    const PaneId visible = stack.visible();
    auto view_it = pane_views.find(visible);
    if (view_it == pane_views.end()) continue;
    tab_bar::TabStripInput strip;
    strip.slot = slot;
    for (PaneId p : stack.panes) strip.tabs.push_back({p, pane_title(p, english, app)});
    strip.active = stack.active;
    strip.focused_slot = slot == focused_slot;
    strip.english = english;
    if (auto s = tab_strip_scroll.find(slot); s != tab_strip_scroll.end())
      strip.scroll = s->second.handle;
    ui::AnyElement strip_el = tab_bar::tab_strip(
        strip, settings, [weak](const tab_bar::TabStripEvent& e, ui::Window& w, ui::App& a) {
          with_root(weak, w, a, [&e](RootView& r, ui::Window& w, ui::Context<RootView>& c) {
            using Kind = tab_bar::TabStripEvent::Kind;
            switch (e.kind) {
              case Kind::FocusPane:
                r.focus_pane_from_press(e.pane, w, c);
                break;
              case Kind::ClosePane:
                r.close_pane_from_tab(e.pane, w, c);
                break;
              case Kind::NewSurface:
                r.new_surface_from_tab(e.slot, w, c);
                break;
              case Kind::SplitRight:
                r.split_from_tab(e.slot, SplitDirection::Right, w, c);
                break;
              case Kind::SplitDown:
                r.split_from_tab(e.slot, SplitDirection::Down, w, c);
                break;
            }
          });
        });
    auto press = [weak, visible](const ui::MouseDownEvent&, ui::Window& w, ui::App& a) {
      with_root(weak, w, a, [visible](RootView& r, ui::Window& w, ui::Context<RootView>& c) {
        r.focus_pane_from_press(visible, w, c);
      });
    };
    pane_area_el.child(ui::div()
                           .id(ui::ElementId("slot", slot.value))
                           .absolute()
                           .left(ui::px(rect.x))
                           .top(ui::px(rect.y))
                           .w(ui::px(rect.width))
                           .h(ui::px(rect.height))
                           .overflow_hidden()
                           .flex()
                           .flex_col()
                           .bg(theme::background())
                           .child(std::move(strip_el))
                           .child(ui::div()
                                      .id(ui::ElementId("terminal", visible.value))
                                      .relative_pos()
                                      .flex_1()
                                      .min_h(ui::px(0))
                                      .w_full()
                                      .overflow_hidden()
                                      .on_mouse_down(ui::MouseButton::Left, press)
                                      .on_mouse_down(ui::MouseButton::Right, press)
                                      .on_mouse_down(ui::MouseButton::Middle, press)
                                      .child(view_it->second.view)));
  }

  ui::Div main_column = std::move(ui::div()
                                      .id("main-column")
                                      .relative_pos()
                                      .flex()
                                      .flex_col()
                                      .flex_1()
                                      .min_w(ui::px(0))
                                      .h_full()
                                      .overflow_hidden()
                                      .bg(theme::background())
                                      .child(std::move(pane_area_el)));
  if (pairing_panel.read(app).is_open()) main_column.child(pairing_panel);
  ui::Div body =
      std::move(ui::div().id("body").flex().flex_row().flex_1().min_h(ui::px(0)).w_full());
  if (sidebar_el) body.child(std::move(*sidebar_el));
  body.child(std::move(main_column));

  auto key_capture = [weak](const ui::KeyDownEvent& e, ui::Window& w, ui::App& a) {
    with_root(weak, w, a, [&e](RootView& r, ui::Window& w, ui::Context<RootView>& c) {
      r.on_key_capture(e, w, c);
    });
  };
  auto key_down = [weak](const ui::KeyDownEvent& e, ui::Window& w, ui::App& a) {
    with_root(weak, w, a, [&e](RootView& r, ui::Window& w, ui::Context<RootView>& c) {
      r.on_key_down(e, w, c);
    });
  };
  auto press = [weak](const ui::MouseDownEvent& e, ui::Window& w, ui::App& a) {
    with_root(weak, w, a, [&e](RootView& r, ui::Window& w, ui::Context<RootView>& c) {
      r.dismiss_popovers_on_press(e, w, c);
    });
  };
  ui::Div root = std::move(ui::div()
                               .id("root")
                               .size_full()
                               .relative_pos()
                               .flex()
                               .flex_col()
                               .bg(theme::background())
                               .text_color(theme::text())
                               .font(theme::ui_font("Segoe UI Variable Text", "Segoe UI"))
                               .text_size(13)
                               .line_height_relative(1.4f)
                               .capture_key_down(key_capture)
                               .on_key_down(key_down)
                               .child(std::move(title_bar))
                               .child(std::move(body)));
  for (ui::MouseButton b : {ui::MouseButton::Left, ui::MouseButton::Right, ui::MouseButton::Middle,
                            ui::MouseButton::Back, ui::MouseButton::Forward})
    root.capture_mouse_down(b, press);
  if (settings_layer) root.child(std::move(*settings_layer));
  if (color_layer) root.child(std::move(*color_layer));
  if (phone_pairing_dialog.read(app).open) root.child(phone_pairing_dialog);
  if (sign_in_dialog.read(app).is_open()) root.child(sign_in_dialog);
  if (update_layer) root.child(std::move(*update_layer));
  return root;
}

}  // namespace korvik
