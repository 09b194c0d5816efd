/*
 * Carries a request to show Settings to a window or a panel, and makes sure a typed number is
 * written before either goes away. SettingsHost::open first selects the section, then activates a
 * live settings window, opens a new one, or falls back to the panel inside the main window. A
 * settings window finds its view again through a map from window id to a weak view handle, which
 * settings_window::close uses to commit before it saves the frame. The same commit runs from the
 * settings window's close request and from the main window's.
 */
#include "app/src/settings/settings_host.h"

#include <cmath>
#include <map>
#include <typeindex>
#include <vector>

#include "app/src/chrome/title_bar.h"
#include "app/src/services/services.h"
#include "app/src/settings/sections/sections.h"
#include "app/src/widgets/fonts.h"
#include "app/src/widgets/layer_frame.h"
#include "app/src/widgets/theme_colors.h"
#include "model/i18n/messages.h"
#include "model/logger.h"
#include "model/settings/ui_state.h"
#include "model/text/utf8_text.h"
#include "platform/os/environment.h"
#include "platform/os/monitors.h"

namespace korvik {
namespace {

using i18n::MessageId;
using ui::px;

constexpr const char* kAppId = "app.korvik.desktop";

bool english(ui::App& app) { return app.global<Services>().english; }

std::string title_text(bool english) {
  return std::string(i18n::text(english, MessageId::Settings));
}

// Has to run while the view still exists and before the window or panel goes, so the closing paths
// below call it first.
void commit_numbers(const ui::Entity<SettingsView>& view, ui::App& app) {
  view.update(app,
              [](SettingsView& v, ui::Context<SettingsView>& cx) { v.commit_number_fields(cx); });
}

// The displays as logical rectangles, in the framework's display order.
std::vector<ui::Bounds> displays() {
  std::vector<ui::Bounds> out;
  for (os::MonitorHandle h : os::enumerate_monitors()) {
    auto r = os::monitor_record(h);
    if (!r) continue;
    // Device pixels become logical ones by dividing by dpi / 96: at 144 dpi the scale is 1.5, so a
    // monitor 2880 pixels wide counts as 1920. A monitor without a dpi value counts as unscaled.
    const float scale = r->dpi ? static_cast<float>(*r->dpi) / 96.0f : 1.0f;
    // A dpi of 0 would give a scale of 0 and a division by zero in the lines below; 1 is used
    // instead.
    const float s = scale > 0 ? scale : 1.0f;
    out.push_back(
        {{r->monitor.left / s, r->monitor.top / s},
         {(r->monitor.right - r->monitor.left) / s, (r->monitor.bottom - r->monitor.top) / s}});
  }
  return out;
}

// All four edges count as inside, so a point on a border shared by two displays goes to the one
// earlier in the list: with displays spanning 0 to 1920 and 1920 to 3840, x = 1920 gives index 0.
// A point outside every display gives none.
std::optional<int> display_holding(ui::Point p, const std::vector<ui::Bounds>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    const ui::Bounds& d = list[i];
    if (d.origin.x <= p.x && p.x <= d.origin.x + d.size.width && d.origin.y <= p.y &&
        p.y <= d.origin.y + d.size.height)
      return static_cast<int>(i);
  }
  return std::nullopt;
}

// The view each settings window shows, by window id.
struct SettingsWindowViews {
  std::map<uint64_t, ui::WeakEntity<SettingsView>> views;
};

// Gives none when no settings window has been recorded yet, when this id is unknown, or when the
// view has died. In the last case the stale entry is erased on the way.
std::optional<ui::Entity<SettingsView>> shown_view(uint64_t window, ui::App& app) {
  if (!app.has_global<SettingsWindowViews>()) return std::nullopt;
  auto& views = app.global<SettingsWindowViews>().views;
  auto it = views.find(window);
  if (it == views.end()) return std::nullopt;
  auto view = it->second.upgrade();
  if (!view) views.erase(it);
  return view;
}

// Creates the map on first use. Entries of windows that no longer exist are dropped here, so the
// map does not grow with each reopening, and the handle is stored weak so the map does not keep a
// view alive.
void remember_view(uint64_t window, const ui::Entity<SettingsView>& view, ui::App& app) {
  if (!app.has_global<SettingsWindowViews>()) app.set_global(SettingsWindowViews{});
  auto& views = app.global<SettingsWindowViews>().views;
  std::erase_if(views, [&](const auto& e) { return !app.window(e.first); });
  views.insert_or_assign(window, view.downgrade());
}

// X11 keeps window positions and sizes in 16 bits.
bool fits_x11(float v) { return std::isfinite(v) && v >= -32768.0f && v <= 32767.0f; }

}  // namespace

// ---- the settings window

namespace settings_window {

Frame initial_frame(ui::Bounds main_window) {
  const std::vector<ui::Bounds> list = displays();
  const ui_state::UiState state = ui_state::load();
  if (state.settings_frame) {
    auto [x, y, w, h] = *state.settings_frame;
    // One value that is not finite or does not fit rejects the whole remembered frame, and
    // placement goes on as if none had been saved.
    if (fits_x11(x) && fits_x11(y) && fits_x11(w) && fits_x11(h)) {
      w = std::isnan(w) ? kMinimumSize.width : std::max(w, kMinimumSize.width);
      h = std::isnan(h) ? kMinimumSize.height : std::max(h, kMinimumSize.height);
      // The centre is taken after the size was raised, and it decides the display, not the corner:
      // a 980 by 680 frame at (1800, 100) has its centre at (2290, 440) and so belongs to a
      // display that starts at x = 1920.
      const ui::Point centre{x + w / 2, y + h / 2};
      return {{{x, y}, {w, h}}, display_holding(centre, list)};
    }
  }
  const ui::Point main_centre{main_window.origin.x + main_window.size.width / 2,
                              main_window.origin.y + main_window.size.height / 2};
  std::optional<int> display = display_holding(main_centre, list);
  std::optional<ui::Bounds> area;
  // When the main window's centre is on no display, the first display still serves for centring,
  // but `display` stays empty. With no displays at all the origin stays (0, 0).
  if (display)
    area = list[static_cast<size_t>(*display)];
  else if (!list.empty())
    area = list.front();
  ui::Point origin{0, 0};
  // On a 1920 by 1080 display at (0, 0) this gives (470, 200). The display's own origin is added,
  // so the result is in the shared desktop coordinates.
  if (area)
    origin = {area->origin.x + std::round((area->size.width - kDefaultSize.width) / 2),
              area->origin.y + std::round((area->size.height - kDefaultSize.height) / 2)};
  return {{origin, kDefaultSize}, display};
}

ui::WindowOptions window_options(const Frame& frame, bool english) {
  ui::WindowOptions o;
  o.title = title_text(english);
  o.bounds = frame.bounds;
  o.display = frame.display;
  o.min_size = kMinimumSize;
  o.resizable = true;
  o.minimizable = false;  // a hint: not every window manager honours it
  o.decorations = false;  // the window draws its own title bar
  o.app_id = kAppId;
  o.focus = true;
  o.show = true;
  o.dialog = true;
  return o;
}

void save_frame(ui::Window& window) {
  const ui::Bounds b = window.restore_bounds();
  ui_state::UiState state = ui_state::load();
  // The order x, y, width, height must match the unpacking in initial_frame.
  state.settings_frame = std::array<float, 4>{b.origin.x, b.origin.y, b.size.width, b.size.height};
  state.save();
}

// Returns false for an unknown id and for a window whose root is not a SettingsWindow, so a wrong
// id cannot close another window.
bool close(uint64_t id, ui::App& app) {
  ui::Window* w = app.window(id);
  if (!w || !settings_host::is_settings_window(app, id)) return false;
  return ui::WindowHandle{id}.update(app, [&](ui::Window& win, ui::App& a) {
    // Commit and save come before close_window, since both need what it removes. If the view is
    // already gone the commit is skipped, but the frame is still saved.
    if (auto view = shown_view(id, a)) commit_numbers(*view, a);
    save_frame(win);
    a.close_window(id);
  });
}

bool activate(uint64_t id, ui::App& app) {
  return ui::WindowHandle{id}.update(app, [](ui::Window& w, ui::App&) { w.activate(); });
}

}  // namespace settings_window

SettingsWindow::SettingsWindow(ui::Entity<SettingsView> v, ui::Window& window, ui::App& app)
    : view(std::move(v)), english(korvik::english(app)) {
  // Does the same two steps as settings_window::close, for a close that is requested of the window
  // itself.
  close_request_ = window.on_close_request([v = view](ui::Window& w, ui::App& a) {
    commit_numbers(v, a);
    settings_window::save_frame(w);
    return true;
  });
  // Lost focus returns to the view's own handle. The weak capture makes this do nothing once the
  // view is gone.
  focus_lost_ = window.on_focus_lost([v = view.downgrade()](ui::Window& w, ui::App& a) {
    if (auto view = v.upgrade()) w.focus(view->read(a).focus_handle());
  });
}

ui::AnyElement SettingsWindow::render(ui::Window& window, ui::Context<SettingsWindow>& cx) {
  const bool en = korvik::english(cx.app());
  // The language is read on each render, so a switch shows in an open window. `english` remembers
  // which language the window title was last set in, and the title is rewritten only when that
  // changes.
  if (en != english) {
    english = en;
    window.set_title(title_text(en));
  }
  ui::Div root = ui::div();
  settings::text_root(root);
  root.size_full()
      .flex()
      .flex_col()
      .child(titlebar::dialog_titlebar(title_text(en)))
      .child(ui::div().flex_1().min_h(px(0)).child(view));
  return root;
}

// ---- the host

SettingsHost SettingsHost::create(ui::Entity<AccountService> account, ui::Window& main_window,
                                  ui::App& app) {
  SettingsHost host(SettingsView::create(std::move(account), app),
                    settings_host::is_panel_mode(os::get_env("KORVIK_SETTINGS_HOST")));
  // The panel lives in the main window: its typed number is written before the window
  // (and with it the program) goes.
  host.main_close_ =
      main_window.on_close_request([v = host.view_.downgrade()](ui::Window&, ui::App& a) {
        // Runs whether or not the panel is open at that moment.
        if (auto view = v.upgrade()) commit_numbers(*view, a);
        return true;
      });
  return host;
}

void SettingsHost::sync_view(const ui::Entity<SettingsView>& view, ui::WindowHandle window,
                             ui::App& app) {
  view.update(app, [&](SettingsView& v, ui::Context<SettingsView>& cx) { v.shown_in(window, cx); });
}

void SettingsHost::open(std::optional<SettingsSection> section, ui::Window& main_window,
                        ui::App& app) {
  // Selecting comes before the choice of window or panel, so the section applies on every path
  // below, also when the settings are already showing.
  if (section)
    view_.update(app, [&](SettingsView& v, ui::Context<SettingsView>& cx) {
      v.select_section(*section, cx);
    });
  // `window_` is not cleared when the user closes the window directly, so the id alone proves
  // nothing; the app must still know a window by it.
  if (window_ && app.window(*window_)) {
    settings_window::activate(*window_, app);
    return;
  }
  if (!panel_mode_) {
    const settings_window::Frame frame = settings_window::initial_frame(main_window.bounds());
    const ui::WindowOptions options = settings_window::window_options(frame, english(app));
    auto opened =
        app.open_window(options, std::type_index(typeid(SettingsWindow)),
                        [view = view_](ui::Window& w, ui::App& a) -> ui::AnyView {
                          sync_view(view, w.handle(), a);
                          w.focus(view.read(a).focus_handle());
                          // Without this entry settings_window::close would find no view for the
                          // window and would skip the commit.
                          remember_view(w.id(), view, a);
                          return a.new_entity<SettingsWindow>([&](ui::Context<SettingsWindow>&) {
                            return SettingsWindow(view, w, a);
                          });
                        });
    if (opened) {
      window_ = opened->id;
      return;
    }
    log::warn("korvik_desktop::ui::settings::host",
              "korvik: the Settings window did not open ({}); Settings opens as a panel",
              opened.error());
    // Stays set for the life of the host, so later calls go straight to the panel instead of
    // trying a window again.
    panel_mode_ = true;
  }
  // The view is synced only when the panel goes from hidden to shown; opening it again while it is
  // visible just moves the focus.
  if (!panel_open_) {
    panel_open_ = true;
    sync_view(view_, main_window.handle(), app);
  }
  main_window.focus(view_.read(app).focus_handle());
}

void SettingsHost::close(ui::App& app) {
  if (panel_open_) {
    commit_numbers(view_, app);
    panel_open_ = false;
  }
  // settings_window::close commits the numbers itself, so this path has no commit of its own. The
  // id is forgotten afterwards even if the window was already gone.
  if (window_ && app.window(*window_)) settings_window::close(*window_, app);
  window_.reset();
}

ui::AnyElement SettingsHost::render_panel(const ui::Entity<SettingsView>& view, bool english) {
  ui::Div header = ui::div();
  header.flex()
      .flex_row()
      .items_center()
      .justify_between()
      .flex_none()
      .h(px(40))
      .px(px(16))
      .bg(theme::surface())
      .border_b(1)
      .border_color(theme::border())
      .child(ui::div().font_weight(600).text_color(theme::text_strong()).child(title_text(english)))
      .child(ui::div()
                 .id("settings-close")
                 .px(px(8))
                 .cursor_pointer()
                 .text_color(theme::text_muted())
                 .hover([](ui::StyleRefinement& s) { s.text_color(theme::text()); })
                 .on_click([view](const ui::ClickEvent&, ui::Window&, ui::App& a) {
                   // The click goes to the view, not to the host: this function is static and has
                   // no host whose `panel_open_` it could change.
                   view.update(a, [](SettingsView& v, ui::Context<SettingsView>& cx) {
                     v.close_settings(cx);
                   });
                 })
                 .child("\u00D7"));
  ui::Div panel = ui::div();
  settings::text_root(panel);
  return layers::below_title_bar(panel.id("settings-panel"))
      .flex()
      .flex_col()
      .occlude()
      .child(std::move(header))
      .child(ui::div().flex_1().min_h(px(0)).child(view));
}

}  // namespace korvik

namespace korvik::settings_host {

bool is_panel_mode(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string_view v = i18n::trim_white_space(*value);
  // Checked before the loop, which indexes five characters; it also rules out longer words such as
  // "panels".
  if (v.size() != 5) return false;
  // Setting bit 0x20 turns an ASCII capital into its small letter: 'P' (0x50) becomes 'p' (0x70),
  // so "Panel" and "PANEL" both match.
  for (size_t i = 0; i < 5; ++i)
    if (static_cast<char>(v[i] | 0x20) != "panel"[i]) return false;
  return true;
}

// Compares with the type that SettingsHost::open passes to open_window; the two must stay the same
// for windows to be recognised.
bool is_settings_window(const ui::App& app, uint64_t window) {
  return app.root_view_type(window) == std::type_index(typeid(SettingsWindow));
}

void close_all_windows(ui::App& app) {
  // The ids are collected first because closing a window changes the app's window list, which must
  // not happen while it is being walked.
  std::vector<uint64_t> ids;
  for (ui::Window* w : app.windows())
    if (is_settings_window(app, w->id())) ids.push_back(w->id());
  for (uint64_t id : ids) settings_window::close(id, app);
}

}  // namespace korvik::settings_host
