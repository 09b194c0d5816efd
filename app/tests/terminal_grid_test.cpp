// The terminal grid's frame from a hand-made screen snapshot with the fixed-advance
// text system: cell metrics, the row pass (runs, wide cells, inverse, faint, selected
// and invisible cells, row texts) and the cursor and composition table.
#include "app/src/term/terminal_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
  EXPECT_EQ(f.frame.lines[0].line->decorations[0].color, bg);
  EXPECT_EQ(f.frame.lines[1].line->decorations[0].color, to_hsla(kRed));
  EXPECT_EQ(f.frame.lines[2].line->decorations[0].color, fg.with_alpha(0.6f));
  EXPECT_EQ(f.frame.lines[3].line->decorations[0].color, f.sel_fg.with_alpha(0.6f));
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

}  // namespace
}  // namespace korvik::terminal_grid
