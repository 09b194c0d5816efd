// settings-bench: the cost of one settings frame (render, layout and the software paint
// of a 980 x 680 window) on the App and Workspace Colors pages, and of one search
// keystroke until its results are drawn. Every frame re-renders the whole view. The
// figures are the CPU time of the drawing thread, so a loaded machine that takes the core
// away now and then does not count in them.
//
//   settings-bench [frames]   (build Release without sanitizers; run on one core)
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "app/src/services/services.h"
#include "app/src/services/settings_service.h"
#include "app/src/settings/settings_view.h"
#include "platform/ui/renderer.h"
#include "platform/ui/test_app.h"

namespace ui = korvik::ui;

namespace {

struct Clock {
  using time_point = double;  // ms of this thread's CPU time
  static time_point now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  }
};

double ms_since(Clock::time_point t0) { return Clock::now() - t0; }

}  // namespace

int main(int argc, char** argv) {
  using namespace korvik;
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const auto dir = std::filesystem::temp_directory_path() / "korvik-settings-bench";
  std::filesystem::create_directories(dir);
  ::setenv("LOCALAPPDATA", dir.c_str(), 1);

  ui::TestApp t(ui::TestApp::Text::System);
  ui::App& app = t.app();
  app.set_global(Services{});
  SettingsService::init(app, {dir / "settings.json", std::vector<ThemeEntry>{}});
  auto account = AccountService::create(app, nullptr, {});
  auto view = SettingsView::create(account, app);
  auto w = t.open_window({980, 680}, [&](ui::Window&, ui::App&) { return ui::AnyView(view); });
  auto renderer = ui::make_cairo_renderer(app.text_system_ptr());
  ui::Image target(980, 680);

  // One frame: the view notified, then render, layout, paint and the raster.
  const auto frame = [&] {
    w.window().draw();
    renderer->draw(w.window().scene(), target, 1, ui::rgb(0x101010), std::nullopt);
  };
  const auto page = [&](SettingsSection section, const char* name) {
    view.update(app, [&](SettingsView& v, ui::Context<SettingsView>& cx) {
      v.select_section(section, cx);
    });
    t.run_until_idle();
    frame();
    double total = 0, worst = 0;
    for (int i = 0; i < frames; ++i) {
      view.update(app, [](SettingsView&, ui::Context<SettingsView>& cx) { cx.notify(); });
      const auto s = Clock::now();
      frame();
      const double ms = ms_since(s);
      total += ms;
      worst = std::max(worst, ms);
    }
    fmt::print("{} page frame 980x680: mean {:.2f} ms, worst {:.2f} ms over {} frames\n", name,
               total / frames, worst, frames);
  };
  page(SettingsSection::App, "App");
  page(SettingsSection::WorkspaceColors, "Workspace Colors");

  // A keystroke in the search field: the text changes, the results are drawn.
  const std::string query = "scroll speed font size";
  double total = 0, worst = 0;
  int strokes = 0;
  for (int round = 0; round < std::max(1, frames / static_cast<int>(query.size())); ++round)
    for (size_t n = 1; n <= query.size(); ++n) {
      const auto s = Clock::now();
      view.read(app).search_field().update(app, [&](TextField& f, ui::Context<TextField>& cx) {
        f.set_text(query.substr(0, n), cx);
      });
      t.run_until_idle();
      frame();
      const double ms = ms_since(s);
      total += ms;
      worst = std::max(worst, ms);
      ++strokes;
    }
  fmt::print("search keystroke to drawn results: mean {:.2f} ms, worst {:.2f} ms over {}\n",
             total / strokes, worst, strokes);
  return 0;
}
