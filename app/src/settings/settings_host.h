// The settings host: the owner of the settings UI inside the main window's root view (its
// settings view, an open settings window, the panel mode and the panel-open flag), and
// telling the settings windows apart from the other windows so they all close at quit.
// The settings window and its sections are not built yet: in panel mode opening the
// settings shows the (empty) panel, otherwise nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <typeindex>
#include <variant>

#include "app/src/account/account_service.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/focus.h"
#include "platform/ui/window.h"

namespace korvik {

struct SettingsViewEvent {
  struct Close {};
  struct SignIn {
    bool link_google = false;
  };
  struct CheckForUpdates {};
  struct PairPhone {};
  std::variant<Close, SignIn, CheckForUpdates, PairPhone> value;
};

// 11 keeps the section last shown.
using SettingsSection = std::uint8_t;
inline constexpr SettingsSection kLastShownSection = 11;

// The view of the settings, shown in a window of its own or as a panel.
class SettingsView {
 public:
  explicit SettingsView(ui::Entity<AccountService> account) : account_(std::move(account)) {}
  const ui::FocusHandle& focus_handle() const { return focus_; }
  ui::AnyElement render(ui::Window& window, ui::Context<SettingsView>& cx);

 private:
  ui::Entity<AccountService> account_;
  ui::FocusHandle focus_;
};

class SettingsHost {
 public:
  SettingsHost(ui::Entity<SettingsView> view, bool panel_mode)
      : view_(std::move(view)), panel_mode_(panel_mode) {}
  static SettingsHost create(ui::Entity<AccountService> account, ui::App& app);

  const ui::Entity<SettingsView>& view() const { return view_; }
  bool panel_mode() const { return panel_mode_; }
  bool panel_open() const { return panel_open_; }
  const std::optional<uint64_t>& window() const { return window_; }

  void open(SettingsSection section, ui::Window& window, ui::App& app);
  // Hides the panel and closes an open settings window; the handle is forgotten.
  void close(ui::App& app);
  static ui::AnyElement render_panel(const ui::Entity<SettingsView>& view, bool english);

 private:
  ui::Entity<SettingsView> view_;
  bool panel_mode_ = false;
  bool panel_open_ = false;
  std::optional<uint64_t> window_;
};

namespace settings_host {
// "KORVIK_SETTINGS_HOST" trimmed equals "panel", ASCII case ignored.
bool is_panel_mode(const std::optional<std::string>& value);
}  // namespace settings_host

}  // namespace korvik

namespace korvik::settings_host {

// The root view type of a settings window; the settings window registers it.
void set_settings_view_type(std::optional<std::type_index> type);
bool is_settings_window(const ui::App& app, uint64_t window);
// Closes every open window whose root view is a settings window.
void close_all_windows(ui::App& app);

}  // namespace korvik::settings_host
