// The settings service on the headless app with virtual time: the per-setting save
// delay, flushes that fail and keep their changes, reset of everything, and applying
// the theme when the appearance or the theme settings change.
#include "app/src/services/settings_service.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "ghostty-vt/terminal_settings.h"
#include "model/settings/settings_store.h"
#include "model/theme/theme_store.h"
#include "platform/ui/test_app.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

using namespace std::chrono_literals;
using codec::Json;
namespace fs = std::filesystem;

// Gives an empty string when the file cannot be opened, so it can stand in a failure message
// without a check of its own.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Reads the file through the store's own reader rather than as raw text. Nothing comes back both
// for a file the store cannot read and for a readable one without the key, so a test that expects
// nothing has to show separately that the file is there and readable.
std::optional<codec::Json> stored(const fs::path& file, SettingId id) {
  auto read = settings_store::read(file);
  auto* doc = std::get_if<settings_store::Document>(&read);
  if (!doc) return std::nullopt;
  return settings::json_get_dotted(doc->object, settings::setting_key(id));
}

// The members go in reverse order: the kept watcher and its subscription first, then the folder,
// and the app last, so no handle outlives the app it belongs to.
struct Service {
  ui::TestApp t;
  testing::TempFolder dir{"korvik-settings"};
  fs::path file;
  int notified = 0;
  ui::Subscription watch;

  // Without a path the file lies in the fixture's own folder; with a null `initial` no file is
  // made and the service starts from the defaults.
  explicit Service(std::optional<fs::path> path = std::nullopt, Json initial = nullptr) {
    file = path.value_or(dir.path() / "settings.json");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // init below loads it.
    if (!initial.is_null()) std::ofstream(file) << initial.dump();
    SettingsService::init(app(), {file, std::vector<ThemeEntry>{}});
    // An empty entity whose context is needed to observe the service.
    struct Watcher {};
    auto observer = app().new_entity<Watcher>([](ui::Context<Watcher>&) { return Watcher{}; });
    // The callback holds `this`, so a Service has to stay where it was built and must not be
    // copied or moved.
    observer.update(app(), [&](Watcher&, ui::Context<Watcher>& cx) {
      watch =
          cx.observe(SettingsService::entity(app()), [this](Watcher&, auto, auto&) { ++notified; });
    });
    // Watcher is local to the constructor, so its handle is kept as a shared void pointer, which
    // still destroys it as the right type.
    keep_ = std::make_shared<ui::Entity<Watcher>>(observer);
  }
  ui::App& app() { return t.app(); }
  template <typename F>
  void update(F f) {
    SettingsService::entity(app()).update(
        app(), [&](SettingsService& s, ui::Context<SettingsService>& cx) { f(s, cx); });
  }
  const SettingsService& service() { return SettingsService::entity(app()).read(app()); }
  // Takes the public way in, as a control would: the number is first turned into a checked JSON
  // value and only then set.
  void font_size(float v) {
    settings_service::set_setting(app(), SettingId::FontSize,
                                  settings::number_value(SettingId::FontSize, v));
  }
  std::shared_ptr<void> keep_;
};

// The clock is virtual, so the times are exact: the font size changes at 0, 50, 100, 150 and 200
// ms, and the loop ends at 250 ms. Its save is due 300 ms after the last change, at 500 ms.
TEST(SettingsService, EachSettingIsSavedOnceAfterItsLastChange) {
  Service s;
  for (float v : {14.f, 15.f, 16.f, 17.f, 18.f}) {
    s.font_size(v);
    s.t.advance_clock(50ms);
  }
  EXPECT_FALSE(fs::exists(s.file));
  // Observers hear of every change at once, although nothing has been written yet.
  EXPECT_EQ(s.notified, 5);
  // A second setting within the delay gets its own save.
  settings_service::set_setting(s.app(), SettingId::CopyOnSelect,
                                settings::bool_value(SettingId::CopyOnSelect, true));
  // Set at 250 ms, the second setting is due at 550 ms. This step ends at 510 ms, between the two
  // saves, and the next at 560 ms, after both.
  s.t.advance_clock(260ms);  // 300 ms after the last font size change
  ASSERT_TRUE(fs::exists(s.file));
  EXPECT_EQ(stored(s.file, SettingId::FontSize), codec::Json(18.0));
  EXPECT_EQ(stored(s.file, SettingId::CopyOnSelect), std::nullopt);
  s.t.advance_clock(50ms);
  EXPECT_EQ(stored(s.file, SettingId::CopyOnSelect), codec::Json(true));
  EXPECT_EQ(s.service().running_save_tasks(), 0u);

  // Back to the default within the delay: the key leaves the file.
  s.font_size(20.f);
  // 13 is the default size. The file still holds 18 here, so the save has to remove the key, not
  // merely skip writing.
  s.font_size(13.f);
  s.t.advance_clock(300ms);
  EXPECT_EQ(stored(s.file, SettingId::FontSize), std::nullopt);
  // Also shows that the missing key above is not just an unreadable file.
  EXPECT_EQ(stored(s.file, SettingId::CopyOnSelect), codec::Json(true));
}

// Two kinds of refusal: a string in the wrong case, since the accepted word is "dark", and an
// empty optional. Neither may notify, start a save or touch the theme.
TEST(SettingsService, RefusedValueChangesNothing) {
  Service s;
  // The theme count belongs to no single app and may already have moved, so it is compared with
  // its value at the start.
  const auto before = theme::change_count();
  settings_service::set_setting(s.app(), SettingId::Appearance, codec::Json("Dark"));
  settings_service::set_setting(s.app(), SettingId::FontSize, std::nullopt);
  EXPECT_EQ(s.notified, 0);
  EXPECT_EQ(s.service().running_save_tasks(), 0u);
  EXPECT_EQ(theme::change_count(), before);
  // Well past the 300 ms delay, so a save started by mistake would have left a file by now.
  s.t.advance_clock(1s);
  EXPECT_FALSE(fs::exists(s.file));
}

// The parent of the settings path is a regular file, so each write fails whatever the rights of
// the user running the test.
TEST(SettingsService, FailedWritesKeepTheChangeForTheNextTry) {
  testing::TempFolder dir{"korvik-settings"};
  std::ofstream(dir.path() / "not-a-folder") << "x";
  Service s(dir.path() / "not-a-folder" / "settings.json");
  s.font_size(16.f);
  s.t.advance_clock(300ms);
  // The service shares its pending changes with the background save, so the map is read only under
  // its lock. The braces give the lock back before flush is called on the same object.
  auto pending = s.service().pending();
  {
    std::lock_guard lock(pending->pending_lock);
    ASSERT_EQ(pending->pending.size(), 1u);
    EXPECT_EQ(pending->pending.begin()->second, codec::Json(16.0));
  }
  // The flush at quit fails the same way and keeps both changes.
  s.font_size(17.f);
  settings_service::set_setting(s.app(), SettingId::CopyOnSelect,
                                settings::bool_value(SettingId::CopyOnSelect, true));
  SettingsService::flush(*pending);
  {
    std::lock_guard lock(pending->pending_lock);
    // Changes are kept by key: 17 has replaced 16, which leaves two entries and not three.
    ASSERT_EQ(pending->pending.size(), 2u);
    EXPECT_EQ(pending->pending.at(std::string(settings::setting_key(SettingId::FontSize))),
              codec::Json(17.0));
  }
  // The settings still take effect in the running program.
  EXPECT_EQ(SettingsService::global(s.app()).font_size, 17.f);

  os::IoError e{std::make_error_code(std::errc::not_a_directory), {}};
  EXPECT_EQ(settings_service::io_error_kind(e), "NotADirectory");
  EXPECT_EQ(
      settings_service::io_error_kind({std::make_error_code(std::errc::permission_denied), {}}),
      "PermissionDenied");
  EXPECT_EQ(settings_service::io_error_kind(
                {std::make_error_code(std::errc::no_such_file_or_directory), {}}),
            "NotFound");
}

// The flush at 100 ms writes before it returns, without waiting for the delay. The save task
// already started still comes due at 300 ms and must then leave the file alone.
TEST(SettingsService, FlushWritesChangesWhoseDelayHasNotPassed) {
  Service s;
  s.font_size(15.f);
  s.t.advance_clock(100ms);
  SettingsService::flush(*s.service().pending());
  EXPECT_EQ(stored(s.file, SettingId::FontSize), codec::Json(15.0));
  // An unchanged write time is the sign that the late task did not write the same content again.
  const auto written = fs::last_write_time(s.file);
  s.t.advance_clock(300ms);  // the save task finds nothing left to write
  EXPECT_EQ(fs::last_write_time(s.file), written);
}

// The file mixes keys the reset removes with two it must keep: the shell choice and a key the
// program does not know.
TEST(SettingsService, ResetAllRemovesEveryKnownKeyAndKeepsTheRest) {
  Json initial = {{"shell", {{"kind", "pwsh"}}},
                  {"unknown", 1},
                  {"terminalConfig", {{"font-size", 20.0}, {"scrollback-limit", 10000000}}}};
  Service s(std::nullopt, initial);
  EXPECT_EQ(SettingsService::global(s.app()).font_size, 20.f);
  EXPECT_EQ(terminal_settings::scrollback_bytes(), 10'000'000u);
  // Leaves a save waiting, which the reset has to drop; otherwise 22 would come back into the file
  // after the delay.
  s.font_size(22.f);
  const auto generation = s.service().font_generation();
  const int notified = s.notified;
  s.update([](SettingsService& svc, ui::Context<SettingsService>& cx) { svc.reset_all(cx); });
  EXPECT_EQ(s.service().running_save_tasks(), 0u);
  // One notice and one font generation for the whole reset, however many settings it changed.
  EXPECT_EQ(s.notified, notified + 1);
  EXPECT_EQ(s.service().font_generation(), generation + 1);
  EXPECT_EQ(terminal_settings::scrollback_bytes(), 50'000'000u);
  s.t.run_until_idle();  // the reset's flush runs on the background executor at once
  auto read = settings_store::read(s.file);
  auto* doc = std::get_if<settings_store::Document>(&read);
  ASSERT_TRUE(doc) << read_file(s.file);
  // Both terminalConfig keys are gone and so is the object that held them, rather than staying
  // behind empty.
  EXPECT_EQ(doc->object, (Json{{"shell", {{"kind", "pwsh"}}}, {"unknown", 1}}))
      << doc->object.dump();
  EXPECT_EQ(SettingsService::global(s.app()), settings::Settings::defaults());
}

// The hooks record their calls, so the comparison at the end checks the order as well as the set
// of steps.
TEST(SettingsService, ResetActionRunsTheViewSteps) {
  Service s;
  struct Hooks : settings_service::SettingsViewHooks {
    std::vector<std::string> calls;
    void refresh_number_fields() override { calls.push_back("numbers"); }
    void set_shell_choice_failed(bool failed) override {
      calls.push_back(failed ? "shell failed" : "shell ok");
    }
    void sync_command_field() override { calls.push_back("command"); }
    void refresh_shells() override { calls.push_back("shells"); }
    void refresh_shortcut_list() override { calls.push_back("shortcuts"); }
    void notify() override { calls.push_back("notify"); }
  } hooks;
  // The step passed in fails with EACCES. The failure reaches set_shell_choice_failed as true, and
  // the steps after it still run.
  settings_service::reset_all_settings(s.app(), hooks, [] {
    return std::expected<void, os::IoError>(std::unexpected(os::IoError::from_errno(EACCES)));
  });
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"numbers", "shell failed", "command", "shells",
                                                   "shortcuts", "notify"}));
}

// The two kinds get themes with different names, so the current name tells which kind was applied.
TEST(SettingsService, ThemeFollowsTheWindowOnlyForTheSystemAppearance) {
  Service s;
  settings_service::set_appearance(s.app(), "system");
  settings_service::set_setting(s.app(), SettingId::ThemeDark,
                                settings::theme_name_value(SettingId::ThemeDark, "Korvik"));
  settings_service::set_setting(
      s.app(), SettingId::ThemeLight,
      settings::theme_name_value(SettingId::ThemeLight, "Catppuccin Latte"));
  auto w = s.t.open_window({200, 100}, [](ui::Window&, ui::App&) { return ui::AnyView(); });
  w.platform_window().set_appearance(ui::Appearance::Dark);
  // After this call the later switches of the platform window reach the theme by themselves.
  settings_service::on_window_appearance(w.window());
  EXPECT_TRUE(theme::current().palette.dark);
  EXPECT_EQ(theme::current().theme.name, "Korvik");

  const auto before = theme::change_count();
  w.platform_window().set_appearance(ui::Appearance::Light);
  EXPECT_EQ(theme::current().theme.name, "Catppuccin Latte");
  EXPECT_EQ(theme::change_count(), before + 1);
  // The same theme again: no new generation.
  s.update([](SettingsService& svc, ui::Context<SettingsService>& cx) { svc.apply_theme(cx); });
  EXPECT_EQ(theme::change_count(), before + 1);

  // The window is light at this point, so the return to the dark theme can only come from the
  // fixed choice.
  settings_service::set_appearance(s.app(), "dark");
  EXPECT_EQ(theme::current().theme.name, "Korvik");
  // Counted after the fixed choice was applied: the two switches below must add nothing to it.
  const auto dark = theme::change_count();
  w.platform_window().set_appearance(ui::Appearance::Dark);
  w.platform_window().set_appearance(ui::Appearance::Light);
  EXPECT_EQ(theme::change_count(), dark);
  EXPECT_EQ(theme::current().theme.name, "Korvik");
}

TEST(SettingsService, RowActionsToggleOncePerPressOrClick) {
  Service s;
  struct Row {
    ui::FocusHandle focus;
    ui::AnyElement render(ui::Window&, ui::Context<Row>& cx) {
      // The value is read at render time and handed to both actions, so what a press does depends
      // on the frame it was drawn in.
      const bool on = SettingsService::global(cx).copy_on_select;
      return ui::div().size_full().child(
          ui::div()
              .id("row")
              .w(ui::px(100))
              .h(ui::px(30))
              .track_focus(focus)
              .on_key_down(settings_service::toggle_key_action(SettingId::CopyOnSelect, on))
              .on_click(settings_service::toggle_click_action(SettingId::CopyOnSelect, on)));
    }
  };
  auto row = s.app().new_entity<Row>([](ui::Context<Row>&) { return Row{}; });
  auto w = s.t.open_window({200, 100}, [row](ui::Window&, ui::App&) { return ui::AnyView(row); });
  auto on = [&] { return SettingsService::global(s.app()).copy_on_select; };
  // Keystrokes go to the element that tracks the focused handle, so the row takes the focus before
  // the first key.
  w.window().focus(row.read(s.app()).focus);
  s.t.run_until_idle();
  w.simulate_keystroke("space");
  EXPECT_TRUE(on());
  // Neither a repeated key nor one with Ctrl toggles, so holding Space down does not flip the
  // setting back and forth.
  w.simulate_keystroke("space", /*repeat=*/true);
  w.simulate_keystroke("ctrl-space");
  EXPECT_TRUE(on());
  w.simulate_keystroke("enter");
  EXPECT_FALSE(on());
  w.click("row");
  EXPECT_TRUE(on());
}

TEST(SettingsService, LanguageAndUserThemes) {
  // The variable has to be in place before the service is built, as the language is checked right
  // after.
  setenv("KORVIK_LANG", "en", 1);
  Service s;
  EXPECT_TRUE(s.app().global<Services>().english);
  settings_service::set_setting(s.app(), SettingId::Language,
                                settings::choice_value(SettingId::Language, "vi"));
  // The choice is stored in the settings even while the variable decides what is shown.
  EXPECT_EQ(SettingsService::global(s.app()).language, settings::Language::Vietnamese);
  EXPECT_TRUE(s.app().global<Services>().english);  // KORVIK_LANG still wins
  // The environment belongs to the whole process, so it is cleared for the tests that follow.
  unsetenv("KORVIK_LANG");

  // A user theme of the same name replaces the built-in one and takes effect at once.
  settings_service::set_appearance(s.app(), "dark");
  const int notified = s.notified;
  s.update([](SettingsService& svc, ui::Context<SettingsService>& cx) {
    // The entry is called "korvik" and the built-in theme "Korvik": the names match whatever their
    // case.
    svc.set_user_themes({ThemeEntry{"korvik", "background = #123456\nforeground = #fedcba\n"}}, cx);
  });
  EXPECT_EQ(s.notified, notified + 1);
  EXPECT_EQ(theme::current().theme.background, RgbColor::hex(0x123456));
}

}  // namespace
}  // namespace korvik
