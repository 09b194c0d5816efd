// A headless window for the chrome builders: a root view that draws whatever the test
// builds, the settings service over a temporary folder, the program's icons, and
// readers of the drawn frame (texts with their colours, icons by place).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/src/services/settings_service.h"
#include "app/src/widgets/fonts.h"
#include "app/src/widgets/theme_colors.h"
#include "platform/ui/scene.h"
#include "platform/ui/test_app.h"
#include "testing/temp_folder.h"

namespace korvik::chrome_test {

struct Host {
  std::function<ui::AnyElement(ui::Window&, ui::App&)> build;
  ui::AnyElement render(ui::Window& w, ui::Context<Host>& cx) {
    return ui::div()
        .size_full()
        .flex()
        .flex_col()
        .bg(theme::background())
        .font(theme::ui_font(theme::kUiFamily, theme::kUiFallback))
        .text_size(13)
        .line_height_relative(1.4f)
        .child(build(w, cx.app()));
  }
};

// One run of text as drawn (the test text system's glyph ids are the code points).
struct DrawnText {
  std::string text;
  ui::Bounds bounds;
  ui::Hsla color;
  bool bold = false;
  float size = 0;
  float opacity = 1;
};

struct Fixture {
  ui::TestApp t;
  testing::TempFolder dir{"korvik-chrome"};
  std::optional<ui::Entity<Host>> host;
  std::optional<ui::TestWindow> w;

  Fixture() {
    SettingsService::init(app(), {dir.path() / "settings.json", std::vector<ThemeEntry>{}});
    ui::set_asset_source(app(),
                         ui::directory_asset_source(std::string(KORVIK_SOURCE_DIR) + "/assets"));
  }
  void open(std::function<ui::AnyElement(ui::Window&, ui::App&)> build,
            ui::Size size = {800, 300}) {
    host = app().new_entity<Host>([&](ui::Context<Host>&) { return Host{std::move(build)}; });
    auto h = *host;
    w.emplace(t.open_window(size, [h](ui::Window&, ui::App&) { return ui::AnyView(h); }));
    t.run_until_idle();
  }
  ui::App& app() { return t.app(); }
  ui::Window& window() { return w->window(); }
  const settings::Settings& settings() { return SettingsService::global(app()); }
  void rerender() {
    host->update(app(), [](Host&, ui::Context<Host>& cx) { cx.notify(); });
    t.run_until_idle();
  }
  ui::Bounds bounds(const std::string& id) {
    auto b = w->bounds_of(id);
    EXPECT_TRUE(b) << id;
    return b.value_or(ui::Bounds{});
  }
  // Rests the pointer on the element until its tooltip shows.
  void hover_until_tooltip(const std::string& id) {
    w->simulate_mouse_move(w->center_of(id));
    t.run_until_idle();
    t.advance_clock(std::chrono::milliseconds(600));
    t.run_until_idle();
  }

  std::vector<DrawnText> texts() {
    std::vector<DrawnText> out;
    for (const auto& p : window().scene().primitives()) {
      const auto* run = std::get_if<ui::GlyphRunPrim>(&p.kind);
      if (!run) continue;
      DrawnText d{{}, run->bounds, run->color, run->font == 1, run->size, p.opacity};
      for (const auto& g : run->glyphs) append_utf8(d.text, g.id);
      // A line drawn as several runs (a fallback font, the ellipsis) shares its bounds.
      if (!out.empty() && out.back().bounds == d.bounds)
        out.back().text += d.text;
      else
        out.push_back(std::move(d));
    }
    return out;
  }
  std::optional<DrawnText> text(const std::string& wanted) {
    for (auto& d : texts())
      if (d.text == wanted) return d;
    return std::nullopt;
  }
  bool shows(const std::string& wanted) { return text(wanted).has_value(); }
  // The icons drawn inside an area, in paint order.
  std::vector<std::pair<ui::SvgPrim, float>> icons_in(ui::Bounds area) {
    std::vector<std::pair<ui::SvgPrim, float>> out;
    for (const auto& p : window().scene().primitives())
      if (const auto* s = std::get_if<ui::SvgPrim>(&p.kind))
        if (area.contains(s->bounds.center())) out.emplace_back(*s, p.opacity);
    return out;
  }
  // The topmost filled quad covering the point.
  std::optional<ui::QuadPrim> fill_at(ui::Point at) {
    std::optional<ui::QuadPrim> found;
    for (const auto& p : window().scene().primitives())
      if (const auto* q = std::get_if<ui::QuadPrim>(&p.kind))
        if (q->bounds.contains(at) && q->background.a > 0) found = *q;
    return found;
  }

  static void append_utf8(std::string& s, uint32_t c) {
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
};

inline bool same_color(ui::Hsla a, ui::Hsla b) {
  const auto x = a.to_rgba(), y = b.to_rgba();
  auto near = [](float p, float q) { return p - q < 0.01f && q - p < 0.01f; };
  return near(x.r, y.r) && near(x.g, y.g) && near(x.b, y.b) && near(x.a, y.a);
}

}  // namespace korvik::chrome_test
