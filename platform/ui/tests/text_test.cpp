// The text system on fontconfig, FreeType and HarfBuzz, and text layout in elements.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/ui/test_app.h"
#include "platform/ui/text_system.h"

namespace korvik::ui {
namespace {

std::shared_ptr<TextSystem> system_text() {
  static auto ts = make_system_text_system();
  return ts;
}

TEST(TextSystem, ShapesMonospacePositionsAndIndexQueries) {
  auto ts = system_text();
  Font mono{"DejaVu Sans Mono", {}, 400, FontStyle::Normal};
  FontId id = ts->resolve_font(mono);
  EXPECT_EQ(ts->face_family(id), "DejaVu Sans Mono");
  auto adv = ts->advance(id, 14, U'M');
  ASSERT_TRUE(adv.has_value());
  EXPECT_NEAR(*adv, 1233.0 / 2048 * 14, 0.01);  // the face's own advance, unrounded
  TextRun run{5, mono, black(), {}, {}, {}};
  ShapedLine line = ts->shape_line("hello", 14, std::span(&run, 1));
  ASSERT_EQ(line.runs.size(), 1u);
  ASSERT_EQ(line.runs[0].glyphs.size(), 5u);
  for (size_t i = 0; i < 5; ++i)
    EXPECT_NEAR(line.runs[0].glyphs[i].x, *adv * static_cast<float>(i), 0.01);
  EXPECT_NEAR(line.width, *adv * 5, 0.01);
  EXPECT_NEAR(line.x_for_index(2), *adv * 2, 0.01);
  EXPECT_NEAR(line.x_for_index(99), line.width, 0.01);
  EXPECT_EQ(line.closest_index_for_x(*adv * 2.4f), 2u);
  EXPECT_EQ(line.closest_index_for_x(*adv * 2.6f), 3u);
  EXPECT_EQ(line.closest_index_for_x(1000), 5u);
  EXPECT_EQ(line.index_for_x(*adv * 2.9f), 2u);
  EXPECT_FALSE(line.index_for_x(line.width + 1).has_value());
  EXPECT_GT(line.ascent, 0);
  EXPECT_GT(line.descent, 0);
}

TEST(TextSystem, RunsCarryFontsAndDecorations) {
  auto ts = system_text();
  Font regular{"DejaVu Sans Mono", {}, 400, FontStyle::Normal};
  Font bold = regular;
  bold.weight = 700;
  std::vector<TextRun> runs{
      {3, regular, rgb(0xff0000), std::nullopt, UnderlineStyle{2, rgb(0x00ff00), true},
       std::nullopt},
      {4, bold, rgb(0x0000ff), rgb(0xffff00), std::nullopt, StrikethroughStyle{1, std::nullopt}},
  };
  // "é" is two bytes: the second run covers "dé f" bytes 3..7.
  ShapedLine line = ts->shape_line(
      "abcd\xC3\xA9"
      "f",
      14, runs);
  ASSERT_EQ(line.runs.size(), 2u);
  EXPECT_NE(line.runs[0].font, line.runs[1].font);
  EXPECT_NE(ts->face_family(line.runs[1].font).find("DejaVu Sans Mono"), std::string::npos);
  ASSERT_EQ(line.decorations.size(), 2u);
  EXPECT_EQ(line.decorations[0].start, 0u);
  EXPECT_EQ(line.decorations[0].end, 3u);
  EXPECT_TRUE(line.decorations[0].underline->wavy);
  EXPECT_EQ(line.decorations[0].underline->thickness, 2);
  EXPECT_EQ(line.decorations[1].end, 7u);
  EXPECT_TRUE(line.decorations[1].strikethrough.has_value());
  EXPECT_NEAR(line.decorations[1].x0, line.x_for_index(3), 0.01);
  EXPECT_EQ(line.runs[1].glyphs.back().index, 6u);  // "f" after the two-byte "é"
  // Glyph bitmaps are cached: the same request gives the same bitmap.
  const GlyphBitmap* a = ts->rasterize(line.runs[0].font, line.runs[0].glyphs[0].id, 14, 0);
  EXPECT_EQ(a, ts->rasterize(line.runs[0].font, line.runs[0].glyphs[0].id, 14, 0));
  EXPECT_GT(a->width, 0);
}

TEST(TextSystem, FallbacksListAndFontsFromMemory) {
  auto ts = make_system_text_system();
  Font missing{"No Such Family", {"DejaVu Sans"}, 400, FontStyle::Normal};
  EXPECT_EQ(ts->face_family(ts->resolve_font(missing)), "DejaVu Sans");
  auto names = ts->all_font_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "DejaVu Sans"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "Space Grotesk"), names.end());

  std::ifstream in(std::string(KORVIK_SOURCE_DIR) + "/assets/fonts/SpaceGrotesk-Bold.ttf",
                   std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(bytes.empty());
  EXPECT_FALSE(ts->add_fonts({{1, 2, 3, 4}}).has_value());
  ASSERT_TRUE(ts->add_fonts({bytes}).has_value());
  names = ts->all_font_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "Space Grotesk"), names.end());
  FontId id = ts->resolve_font({"space grotesk", {}, 700, FontStyle::Normal});
  EXPECT_EQ(ts->face_family(id), "Space Grotesk");
  EXPECT_TRUE(ts->advance(id, 12, U'A').has_value());
}

TEST(TextSystem, Utf16Offsets) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a, é, 😀, z
  EXPECT_EQ(utf16_len(s), 5u);
  EXPECT_EQ(utf8_to_utf16_offset(s, 3), 2u);
  EXPECT_EQ(utf8_to_utf16_offset(s, 7), 4u);
  EXPECT_EQ(utf16_to_utf8_offset(s, 4), 7u);
  EXPECT_EQ(utf16_to_utf8_offset(s, 3), 3u);  // inside the surrogate pair: the emoji's start
  EXPECT_EQ(utf16_to_utf8_offset(s, 99), s.size());
}

struct TextView {
  std::function<AnyElement()> build;
  AnyElement render(Window&, Context<TextView>&) { return build(); }
};

// Glyph ids of the fixed text system are the code points.
std::u32string painted_text(const Scene& scene) {
  std::u32string out;
  for (const auto& p : scene.primitives())
    if (auto* g = std::get_if<GlyphRunPrim>(&p.kind))
      for (const auto& gl : g->glyphs) out += static_cast<char32_t>(gl.id);
  return out;
}

TEST(TextLayout, WrapTruncateAndLineClamp) {
  TestApp t;
  int mode = 0;
  auto view = t.app().new_entity<TextView>([&](Context<TextView>&) {
    return TextView{[&]() -> AnyElement {
      Div box = div();
      box.id("box").w(px(60)).text_size(10).line_height(px(12));
      if (mode == 1) box.truncate();
      if (mode == 2) box.line_clamp(2);
      return div().size_full().items_start().child(std::move(box.child("hello world and more")));
    }};
  });
  auto w = t.open_window({300, 200}, [&](Window&, App&) { return AnyView(view); });
  // 6 px per character: "hello world" is 66 px, so lines break at words.
  EXPECT_EQ(w.bounds_of("box")->size.height, 36);  // "hello" / "world and" / "more"
  EXPECT_EQ(painted_text(w.window().scene()), U"helloworld andmore");
  mode = 1;
  view.update(t.app(), [](TextView&, Context<TextView>& cx) { cx.notify(); });
  t.run_until_idle();
  EXPECT_EQ(w.bounds_of("box")->size.height, 12);
  EXPECT_EQ(painted_text(w.window().scene()),
            U"hello wor\u2026");  // 54 px of text and the 6 px "…"
  mode = 2;
  view.update(t.app(), [](TextView&, Context<TextView>& cx) { cx.notify(); });
  t.run_until_idle();
  EXPECT_EQ(w.bounds_of("box")->size.height, 24);
  EXPECT_EQ(painted_text(w.window().scene()), U"helloworld and\u2026");
}

TEST(TextLayout, ChildrenInheritTextStyle) {
  TestApp t;
  auto view = t.app().new_entity<TextView>([&](Context<TextView>&) {
    return TextView{[]() -> AnyElement {
      return div()
          .size_full()
          .items_start()
          .text_color(rgb(0x336699))
          .text_size(20)
          .child(div().id("inner").font_weight(700).child("x"));
    }};
  });
  auto w = t.open_window({200, 100}, [&](Window&, App&) { return AnyView(view); });
  const GlyphRunPrim* run = nullptr;
  for (const auto& p : w.window().scene().primitives())
    if (auto* g = std::get_if<GlyphRunPrim>(&p.kind)) run = g;
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->size, 20);
  EXPECT_EQ(run->font, 1u);  // the fixed system's bold face
  EXPECT_EQ(run->color, rgb(0x336699));
  EXPECT_EQ(w.bounds_of("inner")->size.height, 26);  // 20 px at the default 1.3 line height
}

}  // namespace
}  // namespace korvik::ui
