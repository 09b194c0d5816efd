// The main window's element tree, one render function per region: the title bar, the
// body row (the sidebar, then the main column with the slots and the pairing panel) and
// the layers drawn over them in reverse priority order. The chrome's actions map to the
// root view's operations in one table, `on_chrome_action`.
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

// An update of the root view through a weak handle, from a listener of this frame.
template <typename F>
void with_root(const ui::WeakEntity<RootView>& weak, ui::Window& window, ui::App& app, F&& f) {
  weak.update(app, [&](RootView& r, ui::Context<RootView>& cx) { f(r, window, cx); });
}

// A listener that hands the chrome's action to the root view.
template <typename Action>
auto chrome_listener(ui::WeakEntity<RootView> weak) {
  // The listener owns a weak handle, so elements that outlive a frame do not keep the root view
  // alive. The action is captured by reference in the inner lambda, which is fine because the
  // update runs within the same call.
  return [weak = std::move(weak)](const Action& action, ui::Window& w, ui::App& a) {
    with_root(weak, w, a, [&action](RootView& r, ui::Window& w, ui::Context<RootView>& c) {
      r.on_chrome_action(action, w, c);
    });
  };
}

// The settings section the sidebar's help menu opens for the update check.

}  // namespace

// ---- the chrome's actions

void RootView::on_chrome_action(const ChromeAction& action, ui::Window& w,
                                ui::Context<RootView>& c) {
  using Bar = chrome::TitleBarAction;
  using Side = SidebarAction::Kind;
  using Strip = tab_bar::TabStripEvent::Kind;
  // clang-format off
  const auto title_bar = [&](Bar a) {
    // The button and the menu entry for a new workspace share one operation. Closing the new menu
    // stops the press from travelling on just when a menu was really open; otherwise the press
    // reaches whatever lies under it.
    switch (a) {
      case Bar::ToggleSidebar: return toggle_sidebar(w, c);
      case Bar::NewWorkspace:
      case Bar::MenuNewWorkspace: return new_workspace(w, c);
      case Bar::ToggleNewMenu: return toggle_new_menu(c);
      case Bar::CloseNewMenu: if (close_new_menu(c)) w.stop_propagation(); return;
      case Bar::FocusBack: return focus_history_step(true, w, c);
      case Bar::FocusForward: return focus_history_step(false, w, c);
      case Bar::ToggleSettings: return toggle_settings(w, c);
      case Bar::MenuNewSurface: return new_surface(tabs_.active_tab().focused_slot(), w, c);
    }
  };
  // Actions that concern a machine or a workspace carry its id in the action itself, so the choice
  // does not depend on which tab is active when the listener runs. Opening the settings from here
  // names no section.
  const auto sidebar = [&](const SidebarAction& a) {
    switch (a.kind) {
      case Side::OpenSignIn: return open_sign_in(false, w, c);
      case Side::OpenMac: return open_remote_workspace(a.machine_id, w, c);
      case Side::RequestAccess: return request_access(a.machine_id, a.name, w, c);
      case Side::ToggleMacPicker: return add_machine_clicked(w, c);
      case Side::CloseMacPicker: return close_access_picker(w, c);
      case Side::SelectWorkspace: return select_workspace(a.tab, w, c);
      case Side::OpenColorMenu: return open_color_menu(a.tab, a.at, c);
      case Side::ToggleHelpMenu: return toggle_help_menu(c);
      case Side::CloseHelpMenu: close_help_menu(c); return;  // the sidebar stops the press
      case Side::OpenSettings: return open_settings_section(std::nullopt, w, c);
      case Side::CheckForUpdates: return check_for_updates(w, c);
      case Side::CreateDiagnosticsReport: return create_diagnostics_report();
    }
  };
  // Tab events name a pane when they concern one tab and a slot when they concern the whole strip.
  // A new surface therefore opens in the slot whose strip was clicked, whereas the title bar's
  // menu uses the active tab's focused slot.
  const auto tab_strip = [&](const tab_bar::TabStripEvent& e) {
    switch (e.kind) {
      case Strip::FocusPane: return focus_pane(e.pane, w, c);
      case Strip::ClosePane: return close_pane_from_tab(e.pane, w, c);
      case Strip::NewSurface: return new_surface(e.slot, w, c);
      case Strip::SplitRight: return split(e.slot, SplitDirection::Right, w, c);
      case Strip::SplitDown: return split(e.slot, SplitDirection::Down, w, c);
    }
  };
  // clang-format on
  std::visit(
      [&]<typename A>(const A& a) {
        // The last branch is a plain else, so an alternative added to `ChromeAction` would land in
        // `tab_strip` and fail to compile there unless it converts to a tab strip event. Give a
        // new kind its own branch.
        if constexpr (std::is_same_v<A, Bar>)
          title_bar(a);
        else if constexpr (std::is_same_v<A, SidebarAction>)
          sidebar(a);
        else
          tab_strip(a);
      },
      action);
}

// Popovers go first so that none stays open over the panel. The redraw is asked for even when a
// layer of higher priority keeps the panel shut, since the popovers may have changed.
void RootView::open_settings_section(std::optional<SettingsSection> section, ui::Window& w,
                                     ui::Context<RootView>& c) {
  dismiss_popovers(c);
  if (Overlays::of(*this, c.app()).allows(Overlays::Layer::SettingsPanel))
    settings_host_->open(section, w, c.app());
  c.notify();
}

// The check is requested before the settings open and does not depend on them: it runs even when
// `open_settings_section` finds that the panel is not allowed.
void RootView::check_for_updates(ui::Window& w, ui::Context<RootView>& c) {
  account_service_.update(c.app(), [](AccountService& s, ui::Context<AccountService>& sc) {
    s.request_version_check(sc);
  });
  open_settings_section(SettingsSection::Updates, w, c);
}

// A failed launch is only logged; the user sees no message from here.
void RootView::create_diagnostics_report() {
  if (auto started = diagnose::launch_diagnose(); !started)
    log::warn("korvik_desktop::ui::sidebar", "the diagnostics report did not start: {}",
              started.error().text());
}

// ---- the whole tree

ui::AnyElement RootView::render(ui::Window& win, ui::Context<RootView>& cx) {
  ui::App& app = cx.app();
  // English is the default when the services were not installed. The flag is read once here and
  // handed down, so one frame does not mix two languages.
  const bool english = !app.has_global<Services>() || app.global<Services>().english;
  const Keymap keymap = settings_service::keymap(app);
  const auto weak = cx.weak_entity();

  ui::AnyElement title_bar = render_title_bar(keymap, english, win, cx);

  // The sidebar and the phone link's listing, from this frame's summaries.
  std::vector<WorkspaceSummary> summaries;
  // The summaries are built once and shared by the sidebar and the feed. With the sidebar hidden
  // and a feed present they are still built and published, so the phone's listing stays current;
  // with neither, the work is skipped.
  if (sidebar_visible_ || workspace_feed_) summaries = workspace_summaries(english, cx);
  if (workspace_feed_) publish_workspaces(summaries, app);
  std::optional<ui::AnyElement> sidebar_el;
  if (sidebar_visible_) sidebar_el = render_sidebar(summaries, keymap, english, cx);

  // The zero minimum width lets the column shrink below the width of its content. Without it, a
  // flex item would keep its content's width and push past the window's edge beside the sidebar.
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
                                      .child(render_slots(english, win, cx)));
  // The panel is a child of the main column, after the slots, so it covers the terminals but
  // leaves the sidebar and the title bar visible.
  if (mac_pairing_panel_.read(app).is_open()) main_column.child(mac_pairing_panel_);
  ui::Div body =
      std::move(ui::div().id("body").flex().flex_row().flex_1().min_h(ui::px(0)).w_full());
  if (sidebar_el) body.child(std::move(*sidebar_el));
  body.child(std::move(main_column));

  // The capture handler sees a key on its way down to the focused element, before a terminal can
  // consume it. `on_key_down` below gets the keys that come back up unhandled, so the two are not
  // interchangeable.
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
  // Presses are also taken in the capture phase and for all five buttons listed below, so an open
  // popover can be dismissed even when the element under the pointer handles the press itself.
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
  // The layers are added last because later children draw over earlier ones; added before the
  // body, they would be hidden behind it.
  render_layers(root, english, win, cx);
  return root;
}

// ---- the title bar

ui::AnyElement RootView::render_title_bar(const Keymap& keymap, bool english, ui::Window& win,
                                          ui::Context<RootView>& cx) {
  const Tab& active = tabs_.active_tab();
  chrome::TitleBarInput bar;
  bar.title = workspace_title(active, english, cx.app());
  const PaneId current = active.focused;
  // The history may still name panes that can no longer be focused. This test is passed to both
  // queries, so a button is enabled when a usable entry lies in its direction and not merely when
  // the history has entries.
  auto usable = [this, current](PaneId c) { return focus_history::is_usable(tabs_, current, c); };
  bar.can_go_back = focus_history_.can_go_back(usable);
  bar.can_go_forward = focus_history_.can_go_forward(usable);
  bar.new_menu_open = new_menu_open_;
  bar.maximized = win.is_maximized();
  bar.english = english;
  return chrome::title_bar(bar, keymap, chrome_listener<chrome::TitleBarAction>(cx.weak_entity()));
}

// ---- the sidebar

std::optional<ui::AnyElement> RootView::render_sidebar(
    const std::vector<WorkspaceSummary>& summaries, const Keymap& keymap, bool english,
    ui::Context<RootView>& cx) {
  // The input is gathered separately from the drawing: `sidebar_input` is const and reads the
  // model, and the result is passed on with the listener that routes clicks back to
  // `on_chrome_action`.
  ui::App& app = cx.app();
  return sidebar_render(sidebar_input(summaries, english, app), SettingsService::global(app),
                        keymap, chrome_listener<SidebarAction>(cx.weak_entity()));
}

// What the sidebar shows: the machine rows, this PC's id, the open picker and one card
// per workspace, under its focused pane's Mac when that Mac has a row.
SidebarInput RootView::sidebar_input(const std::vector<WorkspaceSummary>& summaries, bool english,
                                     ui::App& app) const {
  const AccountService& account = account_service_.read(app);
  const MacPairingPanel& panel = mac_pairing_panel_.read(app);
  const std::vector<MachineInfo> machines = root::machine_list(account.machines(), computer_name_);
  // The lookup refers to the panel by reference and is meant for this call alone; do not store it
  // in the returned input.
  const LinkStateLookup lookup = [&panel](std::string_view id) {
    return panel.machine_link_state(id);
  };
  SidebarInput in;
  // `machine_list` puts in an entry for this PC when the account lists none, so this loop finds
  // one even when signed out. The first match wins.
  for (const MachineInfo& m : machines)
    if (m.is_this_machine) {
      in.local_machine = m.machine_id;
      break;
    }
  in.machines =
      sidebar::machine_rows(machines, lookup, account.utc_offset_secs(), english, offer_all_macs_);
  // The offer holds pointers to machine entries, so the id, name and online flag are copied into
  // the picker before the local list goes away. The notices are moved out last, once the offer is
  // no longer needed.
  if (panel.picker_open()) {
    MacOffer offer = sidebar::mac_entries(machines, lookup, offer_all_macs_);
    MacPicker picker;
    for (const MachineInfo* m : offer.macs)
      picker.macs.push_back({m->machine_id, m->name, m->online});
    picker.notices = std::move(offer.notices);
    in.picker = std::move(picker);
  }
  const TabId active = tabs_.active_tab().id;
  for (const WorkspaceSummary& w : summaries) {
    WorkspaceCard card;
    // Each card starts under this PC and moves to a Mac when the focused pane is remote and that
    // Mac has a row. With focus on a pane of "m1" and no row for "m1", the card stays under this
    // PC; without this default it would belong to no visible machine.
    card.machine = in.local_machine;
    if (const PaneSource* s = tabs_.pane_source(w.focused_pane);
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
    // A summary whose tab is no longer found still gets its card, just without a colour of its
    // own.
    if (const Tab* t = tabs_.find_tab(w.tab)) card.color = t->color;
    card.tab = w.tab;
    card.active = w.tab == active;
    in.cards.push_back(std::move(card));
  }
  in.account.logged_in = account.logged_in();
  in.account.session_expired = account.model().session_expired;
  in.account.update = account.update_status();
  in.help_menu_open = help_menu_open_;
  in.english = english;
  return in;
}

// ---- the slots

// The tab strips' scroll handles: entries of gone slots go, visible tabs follow.
void RootView::sync_tab_strip_scroll() {
  // Slots are gathered from all tabs, not just the active one, so switching to another workspace
  // and back keeps each strip's scroll position. Dropping the rest keeps the map from growing as
  // slots are closed.
  if (!tab_strip_scroll_.empty()) {
    std::set<SlotId> slots;
    for (const Tab& t : tabs_.tabs())
      for (const auto& [slot, stack] : t.stacks) slots.insert(slot);
    std::erase_if(tab_strip_scroll_, [&](const auto& e) { return !slots.contains(e.first); });
  }
  // A new slot gets an entry that records the visible pane without scrolling. Later, if the record
  // says pane 3 and the stack shows pane 5, the record is updated and the strip scrolls to the
  // active index. Because the record then matches, the next frame leaves the user's own scrolling
  // alone.
  for (const auto& [slot, stack] : tabs_.active_tab().stacks) {
    const PaneId visible = stack.visible();
    auto it = tab_strip_scroll_.find(slot);
    if (it == tab_strip_scroll_.end()) {
      tab_strip_scroll_.emplace(slot, TabStripScroll{ui::ScrollHandle(), visible});
    } else if (it->second.visible != visible) {
      it->second.visible = visible;
      it->second.handle.scroll_to_item(stack.active);
    }
  }
}

ui::Div RootView::render_slots(bool english, ui::Window& win, ui::Context<RootView>& cx) {
  ui::App& app = cx.app();
  const auto weak = cx.weak_entity();
  const Tab& active = tabs_.active_tab();
  sync_tab_strip_scroll();
  // This is the last measured size when the viewport and the sidebar state are unchanged, and
  // otherwise an estimate. The canvas below measures the real size and corrects it for the next
  // frame.
  const ui::Size area = pane_area_size(*pane_area_, win.viewport_size(), sidebar_visible_);
  const SlotId focused_slot = active.focused_slot();
  ui::Div pane_area_el = std::move(ui::div()
                                       .id("pane-area")
                                       .relative_pos()
                                       .flex_1()
                                       .min_h(ui::px(0))
                                       .w_full()
                                       .overflow_hidden()
                                       .bg(theme::border_subtle()));
  // Measures the area: a size other than the one laid out draws again.
  pane_area_el.child(
      ui::canvas(
          [cache = pane_area_, sidebar = sidebar_visible_](ui::Bounds bounds, ui::Window& w,
                                                           ui::App&) {
            const ui::Size v = w.viewport_size();
            const ui::Size m = bounds.size;
            // The size the layout used must be worked out before the cache is overwritten.
            // Afterwards the cache would return the new measurement and the comparison below would
            // find no difference.
            const ui::Size used = pane_area_size(*cache, v, sidebar);
            // The cache is left untouched when nothing changed. The lambda holds the cache pointer
            // and the sidebar state of its own frame, so it does not need the root view to compare
            // them.
            if (cache->sidebar == sidebar && cache->viewport == v && cache->size == m) return;
            *cache = PaneAreaCache{v, m, sidebar};
            // Half a pixel of difference is tolerated. With 800 used and 800.3 measured, the cache
            // is updated without a redraw; with 802 measured, another frame is drawn. That frame
            // reads 802 from the cache, so a stable size does not redraw again.
            if (std::abs(used.width - m.width) > 0.5f || std::abs(used.height - m.height) > 0.5f)
              w.refresh();
          },
          [](ui::Bounds, ui::Window&, ui::App&) {})
          .absolute()
          .left(ui::px(0))
          .top(ui::px(0))
          .size_full());
  const settings::Settings& settings = SettingsService::global(app);
  // Rectangles are relative to the pane area, which is why they start at 0, 0. The area has the
  // border colour as its background and each slot paints over it, so whatever the layout leaves
  // free between slots shows as a dividing line.
  for (const auto& [slot, rect] : active.layout.layout(Rect{0, 0, area.width, area.height}, 1)) {
    auto stack_it = active.stacks.find(slot);
    if (stack_it == active.stacks.end()) continue;
    const Stack& stack = stack_it->second;
    const PaneId visible = stack.visible();
    // A slot is drawn only when it has a stack and its visible pane has a view. A pane that is in
    // the model but not yet synced leaves its slot empty for the frame instead of dereferencing a
    // missing entry.
    auto view_it = pane_views_.find(visible);
    if (view_it == pane_views_.end()) continue;
    tab_bar::TabStripInput strip;
    strip.slot = slot;
    for (PaneId p : stack.panes) strip.tabs.push_back({p, pane_title(p, english, app)});
    strip.active = stack.active;
    strip.focused_slot = slot == focused_slot;
    strip.english = english;
    // `sync_tab_strip_scroll` ran earlier in this frame, so the strip shares its stored handle and
    // keeps its position from frame to frame.
    if (auto s = tab_strip_scroll_.find(slot); s != tab_strip_scroll_.end())
      strip.scroll = s->second.handle;
    ui::AnyElement strip_el =
        tab_bar::tab_strip(strip, settings, chrome_listener<tab_bar::TabStripEvent>(weak));
    // The listener keeps the pane id and not the slot, so a press focuses the pane that was on
    // screen when this frame was drawn. It sits on the terminal part alone; the strip reports its
    // clicks through its own listener.
    auto press = [weak, visible](const ui::MouseDownEvent&, ui::Window& w, ui::App& a) {
      with_root(weak, w, a, [visible](RootView& r, ui::Window& w, ui::Context<RootView>& c) {
        r.focus_pane(visible, w, c);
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
  return pane_area_el;
}

// ---- the layers

void RootView::render_layers(ui::Div& root, bool english, ui::Window& win,
                             ui::Context<RootView>& cx) {
  // The order of the children is the stacking order: settings panel, colour menu, phone pairing,
  // sign-in and finally the required update, which covers the rest. Keep it in line with the
  // priorities in `Overlays`, or keys would go to a layer that is drawn underneath another.
  ui::App& app = cx.app();
  const auto weak = cx.weak_entity();
  if (settings_host_->panel_open())
    root.child(SettingsHost::render_panel(settings_host_->view(), english));
  if (color_menu_) {
    chrome::ColorMenuInput input;
    // When the tab was closed while its menu was open, no current colour is marked and the menu is
    // still drawn.
    if (const Tab* t = tabs_.find_tab(color_menu_->first)) input.current = t->color;
    input.press = color_menu_->second;
    input.viewport = win.viewport_size();
    input.english = english;
    // The tab id is copied because the listener runs after this frame, when `color_menu_` may be
    // empty or belong to another tab.
    const TabId tab = color_menu_->first;
    root.child(chrome::color_menu(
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
        }));
  }
  if (phone_pairing_dialog_.read(app).is_open()) root.child(phone_pairing_dialog_);
  if (sign_in_dialog_.read(app).is_open()) root.child(sign_in_dialog_);
  // The overlay depends on the account service's update status and not on a flag of its own, so it
  // goes away by itself once that status no longer requires an update.
  if (auto required = update_required(app))
    root.child(update_banner::render_required_overlay(english, required->min_version,
                                                      required->download_url, focus_handle_));
}

}  // namespace korvik
