// The main window's element tree: the title bar, the body row (sidebar and main column
// with the pane area), and the modal layers drawn over them in reverse priority order.
#include <cmath>
#include <set>

#include "app/src/chrome/menus.h"
#include "app/src/chrome/tab_strip.h"
#include "app/src/chrome/title_bar.h"
#include "app/src/root/root_view.h"
#include "app/src/ui/controls/fonts.h"
#include "app/src/ui/controls/theme_colors.h"
#include "app/src/ui/services.h"
#include "app/src/ui/settings_service.h"
#include "app/src/ui/update_banner.h"

namespace korvik {

namespace {

// Where the sidebar goes until the chrome draws it: its 290 px column.
ui::AnyElement sidebar_placeholder() {
  return ui::div()
      .id("sidebar")
      .flex_none()
      .w(ui::px(290))
      .h_full()
      .bg(theme::sidebar_background());
}

Keymap current_keymap(ui::App& app) {
  if (app.has_global<SharedSettings>()) return SettingsService::entity(app).read(app).keymap();
  return Keymap::from_bindings({});
}

// An update of the root view through a weak handle, from a listener of this frame.
template <typename F>
void with_root(const ui::WeakEntity<RootView>& weak, ui::Window& window, ui::App& app, F&& f) {
  weak.update(app, [&](RootView& r, ui::Context<RootView>& cx) { f(r, window, cx); });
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

  // The phone link's listing, from this frame's summaries.
  if (workspace_feed) publish_workspaces(cx);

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
  if (sidebar_visible) body.child(sidebar_placeholder());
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
