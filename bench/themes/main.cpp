// themes-bench: the Themes section of the settings as a user meets it, with the 464
// built-in themes and 500 user themes of 64 KiB in the data folder: one frame (render,
// layout and the software paint of a 980 x 680 window) against the same frame with 24
// themes shown, an arrow key in the grid until its frame is drawn, and the UI thread's
// share of a reload of the user themes (the folder is read and parsed off it). Each
// figure is given as wall time and as the UI thread's CPU time: on a loaded machine the
// wall time also counts the waits for a core.
//
//   themes-bench [frames]   (build Release without sanitizers; run on one core)
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/core.h>

#include "app/src/services/services.h"
#include "app/src/services/settings_service.h"
#include "app/src/settings/sections/sections.h"
#include "platform/ui/renderer.h"
#include "platform/ui/test_app.h"

namespace ui = korvik::ui;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A span of the UI thread: its wall time and its CPU time.
struct Span {
  Clock::time_point wall0 = Clock::now();
  double cpu0 = cpu_ms();
  double wall() const {
    return std::chrono::duration<double, std::milli>(Clock::now() - wall0).count();
  }
  double cpu() const { return cpu_ms() - cpu0; }
};

// A valid theme padded with comments to exactly 64 KiB.
std::string user_theme(int n) {
  std::string text =
      fmt::format("background = #{:02x}{:02x}20\nforeground = #e0e0e0\n", n % 256, (n * 7) % 256);
  for (int i = 0; i < 16; ++i) text += fmt::format("palette = {}=#{:06x}\n", i, i * 0x0f0f0f);
  while (text.size() < 65536 - 80) text += "# padding line of a large user theme file .........\n";
  text.resize(65535, '#');
  text += '\n';
  return text;
}

struct Series {
  double total = 0, worst = 0;
  int n = 0;
  void add(double ms) {
    total += ms;
    worst = std::max(worst, ms);
    ++n;
  }
  double mean() const { return n ? total / n : 0; }
};

struct Stats {
  Series wall, cpu;
  void add(double wall_ms, double cpu_ms) {
    wall.add(wall_ms);
    cpu.add(cpu_ms);
  }
  void add(const Span& s) { add(s.wall(), s.cpu()); }
  std::string text() const {
    return fmt::format(
        "wall mean {:.2f} ms, worst {:.2f} ms; UI thread CPU mean {:.2f} ms, worst {:.2f} ms",
        wall.mean(), wall.worst, cpu.mean(), cpu.worst);
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace korvik;
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const auto dir = std::filesystem::temp_directory_path() / "korvik-themes-bench";
  std::filesystem::remove_all(dir);
  const auto themes_dir = dir / "Korvik" / "native" / "themes";
  std::filesystem::create_directories(themes_dir);
  ::setenv("LOCALAPPDATA", dir.c_str(), 1);
  for (int i = 0; i < 500; ++i)
    std::ofstream(themes_dir / fmt::format("User Theme {:03}", i), std::ios::binary)
        << user_theme(i);

  ui::TestApp t(ui::TestApp::Text::System);
  ui::App& app = t.app();
  app.set_global(Services{});
  SettingsService::init(app, {dir / "Korvik" / "native" / "settings.json", std::nullopt});
  auto account = AccountService::create(app, nullptr, {});
  auto view = SettingsView::create(account, app);
  auto w = t.open_window({980, 680}, [&](ui::Window&, ui::App&) { return ui::AnyView(view); });
  auto renderer = ui::make_cairo_renderer(app.text_system_ptr());
  ui::Image target(980, 680);
  const auto frame = [&] {
    w.window().draw();
    renderer->draw(w.window().scene(), target, 1, ui::rgb(0x101010), std::nullopt);
  };
  view.update(app, [&](SettingsView& v, ui::Context<SettingsView>& cx) {
    v.select_section(SettingsSection::Themes, cx);
  });
  app.background_executor().wait_idle(std::chrono::seconds(60));
  t.run_until_idle();
  frame();
  const ui::Entity<ThemeGallery> gallery = *view.read(app).theme_gallery();
  const size_t shown = gallery.read(app).group(ThemeKind::Dark).shown.size() +
                       gallery.read(app).group(ThemeKind::Light).shown.size();
  // Scrolled to the grid, as the user who looks at the themes has it.
  ui::ScrollHandle detail = view.read(app).detail_scroll();  // shares the view's state
  detail.set_offset({0, -400});
  frame();

  const auto measure_frames = [&] {
    Stats s;
    for (int i = 0; i < frames; ++i) {
      view.update(app, [](SettingsView&, ui::Context<SettingsView>& cx) { cx.notify(); });
      gallery.update(app, [](ThemeGallery&, ui::Context<ThemeGallery>& cx) { cx.notify(); });
      const Span span;
      frame();
      s.add(span);
    }
    return s;
  };
  const Stats full = measure_frames();
  gallery.update(app, [](ThemeGallery& g, ui::Context<ThemeGallery>& cx) {
    std::vector<TerminalTheme> some;
    for (ThemeKind kind : {ThemeKind::Dark, ThemeKind::Light}) {
      const std::vector<TerminalTheme>& all = g.group(kind).themes;
      some.insert(some.end(), all.begin(), all.begin() + std::min<size_t>(all.size(), 12));
    }
    g.load_parsed(std::move(some), cx);
  });
  frame();
  const Stats few = measure_frames();
  fmt::print("Themes frame 980x680, {} themes shown: {}\n", shown, full.text());
  fmt::print("Themes frame 980x680, 24 themes shown: {} (ratio of CPU means {:.2f})\n", few.text(),
             full.cpu.mean() / few.cpu.mean());

  // Arrow keys in the focused grid, each until its frame is drawn.
  gallery.update(app, [](ThemeGallery& g, ui::Context<ThemeGallery>& cx) {
    g.load_themes(cx);
    g.place_cursor(0);
  });
  w.window().focus(gallery.read(app).focus_handle());
  frame();
  Stats keys;
  for (int i = 0; i < frames; ++i) {
    const Span span;
    w.simulate_keystroke(i % 40 < 20 ? "down" : "up");  // drawn by the idle run
    t.run_until_idle();
    renderer->draw(w.window().scene(), target, 1, ui::rgb(0x101010), std::nullopt);
    keys.add(span);
  }
  fmt::print("arrow key in the grid to its drawn frame: {}\n", keys.text());

  // A reload: what the UI thread spends (the spawn, then applying the parsed list).
  Stats reload;
  Series whole;
  for (int i = 0; i < 10; ++i) {
    const Span all;
    const Span spawn;
    gallery.update(
        app, [&](ThemeGallery& g, ui::Context<ThemeGallery>& cx) { g.sync_selection(app, cx); });
    const double spawn_wall = spawn.wall(), spawn_cpu = spawn.cpu();
    app.background_executor().wait_idle(std::chrono::seconds(60));
    const Span apply;
    t.run_until_idle();
    reload.add(spawn_wall + apply.wall(), spawn_cpu + apply.cpu());
    whole.add(all.wall());
  }
  fmt::print(
      "reload of 500 user themes of 64 KiB, the UI thread's share: {} (whole reload {:.2f} ms)\n",
      reload.text(), whole.mean());
  std::filesystem::remove_all(dir);
  return 0;
}
