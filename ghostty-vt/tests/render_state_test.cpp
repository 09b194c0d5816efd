/*
 * Feeds escape sequences to a terminal, updates a render state from it and checks the cells,
 * cursor, colours and dirty rows that come out. A render state has to be updated before it is
 * read, since its snapshots show the terminal as of the last update. It also remembers what it has
 * already seen, so one state used twice reports only changes, while a new one reports the whole
 * screen. The random test at the end relies on that difference.
 */
#include "ghostty-vt/render_state.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ghostty-vt/tests/support.h"

namespace korvik::ghostty {
namespace {

using testing::make_terminal;

// One terminal with one render state that lives through the test, so sequence numbers and dirty
// rows carry over from one snap to the next.
struct Rendered {
  Terminal term = make_terminal(10, 3);
  RenderState rs = std::move(*RenderState::create());

  // A failed read is recorded and gives an empty snapshot, so the caller's size assertions stop
  // the test before it indexes a cell.
  ScreenSnapshot snap() {
    EXPECT_TRUE(rs.update(term));
    auto s = rs.screen_snapshot();
    EXPECT_TRUE(s);
    return s ? std::move(*s) : ScreenSnapshot{};
  }
};

TEST(RenderState, SnapshotStylesAndWideCells) {
  Rendered r;
  // Columns filled: A in 0, B in 1, a blue space in 2, a wide character over 3 and 4, and e with a
  // combining accent in 5, which leaves the cursor at 6.
  r.term.feed(
      "\x1b[1;3;31mA\x1b[0m\x1b[4:3;38;2;1;2;3mB\x1b[0m\x1b[44m \x1b[0m\xe4\xb8\xad"
      "e\xcc\x81");
  ScreenSnapshot s = r.snap();
  ASSERT_EQ(s.rows, 3);
  ASSERT_EQ(s.cols, 10);
  ASSERT_EQ(s.cells.size(), 3u);
  ASSERT_EQ(s.cells[0].size(), 10u);
  const auto& row = s.cells[0];
  EXPECT_EQ(row[0].text, "A");
  EXPECT_TRUE(row[0].bold);
  EXPECT_TRUE(row[0].italic);
  // Kind 1 holds a palette index in its first byte, here 1 from SGR 31; kind 2 holds the three RGB
  // bytes themselves.
  EXPECT_EQ(row[0].fg_spec, (ColorSpec{1, {1, 0, 0}}));
  ASSERT_TRUE(row[0].fg);
  EXPECT_EQ(*row[0].fg, r.rs.palette()[1]);
  EXPECT_TRUE(row[1].underline);
  EXPECT_EQ(row[1].underline_style, 2) << "curly";
  EXPECT_EQ(row[1].fg_spec, (ColorSpec{2, {1, 2, 3}}));
  // A cell with no underline reports style 5, not 0.
  EXPECT_EQ(row[0].underline_style, 5);
  EXPECT_EQ(row[2].bg_spec.kind, 1);
  EXPECT_EQ(row[2].bg_spec.bytes[0], 4);
  EXPECT_EQ(row[3].text, "\xe4\xb8\xad");
  EXPECT_EQ(row[3].wide, 1);
  EXPECT_EQ(row[4].wide, 2) << "the right half of a wide character";
  EXPECT_EQ(row[5].text, "e\xcc\x81") << "a grapheme stays in one cell";
  EXPECT_FALSE(row[6].fg);
  ASSERT_TRUE(s.cursor);
  EXPECT_EQ(s.cursor->x, 6);
  EXPECT_EQ(s.cursor->y, 0);
  EXPECT_FALSE(s.cursor_color);
}

TEST(RenderState, DirtyRowsAndSequence) {
  Rendered r;
  ScreenSnapshot first = r.snap();
  // dirty is 2 when the whole screen must be drawn, 1 when only dirty_rows must, and 0 when
  // nothing changed.
  EXPECT_EQ(first.dirty, 2);
  EXPECT_EQ(first.dirty_rows, (std::vector<std::uint16_t>{0, 1, 2}));
  ScreenSnapshot idle = r.snap();
  EXPECT_EQ(idle.seq, first.seq + 1);
  EXPECT_EQ(idle.dirty, 0);
  EXPECT_TRUE(idle.dirty_rows.empty());
  // Cursor positions in escape sequences count from 1, so 2;1 writes into row index 1.
  r.term.feed("\x1b[2;1Hx");
  ScreenSnapshot some = r.snap();
  EXPECT_EQ(some.dirty, 1);
  EXPECT_EQ(some.dirty_rows, (std::vector<std::uint16_t>{1}));
}

TEST(RenderState, CursorHiddenColourAndRowTexts) {
  Rendered r;
  // The cursor steps over column 1 without writing, yet the row text shows a space there; blanks
  // after the last character are dropped. Hiding the cursor clears its position but keeps its
  // style and colour.
  r.term.feed("a\x1b[Cb\x1b[?25l\x1b]12;#102030\x07\x1b[4 q");
  ScreenSnapshot s = r.snap();
  EXPECT_FALSE(s.cursor);
  EXPECT_EQ(s.cursor_style, 2);
  ASSERT_TRUE(s.cursor_color);
  EXPECT_EQ(*s.cursor_color, (GhosttyColorRgb{0x10, 0x20, 0x30}));
  auto texts = r.rs.row_texts();
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (std::vector<std::string>{"a b", "", ""}));
}

TEST(RenderState, CellAtResolvesWithThePalette) {
  Terminal t = make_terminal(10, 3);
  t.feed("\x1b[32;41mz");
  GhosttyGridRef ref{};
  ref.size = sizeof ref;
  ASSERT_EQ(kvt_terminal_grid_ref(t.raw(), {KVT_POINT_ACTIVE, {0, 0}}, &ref), 0);
  // Colours no real palette is likely to hold show that cell_at uses the palette it is given: SGR
  // 32 takes entry 2 and SGR 41 entry 1.
  Palette pal{};
  pal[2] = {1, 1, 1};
  pal[1] = {9, 9, 9};
  std::vector<std::uint32_t> scratch;
  auto cell = t.cell_at(ref, pal, scratch);
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->text, "z");
  EXPECT_EQ(*cell->fg, (GhosttyColorRgb{1, 1, 1}));
  EXPECT_EQ(*cell->bg, (GhosttyColorRgb{9, 9, 9}));

  KvtPin pin = nullptr;
  ASSERT_EQ(kvt_terminal_pin_new(t.raw(), {KVT_POINT_ACTIVE, {0, 0}}, &pin), 0);
  auto pinned = t.cell_at(pin, pal, scratch);
  kvt_pin_free(pin);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->text, "z");
}

// The ASSERT macros leave only this function, so the caller's loop goes on after a mismatch and
// the step number tells which edit failed first.
void expect_same_cells(const ScreenSnapshot& kept, const ScreenSnapshot& fresh, int step) {
  ASSERT_EQ(kept.cols, fresh.cols) << "step " << step;
  ASSERT_EQ(kept.rows, fresh.rows) << "step " << step;
  ASSERT_EQ(kept.cells.size(), fresh.cells.size()) << "step " << step;
  for (std::size_t r = 0; r < fresh.cells.size(); ++r) {
    ASSERT_EQ(kept.cells[r].size(), fresh.cells[r].size()) << "step " << step << " row " << r;
    for (std::size_t c = 0; c < fresh.cells[r].size(); ++c) {
      const SnapshotCell &a = kept.cells[r][c], &b = fresh.cells[r][c];
      const bool same = a.text == b.text && a.fg == b.fg && a.bg == b.bg &&
                        a.fg_spec == b.fg_spec && a.bg_spec == b.bg_spec && a.bold == b.bold &&
                        a.faint == b.faint && a.italic == b.italic && a.underline == b.underline &&
                        a.strikethrough == b.strikethrough && a.inverse == b.inverse &&
                        a.blink == b.blink && a.invisible == b.invisible && a.wide == b.wide &&
                        a.underline_style == b.underline_style;
      ASSERT_TRUE(same) << "step " << step << " cell " << r << "," << c << ": '" << a.text
                        << "' against '" << b.text << "'";
    }
  }
  EXPECT_EQ(kept.cursor.has_value(), fresh.cursor.has_value()) << "step " << step;
  EXPECT_EQ(kept.background, fresh.background);
  EXPECT_EQ(kept.foreground, fresh.foreground);
}

// A snapshot kept and refreshed after each random edit equals one taken by a fresh render
// state: rows that changed are read again, the others kept, whatever the edit was.
TEST(RenderState, RefreshedSnapshotEqualsAFreshOne) {
  // Many pieces leave state behind, such as a style, a scroll region or the alternate screen, so
  // later edits run under it. The palette and reverse video pieces can change colours in rows
  // whose text stays the same.
  const char* pieces[] = {"hello",
                          "\x1b[31m",
                          "\x1b[1;4;44m",
                          "\x1b[0m",
                          "\x1b[7m",
                          "\xe4\xb8\xad",
                          "e\xcc\x81",
                          "\r\n",
                          "\x1b[2J",
                          "\x1b[K",
                          "\x1b[3;5H",
                          "\x1b[38;2;9;8;7m",
                          "\x1b[48;5;200m \x1b[0m",
                          "\x1b[S",
                          "\x1b[T",
                          "\x1b[2;3r",
                          "\x1b[r",
                          "\x1b[?1049h",
                          "\x1b[?1049l",
                          "\x1b]4;1;#123456\x07",
                          "\x1b[?5h",
                          "\x1b[?5l",
                          "\x1b[8m",
                          "\x1b[@",
                          "\x1b[2P"};
  // The fixed seed gives the same numbers on each run.
  std::mt19937 rng(5);
  Terminal term = make_terminal(12, 4, 100'000);
  RenderState rs = std::move(*RenderState::create());
  // Filled by the first refresh and then updated in place for all 400 steps, so a row wrongly
  // skipped once stays wrong and is caught.
  ScreenSnapshot kept;
  for (int step = 0; step < 400; ++step) {
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) term.feed(pieces[rng() % std::size(pieces)]);
    if (rng() % 25 == 0)
      ASSERT_TRUE(term.resize(static_cast<std::uint16_t>(8 + rng() % 8),
                              static_cast<std::uint16_t>(2 + rng() % 4), 8, 16));
    if (rng() % 20 == 0) term.scroll_by(-1 - static_cast<int>(rng() % 3));
    if (rng() % 20 == 0) term.scroll_to_bottom();
    if (rng() % 40 == 0) (void)rs.row_texts();  // reads rows without the snapshot
    ASSERT_TRUE(rs.update(term));
    ASSERT_TRUE(rs.refresh_snapshot(kept));
    // A state without a past has to read every row, which makes it the reference.
    RenderState other = std::move(*RenderState::create());
    ASSERT_TRUE(other.update(term));
    auto fresh = other.screen_snapshot();
    ASSERT_TRUE(fresh);
    expect_same_cells(kept, *fresh, step);
    // An idle refresh keeps everything.
    ASSERT_TRUE(rs.update(term));
    // The terminal got no input since fresh was taken, so the same reference still holds.
    ASSERT_TRUE(rs.refresh_snapshot(kept));
    expect_same_cells(kept, *fresh, step);
  }
}

}  // namespace
}  // namespace korvik::ghostty
