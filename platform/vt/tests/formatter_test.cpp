/*
 * Checks that a terminal's screen can be written out as plain text and as escape sequences. The
 * plain tests compare the result with literal strings, through format_screen and through the C
 * API. The escape-sequence test feeds the formatted bytes of one terminal to a second of the same
 * size, then compares the two cell by cell along with their modes, colours, tab stops and cursor.
 * The order of its input matters: text goes in before the charset and scrolling region change.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/vt/formatter.h"
#include "platform/vt/ghostty_vt.h"
#include "platform/vt/terminal.h"
#include "platform/vt/tests/test_util.h"

using namespace korvik::vt;

TEST(FormatterPlain, UnwrapTrimAndSelection) {
  Terminal t(6, 4, 10000);
  // At 6 columns "hello " fills row 0 and wraps into "world" on row 1; "ab   " is row 2 and row 3
  // stays empty.
  t.write("hello world\r\nab   \r\n");
  FormatOptions o;
  o.trim = true;
  EXPECT_EQ(format_screen(t, o), "hello\nworld\nab");
  o.unwrap = true;
  // The space that ends the wrapped row survives trimming, as it now lies inside the joined line.
  EXPECT_EQ(format_screen(t, o), "hello world\nab");
  o.trim = false;
  EXPECT_EQ(format_screen(t, o), "hello world \nab    \n      ");
  o.trim = true;
  // A flowing selection, from column 3 of row 0 to column 2 of row 1: "lo " joined to "wor".
  o.selection = FormatSelection{0, 1, 3, 2, false};
  EXPECT_EQ(format_screen(t, o), "lo wor");
  // As a rectangle the same kind of record takes columns 1 to 2 from each of rows 0 to 2.
  o.selection = FormatSelection{0, 2, 1, 2, true};
  o.unwrap = false;
  EXPECT_EQ(format_screen(t, o), "el\nor\nb");
}

TEST(FormatterPlain, SelectionTextThroughCApi) {
  GhosttyTerminalOptions opts{10, 3, 1000};
  KvtTerminal t;
  ASSERT_EQ(kvt_terminal_new(nullptr, &opts, &t), KVT_SUCCESS);
  std::string in = "0123456789abc\xe4\xb8\xad";
  kvt_terminal_write(t, reinterpret_cast<const uint8_t*>(in.data()), in.size());
  GhosttySelection sel{};
  sel.size = sizeof sel;
  sel.start.size = sel.end.size = sizeof(GhosttyGridRef);
  ASSERT_EQ(kvt_terminal_grid_ref(t, {KVT_POINT_VIEWPORT, {7, 0}}, &sel.start), KVT_SUCCESS);
  ASSERT_EQ(kvt_terminal_grid_ref(t, {KVT_POINT_VIEWPORT, {9, 1}}, &sel.end), KVT_SUCCESS);
  GhosttyFormatterTerminalOptions fo{};
  fo.size = sizeof fo;
  fo.emit = KVT_FORMAT_PLAIN;
  fo.unwrap = true;
  fo.trim = true;
  fo.extra.size = sizeof fo.extra;
  fo.extra.screen.size = 0;  // a zero-sized nested record means every flag off
  fo.extra.screen.cursor = true;
  fo.selection = &sel;
  KvtFormatter f;
  ASSERT_EQ(kvt_formatter_new(nullptr, t, &fo, &f), KVT_SUCCESS);
  // Called without a buffer, the formatter reports the size it needs and fails; the second call
  // fills a buffer of that size.
  size_t need = 0;
  ASSERT_EQ(kvt_formatter_format(f, nullptr, 0, &need), KVT_OUT_OF_SPACE);
  std::string buf(need, '\0');
  size_t n = 0;
  ASSERT_EQ(kvt_formatter_format(f, reinterpret_cast<uint8_t*>(buf.data()), buf.size(), &n),
            KVT_SUCCESS);
  EXPECT_EQ(buf.substr(0, n), "789abc\xe4\xb8\xad");
  kvt_formatter_free(f);
  kvt_terminal_free(t);
}

TEST(FormatterVt, RoundTripRebuildsScreenModesAndPalette) {
  Terminal src(12, 5, 100000);
  src.write("\x1b[?40h\x1b[?3h");  // DECCOLM set: the replay must not clear the screen with it
  src.write("scroll 1\r\nscroll 2\r\n");
  src.write("\x1b]4;5;#123456\x07\x1b]11;#010203\x07");
  src.write("\x1b[1;31mred\x1b[0m \x1b[48;5;20m  \x1b[0m|\x1b[4:3;38;2;9;8;7mcurly\x1b[0m\r\n");
  src.write("\xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 \x1b]8;id=k;http://a\x1b\\link\x1b]8;;\x1b\\\r\n");
  src.write("wrapped text goes on\r\n");
  // ESC ( 0 turns later lowercase letters into line drawing, so it has to follow the text. Setting
  // the region homes the cursor, so the final position is written after it.
  src.write(
      "\x1b[?2004h\x1b[?1000h\x1b[?1006h\x1b[?25l\x1b[5 "
      "q\x1b[2;4r\x1b[3g\x1b[5G\x1bH\x1b[>1u\x1b(0");
  src.write("\x1b]7;file://h/tmp/x y\x07\x1b[3;2H\x1b[1;32m\x1bV");
  FormatOptions o;
  o.vt = true;
  o.unwrap = true;
  o.palette = o.modes = o.scrolling_region = o.tabstops = o.pwd = o.keyboard = true;
  o.cursor = o.style = o.hyperlink = o.protection = o.kitty_keyboard = o.charsets = true;
  std::string bytes = format_screen(src, o);

  Terminal dst(12, 5, 100000);
  dst.write(bytes);
  EXPECT_EQ(korvik::vt::testing::all_text(dst), korvik::vt::testing::all_text(src));
  EXPECT_EQ(dst.screen().scrollback(), src.screen().scrollback());
  for (size_t r = 0; r < src.screen().total(); ++r) {
    const Row& a = src.screen().line(r);
    const Row& b = dst.screen().line(r);
    EXPECT_EQ(a.wrapped, b.wrapped) << r;
    for (size_t x = 0; x < a.cells.size(); ++x) {
      Style sa = src.style_of(a, a.cells[x].style), sb = dst.style_of(b, b.cells[x].style);
      // Link numbers index each terminal's own table and may differ, so only their presence is
      // compared before they are zeroed.
      EXPECT_EQ(sa.hyperlink != 0, sb.hyperlink != 0) << r << "," << x;
      sa.hyperlink = sb.hyperlink = 0;
      EXPECT_EQ(sa, sb) << r << "," << x;
      EXPECT_EQ(a.cells[x].wide, b.cells[x].wide) << r << "," << x;
    }
  }
  EXPECT_EQ(dst.screen().cursor.x, 1);
  EXPECT_EQ(dst.screen().cursor.y, 2);
  EXPECT_EQ(dst.screen().cursor.pen, src.screen().cursor.pen);
  EXPECT_EQ(dst.colors.palette, src.colors.palette);
  EXPECT_EQ(dst.bg(), src.bg());
  for (Mode m : {Mode::BracketedPaste, Mode::CursorVisible, Mode::Mouse1000, Mode::Mouse1006})
    EXPECT_EQ(dst.mode(m), src.mode(m));
  EXPECT_EQ(dst.mouse_format(), MouseFormat::Sgr);
  EXPECT_EQ(dst.cursor_shape.style, CursorStyle::Bar);
  EXPECT_EQ(dst.top(), 1);
  EXPECT_EQ(dst.bottom(), 3);
  EXPECT_EQ(dst.tabstops, src.tabstops);
  EXPECT_EQ(dst.kitty_keyboard_flags(), 1);
  EXPECT_EQ(dst.pwd(), "file://h/tmp/x y");
  EXPECT_EQ(dst.screen().cursor.cs, src.screen().cursor.cs);
  EXPECT_TRUE(dst.mode(Mode::Column132) && dst.mode(Mode::AllowColumns));
  // The source never sets this mode, so a replay that needs it to keep the text must not leave it
  // on.
  EXPECT_FALSE(dst.mode(Mode::NoClearColumns));
  EXPECT_EQ(dst.protection(), Protection::Iso);
  EXPECT_TRUE(dst.screen().cursor.protect);
}
