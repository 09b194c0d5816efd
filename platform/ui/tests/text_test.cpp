// The text system on fontconfig, FreeType and HarfBuzz, and text layout in elements.
#include <gtest/gtest.h>

#include <hb.h>

#include <chrono>
#include <fstream>
#include <random>

#include "platform/ui/font_layout_scan.h"
#include "platform/ui/test_app.h"
#include "platform/ui/text_system.h"

namespace korvik::ui {
namespace {

// Built on the first call and then shared for the rest of the process, so tests using it also
// share its caches. A test that adds fonts makes an instance of its own instead: faces added here
// would show up in the tests that run later.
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
  // 1233 of the 2048 units in the em, at 14 px, is about 8.43 px. A system that rounded advances
  // to whole pixels would give 8 and fail the 0.01 tolerance.
  EXPECT_NEAR(*adv, 1233.0 / 2048 * 14, 0.01);  // the face's own advance, unrounded
  // Asked again at another size, from what the face gave the first time.
  EXPECT_NEAR(ts->advance(id, 28, U'M').value_or(0), 2 * *adv, 0.01);
  // A character the face has no glyph for stays missing when asked again.
  for (int i = 0; i < 2; ++i) {
    auto missing = ts->advance(id, 14, U'\x01');
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), TextError::GlyphMissing);
  }
  // A run's length counts bytes, not characters; the two agree here only because "hello" is ASCII.
  TextRun run{5, mono, black(), {}, {}, {}};
  ShapedLine line = ts->shape_line("hello", 14, std::span(&run, 1));
  ASSERT_EQ(line.runs.size(), 1u);
  ASSERT_EQ(line.runs[0].glyphs.size(), 5u);
  for (size_t i = 0; i < 5; ++i)
    EXPECT_NEAR(line.runs[0].glyphs[i].x, *adv * static_cast<float>(i), 0.01);
  EXPECT_NEAR(line.width, *adv * 5, 0.01);
  EXPECT_NEAR(line.x_for_index(2), *adv * 2, 0.01);
  // An index past the end is clamped to the line's width rather than refused.
  EXPECT_NEAR(line.x_for_index(99), line.width, 0.01);
  // The closest index is the nearest gap between characters, so the answer changes at the middle
  // of a character: 2.4 advances goes back to 2, 2.6 goes on to 3. A point far past the end gives
  // the last gap, 5.
  EXPECT_EQ(line.closest_index_for_x(*adv * 2.4f), 2u);
  EXPECT_EQ(line.closest_index_for_x(*adv * 2.6f), 3u);
  EXPECT_EQ(line.closest_index_for_x(1000), 5u);
  // Unlike the closest index, this names the character under the point: 2.9 advances is still
  // inside the third character, which starts at index 2. Past the end there is no such character,
  // so the result is empty instead of clamped.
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
  // The lengths must add up to the text's bytes: "abc" is 3, and "d", the two-byte "é" and "f"
  // make 4, 7 in all. The literal below is split before "f" because "f" is a hex digit and would
  // otherwise be read as part of the escape.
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
  // Weight 700 has to resolve to a face of its own, not to the regular one again. The family is
  // searched for rather than compared, so a longer name that contains it passes too.
  EXPECT_NE(line.runs[0].font, line.runs[1].font);
  EXPECT_NE(ts->face_family(line.runs[1].font).find("DejaVu Sans Mono"), std::string::npos);
  ASSERT_EQ(line.decorations.size(), 2u);
  EXPECT_EQ(line.decorations[0].start, 0u);
  EXPECT_EQ(line.decorations[0].end, 3u);
  EXPECT_TRUE(line.decorations[0].underline->wavy);
  EXPECT_EQ(line.decorations[0].underline->thickness, 2);
  EXPECT_EQ(line.decorations[1].end, 7u);
  EXPECT_TRUE(line.decorations[1].strikethrough.has_value());
  // Decorations carry pixel positions as well as byte ranges. The second starts where byte 3 is
  // drawn, so underlines and strikes stay aligned with the shaped glyphs.
  EXPECT_NEAR(line.decorations[1].x0, line.x_for_index(3), 0.01);
  EXPECT_EQ(line.runs[1].glyphs.back().index, 6u);  // "f" after the two-byte "é"
  // Glyph bitmaps are cached: the same request gives the same bitmap.
  const GlyphBitmap* a = ts->rasterize(line.runs[0].font, line.runs[0].glyphs[0].id, 14, 0);
  // The pointers are compared, not the pixels: an equal bitmap made a second time would fail.
  EXPECT_EQ(a, ts->rasterize(line.runs[0].font, line.runs[0].glyphs[0].id, 14, 0));
  EXPECT_GT(a->width, 0);
}

// Needs a fresh instance, because it checks the list of families both before and after a font is
// added.
TEST(TextSystem, FallbacksListAndFontsFromMemory) {
  auto ts = make_system_text_system();
  Font missing{"No Such Family", {"DejaVu Sans"}, 400, FontStyle::Normal};
  EXPECT_EQ(ts->face_family(ts->resolve_font(missing)), "DejaVu Sans");
  auto names = ts->all_font_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "DejaVu Sans"), names.end());
  // The family must be absent at first, or finding it after add_fonts would prove nothing. This
  // also means the test fails on a machine that has the font installed.
  EXPECT_EQ(std::find(names.begin(), names.end(), "Space Grotesk"), names.end());

  std::ifstream in(std::string(KORVIK_SOURCE_DIR) + "/assets/fonts/SpaceGrotesk-Bold.ttf",
                   std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(bytes.empty());
  // Four bytes that are no font give an error, and the same instance must still accept a real font
  // afterwards.
  EXPECT_FALSE(ts->add_fonts({{1, 2, 3, 4}}).has_value());
  ASSERT_TRUE(ts->add_fonts({bytes}).has_value());
  names = ts->all_font_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "Space Grotesk"), names.end());
  // The name is asked for in lower case on purpose: family lookup ignores case, while face_family
  // reports the font's own spelling.
  FontId id = ts->resolve_font({"space grotesk", {}, 700, FontStyle::Normal});
  EXPECT_EQ(ts->face_family(id), "Space Grotesk");
  EXPECT_TRUE(ts->advance(id, 12, U'A').has_value());
}

// Reads the whole file unformatted. A file that can't be opened gives an empty vector and no
// error, so it is left to the callers' own assertions to notice.
std::vector<uint8_t> asset_font(const std::string& name) {
  std::ifstream in(std::string(KORVIK_SOURCE_DIR) + "/assets/fonts/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A mark the font lacks (U+0334 is not in JetBrains Mono) goes with its letter to a face
// that has both and takes no advance; a pile of marks from outside text shapes in
// linear time.
TEST(TextSystem, MarksStayOverTheirLetter) {
  auto ts = make_system_text_system();
  ASSERT_TRUE(ts->add_fonts({asset_font("JetBrainsMono-Regular.ttf")}).has_value());
  // The terminal's chain: DejaVu Sans Mono has U+0334, as a glyph with an advance.
  Font mono{"JetBrains Mono", {"DejaVu Sans Mono"}, 400, FontStyle::Normal};
  const float adv = *ts->advance(ts->resolve_font(mono), 13, U'a');
  // Gathers positions across all runs, since a letter that moves to a fallback face may split the
  // line into several. The last entry is then the glyph of "b", whatever the number of runs or
  // mark glyphs before it.
  auto glyph_xs = [&](const ShapedLine& line) {
    std::vector<float> xs;
    for (const auto& r : line.runs)
      for (const auto& g : r.glyphs) xs.push_back(g.x);
    return xs;
  };
  for (const char* mark : {"\xcc\xb4", "\xcc\xb8", "\xcc\x81"}) {
    SCOPED_TRACE(mark);
    const std::string text = std::string("a") + mark + "b";
    TextRun run{text.size(), mono, black(), {}, {}, {}};
    const ShapedLine line = ts->shape_line(text, 13, std::span(&run, 1));
    // The mark takes no cell of its own: "b" follows in the next one.
    const auto xs = glyph_xs(line);
    ASSERT_FALSE(xs.empty());
    // Three characters fill two cells: "b" starts at one advance and the line ends at two. If the
    // mark took a cell, "b" would start at two. The 5% tolerance leaves room for a fallback face
    // whose advance differs slightly from the first font's.
    EXPECT_NEAR(xs.back(), adv, adv * 0.05f);
    EXPECT_NEAR(line.width, 2 * adv, adv * 0.05f);
  }
  // One letter and 20000 two-byte marks, 40001 bytes in a single cluster. Work that grew with the
  // square of the marks would take some 400 million steps, which the time limit below is there to
  // catch; the shaped line itself is not examined.
  std::string pile = "a";
  for (int i = 0; i < 20000; ++i) pile += "\xcc\xb4";
  TextRun run{pile.size(), mono, black(), {}, {}, {}};
  const auto started = std::chrono::steady_clock::now();
  ts->shape_line(pile, 13, std::span(&run, 1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// Characters placed from a face's table must give exactly what HarfBuzz gives for the
// whole run: the terminal font with its ligatures and marks, a face without them, and
// characters that fall back to other faces.
TEST(TextSystem, UntouchedCharactersShapeAsHarfBuzzDoes) {
  auto direct = make_system_text_system();
  // The false argument turns off placement from the table, so this instance hands whole runs to
  // HarfBuzz and serves as the reference.
  auto whole = make_system_text_system(false);
  // Both instances need the same fonts, or they could choose different faces and the comparison
  // would say nothing about shaping. The list is rebuilt on each pass because add_fonts is given
  // it by move.
  for (auto* ts : {direct.get(), whole.get()}) {
    std::vector<std::vector<uint8_t>> fonts;
    for (const char* f : {"JetBrainsMono-Regular.ttf", "JetBrainsMono-Bold.ttf",
                          "JetBrainsMono-Italic.ttf", "JetBrainsMono-BoldItalic.ttf"})
      fonts.push_back(asset_font(f));
    ASSERT_TRUE(ts->add_fonts(std::move(fonts)).has_value());
  }
  const Font mono{"JetBrains Mono", {"DejaVu Sans Mono"}, 400, FontStyle::Normal};
  // Four choices: regular, bold and italic of the terminal font, each with its fallback, and the
  // fallback face by itself.
  std::vector<Font> fonts{mono, mono, mono, {"DejaVu Sans Mono", {}, 400, FontStyle::Normal}};
  fonts[1].weight = 700;
  fonts[2].style = FontStyle::Italic;

  // Shapes one text both ways and compares exactly, floats included: a tolerance would hide small
  // differences in how positions are summed. The counts are asserted before anything is indexed. A
  // failed ASSERT leaves only this lambda, so a caller that wants to stop must check for it.
  auto expect_same = [&](const std::string& text, const std::vector<TextRun>& runs) {
    const ShapedLine a = direct->shape_line(text, 13, runs);
    const ShapedLine b = whole->shape_line(text, 13, runs);
    ASSERT_EQ(a.runs.size(), b.runs.size()) << text;
    for (size_t r = 0; r < a.runs.size(); ++r) {
      // Faces are compared by family name because a FontId belongs to the instance that gave it
      // out.
      EXPECT_EQ(direct->face_family(a.runs[r].font), whole->face_family(b.runs[r].font)) << text;
      ASSERT_EQ(a.runs[r].glyphs.size(), b.runs[r].glyphs.size()) << text;
      for (size_t g = 0; g < a.runs[r].glyphs.size(); ++g) {
        const ShapedGlyph &x = a.runs[r].glyphs[g], &y = b.runs[r].glyphs[g];
        ASSERT_TRUE(x.id == y.id && x.x == y.x && x.y == y.y && x.index == y.index)
            << "\"" << text << "\" glyph " << g << ": " << x.id << " at " << x.x << "," << x.y
            << " #" << x.index << " against " << y.id << " at " << y.x << "," << y.y << " #"
            << y.index;
      }
    }
    EXPECT_EQ(a.width, b.width) << text;
    ASSERT_EQ(a.decorations.size(), b.decorations.size());
    for (size_t d = 0; d < a.decorations.size(); ++d)
      EXPECT_TRUE(a.decorations[d].x0 == b.decorations[d].x0 &&
                  a.decorations[d].x1 == b.decorations[d].x1)
          << text;
  };
  auto one_run = [&](const std::string& text, const Font& font) {
    expect_same(text, {TextRun{text.size(), font, black(), {}, {}, {}}});
  };

  // Each line aims at a place where the shortcut could go wrong: ligatures, combining marks, box
  // drawing, characters that need a fallback face, and malformed UTF-8, both stray bytes and a
  // sequence cut off at the end.
  const std::vector<std::string> cases{
      "fi ffi -> != === <= >= => |> <| :: ... /* */ // www 0xFF 1/3 a&&b",
      "plain words only",
      "x-->y",
      "i\xCC\x81j\xCC\x88 e\xCC\x81",  // combining marks
      "`a` ^b caf\xC3\xA9 \xC3\xBC\xC3\x9F \xC2\xA9 \xC2\xB4"
      "e",
      "\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x90 \xE2\x96\x88\xE2\x96\x91|\xE2\x94\x82",
      "\xE6\xBC\xA2\xE5\xAD\x97 mixed \xF0\x9F\x98\x80 wide",  // fallback faces
      "\x80\xFF broken \xE2\x94",
      " ",
      "\"%'),\\",
  };
  for (const Font& font : fonts)
    for (const auto& text : cases) one_run(text, font);

  // Random lines from the same kinds of characters, one run and several.
  const std::vector<std::string> pieces{"a",
                                        "i",
                                        "j",
                                        "x",
                                        "F",
                                        "0",
                                        "1",
                                        "3",
                                        "-",
                                        ">",
                                        "<",
                                        "=",
                                        "!",
                                        "|",
                                        ":",
                                        "/",
                                        "*",
                                        "&",
                                        "_",
                                        "`",
                                        "^",
                                        "~",
                                        ".",
                                        "#",
                                        " ",
                                        "\"",
                                        "'",
                                        ",",
                                        "%",
                                        "\xCC\x81",
                                        "\xC3\xA9",
                                        "\xC2\xA8",
                                        "\xE2\x94\x80",
                                        "\xE2\x96\x88",
                                        "\xE6\xBC\xA2",
                                        "\xF0\x9F\x98\x80"};
  // The fixed seed makes a failure repeatable. Plain remainders are used because the standard
  // fixes the output of mt19937 but not that of its distributions.
  std::mt19937 rng(14);
  for (int n = 0; n < 1500; ++n) {
    std::string text;
    const int len = 1 + static_cast<int>(rng() % 24);
    // From 1 to 24 whole characters, so the text is never empty and is valid UTF-8. A combining
    // mark may come first, with no letter before it.
    for (int i = 0; i < len; ++i) text += pieces[rng() % pieces.size()];
    const Font& font = fonts[rng() % fonts.size()];
    // Two lines in three, 1000 of the 1500, are one run; the other 500 go on to be cut into
    // several.
    if (n % 3) {
      one_run(text, font);
      continue;
    }
    // Runs cut at character boundaries, each in a font of its own.
    std::vector<TextRun> runs;
    size_t at = 0;
    // Each run takes 1 to 6 characters, fewer at the end of the text. At least one step is made
    // each time, so the loop ends and the run lengths add up to the text's size. A cut may fall
    // between a letter and its mark, and neighbouring runs may draw the same font.
    while (at < text.size()) {
      size_t end = at;
      for (int k = 1 + static_cast<int>(rng() % 6); k > 0 && end < text.size(); --k)
        end = next_char_boundary(text, end);
      runs.push_back(TextRun{end - at, fonts[rng() % fonts.size()], black(), {}, {}, {}});
      at = end;
    }
    expect_same(text, runs);
    // Stops at the first mismatch, since a fatal failure inside the lambda does not end this loop.
    if (HasFatalFailure()) return;
  }
}

// The layout table reader on damaged tables: it finishes, stays within the table and
// answers with a result of the right size.
TEST(TextSystem, LayoutScanOfDamagedTablesIsBounded) {
  const std::vector<uint8_t> font = asset_font("JetBrainsMono-Regular.ttf");
  // The blob borrows the bytes of `font` without copying them, so the vector has to outlive both
  // the blob and the face made from it.
  hb_blob_t* blob =
      hb_blob_create(reinterpret_cast<const char*>(font.data()), static_cast<unsigned>(font.size()),
                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  // Copies the table out and releases its reference, so the result stays valid after the face is
  // destroyed. A table the font lacks comes back empty.
  auto table = [&](const char* tag) {
    hb_blob_t* t = hb_face_reference_table(face, hb_tag_from_string(tag, 4));
    unsigned n = 0;
    const char* data = hb_blob_get_data(t, &n);
    std::vector<uint8_t> out(data, data + n);
    hb_blob_destroy(t);
    return out;
  };
  const std::vector<uint8_t> gsub = table("GSUB"), gpos = table("GPOS");
  const unsigned glyphs = hb_face_get_glyph_count(face);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  ASSERT_FALSE(gsub.empty());
  // Lookups and starting glyphs to scan from. The GSUB indices 0 to 399 must all exist in the
  // font: an index past the list sets any_glyph, and the clean scan below expects it unset.
  std::vector<unsigned> all_gsub, all_gpos, start;
  for (unsigned i = 0; i < 400; ++i) all_gsub.push_back(i);
  for (unsigned i = 0; i < 5; ++i) all_gpos.push_back(i);
  for (unsigned g = 0; g < 400; ++g) start.push_back(g);

  // any_glyph is the cautious answer: the scan could not follow the tables, so any glyph may be
  // affected. An intact font must not get it. `referenced` has one entry for each glyph of the
  // face.
  const auto clean = font_layout::scan_plan({gsub, gpos, all_gsub, all_gpos}, start, glyphs);
  EXPECT_FALSE(clean.any_glyph);
  EXPECT_EQ(clean.referenced.size(), glyphs);
  // Lookup indices past the list, empty tables, and truncated ones.
  const std::vector<unsigned> past{60000};
  EXPECT_TRUE(font_layout::scan_plan({gsub, gpos, past, {}}, start, glyphs).any_glyph);
  EXPECT_TRUE(font_layout::scan_plan({{}, gpos, all_gsub, {}}, start, glyphs).any_glyph);
  EXPECT_TRUE(font_layout::scan_plan({std::span(gsub).first(gsub.size() / 3), gpos, all_gsub, {}},
                                     start, glyphs)
                  .any_glyph);
  std::mt19937 rng(26);
  // Every round damages a fresh copy, overwriting 1 to 20 random bytes (one when n is 0, twenty
  // when n is 19). Only the size of the result is checked, because a changed byte may be harmless
  // or may make the scan give up, and either answer is acceptable.
  for (int n = 0; n < 200; ++n) {
    std::vector<uint8_t> damaged = gsub;
    for (int k = 0; k < 1 + n % 20; ++k)
      damaged[rng() % damaged.size()] = static_cast<uint8_t>(rng());
    const auto scan = font_layout::scan_plan({damaged, gpos, all_gsub, all_gpos}, start, glyphs);
    EXPECT_EQ(scan.referenced.size(), glyphs);
  }
}

TEST(TextSystem, Utf16Offsets) {
  // 1 + 2 + 4 + 1 = 8 bytes, but 1 + 1 + 2 + 1 = 5 UTF-16 units, since the emoji takes a surrogate
  // pair. Byte 3, where the emoji starts, is therefore unit 2, and byte 7, where "z" starts, is
  // unit 4.
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a, é, 😀, z
  EXPECT_EQ(utf16_len(s), 5u);
  EXPECT_EQ(utf8_to_utf16_offset(s, 3), 2u);
  EXPECT_EQ(utf8_to_utf16_offset(s, 7), 4u);
  EXPECT_EQ(utf16_to_utf8_offset(s, 4), 7u);
  EXPECT_EQ(utf16_to_utf8_offset(s, 3), 3u);  // inside the surrogate pair: the emoji's start
  // An offset past the end is clamped to the string's size.
  EXPECT_EQ(utf16_to_utf8_offset(s, 99), s.size());
}

// Calls `build` on each render, so a test can change a captured variable and notify the view to
// get different content from the same window.
struct TextView {
  std::function<AnyElement()> build;
  AnyElement render(Window&, Context<TextView>&) { return build(); }
};

// Glyph ids of the fixed text system are the code points.
std::u32string painted_text(const Scene& scene) {
  // Runs are joined in paint order with nothing between lines, so a space dropped at a line break
  // shows up as two words run together.
  std::u32string out;
  for (const auto& p : scene.primitives())
    if (auto* g = std::get_if<GlyphRunPrim>(&p.kind))
      for (const auto& gl : g->glyphs) out += static_cast<char32_t>(gl.id);
  return out;
}

TEST(TextLayout, WrapTruncateAndLineClamp) {
  TestApp t;
  int mode = 0;
  // `mode` is captured by reference and read at each render. Setting it changes nothing on screen
  // by itself: the notify and the run_until_idle after it produce the frame that the checks read.
  auto view = t.app().new_entity<TextView>([&](Context<TextView>&) {
    return TextView{[&]() -> AnyElement {
      Div box = div();
      // At 6 px a character, 60 px holds exactly ten, and each line adds 12 px to the box's
      // height.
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
  // Truncation keeps the text on one line, and cuts inside a word: nine characters and the
  // ellipsis fill the ten places.
  EXPECT_EQ(w.bounds_of("box")->size.height, 12);
  EXPECT_EQ(painted_text(w.window().scene()),
            U"hello wor\u2026");  // 54 px of text and the 6 px "…"
  mode = 2;
  view.update(t.app(), [](TextView&, Context<TextView>& cx) { cx.notify(); });
  t.run_until_idle();
  EXPECT_EQ(w.bounds_of("box")->size.height, 24);
  // The second line, "world and", is 54 px, so the ellipsis fits in the remaining 6 px and no
  // letter is given up for it.
  EXPECT_EQ(painted_text(w.window().scene()), U"helloworld and\u2026");
}

// The inner element sets only its weight; the size and colour checked below can come only from its
// parent.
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
  // Points into the window's scene, so it is good only until another frame is drawn. The view
  // holds a single text, so the last glyph run found is the one wanted.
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
