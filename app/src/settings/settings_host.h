// The settings host: the owner of the settings UI inside the main window's root view. It
// holds the one settings view and shows it in a window of its own (remembering its
// frame in "ui-state.json" when it closes) or, with KORVIK_SETTINGS_HOST=panel or after
// a settings window failed to open, as a panel over the main window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/src/account/account_service.h"
#include "app/src/settings/settings_view.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/platform.h"
#include "platform/ui/window.h"

namespace korvik {

// The root view of a settings window: the dialog title bar over the settings view.
class SettingsWindow {
 public:
  SettingsWindow(ui::Entity<SettingsView> view, ui::Window& window, ui::App& app);
  ui::AnyElement render(ui::Window& window, ui::Context<SettingsWindow>& cx);

  ui::Entity<SettingsView> view;
  bool english = true;

 private:
  ui::Subscription close_request_;
  ui::Subscription focus_lost_;
};

class SettingsHost {
 public:
  SettingsHost(ui::Entity<SettingsView> view, bool panel_mode)
      : view_(std::move(view)), panel_mode_(panel_mode) {}
  // The main window's close commits the panel's typed numbers first.
  static SettingsHost create(ui::Entity<AccountService> account, ui::Window& main_window,
                             ui::App& app);

  const ui::Entity<SettingsView>& view() const { return view_; }
  bool panel_mode() const { return panel_mode_; }
  bool panel_open() const { return panel_open_; }
  const std::optional<uint64_t>& window() const { return window_; }

  // Shows the settings (at `section` when given): brings an open settings window to the
  // front, opens one, or shows the panel.
  void open(std::optional<SettingsSection> section, ui::Window& main_window, ui::App& app);
  // Hides the panel and closes an open settings window; the handle is forgotten.
  void close(ui::App& app);
  static ui::AnyElement render_panel(const ui::Entity<SettingsView>& view, bool english);
  // The update of the view each time it is shown in `window`.
  static void sync_view(const ui::Entity<SettingsView>& view, ui::WindowHandle window,
                        ui::App& app);

 private:
  ui::Entity<SettingsView> view_;
  bool panel_mode_ = false;
  bool panel_open_ = false;
  std::optional<uint64_t> window_;
  ui::Subscription main_close_;
};

namespace settings_host {
// "KORVIK_SETTINGS_HOST" trimmed equals "panel", ASCII case ignored.
bool is_panel_mode(const std::optional<std::string>& value);
bool is_settings_window(const ui::App& app, uint64_t window);
// Closes every open settings window, each committing its typed number and remembering
// its frame.
void close_all_windows(ui::App& app);
}  // namespace settings_host

namespace settings_window {
inline constexpr ui::Size kDefaultSize{980, 680};
inline constexpr ui::Size kMinimumSize{820, 540};

struct Frame {
  ui::Bounds bounds;
  std::optional<int> display;  // the display index; none: the framework's default
};
// Where the settings window opens: the remembered frame (raised to the minimum size), or
// the default size centred on the main window's display.
Frame initial_frame(ui::Bounds main_window);
ui::WindowOptions window_options(const Frame& frame, bool english);
// Writes the window's restore bounds into "ui-state.json", keeping the section.
void save_frame(ui::Window& window);
// Commits the typed numbers, remembers the frame and removes the window.
bool close(uint64_t window, ui::App& app);
bool activate(uint64_t window, ui::App& app);
}  // namespace settings_window

}  // namespace korvik
