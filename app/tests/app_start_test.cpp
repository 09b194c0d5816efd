// The application start in process: where the main window opens over the monitor
// facts, the start marker after the main window's second frame, the key map the
// settings service keeps, and the quit handler (closing settings windows, writing the
// pending settings). Steps that use process-wide state run in a fresh process each.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <typeindex>

#include "app/src/app_start.h"
#include "app/src/root/root_view.h"
#include "app/src/services/settings_service.h"
#include "app/src/settings/settings_host.h"
#include "app/src/startup.h"
#include "model/settings/settings_store.h"
#include "platform/ui/test_app.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;
using app::WindowPlacement;

os::MonitorRecord monitor(std::int32_t w, std::int32_t h, std::optional<std::uint32_t> dpi,
                          std::int32_t work_top = 0) {
  os::MonitorRecord m;
  m.monitor = {0, 0, w, h};
  m.work_area = {0, work_top, w, h};
  m.primary = true;
  m.dpi = dpi;
  return m;
}

TEST(AppStart, PlacementOverMonitorFacts) {
  const WindowPlacement fallback{{{0, 0}, {1200, 760}}, true};
  struct Case {
    std::optional<os::MonitorRecord> primary;
    WindowPlacement placement;
  };
  const Case cases[] = {
      {std::nullopt, fallback},
      {monitor(1920, 1080, std::nullopt), fallback},
      {monitor(1920, 1080, 96), {{{360, 160}, {1200, 760}}, false}},
      // 1280 x 720 at 150 % with a 40-pixel taskbar: 853 x 453 logical.
      {monitor(1280, 720, 144, 40), {{{0, 0}, {853, 453}}, false}},
      // 640 x 340 logical: too small for a normal window.
      {monitor(960, 510, 144), {{{0, 0}, {640, 340}}, true}},
      {monitor(0, 0, 96), fallback},
      {monitor(1920, 1080, 0), {{{360, 160}, {1200, 760}}, false}},  // scale 1
      {monitor(1366, 768, 96, 48), {{{83, 0}, {1200, 720}}, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::main_window_placement(c.primary), c.placement)
        << (c.primary ? c.primary->work_area.right : -1);
  }
  const auto options = app::main_window_options({{{0, 0}, {640, 340}}, true});
  EXPECT_EQ(options.title, "Korvik");
  EXPECT_TRUE(options.maximized);
  EXPECT_FALSE(options.decorations);
  ASSERT_TRUE(options.min_size);
  EXPECT_EQ(options.min_size->width, 720);
  EXPECT_EQ(options.min_size->height, 420);
}

TEST(AppStart, SettingsServiceKeepsTheKeymap) {
  korvik::testing::TempFolder dir{"korvik-start"};
  ui::TestApp t;
  SettingsService::init(t.app(), {dir / "settings.json", std::vector<ThemeEntry>{}});
  auto entity = SettingsService::entity(t.app());
  auto keymap = [&] { return entity.read(t.app()).keymap(); };
  auto update = [&](auto f) {
    entity.update(t.app(), [&](SettingsService& s, ui::Context<SettingsService>& cx) { f(s, cx); });
  };
  EXPECT_EQ(keymap().binding(Action::Copy)->text(), "ctrl+shift+c");
  update([](SettingsService& s, auto& cx) {
    s.set_shortcuts(codec::Json{{"copy", "ctrl+insert"}, {"paste", "a"}}, cx);
  });
  EXPECT_EQ(keymap().binding(Action::Copy)->text(), "ctrl+insert");
  EXPECT_EQ(keymap().binding(Action::Paste)->text(), "ctrl+shift+v") << "a refused member";
  EXPECT_EQ(entity.read(t.app()).key_bindings().at("paste"), "a") << "the stored map is untouched";
  update([](SettingsService& s, auto& cx) { s.set_shortcuts(codec::Json("ctrl+q"), cx); });
  EXPECT_EQ(keymap().binding(Action::Copy)->text(), "ctrl+insert") << "a non-object is refused";
  update([](SettingsService& s, auto& cx) { s.reset_all(cx); });
  EXPECT_EQ(keymap().binding(Action::Copy)->text(), "ctrl+shift+c");
  t.run_until_idle();
}

// A settings window stands in for the real one.
struct FakeSettingsView {
  ui::AnyElement render(ui::Window&, ui::Context<FakeSettingsView>&) { return ui::div(); }
};

class AppStartProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exits with 0 when every step held, else with the number of the step that failed.
[[noreturn]] void marker_goes_after_the_second_frame() {
  {
    korvik::testing::TempFolder dir{"korvik-start"};
    startup::StatePaths paths{dir / "starting.json", dir / "render.json"};
    startup::decide_render_mode(paths, false, false, false);
    if (!fs::exists(paths.marker)) std::_Exit(2);
    ui::TestApp t;
    SettingsService::init(t.app(), {dir / "settings.json", std::vector<ThemeEntry>{}});
    std::optional<ui::Entity<RootView>> root;
    auto opened =
        t.app().open_window(app::main_window_options(app::main_window_placement(std::nullopt)),
                            typeid(RootView), [&](ui::Window& w, ui::App& a) -> ui::AnyView {
                              root = root_view_new(w, a);
                              return *root;
                            });
    if (!opened) std::_Exit(3);
    ui::Window& w = *t.app().window(opened->id);
    root::attach_window_appearance(w, t.app(), *root);
    // The focus goes to the top layer: with none open, the focused pane's terminal.
    const TermView* view = root->read(t.app()).focused_view(t.app());
    if (!view || !w.is_focused(view->focus().id())) std::_Exit(4);
    w.draw();
    if (!fs::exists(paths.marker)) std::_Exit(5);  // one frame is not enough
    w.draw();
    if (fs::exists(paths.marker)) std::_Exit(6);
    if (fs::exists(paths.render)) std::_Exit(7);  // not a failure-driven choice
    std::_Exit(0);
  }
}

[[noreturn]] void quit_only_without_main_window() {
  {
    korvik::testing::TempFolder dir{"korvik-start"};
    const fs::path file = dir / "settings.json";
    ui::TestApp t;
    ui::App& a = t.app();
    SettingsService::init(a, {file, std::vector<ThemeEntry>{}});
    auto main = a.open_window({}, typeid(RootView), [](ui::Window& w, ui::App& app) {
      return ui::AnyView(root_view_new(w, app));
    });
    auto open_settings = [&] {
      return a.open_window({}, typeid(SettingsWindow), [](ui::Window&, ui::App& app) {
        return ui::AnyView(app.new_entity<FakeSettingsView>(
            [](ui::Context<FakeSettingsView>&) { return FakeSettingsView{}; }));
      });
    };
    auto settings = open_settings();
    a.on_window_closed(app::quit);
    if (!main || !settings || !settings_host::is_settings_window(a, settings->id)) std::_Exit(2);
    settings_service::set_setting(a, SettingId::FontSize, codec::Json(15.0));
    a.close_window(settings->id);  // the main window stays: nothing more
    t.run_until_idle();
    if (t.platform().quit_requested() || a.windows().size() != 1) std::_Exit(3);
    if (fs::exists(file)) std::_Exit(4);  // the 300 ms save has not run (virtual time)
    settings = open_settings();
    a.close_window(main->id);
    t.run_until_idle();
    if (!t.platform().quit_requested()) std::_Exit(5);
    if (!a.windows().empty()) std::_Exit(6);  // the settings window went too
    auto read = settings_store::read(file);
    auto* doc = std::get_if<settings_store::Document>(&read);
    if (!doc || doc->object.dump() != R"({"terminalConfig":{"font-size":15.0}})") {
      std::fprintf(stderr, "%s\n", doc ? doc->object.dump().c_str() : "unreadable");
      std::_Exit(7);
    }
    std::_Exit(0);
  }
}

TEST_F(AppStartProcess, StartMarkerGoesAfterTheSecondFrame) {
  EXPECT_EXIT(marker_goes_after_the_second_frame(), ::testing::ExitedWithCode(0), "");
}

TEST_F(AppStartProcess, QuitOnlyWithoutMainWindowAndFlushesSettings) {
  EXPECT_EXIT(quit_only_without_main_window(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvik
