// The terminal grid's frame from a hand-made screen snapshot with the fixed-advance
// text system: cell metrics, the row pass (runs, wide cells, inverse, faint, selected
// and invisible cells, row texts) and the cursor and composition table.
#include "app/src/term/terminal_grid.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "ghostty-vt/terminal.h"
#include "platform/ui/test_app.h"
#include "platform/ui/text_system.h"

namespace korvik::terminal_grid {
namespace {

constexpr GhosttyColorRgb kBg{10, 10, 10}, kFg{200, 200, 200}, kRed{200, 0, 0}, kBlue{0, 0, 200};

struct Snap {
  ghostty::ScreenSnapshot s;
  Snap(std::uint16_t cols, std::uint16_t rows) {
    s.cols = cols;
    s.rows = rows;
    s.background = kBg;
    s.foreground = kFg;
    s.cells.assign(rows, std::vector<ghostty::SnapshotCell>(cols));
  }
  ghostty::SnapshotCell& at(int r, int c) { return s.cells[r][c]; }
  void text(int r, int c, std::string_view t) {
    for (char ch : t) at(r, c++).text = std::string(1, ch);
  }
};

struct Fixture {
  std::shared_ptr<ui::TextSystem> ts = ui::make_fixed_text_system();
  ui::Font font{"JetBrains Mono", {}, 400, ui::FontStyle::Normal};
  ui::Hsla sel_bg = ui::rgb(0x334455).with_alpha(0.5f), sel_fg = ui::rgb(0xffee00);
  GridFrame frame;
  RowPassResult run(const ghostty::ScreenSnapshot& snap, std::vector<text_edit::RowSpan> spans = {},
                    std::optional<std::uint16_t> capture = std::nullopt) {
    frame = {};
    return row_pass({snap, sel_bg, sel_fg, spans, {0, 0}, 10, 20, font, 10, capture}, *ts, frame);
  }
};

TEST(TerminalGrid, CellMetrics) {
  const ui::Bounds b{{10.1f, 20.4f}, {800, 400}};
  const auto ok = cell_metrics(b, 1.5f, 13, 7.8f);
  EXPECT_FLOAT_EQ(ok.cell_width, 7.8f);
  EXPECT_FLOAT_EQ(ok.cell_height, 25.f / 1.5f);  // round(25.35) physical px
  EXPECT_FLOAT_EQ(ok.origin.x, 15.f / 1.5f);
  EXPECT_FLOAT_EQ(ok.origin.y, 31.f / 1.5f);
  EXPECT_EQ(ok.columns, 102);  // floor(800 / 7.8)
  EXPECT_EQ(ok.rows, 24);      // floor(400 / 16.67)
  EXPECT_EQ(ok.px_width, 12u);
  EXPECT_EQ(ok.px_height, 25u);
  // Advances that are no use count as a failure: 0.6 x the font size.
  for (std::expected<float, ui::TextError> bad :
       {std::expected<float, ui::TextError>(std::unexpected(ui::TextError::GlyphMissing)),
        std::expected<float, ui::TextError>(0.f), std::expected<float, ui::TextError>(-3.f),
        std::expected<float, ui::TextError>(std::numeric_limits<float>::quiet_NaN()),
        std::expected<float, ui::TextError>(std::numeric_limits<float>::infinity())}) {
    const auto m = cell_metrics(b, 1, 10, bad);
    EXPECT_FLOAT_EQ(m.cell_width, 6.f);
    EXPECT_EQ(m.columns, 133);
  }
  const auto tiny = cell_metrics({{0, 0}, {5, 3}}, 1, 10, 6.f);
  EXPECT_EQ(tiny.columns, 2);
  EXPECT_EQ(tiny.rows, 1);
  const auto huge = cell_metrics({{0, 0}, {1e9f, 1e9f}}, 1, 10, 6.f);
  EXPECT_EQ(huge.columns, 65535);
  EXPECT_EQ(huge.rows, 65535);
  const auto nan = cell_metrics({{0, 0}, {std::nanf(""), std::nanf("")}}, 1, 10, 6.f);
  EXPECT_EQ(nan.columns, 2);
  EXPECT_EQ(nan.rows, 1);
}

TEST(TerminalGrid, RunsMergeEqualStylesAndWideCellsStandAlone) {
  Fixture f;
  Snap snap(8, 2);
  snap.text(0, 0, "ab");
  snap.at(0, 2).text = "\xe4\xb8\xad";  // U+4E2D
  snap.at(0, 2).wide = 1;
  snap.at(0, 3).wide = 2;
  snap.text(0, 4, "cd");
  snap.at(0, 5).bold = true;
  auto out = f.run(snap.s);
  ASSERT_EQ(out.row_texts.size(), 2u);
  EXPECT_EQ(out.row_texts[0], (std::u32string{U'a', U'b', 0x4E2D, 0, U'c', U'd', U' ', U' '}));
  EXPECT_EQ(out.row_texts[1], std::u32string(8, U' '));
  // "ab", the wide character alone, "c" (new run after it even with the same style),
  // bold "d"; the trailing spaces join "d"'s neighbour run but are blank, so no line.
  ASSERT_EQ(f.frame.lines.size(), 4u);
  EXPECT_EQ(f.frame.lines[0].line->text, "ab");
  EXPECT_EQ(f.frame.lines[1].line->text, "\xe4\xb8\xad");
  EXPECT_EQ(f.frame.lines[1].origin, (ui::Point{20, 0}));
  EXPECT_EQ(f.frame.lines[2].line->text, "c");
  EXPECT_EQ(f.frame.lines[2].origin, (ui::Point{40, 0}));
  EXPECT_EQ(f.frame.lines[3].line->text, "d");
  EXPECT_TRUE(f.frame.backgrounds.empty());
  EXPECT_TRUE(f.frame.selection.empty());
}

TEST(TerminalGrid, GlyphAndBackgroundColours) {
  Fixture f;
  Snap snap(6, 1);
  snap.text(0, 0, "abcdef");
  snap.at(0, 0).inverse = true;  // no colours: default bg glyph on default fg
  snap.at(0, 1).inverse = true;  // fg equal to the default bg: no rectangle
  snap.at(0, 1).fg = kBg;
  snap.at(0, 1).bg = kRed;
  snap.at(0, 2).faint = true;
  snap.at(0, 3).faint = true;  // selected below
  snap.at(0, 4).bg = kBlue;
  snap.at(0, 4).invisible = true;
  snap.at(0, 5).bg = kBg;  // explicit default background: no rectangle
  snap.at(0, 5).bold = true;
  auto out = f.run(snap.s, {{0, 3, 4}, {3, 0, 6}, {0, 5, 5}});
  EXPECT_EQ(out.row_texts[0], U"abcd f");
  const ui::Hsla fg = to_hsla(kFg), bg = to_hsla(kBg);
  ASSERT_EQ(f.frame.lines.size(), 5u);  // a, b, c, d, f; the invisible e has none
  EXPECT_EQ(f.frame.lines[0].color, bg);
  EXPECT_EQ(f.frame.lines[1].color, to_hsla(kRed));
  EXPECT_EQ(f.frame.lines[2].color, fg.with_alpha(0.6f));
  EXPECT_EQ(f.frame.lines[3].color, f.sel_fg.with_alpha(0.6f));
  EXPECT_EQ(f.frame.lines[4].line->text, "f");
  ASSERT_EQ(f.frame.backgrounds.size(), 2u);
  EXPECT_EQ(f.frame.backgrounds[0].fill, fg);
  EXPECT_EQ(f.frame.backgrounds[0].bounds, (ui::Bounds{{0, 0}, {10, 20}}));
  EXPECT_EQ(f.frame.backgrounds[1].fill, to_hsla(kBlue));  // kept under the invisible cell
  EXPECT_EQ(f.frame.backgrounds[1].bounds, (ui::Bounds{{40, 0}, {10, 20}}));
  // Only the span inside the grid with a start below its end is drawn.
  ASSERT_EQ(f.frame.selection.size(), 1u);
  EXPECT_EQ(f.frame.selection[0].bounds, (ui::Bounds{{30, 0}, {10, 20}}));
  EXPECT_EQ(f.frame.selection[0].fill, f.sel_bg);
}

struct FramePainter {
  const GridFrame* frame = nullptr;
  ui::AnyElement render(ui::Window&, ui::Context<FramePainter>&) {
    return ui::canvas(nullptr,
                      [this](ui::Bounds, ui::Window& w, ui::App&) { paint_frame(*frame, w); })
        .size_full();
  }
};

// Runs that differ only in colour share one shaped line, and each is painted in its own
// colour, glyphs and underline alike; a run without the underline has a line of its own.
TEST(TerminalGrid, RunsDifferingInColourShareALineAndPaintTheirOwn) {
  Fixture f;
  Snap snap(3, 3);
  for (int r = 0; r < 3; ++r) snap.text(r, 0, "ab");
  for (int c = 0; c < 2; ++c) {
    snap.at(0, c).fg = snap.at(2, c).fg = kRed;
    snap.at(1, c).fg = kBlue;
    snap.at(0, c).underline = snap.at(1, c).underline = true;
  }
  f.run(snap.s);
  ASSERT_EQ(f.frame.lines.size(), 3u);
  EXPECT_EQ(f.frame.lines[0].line, f.frame.lines[1].line);
  EXPECT_NE(f.frame.lines[0].line, f.frame.lines[2].line);
  ui::TestApp t(ui::TestApp::Text::Fixed);
  auto painter = t.app().new_entity<FramePainter>(
      [&](ui::Context<FramePainter>&) { return FramePainter{&f.frame}; });
  auto w = t.open_window({60, 60}, [&](ui::Window&, ui::App&) { return ui::AnyView(painter); });
  std::vector<ui::Hsla> glyphs, underlines;
  for (const auto& p : w.window().scene().primitives()) {
    if (const auto* g = std::get_if<ui::GlyphRunPrim>(&p.kind)) glyphs.push_back(g->color);
    if (const auto* l = std::get_if<ui::LinePrim>(&p.kind)) underlines.push_back(l->color);
  }
  EXPECT_EQ(glyphs, (std::vector<ui::Hsla>{to_hsla(kRed), to_hsla(kBlue), to_hsla(kRed)}));
  EXPECT_EQ(underlines, (std::vector<ui::Hsla>{to_hsla(kRed), to_hsla(kBlue)}));
}

TEST(TerminalGrid, BlankRunsAndDecorations) {
  Fixture f;
  Snap snap(4, 3);
  for (int c = 0; c < 4; ++c) snap.at(1, c).underline = true;
  snap.at(2, 0).strikethrough = true;
  snap.at(2, 1).underline = true;
  snap.at(2, 1).text = "x";
  snap.at(2, 1).underline_style = 3;  // dotted: still one straight line
  snap.at(2, 2).bold = true;
  snap.at(2, 2).text = "B";
  f.run(snap.s);
  ASSERT_EQ(f.frame.lines.size(), 4u);  // row 0 of spaces makes nothing
  EXPECT_EQ(f.frame.lines[0].line->text, "    ");
  EXPECT_EQ(f.frame.lines[0].origin, (ui::Point{0, 20}));
  ASSERT_EQ(f.frame.lines[0].line->decorations.size(), 1u);
  ASSERT_TRUE(f.frame.lines[0].line->decorations[0].underline);
  EXPECT_FLOAT_EQ(f.frame.lines[0].line->decorations[0].underline->thickness, 1);
  EXPECT_FALSE(f.frame.lines[0].line->decorations[0].underline->wavy);
  EXPECT_TRUE(f.frame.lines[1].line->decorations[0].strikethrough);
  EXPECT_TRUE(f.frame.lines[2].line->decorations[0].underline);
  EXPECT_EQ(f.frame.lines[3].line->text, "B");
  EXPECT_TRUE(f.frame.backgrounds.empty());

  // A run's blank cells at its end are not shaped, so its line is as wide as its text;
  // the run's background still covers them, and a line through them keeps them.
  Snap tail(6, 3);
  tail.text(0, 0, "a b");
  tail.text(1, 0, "cd");
  for (int c = 0; c < 6; ++c) tail.at(1, c).bg = kBlue;
  tail.text(2, 0, "e");
  for (int c = 0; c < 6; ++c) tail.at(2, c).underline = true;
  f.run(tail.s);
  ASSERT_EQ(f.frame.lines.size(), 3u);
  EXPECT_EQ(f.frame.lines[0].line->text, "a b");
  EXPECT_FLOAT_EQ(f.frame.lines[0].line->width, f.ts->shape_line("a b", 10, {}).width);
  EXPECT_EQ(f.frame.lines[1].line->text, "cd");
  ASSERT_EQ(f.frame.backgrounds.size(), 1u);
  EXPECT_FLOAT_EQ(f.frame.backgrounds[0].bounds.size.width, 60);
  EXPECT_EQ(f.frame.lines[2].line->text, "e     ");
}

TEST(TerminalGrid, CapturedTextIsTheCaptureRowOnly) {
  Fixture f;
  Snap snap(5, 2);
  snap.text(0, 0, "top");
  snap.text(1, 0, "$ ls");
  EXPECT_EQ(f.run(snap.s, {}, 1).captured, "$ ls ");
  EXPECT_EQ(f.run(snap.s).captured, "");
}

TEST(TerminalGrid, CursorTable) {
  Fixture f;
  Snap snap(10, 3);
  snap.s.cursor = ghostty::SnapshotCursor{2, 1, 1, false};
  const ui::Hsla theme_cursor = ui::rgb(0x00ff00);
  const ui::Hsla app_cursor = to_hsla(kRed);
  using S = settings::CursorStyle;
  struct Case {
    bool focused;
    S style;
    float cw, ch;
    ui::Bounds want;
    float alpha, border;
  } cases[] = {
      {false, S::Block, 10, 20, {{20, 20}, {10, 20}}, 0, 1},
      {true, S::Block, 10, 20, {{20, 20}, {10, 20}}, 0.55f, 0},
      {true, S::Bar, 10, 20, {{20, 20}, {2, 20}}, 1, 0},
      {true, S::Bar, 1.5f, 20, {{3, 20}, {1.5f, 20}}, 1, 0},
      {true, S::Underline, 10, 20, {{20, 38}, {10, 2}}, 1, 0},
      {true, S::Underline, 10, 1.8f, {{20, 1.8f}, {10, 1.8f}}, 1, 0},
      {true, S::BlockHollow, 10, 20, {{20, 20}, {10, 20}}, 0, 1},
  };
  const std::optional<std::string> none;
  for (const auto& c : cases) {
    GridFrame frame;
    place_cursor({snap.s,
                  none,
                  std::nullopt,
                  theme_cursor,
                  c.focused,
                  c.style,
                  {0, 0},
                  c.cw,
                  c.ch,
                  f.font,
                  10},
                 *f.ts, frame);
    ASSERT_TRUE(frame.cursor);
    EXPECT_EQ(frame.cursor->bounds, c.want) << int(c.style) << c.focused;
    EXPECT_FLOAT_EQ(frame.cursor->fill.a, c.alpha);
    EXPECT_FLOAT_EQ(frame.cursor->border_width, c.border);
    if (c.border > 0) {
      EXPECT_EQ(frame.cursor->border_color, theme_cursor);
    }
  }
  // The application's cursor colour wins over the theme's.
  snap.s.cursor_color = kRed;
  GridFrame frame;
  place_cursor({snap.s, none, std::nullopt, theme_cursor, true, S::Bar, {0, 0}, 10, 20, f.font, 10},
               *f.ts, frame);
  EXPECT_EQ(frame.cursor->fill, app_cursor);
  // A hidden cursor draws nothing.
  snap.s.cursor.reset();
  frame = {};
  place_cursor({snap.s, none, std::nullopt, theme_cursor, true, S::Bar, {0, 0}, 10, 20, f.font, 10},
               *f.ts, frame);
  EXPECT_FALSE(frame.cursor);
}

TEST(TerminalGrid, CompositionAtTheTerminalCursor) {
  Fixture f;
  Snap snap(10, 3);  // the snapshot's own cursor is hidden while composing
  const std::optional<std::string> text = "\xe4\xb8\xad\xe6\x96\x87";  // two wide characters
  const ui::Hsla cursor = ui::rgb(0x00ff00);
  for (bool focused : {true, false}) {
    GridFrame frame;
    place_cursor({snap.s,
                  text,
                  text_edit::GridPoint{1, 3},
                  cursor,
                  focused,
                  settings::CursorStyle::Block,
                  {0, 0},
                  10,
                  20,
                  f.font,
                  10},
                 *f.ts, frame);
    ASSERT_TRUE(frame.composition);
    EXPECT_EQ(frame.composition->origin, (ui::Point{30, 20}));
    const float shaped = frame.composition->line->width;  // 2 x 1.2 em
    EXPECT_FLOAT_EQ(shaped, 24);
    ASSERT_TRUE(frame.composition_background);
    EXPECT_EQ(frame.composition_background->bounds, (ui::Bounds{{30, 20}, {24, 20}}));
    EXPECT_EQ(frame.composition_background->fill, to_hsla(kBg));
    const auto& deco = frame.composition->line->decorations.at(0);
    EXPECT_EQ(deco.color, to_hsla(kFg));
    ASSERT_TRUE(deco.underline);
    EXPECT_FLOAT_EQ(deco.underline->thickness, 1.5f);
    EXPECT_EQ(deco.underline->color, cursor);
    ASSERT_TRUE(frame.cursor);
    EXPECT_EQ(frame.cursor->bounds.origin, (ui::Point{54, 20}));
    EXPECT_FLOAT_EQ(frame.cursor->bounds.size.width, focused ? 2 : 10);
    EXPECT_FLOAT_EQ(frame.cursor->border_width, focused ? 0 : 1);
  }
  GridFrame frame;  // no terminal cursor cell: neither cursor nor composition
  place_cursor({snap.s,
                text,
                std::nullopt,
                cursor,
                true,
                settings::CursorStyle::Block,
                {0, 0},
                10,
                20,
                f.font,
                10},
               *f.ts, frame);
  EXPECT_FALSE(frame.cursor);
  EXPECT_FALSE(frame.composition);
}

bool same_rect(const GridRect& a, const GridRect& b) {
  return a.bounds == b.bounds && a.fill == b.fill && a.border_width == b.border_width &&
         a.border_color == b.border_color;
}

// What a glyph line draws: its text, style spans, glyphs and where it goes.
bool same_line(const GlyphLine& a, const GlyphLine& b) {
  if (!(a.origin == b.origin) || a.color != b.color || a.line->text != b.line->text ||
      a.line->width != b.line->width || a.line->font_size != b.line->font_size ||
      a.line->decorations.size() != b.line->decorations.size() ||
      a.line->runs.size() != b.line->runs.size())
    return false;
  for (std::size_t i = 0; i < a.line->decorations.size(); ++i) {
    const auto &x = a.line->decorations[i], &y = b.line->decorations[i];
    if (!(x.color == y.color) || x.x0 != y.x0 || x.x1 != y.x1 ||
        x.underline.has_value() != y.underline.has_value() ||
        x.strikethrough.has_value() != y.strikethrough.has_value())
      return false;
  }
  for (std::size_t i = 0; i < a.line->runs.size(); ++i)
    if (a.line->runs[i].font != b.line->runs[i].font ||
        a.line->runs[i].glyphs.size() != b.line->runs[i].glyphs.size())
      return false;
  return true;
}

void expect_same_frame(const GridFrame& kept, const RowPassResult& kept_rows,
                       const GridFrame& fresh, const RowPassResult& fresh_rows, int step) {
  ASSERT_EQ(kept_rows.row_texts, fresh_rows.row_texts) << "step " << step;
  EXPECT_EQ(kept_rows.captured, fresh_rows.captured) << "step " << step;
  ASSERT_EQ(kept.backgrounds.size(), fresh.backgrounds.size()) << "step " << step;
  for (std::size_t i = 0; i < kept.backgrounds.size(); ++i)
    ASSERT_TRUE(same_rect(kept.backgrounds[i], fresh.backgrounds[i])) << "step " << step;
  ASSERT_EQ(kept.selection.size(), fresh.selection.size()) << "step " << step;
  for (std::size_t i = 0; i < kept.selection.size(); ++i)
    ASSERT_TRUE(same_rect(kept.selection[i], fresh.selection[i])) << "step " << step;
  ASSERT_EQ(kept.lines.size(), fresh.lines.size()) << "step " << step;
  for (std::size_t i = 0; i < kept.lines.size(); ++i)
    ASSERT_TRUE(same_line(kept.lines[i], fresh.lines[i]))
        << "step " << step << " line " << i << ": '" << kept.lines[i].line->text << "' against '"
        << fresh.lines[i].line->text << "'";
}

// The frame from the kept snapshot and rows equals the plain row pass over a snapshot
// taken by a fresh render state, through random output (one row, scrolls, colours,
// the palette, the alternate screen, resizes), theme switches, font switches and random
// selections, capture rows, origins and default colours; the row texts handed from pass
// to pass equal fresh ones. The kept frame is cleared and filled again, as a prepaint
// does.
TEST(TerminalGrid, CachedRowPassDrawsWhatAFreshSnapshotDraws) {
  Fixture f;
  const char* pieces[] = {"word ",
                          "\x1b[31m",
                          "\x1b[1;4;44m",
                          "\x1b[0m",
                          "\x1b[7m",
                          "\x1b[2m",
                          "\xe4\xb8\xad",
                          "\r\n",
                          "\x1b[2J",
                          "\x1b[K",
                          "\x1b[4;7H",
                          "\x1b[38;2;9;80;7m",
                          "\x1b[S",
                          "\x1b[2;4r\x1b[T",
                          "\x1b[r",
                          "\x1b[?1049h",
                          "\x1b[?1049l",
                          "\x1b]4;1;#123456\x07",
                          "\x1b[9m",
                          "\x1b[8mhid\x1b[28m",
                          "\x1b[?5h",
                          "\x1b[?5l",
                          "\x1b[3;1H\x1b[2K",
                          "-> != ==",
                          "\x1b[48;5;17m  \x1b[0m"};
  std::mt19937 rng(3);
  auto term = ghostty::Terminal::create(16, 6, 100'000, {});
  ASSERT_TRUE(term);
  auto rs = ghostty::RenderState::create();
  ASSERT_TRUE(rs);
  GridCache cache;
  std::vector<std::u32string> texts;  // handed from pass to pass, as a view keeps them
  ui::Point origin{0, 0};
  ui::Hsla sel_bg = f.sel_bg, sel_fg = f.sel_fg;
  ui::Font font = f.font;
  GridFrame kept;
  for (int step = 0; step < 300; ++step) {
    // A font switch comes alone, so that the rows it leaves clean are built again for it.
    const bool switch_font = rng() % 25 == 0;
    if (switch_font) font.weight = font.weight == 400 ? 700 : 400;  // a face of its own
    const int n = switch_font ? 0 : 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) term->feed(pieces[rng() % std::size(pieces)]);
    if (rng() % 30 == 0)
      ASSERT_TRUE(term->resize(static_cast<std::uint16_t>(10 + rng() % 8),
                               static_cast<std::uint16_t>(3 + rng() % 4), 10, 20));
    if (rng() % 25 == 0) term->scroll_by(-1 - static_cast<int>(rng() % 2));
    if (rng() % 25 == 0) term->scroll_to_bottom();
    if (rng() % 40 == 0)
      term->set_default_colors(GhosttyColorRgb{static_cast<std::uint8_t>(rng()), 1, 2},
                               std::nullopt, std::nullopt);
    if (rng() % 35 == 0) {  // a theme switch: both defaults, the palette, the selection
      auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
      term->set_default_colors(GhosttyColorRgb{byte(), byte(), byte()},
                               GhosttyColorRgb{byte(), byte(), byte()}, std::nullopt);
      std::array<std::optional<GhosttyColorRgb>, 256> palette{};
      for (std::size_t i = 0; i < 16; ++i) palette[i] = GhosttyColorRgb{byte(), byte(), byte()};
      term->set_palette(palette);
      sel_bg = ui::rgb(byte() * 0x10101u).with_alpha(0.5f);
      sel_fg = ui::rgb(byte() * 0x10101u);
    }
    if (rng() % 30 == 0) origin = {static_cast<float>(rng() % 3), 0};
    if (rng() % 30 == 0) {  // rows read past the kept snapshot lose their dirty marks
      ASSERT_TRUE(rs->update(*term));
      ASSERT_TRUE(rs->row_texts());
      term->feed(pieces[rng() % std::size(pieces)]);
    }
    std::vector<text_edit::RowSpan> spans;
    if (rng() % 3 == 0)
      spans.push_back({static_cast<std::uint16_t>(rng() % 6), static_cast<std::uint16_t>(rng() % 4),
                       static_cast<std::uint16_t>(4 + rng() % 8)});
    std::optional<std::uint16_t> capture;
    if (rng() % 5 == 0) capture = static_cast<std::uint16_t>(rng() % 6);

    ASSERT_TRUE(rs->update(*term));
    ASSERT_TRUE(rs->refresh_snapshot(cache.snapshot));
    kept.clear();
    const RowPassResult kept_rows = cached_row_pass(
        {cache.snapshot, sel_bg, sel_fg, spans, origin, 10, 20, font, 10, capture, &texts}, *f.ts,
        cache, kept);

    auto other = ghostty::RenderState::create();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->update(*term));
    auto fresh = other->screen_snapshot();
    ASSERT_TRUE(fresh);
    GridFrame plain;
    const RowPassResult plain_rows =
        row_pass({*fresh, sel_bg, sel_fg, spans, origin, 10, 20, font, 10, capture}, *f.ts, plain);
    expect_same_frame(kept, kept_rows, plain, plain_rows, step);
    texts = kept_rows.row_texts;

    // A pane held while another draws: the same snapshot again, with output fed since.
    if (rng() % 4 == 0) {
      term->feed(pieces[rng() % std::size(pieces)]);
      if (rng() % 2) spans.clear();
      GridFrame held;
      const RowPassResult held_rows = cached_row_pass(
          {cache.snapshot, sel_bg, sel_fg, spans, origin, 10, 20, font, 10, capture, &texts}, *f.ts,
          cache, held);
      GridFrame again;
      const RowPassResult again_rows = row_pass(
          {cache.snapshot, sel_bg, sel_fg, spans, origin, 10, 20, font, 10, capture}, *f.ts, again);
      expect_same_frame(held, held_rows, again, again_rows, step);
      texts = held_rows.row_texts;
    }
  }
}

}  // namespace
}  // namespace korvik::terminal_grid
