/*
 * Turns a terminal into a byte stream with replay, feeds that stream to a second terminal and
 * checks that the two agree. The helper replayed does the copying and checks the budget, and
 * screen_of reads either side through a new render state. State that cells don't show, such as a
 * pending wrap, an open escape sequence or a half-sent image, is tested by feeding the same
 * further bytes to both terminals and comparing afterwards. Other tests check that history rows
 * read whole match single cell reads, how images are cut when rows are dropped, and that random
 * output stays within its budget.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ghostty-vt/kitty_graphics.h"
#include "ghostty-vt/render_state.h"
#include "ghostty-vt/tests/support.h"
#include "platform/codec/base64.h"

namespace korvik::ghostty {
namespace {

using testing::make_terminal;
using testing::text_of;

struct Screen {
  std::vector<std::vector<SnapshotCell>> cells;
  std::optional<SnapshotCursor> cursor;
};

// A new render state for each call means the whole screen is read, whatever was read before. The
// cells are copied out because the snapshot ends with this function.
Screen screen_of(Terminal& t) {
  auto rs = RenderState::create();
  EXPECT_TRUE(rs);
  EXPECT_TRUE(rs->update(t));
  auto snap = rs->screen_snapshot();
  EXPECT_TRUE(snap);
  return {snap->cells, snap->cursor};
}

// Colours are compared as they were set, not as resolved RGB, so the two terminals' palettes play
// no part. The cursor is left to the callers.
void expect_same_cells(const Screen& a, const Screen& b) {
  ASSERT_EQ(a.cells.size(), b.cells.size());
  for (std::size_t y = 0; y < a.cells.size(); ++y) {
    ASSERT_EQ(a.cells[y].size(), b.cells[y].size());
    for (std::size_t x = 0; x < a.cells[y].size(); ++x) {
      const SnapshotCell &p = a.cells[y][x], &q = b.cells[y][x];
      EXPECT_EQ(p.text, q.text) << x << "," << y;
      EXPECT_EQ(p.fg_spec, q.fg_spec) << x << "," << y;
      EXPECT_EQ(p.bg_spec, q.bg_spec) << x << "," << y;
      EXPECT_EQ(p.bold, q.bold) << x << "," << y;
      EXPECT_EQ(p.underline_style, q.underline_style) << x << "," << y;
      EXPECT_EQ(p.wide, q.wide) << x << "," << y;
    }
  }
}

// Replays source into a new terminal of the same size, since rows would wrap differently at
// another width. If replay fails, the failure is recorded and the copy stays blank; bytes, when
// given, receives the stream.
Terminal replayed(Terminal& source, std::uint64_t budget,
                  std::vector<std::uint8_t>* bytes = nullptr) {
  auto r = source.replay(budget);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  Terminal copy = make_terminal(source.cols(), source.rows());
  if (r) {
    EXPECT_LE(r->size(), budget);
    copy.feed(*r);
    if (bytes) *bytes = *r;
  }
  return copy;
}

TEST(Replay, RoundTripRebuildsScreenCursorTitleAndModes) {
  Terminal t = make_terminal(20, 5);
  // Twelve lines and the one after them make 13 rows on a 5-row screen, so 8 go to the scrollback
  // and the replay has to carry them too.
  for (int i = 0; i < 12; ++i)
    t.feed("\x1b[3" + std::to_string(i % 8) + "mrow " + std::to_string(i) + "\r\n");
  t.feed("\x1b[1;4:3mbold\x1b[0m \xe4\xb8\xad\xe6\x96\x87 \x1b[48;2;1;2;3mrgb\x1b[0m");
  t.feed("\x1b]2;my\ntitle\x07\x1b[?2004h\x1b[?1000h\x1b[?1006h\x1b[3;7H");
  Terminal copy = replayed(t, 262'144);
  expect_same_cells(screen_of(t), screen_of(copy));
  EXPECT_EQ(copy.cursor_position(), t.cursor_position());
  EXPECT_EQ(copy.title(), "my title") << "control characters in the title become spaces";
  EXPECT_TRUE(copy.mode(2004));
  EXPECT_TRUE(copy.mode(1000));
  EXPECT_TRUE(copy.mode(1006));
  EXPECT_EQ(copy.scrollback_rows(), t.scrollback_rows());
}

TEST(Replay, SmallScreenUsesUnwrapAndEndsWithTheCursor) {
  Terminal t = make_terminal(10, 3);
  t.feed("ab\r\ncd");
  std::vector<std::uint8_t> bytes;
  Terminal copy = replayed(t, 262'144, &bytes);
  const std::string s = text_of(bytes);
  // The blank third row must not be sent as an extra line break. The cursor stands after cd, on
  // row 2 and column 3 counted from 1, which gives the final 2;3H.
  EXPECT_EQ(s.find("\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(s.ends_with("\x1b[2;3H")) << s;
  expect_same_cells(screen_of(t), screen_of(copy));
}

TEST(Replay, PendingWrapIsKept) {
  Terminal t = make_terminal(5, 2);
  // Five characters fill the five columns and the cursor waits at the edge, so the next character
  // belongs on the second row. A replay that only put the cursor in column 5 would let X overwrite
  // the e.
  t.feed("abcde");
  Terminal copy = replayed(t, 4096);
  copy.feed("X");
  t.feed("X");
  expect_same_cells(screen_of(t), screen_of(copy));
}

TEST(Replay, BudgetSearchKeepsTheNewestRows) {
  Terminal t = make_terminal(20, 4, 10'000'000);
  for (int i = 0; i < 3000; ++i) t.feed("history line " + std::to_string(i) + "\r\n");
  t.feed("last");
  std::vector<std::uint8_t> bytes;
  Terminal copy = replayed(t, 8'000, &bytes);
  EXPECT_LE(bytes.size(), 8'000u);
  EXPECT_GT(copy.scrollback_rows(), 10u) << "as much scrollback as fits";
  EXPECT_LT(copy.scrollback_rows(), 3000u);
  expect_same_cells(screen_of(t), screen_of(copy));
  EXPECT_EQ(copy.cursor_position(), t.cursor_position());

  // With a budget larger than the whole history no row may be dropped.
  Terminal whole = replayed(t, 10'000'000);
  EXPECT_EQ(whole.scrollback_rows(), t.scrollback_rows());
}

TEST(Replay, TooSmallBudgetFallsBackToReset) {
  Terminal t = make_terminal(20, 4);
  t.feed("\x1b[31mxxxxxxxxxxxxxxxxxxxxxxx\x1b]2;t\x07");
  // The coloured row doesn't fit in 16 bytes, but a reset of 2 bytes and a title sequence of 7 do.
  // With a budget of 4 even those are too long, and replay returns an error rather than a cut
  // stream.
  auto r = t.replay(16);
  ASSERT_TRUE(r);
  // The literal is split after \x1b because the c that follows is a hex digit and would be read as
  // part of the escape.
  EXPECT_EQ(text_of(*r),
            "\x1b"
            "c\x1b]2;t\x1b\\");
  EXPECT_FALSE(t.replay(4)) << "the title alone does not fit";
  EXPECT_EQ(t.replay(4).error().kind, VtError::Kind::OutOfSpace);
}

// A mirror attached while a full-screen program runs shows its screen on the alternate
// screen, so the program's exit takes the mirror back to a primary screen.
bool on_alternate_screen(const Terminal& t) {
  std::uint32_t screen = 0;
  EXPECT_EQ(kvt_terminal_get(t.raw(), KVT_DATA_ACTIVE_SCREEN, &screen), 0);
  return screen == 1;
}

TEST(Replay, AlternateScreenIsEnteredBeforeItsRows) {
  const std::string row_text = "full screen program";
  // The large budget carries the rows. The 19 characters of row_text can't fit in 16 bytes, so
  // there only the switch to the alternate screen is checked.
  for (const std::uint64_t budget : {262'144u, 16u}) {
    SCOPED_TRACE(budget);
    Terminal t = make_terminal(30, 4);
    t.feed("shell prompt$ \x1b[?1049h\x1b[H\x1b[2J" + row_text);
    std::vector<std::uint8_t> bytes;
    Terminal copy = replayed(t, budget, &bytes);
    EXPECT_TRUE(on_alternate_screen(copy));
    if (budget > 16) expect_same_cells(screen_of(t), screen_of(copy));
    // Leaving the alternate screen brings back the source's prompt, which starts with s. The copy
    // never received that prompt, so its primary screen is empty; the two differ here on purpose.
    t.feed("\x1b[?1049l");
    copy.feed("\x1b[?1049l");
    EXPECT_FALSE(on_alternate_screen(copy));
    EXPECT_EQ(screen_of(copy).cells[0][0].text, "") << "the program's screen is gone";
    EXPECT_EQ(screen_of(t).cells[0][0].text, "s");
  }
  Terminal primary = make_terminal(30, 4);
  // A program that has already left the alternate screen must not put the mirror on it.
  primary.feed("\x1b[?1049h\x1b[?1049lback");
  std::vector<std::uint8_t> bytes;
  Terminal copy = replayed(primary, 262'144, &bytes);
  EXPECT_EQ(text_of(bytes).find("\x1b[?1047h"), std::string::npos);
  EXPECT_FALSE(on_alternate_screen(copy));
}

TEST(Replay, MouseFormatTail) {
  Terminal t = make_terminal();
  t.feed("\x1b[?1000h\x1b[?1006h");
  ASSERT_EQ(t.mouse_format(), kMouseFormatSgr);
  t.feed("\x1b[?1005h");  // both formats set; the later one may win in the engine
  std::vector<std::uint8_t> bytes;
  replayed(t, 65'536, &bytes);
  const std::string s = text_of(bytes);
  // Which format wins is asked of the engine, not assumed. The replay has to switch the other one
  // off before it switches the winner on, so that the mirror ends with the same format.
  if (t.mouse_format() == kMouseFormatSgr)
    EXPECT_NE(s.find("\x1b[?1005l\x1b[?1006h"), std::string::npos) << s;
  else
    EXPECT_NE(s.find("\x1b[?1006l\x1b[?1005h"), std::string::npos) << s;
}

TEST(Replay, UnfinishedSequenceAndTransmissionContinueLive) {
  Terminal t = make_terminal(20, 5);
  // 4 x 4 RGBA pixels are 64 bytes, or 88 base64 characters. They are cut at 40 and 48, both
  // multiples of four, so each piece decodes by itself: 40 in the first chunk, 8 in the open one
  // and 40 still to come.
  const std::vector<std::uint8_t> pixels(4 * 4 * 4, 0x22);
  const std::string b64 = codec::base64_encode(std::span(pixels));
  const std::string first = "\x1b_Ga=T,f=32,i=5,s=4,v=4,q=2,m=1;" + b64.substr(0, 40) + "\x1b\\";
  const std::string second_head = "\x1b_Gm=0;" + b64.substr(40, 8);
  const std::string second_rest = b64.substr(48) + "\x1b\\";
  t.feed("\x1b]2;live");
  // The title sequence is also split between two feeds, and its closing BEL arrives just before
  // the image data.
  t.feed("\x07" + first + second_head);
  std::vector<std::uint8_t> bytes;
  Terminal copy = replayed(t, 262'144, &bytes);
  // The stream must end with the unfinished transmission exactly as it came in, because the live
  // bytes that follow continue from that point. Anything sent after it would land inside the open
  // sequence.
  EXPECT_TRUE(text_of(bytes).ends_with(first + second_head));
  t.feed(second_rest);
  copy.feed(second_rest);
  auto a = kitty::collect(t, true), b = kitty::collect(copy, true);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(b->images.size(), 1u);
  EXPECT_EQ(*b->images[0].data, pixels);
  EXPECT_EQ(b->placements.size(), a->placements.size());
}

// A sequence open at the replay, whose open part holds a C1 control written in UTF-8
// (dropped by the engine), continues on the mirror as it does live.
TEST(Replay, OpenSequenceWithADroppedC1ControlContinues) {
  struct Case {
    std::string_view head, rest;
  };
  // With the control dropped, the first case reads as 1;3H and puts x in column index 2. The
  // second cuts the two-byte character in half; a lone 9D byte taken as the start of an OSC would
  // swallow the text up to the BEL. In the third the control sits between ESC and the bracket. The
  // literals are split so that a digit doesn't join the hex escape before it.
  const Case cases[] = {
      {"ab\x1b[1;\xc2\x94"
       "3",
       "Hx"},
      {"ab\x1b[1;\xc2",
       "\x9d"
       "3Hx\x07y"},
      {"ab\x1b\xc2\x9c[", "2Cx"},
  };
  for (const Case& c : cases) {
    // Prints the control bytes as escapes, so a failure message can be read.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.head)));
    Terminal t = make_terminal(20, 5);
    t.feed(c.head);
    Terminal copy = replayed(t, 262'144);
    t.feed(c.rest);
    copy.feed(c.rest);
    expect_same_cells(screen_of(t), screen_of(copy));
    EXPECT_EQ(screen_of(t).cursor->x, screen_of(copy).cursor->x);
  }
}

TEST(Replay, ImagesAndPlacementsAreRebuilt) {
  Terminal t = make_terminal(20, 5);
  std::vector<std::uint8_t> big(3073, 0);  // 3073 bytes: two transmission chunks
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  // 3 * 1025 gives 3075 bytes, with zeros in the added places. That is 4100 base64 characters,
  // four more than the 4096 a kitty graphics chunk may hold, so a second chunk is needed.
  big.resize(3 * 1025 * 1);  // 1025 x 1 RGB
  t.feed("ab\r\n\x1b_Ga=T,f=24,i=4,s=1025,v=1,q=2;" + codec::base64_encode(std::span(big)) +
         "\x1b\\");
  t.feed("\x1b_Ga=t,f=32,i=8,s=1,v=1,q=2;AQIDBA==\x1b\\");  // never placed
  std::vector<std::uint8_t> bytes;
  Terminal copy = replayed(t, 262'144, &bytes);
  const std::string s = text_of(bytes);
  // The source displayed the image while sending it, with a=T. The replay sends the data alone
  // with a=t, marks the first chunk m=1 because more follows, and closes with m=0.
  EXPECT_NE(s.find("\x1b_Ga=t,t=d,f=24,i=4,s=1025,v=1,q=2,m=1;"), std::string::npos);
  EXPECT_NE(s.find("\x1b_Gq=2,m=0;"), std::string::npos);
  EXPECT_EQ(s.find("i=8"), std::string::npos) << "an image without placements is not sent";
  auto a = kitty::collect(t, false), b = kitty::collect(copy, false);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(b->images.size(), 1u);
  EXPECT_EQ(*b->images[0].data, big);
  ASSERT_EQ(b->placements.size(), 1u);
  EXPECT_EQ(b->placements[0].anchor_row, a->placements[0].anchor_row);
  EXPECT_EQ(b->placements[0].anchor_col, a->placements[0].anchor_col);
  EXPECT_EQ(b->placements[0].source_width, a->placements[0].source_width);
}

TEST(HistoryRows, ExportsScrollbackCells) {
  Terminal t = make_terminal(6, 2);
  // Four rows on a two-row screen leave red and second in the scrollback; third and x stay
  // visible.
  t.feed("\x1b[31mred\x1b[0m\r\nsecond\r\nthird\r\nx");
  ASSERT_EQ(t.scrollback_rows(), 2u);
  auto rows = t.history_rows(0, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  ASSERT_EQ((*rows)[0].size(), 6u);
  EXPECT_EQ((*rows)[0][0].text, "r");
  EXPECT_EQ((*rows)[0][0].fg_spec.kind, 1);
  EXPECT_TRUE((*rows)[0][0].fg);
  EXPECT_EQ((*rows)[1][0].text, "s");
  // The first argument is the starting row and the second the most rows to return. Asking for too
  // many gives what there is, and starting at the end or asking for none gives an empty list, not
  // an error.
  EXPECT_EQ(t.history_rows(1, 10)->size(), 1u);
  EXPECT_TRUE(t.history_rows(2, 10)->empty());
  EXPECT_TRUE(t.history_rows(0, 0)->empty());
}

// History and screen rows are read whole: every cell must come out as the per-cell reader
// gives it, through style runs, direct and palette colours, cells that hold only a
// background, wide characters and clusters.
TEST(Replay, RowsReadWholeMatchTheCellReader) {
  Terminal t = make_terminal(14, 3);
  // Six rows on a three-row screen put the first three, with the mixed styles, into history. In
  // the third, erasing the line under SGR 45 leaves cells that have a background but no text after
  // plain.
  t.feed(
      "\x1b[1;31mbold\x1b[0m \x1b[38;2;1;2;3;48;5;200mrgb\x1b[3;4:3mit\x1b[0m\r\n"
      "\x1b[44m  \x1b[48;2;9;8;7m  \x1b[0m\xe4\xb8\xad e\xcc\x81\x1b[2;5;7;8;9mfx\x1b[0m\r\n"
      "\x1b[45m\x1b[K\x1b[0mplain\r\n\x1b[32mgreen\x1b[m\r\nlast\r\n\x1b[7mx");
  ASSERT_EQ(t.scrollback_rows(), 3u);
  auto palette = t.palette();
  ASSERT_TRUE(palette);
  std::vector<std::uint32_t> scratch;
  // Reads one cell through a grid reference and compares every field with the cell from the
  // whole-row read. Both sides have to resolve colours with the terminal's own palette for fg and
  // bg to agree.
  auto expect_cell = [&](const SnapshotCell& got, GhosttyPoint point) {
    GhosttyGridRef ref{};
    ref.size = sizeof ref;
    ASSERT_EQ(kvt_terminal_grid_ref(t.raw(), point, &ref), 0);
    auto want = t.cell_at(ref, *palette, scratch);
    ASSERT_TRUE(want);
    const auto at = fmt::format("{},{}", point.value.x, point.value.y);
    EXPECT_EQ(got.text, want->text) << at;
    EXPECT_EQ(got.fg, want->fg) << at;
    EXPECT_EQ(got.bg, want->bg) << at;
    EXPECT_EQ(got.fg_spec, want->fg_spec) << at;
    EXPECT_EQ(got.bg_spec, want->bg_spec) << at;
    EXPECT_EQ(std::tuple(got.bold, got.faint, got.italic, got.underline, got.strikethrough,
                         got.inverse, got.blink, got.invisible),
              std::tuple(want->bold, want->faint, want->italic, want->underline,
                         want->strikethrough, want->inverse, want->blink, want->invisible))
        << at;
    EXPECT_EQ(got.underline_style, want->underline_style) << at;
    EXPECT_EQ(got.wide, want->wide) << at;
  };
  auto history = t.history_rows(0, 10);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 3u);
  for (std::uint32_t y = 0; y < 3; ++y) {
    ASSERT_EQ((*history)[y].size(), 14u);
    for (std::uint16_t x = 0; x < 14; ++x)
      expect_cell((*history)[y][x], {KVT_POINT_HISTORY, {x, y}});
  }
  const Screen screen = screen_of(t);
  ASSERT_EQ(screen.cells.size(), 3u);
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint16_t x = 0; x < screen.cells[y].size(); ++x)
      expect_cell(screen.cells[y][x], {KVT_POINT_ACTIVE, {x, y}});
  // Fixed expectations as well, so that a mistake shared by both readers would still show: four
  // background cells come first, the wide character takes 4 and 5, a space 6 and the cluster 7.
  EXPECT_EQ((*history)[1][4].text, "\xe4\xb8\xad");
  EXPECT_EQ((*history)[1][7].text, "e\xcc\x81");
}

}  // namespace
}  // namespace korvik::ghostty

namespace korvik::ghostty {
namespace {

// An image four rows tall that scrolled into the scrollback: budgets that cut the
// replayed rows inside it must send only its lower part, still ending on the same row.
TEST(Replay, PlacementCutAtTheTopKeepsItsBottomRow) {
  Terminal t = make_terminal(10, 4, 10'000'000);
  ASSERT_TRUE(t.resize(10, 4, 8, 16));
  // Rows heavy enough that only some of them fit the budgets below; the image covers
  // the first four.
  const auto heavy_row = [&](int i) {
    // Each cell gets its own RGB colour, so neighbours can't share one style sequence and every
    // cell costs bytes in the replay.
    for (int x = 0; x < 10; ++x) t.feed(fmt::format("\x1b[38;2;{};{};{}m#", i, x, i + x));
    if (i == 0)  // the top row outweighs the image, so budgets that drop it leave room
      for (int x = 0; x < 10; ++x) t.feed(fmt::format("\x1b[{}G\x1b[48;2;{};9;9;4:3m#", x + 1, x));
  };
  for (int i = 0; i < 4; ++i) {
    if (i) t.feed("\r\n");
    heavy_row(i);
  }
  // The image is one pixel wide and four high, shown over four rows, so one pixel row belongs to
  // each text row and a cut of two rows should show as source_y 2.
  const std::vector<std::uint8_t> pixels(1 * 4 * 4, 0x7f);
  // C=1 keeps the cursor where it was. The final 4;10H moves it to the bottom row, so that the
  // line breaks below scroll the screen instead of walking over the image.
  t.feed("\x1b[H\x1b_Ga=T,f=32,i=1,s=1,v=4,c=1,r=4,C=1,q=2;" +
         codec::base64_encode(std::span(pixels)) + "\x1b\\\x1b[4;10H");
  // Five more rows make nine in all, four of them visible, so the four rows under the image are
  // all in the scrollback.
  for (int i = 4; i < 9; ++i) {
    t.feed("\r\n");
    heavy_row(i);
  }
  auto original = kitty::collect(t, false);
  ASSERT_TRUE(original);
  ASSERT_EQ(original->placements.size(), 1u);
  const KittyPlacement& p = original->placements[0];
  const std::uint64_t total = t.scrollbar()->total;
  int cut_seen = 0;
  // Steps of 4 bytes try many places where the oldest rows are cut off; budgets whose replay holds
  // no placement are skipped.
  for (std::uint64_t budget = 2000; budget < 3200; budget += 4) {
    auto r = t.replay(budget);
    ASSERT_TRUE(r) << budget;
    ASSERT_LE(r->size(), budget);
    Terminal copy = make_terminal(10, 4);
    ASSERT_TRUE(copy.resize(10, 4, 8, 16));
    copy.feed(*r);
    auto c = kitty::collect(copy, false);
    ASSERT_TRUE(c);
    if (c->placements.empty()) continue;
    const KittyPlacement& q = c->placements[0];
    // The copy has fewer rows, so positions from the top can't be compared. Counted from the end
    // they can: the original gives 9 - 4 = 5, and a copy of 7 rows with 2 image rows left gives 7
    // - 2 = 5.
    const std::uint64_t copy_total = copy.scrollbar()->total;
    // Bottom rows counted from the end of the screen agree.
    EXPECT_EQ(total - (p.anchor_row + p.grid_rows), copy_total - (q.anchor_row + q.grid_rows))
        << budget;
    if (q.source_y > 0) {
      ++cut_seen;
      EXPECT_LT(q.grid_rows, 4u);
      // The cut may take only from the top, so the lower edge of the source stays put: 0 + 4 in
      // the original and 2 + 2 after losing two rows.
      EXPECT_EQ(q.source_y + q.source_height, p.source_y + p.source_height) << budget;
    }
  }
  // Without this the test would pass even if no budget had ever cut through the image.
  EXPECT_GT(cut_seen, 0);
}

}  // namespace
}  // namespace korvik::ghostty

namespace korvik::ghostty {
namespace {

// Arbitrary output, cut at arbitrary points, never breaks the scanners or the replay,
// and a replay always rebuilds the visible text.
TEST(Replay, ArbitraryOutputReplaysWithinItsBudget) {
  // Fragments rather than whole sequences, so random joins give valid, broken and unfinished ones.
  // They include raw C1 bytes and a lone UTF-8 lead byte.
  static constexpr std::string_view kAlphabet[] = {
      "\x1b", "[",    "]",    "?",          ";",
      "1",    "0",    "6",    "m",          "h",
      "l",    "q",    " ",    "_G",         "a=t,m=1;",
      "\x9b", "\x9d", "\x9c", "\x07",       "\xe4\xb8\xad",
      "\xce", "x",    "\r\n", "\x1b\\",     "2;",
      "P",    "\x18", "4:3",  "38;2;1;2;3",
  };
  // A xorshift generator: the fixed seed repeats the same output on each run, and it must not be
  // zero, because shifts and XORs of zero stay zero.
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  const auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // Kept across all rounds, so modes, styles and sequences left open by one chunk are still in
  // force for the next.
  Terminal t = make_terminal(12, 4, 20'000);
  for (int round = 0; round < 40; ++round) {
    std::string chunk;
    for (int i = 0; i < 60; ++i) chunk += kAlphabet[next() % std::size(kAlphabet)];
    t.feed(chunk);
    auto r = t.replay(4096);
    // Lack of room is the one error accepted here, for instance when an open sequence has grown
    // past the budget.
    if (!r) {
      EXPECT_EQ(r.error().kind, VtError::Kind::OutOfSpace);
      continue;
    }
    ASSERT_LE(r->size(), 4096u);
    Terminal copy = make_terminal(12, 4);
    copy.feed(*r);
    auto a = RenderState::create(), b = RenderState::create();
    ASSERT_TRUE(a && b && a->update(t) && b->update(copy));
    // Only the text of the rows is compared, not their styles or the cursor.
    EXPECT_EQ(*a->row_texts(), *b->row_texts()) << "round " << round;
  }
}

}  // namespace
}  // namespace korvik::ghostty
