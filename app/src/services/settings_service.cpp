/*
 * Keeps the settings record in step with what derives from it: key map, composed theme, UI
 * language flag and scrollback size. A single change goes through setting_changed, which updates
 * the derived state, records the stored value in the pending map and starts a delayed save. Saves
 * run on the background executor under two locks: flush_lock, held through a file write, is taken
 * before pending_lock, which guards only the map. A failed write puts its entries back, and
 * run_shutdown_hook flushes what is left. Most free functions reach the service through the
 * SharedSettings global, so init must run first.
 */
#include "app/src/services/settings_service.h"

#include <cerrno>
#include <utility>

#include "ghostty-vt/terminal_settings.h"
#include "model/i18n/language.h"
#include "model/logger.h"
#include "model/settings/settings_store.h"
#include "model/theme/theme_composition.h"
#include "model/theme/theme_store.h"
#include "model/theme/user_themes.h"

namespace korvik {

namespace {
constexpr std::string_view kLogTarget = "korvik_desktop::ui::settings_service";
constexpr uint64_t kMegabyte = 1'000'000;

using Pending = std::map<std::string, std::optional<codec::Json>>;

void log_write_failure(const os::IoError& error) {
  log::warn(kLogTarget,
            "korvik: settings.json could not be written ({}); the change is tried again when the "
            "setting changes "
            "again and when Korvik quits",
            settings_service::io_error_kind(error));
}

// A newer entry for the key wins over the one put back.
void put_back(PendingSettings& pending, Pending taken) {
  // The caller still holds flush_lock here but must have released pending_lock, because locking
  // this mutex twice on one thread would deadlock.
  std::lock_guard lock(pending.pending_lock);
  for (auto& [key, value] : taken) pending.pending.try_emplace(key, std::move(value));
}

// The save task of one setting, after its delay: writes only its own key.
void save_one(PendingSettings& pending, const std::string& key) {
  // Held across both the take and the write, so two saves cannot overlap on the file. The inner
  // lock is released before the write, so a new change need not wait for the disk.
  std::lock_guard flush(pending.flush_lock);
  Pending taken;
  {
    std::lock_guard lock(pending.pending_lock);
    auto it = pending.pending.find(key);
    if (it == pending.pending.end()) return;  // a flush already wrote it
    taken.insert(pending.pending.extract(it));
  }
  auto written = settings_store::write(pending.path, {{key, taken.begin()->second}});
  if (!written) {
    log_write_failure(written.error());
    put_back(pending, std::move(taken));
  }
}

std::map<std::string, std::optional<std::string>> key_map_from(const SettingsRecord& s) {
  return s.shortcut_bindings;
}

struct ShutdownHook {
  std::mutex lock;
  std::function<void()> run;
};
ShutdownHook& shutdown_hook() {
  static ShutdownHook hook;
  return hook;
}
void offer_shutdown_hook(std::shared_ptr<PendingSettings> pending) {
  auto& hook = shutdown_hook();
  std::lock_guard lock(hook.lock);
  if (hook.run) return;  // filled once per process
  // The callback owns a share of the pending map, so unsaved changes can still be written after
  // the service entity is gone.
  hook.run = [pending] { SettingsService::flush(*pending); };
}
}  // namespace

// ---- start

void SettingsService::init(ui::App& app) {
  init(app, InitOptions{settings_store::path(), std::nullopt});
}

void SettingsService::init(ui::App& app, InitOptions options) {
  codec::Json document = codec::Json::object();
  // Without a path, or when the read yields no document, the record is built from an empty object.
  if (options.path) {
    auto read = settings_store::read(*options.path);
    if (auto* doc = std::get_if<settings_store::Document>(&read)) document = std::move(doc->object);
  }
  SettingsService service;
  service.settings_ = SettingsRecord::from_document(document);
  service.pending_ = std::make_shared<PendingSettings>();
  service.pending_->path = options.path;
  offer_shutdown_hook(service.pending_);
  // The dark flag, the record and the catalog are all inputs of theme::compose, so they must be
  // filled in before the call below.
  service.window_dark_ = app.platform().appearance() == ui::Appearance::Dark;
  service.key_bindings_ = key_map_from(service.settings_);
  service.keymap_ = Keymap::from_bindings(service.key_bindings_);
  service.catalog_ =
      theme_file::catalog(options.user_themes ? *options.user_themes : user_themes::load());
  theme::set_active(theme::compose(service.settings_, service.catalog_, service.window_dark_));
  service.apply_scrollback();
  // Starts from the bundle already stored, if there is one, so that setting the language flag
  // keeps its core API client and link host.
  Services services = app.has_global<Services>() ? app.global<Services>() : Services{};
  services.english = i18n::ui_is_english(service.settings_.language);
  app.set_global(std::move(services));
  auto entity = app.new_entity<SettingsService>(
      [&](ui::Context<SettingsService>&) { return std::move(service); });
  app.set_global(SharedSettings{std::move(entity)});
}

ui::Entity<SettingsService> SettingsService::entity(ui::App& app) {
  return app.global<SharedSettings>().entity;
}

const SettingsRecord& SettingsService::global(ui::App& app) {
  return entity(app).read(app).settings_;
}

// ---- changes

void SettingsService::set_setting(SettingId id, const std::optional<codec::Json>& value,
                                  ui::Context<SettingsService>& cx) {
  // No value means there is nothing to set. A false from set_from_json ends the call too, with no
  // save and no notification.
  if (!value) return;
  if (!settings_.set_from_json(id, *value)) return;
  setting_changed(id, cx);
}

void SettingsService::set_accent_color(const AccentColorValue& accent,
                                       ui::Context<SettingsService>& cx) {
  set_setting(SettingId::AccentColor, settings::accent_value(accent), cx);
}

void SettingsService::set_terminal_themes(std::string_view light, std::string_view dark,
                                          ui::Context<SettingsService>& cx) {
  // The two names are set independently: if one yields no value the other is still applied, and
  // each has its own save timer.
  set_setting(SettingId::ThemeLight, settings::theme_name_value(SettingId::ThemeLight, light), cx);
  set_setting(SettingId::ThemeDark, settings::theme_name_value(SettingId::ThemeDark, dark), cx);
}

void SettingsService::set_shortcuts(const codec::Json& bindings, ui::Context<SettingsService>& cx) {
  set_setting(SettingId::ShortcutBindings, bindings, cx);
}

void SettingsService::reset_setting(SettingId id, ui::Context<SettingsService>& cx) {
  settings_.reset_to_default(id);
  setting_changed(id, cx);
}

void SettingsService::setting_changed(SettingId id, ui::Context<SettingsService>& cx) {
  ui::App& app = cx;
  // The key map is rebuilt before the notification at the end, so observers that react to it
  // already read the new bindings.
  if (id == SettingId::ShortcutBindings) {
    key_bindings_ = key_map_from(settings_);
    keymap_ = Keymap::from_bindings(key_bindings_);
  }
  if (id == SettingId::ScrollbackLimit) apply_scrollback();
  if (id == SettingId::FontFamily) ++font_generation_;
  {
    // Recorded before the timer starts, so a flush at shutdown finds the change even if the delay
    // has not run out. A later change of the same key overwrites the entry, and only the newest
    // value reaches the file.
    std::lock_guard lock(pending_->pending_lock);
    pending_->pending.insert_or_assign(std::string(settings::setting_key(id)),
                                       settings_.stored_value(id));
  }
  schedule_save(id, app);
  switch (id) {
    case SettingId::Appearance:
    case SettingId::AccentColor:
    case SettingId::ThemeLight:
    case SettingId::ThemeDark:
    case SettingId::SidebarBackground:
    case SettingId::SidebarTintColor:
      apply_theme(app);
      break;
    case SettingId::Language:
      apply_language(app);
      break;
    default:
      break;
  }
  cx.notify();
}

void SettingsService::schedule_save(SettingId id, ui::App& app) {
  // A weak reference keeps a waiting timer from prolonging the life of the pending map.
  std::weak_ptr<PendingSettings> weak = pending_;
  std::string key(settings::setting_key(id));
  // Replacing the stored timer cancels the previous one: one write per burst.
  save_tasks_[id] = app.set_timeout(kSaveDelay, [weak, key](ui::App& app) {
    auto pending = weak.lock();
    if (!pending) return;
    // The job takes its own share of the map. Replacing the timer no longer stops it from here on,
    // which does no harm: save_one writes whatever value is pending when it runs, and a second job
    // for the key finds nothing.
    app.background_executor().submit([pending, key] { save_one(*pending, key); });
  });
}

size_t SettingsService::running_save_tasks() const {
  size_t n = 0;
  // A timer that has fired leaves its entry in the map, so the size of the map would count too
  // many.
  for (const auto& [id, timer] : save_tasks_) n += timer.active() ? 1 : 0;
  return n;
}

void SettingsService::reset_all(ui::Context<SettingsService>& cx) {
  ui::App& app = cx;
  settings_ = SettingsRecord::defaults();
  key_bindings_ = key_map_from(settings_);
  keymap_ = Keymap::from_bindings(key_bindings_);
  ++font_generation_;
  terminal_settings::set_scrollback_bytes(terminal_settings::kDefaultScrollbackBytes);
  // Dropping the timers cancels the delayed saves; the entries they would have written are
  // replaced below.
  save_tasks_.clear();
  apply_theme(app);
  apply_language(app);
  {
    std::lock_guard lock(pending_->pending_lock);
    // An absent value stands for removing the key from the file. It overwrites any value still
    // waiting, so an older change cannot be written after the reset.
    for (SettingId id : settings::all_setting_ids())
      pending_->pending.insert_or_assign(std::string(settings::setting_key(id)), std::nullopt);
  }
  // At once, without the delay: the file loses every known key in one write.
  app.background_executor().submit([pending = pending_] { flush(*pending); });
  cx.notify();
}

void SettingsService::set_user_themes(const std::vector<ThemeEntry>& user_themes,
                                      ui::Context<SettingsService>& cx) {
  set_theme_catalog(theme_file::catalog(user_themes), cx);
}

void SettingsService::set_theme_catalog(ThemeCatalog catalog, ui::Context<SettingsService>& cx) {
  catalog_ = std::move(catalog);
  apply_theme(cx);
  cx.notify();
}

void SettingsService::set_system_dark(bool dark, ui::App& app) {
  // The system appearance is an input of the theme and not a setting, so a change of it is never
  // put into the pending map.
  if (dark == window_dark_) return;
  window_dark_ = dark;
  apply_theme(app);
}

void SettingsService::apply_theme(ui::App& app) {
  ActiveTheme next = theme::compose(settings_, catalog_, window_dark_);
  // An unchanged result skips the redraw of all windows, which lets callers apply the theme
  // without first checking whether their change affects it.
  if (next == theme::current()) return;
  theme::set_active(next);
  app.refresh_windows();
}

void SettingsService::apply_language(ui::App& app) {
  const bool english = i18n::ui_is_english(settings_.language);
  // The flag is compared only when a bundle exists; without one, a bundle with empty pointers is
  // stored so that views can read the language.
  if (app.has_global<Services>() && app.global<Services>().english == english) return;
  if (app.has_global<Services>())
    app.update_global<Services>([english](Services& s, ui::App&) { s.english = english; });
  else
    app.set_global(Services{nullptr, nullptr, english});
  app.refresh_windows();
}

void SettingsService::apply_scrollback() {
  // Widened before multiplying: a limit of 5000 gives 5,000,000,000 bytes, which does not fit in
  // 32 bits.
  terminal_settings::set_scrollback_bytes(uint64_t{settings_.scrollback_limit_mb} * kMegabyte);
}

void SettingsService::flush(PendingSettings& pending) {
  // Waits for a save in progress. If that save fails, its entry is back in the map before this
  // lock is granted, so the flush tries it again.
  std::lock_guard flush(pending.flush_lock);
  Pending taken;
  {
    std::lock_guard lock(pending.pending_lock);
    // Takes the whole map in one step; changes made during the write collect in the emptied map
    // for the next save.
    taken.swap(pending.pending);
  }
  if (taken.empty()) return;
  // These are copies, so the taken entries are still intact if the write fails and they have to be
  // put back.
  std::vector<settings_store::Change> changes(taken.begin(), taken.end());
  auto written = settings_store::write(pending.path, changes);
  if (!written) {
    log_write_failure(written.error());
    put_back(pending, std::move(taken));
  }
}

// ---- free functions

namespace settings_service {

const Keymap& keymap(ui::App& app) {
  // Serves callers that ask before init has stored the service; built once, from no user bindings.
  static const Keymap defaults = Keymap::from_bindings({});
  return app.has_global<SharedSettings>() ? SettingsService::entity(app).read(app).keymap()
                                          : defaults;
}

std::string_view io_error_kind(const os::IoError& error) {
  // The numbers below are errno values and mean nothing in other error categories, so those errors
  // are not looked up.
  if (error.code.category() != std::generic_category() &&
      error.code.category() != std::system_category())
    return "Other";
  switch (error.code.value()) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ENOSPC:
      return "StorageFull";
    case EDQUOT:
      return "FilesystemQuotaExceeded";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case EINTR:
      return "Interrupted";
    case EINVAL:
      return "InvalidInput";
    case EBUSY:
      return "ResourceBusy";
    case ETIMEDOUT:
      return "TimedOut";
    case EFBIG:
      return "FileTooLarge";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case EXDEV:
      return "CrossesDevices";
    // Listed on its own because it is reported as Other, while a code without a case becomes
    // Uncategorized.
    case EIO:
      return "Other";
    default:
      return "Uncategorized";
  }
}

void set_setting(ui::App& app, SettingId id, const std::optional<codec::Json>& value) {
  SettingsService::entity(app).update(
      app,
      [&](SettingsService& s, ui::Context<SettingsService>& cx) { s.set_setting(id, value, cx); });
}

void set_appearance(ui::App& app, std::string_view label) {
  set_setting(app, SettingId::Appearance, settings::choice_value(SettingId::Appearance, label));
}

void reset_setting(ui::App& app, SettingId id) {
  SettingsService::entity(app).update(
      app, [&](SettingsService& s, ui::Context<SettingsService>& cx) { s.reset_setting(id, cx); });
}

void on_window_appearance(ui::Window& window) {
  auto pass_on = [](ui::Window& w, ui::App& app) {
    // Looking up the entity needs the global, so without the service the appearance is dropped.
    if (!app.has_global<SharedSettings>()) return;
    const bool dark = w.appearance() == ui::Appearance::Dark;
    SettingsService::entity(app).update(
        app,
        [&](SettingsService& s, ui::Context<SettingsService>&) { s.set_system_dark(dark, app); });
  };
  // Run once at once, as the service has so far only the platform's appearance from init; the
  // observer then handles later changes.
  pass_on(window, window.app());
  // The window's observers end with the window.
  window.observe_appearance(pass_on).detach();
}

void reset_all_settings(ui::App& app, SettingsViewHooks& view,
                        const std::function<std::expected<void, os::IoError>()>& set_shell_choice) {
  // The reset comes first, so the view refreshes below read the default values.
  SettingsService::entity(app).update(
      app, [](SettingsService& s, ui::Context<SettingsService>& cx) { s.reset_all(cx); });
  view.refresh_number_fields();
  // An empty function counts as success; the failure flag is set only when the call was made and
  // returned an error.
  view.set_shell_choice_failed(set_shell_choice && !set_shell_choice());
  view.sync_command_field();
  view.refresh_shells();
  view.refresh_shortcut_list();
  view.notify();
}

namespace {
// The write of a row: f(app) runs for a plain Space or Enter that does not repeat.
ui::KeyDownFn key_action(std::function<void(ui::App&)> f) {
  return [f = std::move(f)](const ui::KeyDownEvent& e, ui::Window& w, ui::App& app) {
    const auto& k = e.keystroke;
    // Returning before stop_propagation leaves other keys and modified presses to the handlers
    // further up.
    if ((k.key != "space" && k.key != "enter") || k.modifiers.control || k.modifiers.alt ||
        k.modifiers.shift || k.modifiers.platform)
      return;
    w.stop_propagation();
    // A repeat is consumed but does not act, so holding Space flips a toggle once and not back and
    // forth.
    if (!e.is_repeat) f(app);
  };
}
ui::ClickFn click_action(std::function<void(ui::App&)> f) {
  return [f = std::move(f)](const ui::ClickEvent& e, ui::Window&, ui::App& app) {
    // Keyboard clicks are left to the matching key action. Acting on both would write a press
    // twice.
    if (!e.from_keyboard) f(app);
  };
}
std::function<void(ui::App&)> write_bool(SettingId id, bool shown_on) {
  // Writes the opposite of the state that was drawn, not of the current one: a row shown on always
  // writes off, even when pressed twice before it is redrawn.
  return
      [id, shown_on](ui::App& app) { set_setting(app, id, settings::bool_value(id, !shown_on)); };
}
std::function<void(ui::App&)> write_choice(SettingId id, std::string label) {
  return [id, label = std::move(label)](ui::App& app) {
    set_setting(app, id, settings::choice_value(id, label));
  };
}
std::function<void(ui::App&)> write_appearance(std::string label) {
  return [label = std::move(label)](ui::App& app) { set_appearance(app, label); };
}
}  // namespace

ui::KeyDownFn toggle_key_action(SettingId id, bool shown_on) {
  return key_action(write_bool(id, shown_on));
}
ui::ClickFn toggle_click_action(SettingId id, bool shown_on) {
  return click_action(write_bool(id, shown_on));
}
ui::KeyDownFn segment_key_action(SettingId id, std::string label) {
  return key_action(write_choice(id, std::move(label)));
}
ui::ClickFn segment_click_action(SettingId id, std::string label) {
  return click_action(write_choice(id, std::move(label)));
}
ui::KeyDownFn appearance_key_action(std::string label) {
  return key_action(write_appearance(std::move(label)));
}
ui::ClickFn appearance_click_action(std::string label) {
  return click_action(write_appearance(std::move(label)));
}

ui::ClickFn theme_pair_action(std::string light, std::string dark) {
  return [light = std::move(light), dark = std::move(dark)](const ui::ClickEvent&, ui::Window&,
                                                            ui::App& app) {
    // Both names are set within one update of the service. Unlike click_action, this handler also
    // accepts clicks that come from the keyboard.
    SettingsService::entity(app).update(app,
                                        [&](SettingsService& s, ui::Context<SettingsService>& cx) {
                                          s.set_terminal_themes(light, dark, cx);
                                        });
  };
}
ui::ClickFn reset_setting_action(SettingId id) {
  return [id](const ui::ClickEvent&, ui::Window&, ui::App& app) { reset_setting(app, id); };
}
ui::ClickFn reset_workspace_colors_action() {
  return reset_setting_action(SettingId::WorkspaceColors);
}
ui::ClickFn reset_shortcuts_action(std::function<void(ui::App&)> refresh_list) {
  return
      [refresh_list = std::move(refresh_list)](const ui::ClickEvent&, ui::Window&, ui::App& app) {
        reset_setting(app, SettingId::ShortcutBindings);
        // Called after the reset, so the list is rebuilt from the default bindings; an empty
        // callback is allowed.
        if (refresh_list) refresh_list(app);
      };
}

void run_shutdown_hook() {
  std::function<void()> run;
  {
    auto& hook = shutdown_hook();
    std::lock_guard lock(hook.lock);
    // Copied under the lock and run outside it, so the file write does not hold the hook's lock.
    // Before init the copy is empty and nothing runs.
    run = hook.run;
  }
  if (run) run();
}

}  // namespace settings_service
}  // namespace korvik
