// The settings service: the UI entity that owns the live settings and everything that
// follows from them (theme and palette, UI language, font generation, scrollback limit,
// key bindings). Every change of a setting goes through it: it records the value to
// store, saves each setting 300 ms after its last change on the background executor,
// applies the side effects and notifies its observers.
//
//   SettingsService::init(app);                            // once, before any window
//   settings_service::set_setting(app, SettingId::FontSize, settings::number_value(...));
//   const auto& s = SettingsService::global(app);          // read access for views
//   settings_service::run_shutdown_hook();                 // at quit: writes what is pending
//
// Locks, always in this order: the flush lock, the pending lock (never held while
// writing), then the settings file's own lock inside settings_store::write.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/services/services.h"
#include "model/keymap/keymap.h"
#include "model/settings/settings.h"
#include "model/theme/theme_file.h"
#include "platform/codec/json.h"
#include "platform/os/io_error.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/window.h"

namespace korvik {

using settings::SettingId;
using SettingsRecord = settings::Settings;
using AccentColorValue = settings::AccentColor;

// Changes still to reach "settings.json", shared by the service, its save tasks, the
// reset flush and the shutdown hook.
struct PendingSettings {
  std::optional<std::filesystem::path> path;
  std::mutex pending_lock;
  std::map<std::string, std::optional<codec::Json>> pending;  // by dotted key; none removes
  std::mutex flush_lock;                                      // held for the whole of one write
};

class SettingsService;

// The UI global that makes the service reachable from the main thread.
struct SharedSettings {
  ui::Entity<SettingsService> entity;
};

class SettingsService {
 public:
  static constexpr std::chrono::milliseconds kSaveDelay{300};

  struct InitOptions {
    // The settings file; none for a service that cannot save (every write then fails).
    std::optional<std::filesystem::path> path;
    // The user themes; read from the themes folder when absent.
    std::optional<std::vector<ThemeEntry>> user_themes;
  };

  // Reads the settings file, sets the active theme, the scrollback limit, the key map and
  // the UI language (Services::english), fills the shutdown hook and installs
  // SharedSettings.
  static void init(ui::App& app);
  static void init(ui::App& app, InitOptions options);
  static const SettingsRecord& global(ui::App& app);
  static ui::Entity<SettingsService> entity(ui::App& app);

  // ---- entity operations (inside an update of the entity)
  // Applies a value maker's value; a refused or absent value changes nothing.
  void set_setting(SettingId id, const std::optional<codec::Json>& value,
                   ui::Context<SettingsService>& cx);
  void set_accent_color(const AccentColorValue& accent, ui::Context<SettingsService>& cx);
  void set_terminal_themes(std::string_view light, std::string_view dark,
                           ui::Context<SettingsService>& cx);
  void set_shortcuts(const codec::Json& bindings, ui::Context<SettingsService>& cx);
  void reset_setting(SettingId id, ui::Context<SettingsService>& cx);
  void reset_workspace_colors(ui::Context<SettingsService>& cx) {
    reset_setting(SettingId::WorkspaceColors, cx);
  }
  void reset_shortcuts(ui::Context<SettingsService>& cx) {
    reset_setting(SettingId::ShortcutBindings, cx);
  }
  void reset_all(ui::Context<SettingsService>& cx);
  void set_user_themes(const std::vector<ThemeEntry>& user_themes,
                       ui::Context<SettingsService>& cx);
  // The same with the catalogue already merged (off the UI thread, by theme_file::catalog).
  void set_theme_catalog(ThemeCatalog catalog, ui::Context<SettingsService>& cx);
  void set_system_dark(bool dark, ui::App& app);
  // After the record changed: side effects, the save timer, the notification.
  void setting_changed(SettingId id, ui::Context<SettingsService>& cx);
  void apply_theme(ui::App& app);

  // Writes every pending change now, on the calling thread.
  static void flush(PendingSettings& pending);

  const SettingsRecord& settings() const { return settings_; }
  const ThemeCatalog& theme_catalog() const { return catalog_; }
  uint64_t font_generation() const { return font_generation_; }
  bool window_dark() const { return window_dark_; }
  // The key bindings in force (the key map is rebuilt from them).
  const std::map<std::string, std::optional<std::string>>& key_bindings() const {
    return key_bindings_;
  }
  // Rebuilt on every change of "shortcuts.bindings" and after a reset.
  const Keymap& keymap() const { return keymap_; }
  const std::shared_ptr<PendingSettings>& pending() const { return pending_; }
  size_t running_save_tasks() const;

 private:
  SettingsService() = default;
  void schedule_save(SettingId id, ui::App& app);
  void apply_language(ui::App& app);
  void apply_scrollback();

  SettingsRecord settings_;
  std::map<std::string, std::optional<std::string>> key_bindings_;
  Keymap keymap_ = Keymap::from_bindings({});
  ThemeCatalog catalog_;
  std::shared_ptr<PendingSettings> pending_;
  std::map<SettingId, ui::Timer> save_tasks_;
  uint64_t font_generation_ = 0;
  bool window_dark_ = true;
};

namespace settings_service {

// The key map in force: the settings' own, the defaults (built once) while no settings
// service runs.
const Keymap& keymap(ui::App& app);

// The name of an I/O error's kind for logs ("NotFound", "PermissionDenied", ...).
std::string_view io_error_kind(const os::IoError& error);

// The operations above through SharedSettings, as an update of the entity.
void set_setting(ui::App& app, SettingId id, const std::optional<codec::Json>& value);
void set_appearance(ui::App& app, std::string_view label);
void reset_setting(ui::App& app, SettingId id);
// Passes the window's appearance to the service now and on every change for the rest of
// the window's life.
void on_window_appearance(ui::Window& window);

// What the reset-all action needs of the settings view.
class SettingsViewHooks {
 public:
  virtual ~SettingsViewHooks() = default;
  virtual void refresh_number_fields() = 0;
  virtual void set_shell_choice_failed(bool failed) = 0;
  virtual void sync_command_field() = 0;
  virtual void refresh_shells() = 0;
  virtual void refresh_shortcut_list() = 0;
  virtual void notify() = 0;
};
// The settings view's "reset all" action. The automatic shell choice is stored through
// set_shell_choice, whose failure the view shows.
void reset_all_settings(ui::App& app, SettingsViewHooks& view,
                        const std::function<std::expected<void, os::IoError>()>& set_shell_choice);

// Row actions for the settings rows. Keyboard: "space" or "enter" with no modifier
// stops the key and writes unless the key repeats. Mouse: a pointer click writes; a
// click the framework made from the keyboard is ignored (the key handler wrote).
ui::KeyDownFn toggle_key_action(SettingId id, bool shown_on);
ui::ClickFn toggle_click_action(SettingId id, bool shown_on);
ui::KeyDownFn segment_key_action(SettingId id, std::string label);
ui::ClickFn segment_click_action(SettingId id, std::string label);
ui::KeyDownFn appearance_key_action(std::string label);
ui::ClickFn appearance_click_action(std::string label);
ui::ClickFn theme_pair_action(std::string light, std::string dark);
ui::ClickFn reset_setting_action(SettingId id);
ui::ClickFn reset_workspace_colors_action();
// Resets the shortcuts, then has the list show them.
ui::ClickFn reset_shortcuts_action(std::function<void(ui::App&)> refresh_list);

// Flushes the pending changes of the first service started in this process (at quit).
void run_shutdown_hook();

}  // namespace settings_service
}  // namespace korvik
