#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/vt/terminal.h"
#include "platform/vt/tests/test_util.h"
#include "platform/vt/unicode.h"

using namespace korvik::vt;
using korvik::vt::testing::all_text;
using korvik::vt::testing::row_text;
using korvik::vt::testing::screen_text;

namespace {

struct ScreenCase {
  const char* name;
  uint16_t cols, rows;
  std::string input;
  std::string screen;
  int cx, cy;  // expected cursor, -1 to skip
};

// Every cell of every row (code point, width, flags, style id, extra code
// points), the wrap flags and the cursor: what two ways of feeding the same
// input must agree on. A row's own style ids index its list, which the order
// of printing and reflowing may fill differently: those show the style.
std::string cell_dump(const Terminal& t) {
  std::string out;
  const Screen& s = t.screen();
  for (size_t y = 0; y < s.total(); ++y) {
    const Row& r = s.line(y);
    for (uint16_t x = 0; x < r.cells.size(); ++x) {
      const Cell& c = r.cells[x];
      out +=
          std::to_string(c.cp) + "/" + std::to_string(c.wide) + "/" + std::to_string(c.flags) + "/";
      if (row_style::is(c.style)) {
        const Style st = t.style_of(r, c.style);
        out += "row:" + std::to_string(st.word(0)) + "," + std::to_string(st.word(1)) + "," +
               std::to_string(st.word(2));
      } else {
        out += std::to_string(c.style);
      }
      if (auto* e = r.extra(x))
        for (uint32_t cp : *e) out += "+" + std::to_string(cp);
      out += ' ';
    }
    out += r.wrapped ? "W" : "";
    out += r.wrap_cont ? "C" : "";
    out += '\n';
  }
  out += std::to_string(s.cursor.x) + "," + std::to_string(s.cursor.y) +
         (s.cursor.pending_wrap ? "w" : "");
  return out;
}

void run_cases(const std::vector<ScreenCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal whole(c.cols, c.rows, 100000);
    whole.write(c.input);
    EXPECT_EQ(screen_text(whole), c.screen);
    if (c.cx >= 0) {
      EXPECT_EQ(whole.screen().cursor.x, c.cx);
      EXPECT_EQ(whole.screen().cursor.y, c.cy);
    }
    // Byte-at-a-time feeding, and chunks cut at random, must give the same result.
    Terminal split(c.cols, c.rows, 100000);
    for (char ch : c.input) split.write(std::string_view(&ch, 1));
    EXPECT_EQ(screen_text(split), c.screen) << "split";
    EXPECT_EQ(cell_dump(split), cell_dump(whole)) << "split";
    std::mt19937 rng(static_cast<unsigned>(c.input.size()));
    for (int round = 0; round < 4; ++round) {
      Terminal cut(c.cols, c.rows, 100000);
      for (size_t i = 0; i < c.input.size();) {
        const size_t n = std::min(c.input.size() - i, size_t{1} + rng() % 7);
        cut.write(std::string_view(c.input).substr(i, n));
        i += n;
      }
      EXPECT_EQ(cell_dump(cut), cell_dump(whole)) << "cut, round " << round;
    }
  }
}

}  // namespace

TEST(CursorMotion, Sequences) {
  run_cases({
      {"CUP then CUF", 10, 3, "\x1b[2;3Hx\x1b[Cy", "\n  x y", 5, 1},
      {"CUU/CUD clamp at edges", 10, 3, "\x1b[3;1H\x1b[9Aa\x1b[9Bb", "a\n\n b", 2, 2},
      {"CHA and VPA", 10, 3, "\x1b[5G\x1b[3dz", "\n\n    z", 5, 2},
      {"CNL and CPL go to column 1", 10, 3, "abc\x1b[Ex\x1b[Fy", "ybc\nx", 1, 0},
      {"BS stops at column 0", 10, 2, "\b\bab\b\bX", "Xb", 1, 0},
      {"origin mode addresses inside the region", 10, 4, "\x1b[2;3r\x1b[?6h\x1b[1;1Hx\x1b[9;1Hy",
       "\nx\ny", 1, 2},
      {"CR LF", 10, 3, "ab\r\ncd", "ab\ncd", 2, 1},
      {"tab stops, HTS and TBC", 20, 2, "\tx\r\x1b[3g\x1b[4GH\x1bH\r\ty", "   Hy   x", 5, 0},
      {"CBT goes back a tab", 20, 1, "\x1b[15G\x1b[Zx", "        x", 9, 0},
      {"DECSC/DECRC", 10, 3,
       "\x1b[2;2H\x1b"
       "7\x1b[3;5Hq\x1b"
       "8p",
       "\n p\n    q", 2, 1},
      {"8-bit CSI", 10, 2,
       "\x9b"
       "2;4Hx",
       "\n   x", 4, 1},
      {"DECALN", 3, 2, "\x1b#8", "EEE\nEEE", 0, 0},
  });
}

TEST(EraseInsertDelete, Sequences) {
  run_cases({
      {"EL right, left, all", 6, 4,
       "abcdef\x1b[1;3H\x1b[K\r\nabcdef\x1b[2;3H\x1b[1K\r\n\r\nab\x1b[2K", "ab\n   def", 2, 3},
      {"ED below", 4, 3, "aaaa\r\nbbbb\r\ncccc\x1b[2;3H\x1b[J", "aaaa\nbb", 2, 1},
      {"ED above", 4, 3, "aaaa\r\nbbbb\r\ncccc\x1b[2;3H\x1b[1J", "\n   b\ncccc", 2, 1},
      {"ECH", 6, 1, "abcdef\x1b[2G\x1b[3X", "a   ef", 1, 0},
      {"ICH", 6, 1, "abcdef\x1b[2G\x1b[2@", "a  bcd", 1, 0},
      {"DCH", 6, 1, "abcdef\x1b[2G\x1b[2P", "adef", 1, 0},
      {"IL", 3, 3, "aaa\r\nbbb\r\nccc\x1b[2H\x1b[L", "aaa\n\nbbb", 0, 1},
      {"DL", 3, 3, "aaa\r\nbbb\r\nccc\x1b[1H\x1b[2M", "ccc", 0, 0},
      {"insert mode shifts", 6, 1, "abc\r\x1b[4hXY\x1b[4lZ", "XYZbc", 3, 0},
      {"REP repeats the last character", 8, 1, "ab\x1b[3b", "abbbb", 5, 0},
      {"selective erase keeps protected cells", 6, 1, "a\x1b[1\"qbc\x1b[0\"qd\x1b[1G\x1b[?2K",
       " bc", 0, 0},
      {"ICH carries combining marks along", 6, 1,
       "ae\xcc\x81"
       "b\x1b[2G\x1b[@",
       "a e\xcc\x81"
       "b",
       1, 0},
      {"DCH carries combining marks along", 6, 1,
       "xe\xcc\x81"
       "b\x1b[1G\x1b[P",
       "e\xcc\x81"
       "b",
       0, 0},
      {"ICH before a wide char moves it whole", 6, 1,
       "a\xe4\xb8\xad"
       "b\x1b[2G\x1b[@",
       "a \xe4\xb8\xad"
       "b",
       1, 0},
      {"DCH on half a wide char blanks it", 6, 1,
       "a\xe4\xb8\xad"
       "b\x1b[3G\x1b[P",
       "a b", 2, 0},
      {"erasing half a wide char clears both halves", 6, 1,
       "a\xe4\xb8\xad"
       "b\x1b[3G\x1b[X",
       "a  b", 2, 0},
  });
}

TEST(ScrollingAndMargins, Sequences) {
  run_cases({
      {"LF at the bottom of a region scrolls the region", 3, 4,
       "111\r\n222\r\n333\r\n444\x1b[2;3r\x1b[3;1H\n", "111\n333\n\n444", 0, 2},
      {"RI at the top of a region", 3, 3, "aaa\r\nbbb\r\nccc\x1b[2;3r\x1b[2;1H\x1bM", "aaa\n\nbbb",
       0, 1},
      {"SU and SD", 3, 3, "aaa\r\nbbb\r\nccc\x1b[S", "bbb\nccc", -1, -1},
      {"SD", 3, 3, "aaa\r\nbbb\x1b[2T", "\n\naaa", -1, -1},
      {"left/right margins confine scrolling", 5, 3,
       "abcde\r\nfghij\r\nklmno\x1b[?69h\x1b[2;4s\x1b[1;3r\x1b[3;2H\n",
       "agh"
       "ie\nflmnj\nk   o",
       -1, -1},
      {"left/right margins confine wrap", 6, 2, "\x1b[?69h\x1b[2;4s\x1b[1;2Habcde", " abc\n de", 3,
       1},
      {"ICH inside margins", 6, 1, "abcdef\x1b[?69h\x1b[2;4s\x1b[1;2H\x1b[@", "a bcef", 1, 0},
      {"IL outside the region does nothing", 3, 3, "aaa\r\nbbb\r\nccc\x1b[1;2r\x1b[3H\x1b[L",
       "aaa\nbbb\nccc", 0, 2},
  });
}

// The tables below were checked against xterm 379 in UTF-8 mode: each input
// under Xvfb, the screen read back with its print-screen control and the
// cursor with a position report.

// U+0080-U+009F written in UTF-8 are dropped wherever they come: neither
// printed nor acted on (xterm does not take them for C1 controls; the 8-bit
// bytes alone are).
TEST(XtermConformance, C1ControlsInUtf8AreDropped) {
  run_cases({
      {"CSI in ground", 10, 3,
       "ab\xc2\x9b"
       "2;4Hx",
       "ab2;4Hx", 7, 0},
      {"NEL in ground", 10, 3,
       "ab\xc2\x85"
       "cd",
       "abcd", 4, 0},
      {"IND and RI", 10, 3,
       "a\xc2\x84"
       "b\xc2\x8d"
       "c",
       "abc", 3, 0},
      {"DCS", 10, 3, "a\xc2\x90qq\x1b\\x", "aqqx", 4, 0},
      {"OSC", 10, 3,
       "a\xc2\x9d"
       "0;t\x07x",
       "a0;tx", 5, 0},
      {"ST and APC", 10, 3,
       "a\xc2\x9c\xc2\x9f"
       "b",
       "ab", 2, 0},
      {"inside CSI", 10, 3,
       "\x1b[2\xc2\x9b"
       "Cx",
       "  x", 3, 0},
      {"NEL inside CSI", 10, 3,
       "\x1b[2;\xc2\x85"
       "3Hx",
       "\n  x", 3, 1},
      {"OSC inside CSI", 10, 3,
       "\x1b[2\xc2\x9d"
       "Cx\x07y",
       "  xy", 4, 0},
      {"inside ESC", 10, 3, "ab\x1b\xc2\x9b[Cx", "ab x", 4, 0},
      {"ST in a DCS header", 10, 3,
       "a\x1bP\xc2\x9c"
       "1$qm\x1b\\x",
       "ax", 2, 0},
      {"ST inside OSC is text", 10, 3, "a\x1b]0;t\xc2\x9cXY\x07Z", "aZ", 2, 0},
      {"after a lead byte cut short", 10, 3,
       "a\xc2\xc2\x9b"
       "b",
       "a\xef\xbf\xbd"
       "b",
       3, 0},
      {"U+00A0 still prints", 10, 3,
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b",
       3, 0},
  });
}

// Only SGR takes sub-parameters: any other CSI with a colon is ignored whole,
// and so is one with an intermediate or a leader it is not defined with.
TEST(XtermConformance, MalformedCsiIsIgnoredWhole) {
  run_cases({
      {"CUP", 10, 3, "\x1b[2:3Hx", "x", 1, 0},
      {"CUB", 10, 3, "abc\x1b[2:1Dx", "abcx", 4, 0},
      {"EL", 10, 3, "abc\x1b[D\x1b[1:2K", "abc", 2, 0},
      {"DECSTBM", 6, 4, "1\r\n2\r\n3\r\n4\x1b[2:3r\x1b[4H\n", "2\n3\n4", 0, 3},
      {"DECRST", 5, 2, "\x1b[?7:1labcdefg", "abcde\nfg", 2, 1},
      {"a colon alone", 10, 3, "ab\x1b[:Cx", "abx", 3, 0},
      {"a trailing colon", 10, 3, "ab\x1b[2:Cx", "abx", 3, 0},
      {"CUP with a space", 10, 3, "ab\x1b[2 Hx", "abx", 3, 0},
      {"CUF with a space", 10, 3, "ab\x1b[3 Cx", "abx", 3, 0},
      {"ED with a space", 10, 3, "ab\x1b[2 J", "ab", 2, 0},
      {"a digit after the space", 10, 3, "ab\x1b[2 3Hx", "abx", 3, 0},
      {"DECSTR with a leader", 10, 3, "ab\x1b[4h\x1b[?!p\x1b[GX", "Xab", 1, 0},
      {"DECSTR", 10, 3, "ab\x1b[4h\x1b[!p\x1b[GX", "Xb", 1, 0},
      {"SGR keeps its colon forms", 10, 3, "\x1b[38:5:1mab\x1b[4:3mc", "abc", 3, 0},
  });
  // Past the parameters kept, a colon is not seen.
  std::string many = "ab\x1b[";
  for (int i = 0; i < 40; ++i) many += "1;";
  run_cases({{"a colon past the kept parameters", 10, 3, many + "1:1Dx", "ax", 2, 0}});
  Terminal t(10, 3, 0);
  t.write("\x1b[2:1 q");
  EXPECT_EQ(t.cursor_shape.style, CursorStyle::Block);
  EXPECT_TRUE(t.cursor_shape.blink);
  t.write("\x1b[?4 q\x1b[>4 q");
  EXPECT_TRUE(t.cursor_shape.blink) << "DECSCUSR with a leader";
}

// REP repeats a graphic character only when it comes right after it.
TEST(XtermConformance, RepeatOnlyRightAfterACharacter) {
  run_cases({
      {"after a character", 8, 2, "ab\x1b[3b", "abbbb", 5, 0},
      {"after CR", 8, 2, "ab\r\x1b[3b", "ab", 0, 0},
      {"after LF", 8, 2, "ab\n\x1b[3b", "ab", 2, 1},
      {"after HT", 8, 2, "ab\t\x1b[3b", "ab", 7, 0},
      {"after BS", 8, 2, "ab\b\x1b[3b", "ab", 1, 0},
      {"after BEL", 8, 2, "ab\x07\x1b[3b", "ab", 2, 0},
      {"after CUP", 8, 2, "ab\x1b[2;1H\x1b[3b", "ab", 0, 1},
      {"after SGR", 8, 2, "ab\x1b[1m\x1b[3b", "ab", 2, 0},
      {"after an SGR reset", 8, 2, "ab\x1b[m\x1b[3b", "ab", 2, 0},
      {"after DECSC", 8, 2,
       "ab\x1b"
       "7\x1b[3b",
       "ab", 2, 0},
      {"after OSC", 8, 2, "ab\x1b]0;t\x07\x1b[3b", "ab", 2, 0},
      {"after a charset choice", 8, 2, "ab\x1b(B\x1b[3b", "ab", 2, 0},
      {"after REP", 8, 2, "ab\x1b[2b\x1b[2b", "abbb", 4, 0},
      {"after DEL", 8, 2, "ab\x7f\x1b[3b", "ab", 2, 0},
      {"after a dropped C1 control", 8, 2, "ab\xc2\x85\x1b[3b", "ab", 2, 0},
      {"an LF inside it does not count", 8, 2, "ab\x1b[\n3b", "ab\n  bbb", 5, 1},
      {"after NUL", 8, 2, std::string("ab\0\x1b[2b", 7), "ab", 2, 0},
      {"after an ignored CSI", 8, 2, "ab\x1b[2 3H\x1b[2b", "ab", 2, 0},
      {"after SOS", 8, 2, "ab\x1bXzz\x1b\\\x1b[2b", "ab", 2, 0},
      {"after CAN inside a CSI", 8, 2, "ab\x1b[1\x18\x1b[2b", "ab", 2, 0},
      {"an abandoned CSI does not count", 8, 2, "ab\x1b[1\x1b[2b", "abbb", 4, 0},
      {"nor ESC ESC", 8, 2, "ab\x1b\x1b[2b", "abbb", 4, 0},
      {"8-bit CSI", 8, 2,
       "ab\x9b"
       "2b",
       "abbb", 4, 0},
      {"a wide character", 8, 2, "\xe4\xb8\xad\x1b[2b", "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad", 6,
       0},
      {"after a combining mark, the base", 8, 2, "e\xcc\x81\x1b[2b",
       "e\xcc\x81"
       "ee",
       3, 0},
      {"wraps", 4, 2, "ab\x1b[4b", "abbb\nbb", 2, 1},
      {"in DEC graphics", 8, 2, "\x1b(0q\x1b[2b", "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80", 3, 0},
  });
}

// HT (and CHT) at the margin leaves a pending wrap pending.
TEST(XtermConformance, TabKeepsAPendingWrap) {
  run_cases({
      {"HT", 5, 2, "abcde\tX", "abcde\nX", 1, 1},
      {"two HT", 5, 2, "abcde\t\tX", "abcde\nX", 1, 1},
      {"CHT", 5, 2, "abcde\x1b[IX", "abcde\nX", 1, 1},
      {"at a right margin", 8, 2, "\x1b[?69h\x1b[1;5sabcde\tX", "abcde\nX", 1, 1},
      {"HT to the last column sets none", 5, 2, "abc\tX", "abc X", 4, 0},
      {"then the next character wraps", 5, 2, "abc\tXY", "abc X\nY", 1, 1},
      {"without auto-wrap", 5, 2, "\x1b[?7labcde\tX", "abcdX", 4, 0},
      {"CR still ends it", 5, 2, "abcde\t\rX", "Xbcde", 1, 0},
  });
}

TEST(WrapAndPendingWrap, Sequences) {
  run_cases({
      {"auto-wrap", 5, 2, "abcdefg", "abcde\nfg", 2, 1},
      {"pending wrap keeps the cursor in the last column", 5, 2, "abcde", "abcde", 4, 0},
      {"CR clears pending wrap", 5, 2, "abcde\rX", "Xbcde", 1, 0},
      {"no auto-wrap overwrites the last column", 5, 2, "\x1b[?7labcdefg", "abcdg", 4, 0},
      {"wrap at the bottom scrolls", 3, 2, "abcdefghi", "def\nghi", 2, 1},
      {"wide char at the last column wraps", 5, 2, "abcd\xe4\xb8\xad", "abcd\n\xe4\xb8\xad", 2, 1},
      {"CUB after pending wrap", 5, 1, "abcde\x1b[DX", "abcXe", 4, 0},
      {"BS after pending wrap", 5, 1, "abcde\bX", "abcXe", 4, 0},
  });
}

TEST(WideAndCombining, Sequences) {
  run_cases({
      {"CJK is two columns", 6, 1,
       "a\xe4\xb8\xad"
       "b",
       "a\xe4\xb8\xad"
       "b",
       4, 0},
      {"combining mark joins the cell", 6, 1, "e\xcc\x81x", "e\xcc\x81x", 2, 0},
      {"ZWJ family is one wide cell", 6, 1,
       "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"
       "x",
       "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"
       "x",
       3, 0},
      {"flag pair is one cell, a third indicator starts anew", 8, 1,
       "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\xf0\x9f\x87\xab",
       "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\xf0\x9f\x87\xab", 4, 0},
      {"VS16 widens a text-default emoji", 6, 1, "\xe2\x9d\xa4\xef\xb8\x8fx",
       "\xe2\x9d\xa4\xef\xb8\x8fx", 3, 0},
      {"emoji presentation is wide", 6, 1,
       "\xf0\x9f\x98\x80"
       "a",
       "\xf0\x9f\x98\x80"
       "a",
       3, 0},
      {"invalid UTF-8 becomes U+FFFD", 6, 1,
       "a\xff"
       "b\xe4\xb8",
       "a\xef\xbf\xbd"
       "b",
       3, 0},
      {"DEC special graphics", 6, 1, "\x1b(0lqk\x1b(Bq", "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90q", 4,
       0},
      {"SO/SI switch G1", 6, 1, "\x1b)0a\x0eq\x0fq", "a\xe2\x94\x80q", 3, 0},
      // The print path skips the neighbour check for most characters; these
      // must still see the cell before the cursor.
      {"ZWJ, then a cursor move back onto the joined cell", 8, 1,
       "\xf0\x9f\x91\xa8\xe2\x80\x8d\x1b[1G\x1b[2C\xf0\x9f\x91\xa9",
       "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", 2, 0},
      {"Hangul jamo after a CJK character and after a lead jamo", 8, 1,
       "\xe4\xb8\xad\xe1\x84\x80\xe1\x85\xa1x", "\xe4\xb8\xad\xe1\x84\x80\xe1\x85\xa1x", 5, 0},
      {"mark after a wide character written at the last column without wrap", 4, 1,
       "\x1b[?7l\x1b[3G\xe4\xb8\xad\xcc\x81", "  \xe4\xb8\xad\xcc\x81", 3, 0},
  });
}

TEST(WideAndCombining, ShortcutAgreesWithTheJoinTable) {
  // For every code point in the table: its width, and that a character the
  // shortcut lets through cannot join a cluster that ends alone.
  const uint32_t alone[] = {'a', 0xe9, 0x4e2d, 0x1f600, 0x3042, 0x0410};
  for (uint32_t prev : alone) ASSERT_TRUE(unicode::char_info(prev).ends_alone) << prev;
  for (uint32_t cp = 0x300; cp < 0x40000; ++cp) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    unicode::CharInfo info = unicode::char_info(cp);
    ASSERT_EQ(info.width, unicode::width(cp)) << std::hex << cp;
    if (info.may_join) continue;
    for (uint32_t prev : alone) ASSERT_FALSE(unicode::joins(prev, cp, false)) << std::hex << cp;
    if (info.ends_alone)
      for (uint32_t next : {0x4e2du, 0x1f600u, 0x1f1e6u, 0x1100u, 0xac00u})
        if (!unicode::char_info(next).may_join)
          ASSERT_FALSE(unicode::joins(cp, next, false)) << std::hex << cp << " " << next;
  }
}

// The table is built from ICU's property ranges; here every code point it holds is asked
// of ICU one by one, by the width rules: zero for the Hangul medial and final jamo, the
// zero width space, marks, format and default-ignorable characters; two for emoji
// presentation and East Asian wide or fullwidth; else one.
TEST(WideAndCombining, TableAgreesWithIcuCodePointByCodePoint) {
  for (uint32_t cp = 1; cp < 0x40000; ++cp) {
    const auto c = static_cast<UChar32>(cp);
    const int gc = u_charType(c);
    const int ea = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    int width = 1;
    if ((cp >= 0x1160 && cp <= 0x11ff) || cp == 0x200b || gc == U_NON_SPACING_MARK ||
        gc == U_ENCLOSING_MARK || gc == U_FORMAT_CHAR ||
        u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
      width = 0;
    else if (u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION) || ea == U_EA_WIDE ||
             ea == U_EA_FULLWIDTH)
      width = 2;
    const int gcb = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
    const bool attaches = gcb == U_GCB_EXTEND || gcb == U_GCB_ZWJ || gcb == U_GCB_SPACING_MARK ||
                          gcb == U_GCB_V || gcb == U_GCB_T;
    if (cp >= 0x300) {
      ASSERT_EQ(unicode::width(cp), width) << std::hex << cp;
      const unicode::CharInfo info = unicode::char_info(cp);
      ASSERT_EQ(info.may_join, attaches || unicode::is_regional_indicator(cp)) << std::hex << cp;
      if (gcb == U_GCB_PREPEND) ASSERT_FALSE(info.ends_alone) << std::hex << cp;
    }
  }
}

TEST(WideAndCombining, PlainWidthAgreesWithCharInfo) {
  for (uint32_t cp = 0x300; cp < 0x40000; ++cp) {
    unicode::CharInfo info = unicode::char_info(cp);
    int w = unicode::plain_width(cp);
    if (w == 0) {
      ASSERT_TRUE(info.may_join || info.width == 0 || !info.ends_alone) << std::hex << cp;
      continue;
    }
    ASSERT_FALSE(info.may_join) << std::hex << cp;
    ASSERT_EQ(w == 3 ? 2 : w, info.width) << std::hex << cp;
    ASSERT_EQ(w != 3, info.ends_alone) << std::hex << cp;
    // After a Hangul syllable only a character with may_join can join.
    if (w == 3)
      for (uint32_t next : {0x4e2du, 0x1f600u, 0xac00u, 0x1100u, 0x3042u})
        ASSERT_FALSE(unicode::joins(cp, next, false)) << std::hex << cp << " " << next;
  }
}

// Whole chunks take the parser's text paths (the one-loop decode and store,
// then the run of code points); a byte at a time takes the per-character one.
// Cells, extras and cursor must agree on random mixes, whole and cut at
// random places (inside characters too).
TEST(WideAndCombining, RunsMatchCharacterByCharacter) {
  const char* pieces[] = {"\xe4\xb8\xad", "\xed\x95\x9c", "\xea\xb0\x80", "\xe1\x84\x80",
                          "\xe1\x85\xa1", "\xe1\x86\xa8", "\xcc\x81", "\xe2\x80\x8d",
                          "\xef\xb8\x8f", "\xe2\x9d\xa4", "\xf0\x9f\x98\x80", "\xf0\x9f\x87\xa9",
                          "\xc3\xa9", "\xc2\x85", "a", " ", "\r\n", "\x1b[?7l", "\x1b[?7h",
                          "\x1b[4h", "\x1b[4l", "\x1b[3G", "\x1b[2G", "\x1b[H", "\xc3\xa9\xc3\xa9",
                          "\x1b[31m", "\x1b[D", "\x0e", "\x1b)0", "\x1bN", "qx", "\x0f", "\x1b[2J",
                          "\xf3\xa0\x84\x80", "\xe3\x81\x82",
                          // Malformed: overlong, surrogate, above U+10FFFF, cut short, stray.
                          "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf0\x8f\xbf\xbf",
                          "\xe4\xb8", "\xf0\x9f\x98", "\xc3", "\x80\xbf", "\xf8\x88\x80\x80\x80",
                          // The highest of each length, a skin tone, VS15, a tag, a wide
                          // ideograph beyond the width table's block, Devanagari with virama.
                          "\x7e", "\xdf\xbf", "\xef\xbf\xbd", "\xf4\x8f\xbf\xbf",
                          "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "\xe2\x9d\xa4\xef\xb8\x8e",
                          "\xf3\xa0\x81\xa1", "\xf0\xa0\x80\x80", "\xe0\xa4\x95\xe0\xa5\x8d",
                          // ASCII runs of the lengths the bulk store splits at, and protection.
                          "0123456", "01234567", "0123456789abcde", "0123456789abcdef",
                          "0123456789abcdefghijklmnopqrstuvwxy", "\x1b[1\"q", "\x1b[0\"q",
                          // Repeats of the last character.
                          "\x1b[2b"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1), cut(1, 16);
  for (int round = 0; round < 300; ++round) {
    std::string in;
    for (int i = 0; i < 60; ++i) in += pieces[pick(rng)];
    // Narrow screens wrap often; wide ones leave room for whole runs.
    auto cols = static_cast<uint16_t>(round % 4 == 3 ? 17 + round % 29 : 2 + round % 9);
    Terminal whole(cols, 3, 100000), cuts(cols, 3, 100000), split(cols, 3, 100000);
    whole.write(in);
    for (size_t at = 0, n = 0; at < in.size(); at += n) {
      n = std::min(cut(rng), in.size() - at);
      cuts.write(std::string_view(in).substr(at, n));
    }
    for (char ch : in) split.write(std::string_view(&ch, 1));
    const std::string want = cell_dump(split);
    ASSERT_EQ(cell_dump(whole), want) << round;
    ASSERT_EQ(cell_dump(cuts), want) << round;
  }
}

TEST(AlternateScreen, SwitchAndRestore) {
  run_cases({
      {"1049 saves, clears and restores", 6, 2, "main\x1b[?1049h\x1b[2;2Halt\x1b[?1049lX", "mainX",
       5, 0},
      {"1047 clears on leave, 47 keeps", 6, 2, "a\x1b[?47hb\x1b[?47l\x1b[?47h", " b", -1, -1},
      {"1047 clears alternate on exit", 6, 2, "a\x1b[?1047hb\x1b[?1047l\x1b[?1047h", "", -1, -1},
  });
  Terminal t(10, 3, 10000);
  t.write("x\r\n\r\n\r\n\r\n");
  ASSERT_GT(t.screen().scrollback(), 0u);
  t.write("\x1b[?1049h");
  EXPECT_TRUE(t.alt_active());
  EXPECT_EQ(t.screen().scrollback(), 0u);
  t.write("\r\n\r\n\r\n\r\n");
  EXPECT_EQ(t.screen().scrollback(), 0u) << "the alternate screen keeps no scrollback";
}

TEST(Sgr, Attributes) {
  struct Case {
    const char* seq;
    Style want;
  };
  Style bold_red;
  bold_red.flags = kBold;
  bold_red.fg = Color::palette(1);
  Style full;
  full.fg = Color::palette(196);
  full.bg = Color::direct({10, 20, 30});
  full.ul = Color::direct({1, 2, 3});
  full.underline = 3;
  full.flags = kItalic | kStrike;
  Style bright;
  bright.fg = Color::palette(9);
  bright.bg = Color::palette(12);
  bright.flags = kInverse | kOverline;
  Style semi;
  semi.fg = Color::direct({1, 2, 3});
  semi.bg = Color::palette(7);
  Style reset_partial;
  reset_partial.flags = kItalic;
  const Case cases[] = {
      {"\x1b[1;31m", bold_red},
      {"\x1b[38;5;196;48:2::10:20:30;58:2:1:2:3;4:3;3;9m", full},
      {"\x1b[91;104;7;53m", bright},
      {"\x1b[38;2;1;2;3;47m", semi},
      {"\x1b[1;3;4;31m\x1b[22;24;39m", reset_partial},
      {"\x1b[1;31m\x1b[m", Style{}},
      {"\x1b[4:0m", Style{}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.seq);
    Terminal t(5, 1, 0);
    t.write(std::string(c.seq) + "x");
    EXPECT_EQ(t.style_of(t.screen().active(0), t.screen().active(0).cells[0].style), c.want);
  }
}

TEST(Sgr, ErasedCellsTakeTheBackground) {
  // Erased cells, and the blank rows every kind of scroll brings in, with
  // and without a scrollback.
  const std::pair<const char*, int> cases[] = {
      {"ab\x1b[44m\x1b[K", 0},            // erase to the end of the line
      {"\x1b[44m\r\n\r\n\r\n", 2},        // line feed at the bottom of the screen
      {"\x1b[1;2r\x1b[2H\x1b[44m\n", 1},  // at the bottom of a region
      {"\x1b[44m\x1b[S", 2},              // SU
      {"\x1b[44m\x1b[L", 0},              // IL
  };
  for (uint64_t budget : {0, 100000})
    for (auto [in, y] : cases) {
      SCOPED_TRACE(in);
      Terminal t(4, 3, budget);
      t.write(in);
      const Cell& c = t.screen().active(static_cast<size_t>(y)).cells[3];
      EXPECT_TRUE(c.empty());
      EXPECT_EQ(t.styles().get(c.style).bg, Color::palette(4));
    }
}

TEST(ModesAndReplies, Replies) {
  struct Case {
    std::string input;
    std::string reply;
  };
  const Case cases[] = {
      {"\x1b[5n", "\x1b[0n"},
      {"\x1b[3;4H\x1b[6n", "\x1b[3;4R"},
      {"\x1b[2;5r\x1b[?6h\x1b[2;2H\x1b[6n", "\x1b[2;2R"},
      {"\x1b[?6n", "\x1b[?1;1;1R"},
      {"\x1b[c", "\x1b[?65;6;22;28c"},
      {"\x1b[>c", "\x1b[>1;10;0c"},
      {"\x1b[?2004h\x1b[?2004$p", "\x1b[?2004;1$y"},
      {"\x1b[?1000$p", "\x1b[?1000;2$y"},
      {"\x1b[4h\x1b[4$p", "\x1b[4;1$y"},
      {"\x1b[?9999$p", "\x1b[?9999;0$y"},
      {"\x1b[>5u\x1b[=2;2u\x1b[?u", "\x1b[?7u"},
      {"\x1b[>1u\x1b[>3u\x1b[<u\x1b[?u", "\x1b[?1u"},
      {"\x1b]4;1;?\x07", "\x1b]4;1;rgb:cdcd/0000/0000\x07"},
      {"\x1b]11;#102030\x1b\\\x1b]11;?\x1b\\", "\x1b]11;rgb:1010/2020/3030\x1b\\"},
      {"\x1b]10;?\x07", "\x1b]10;rgb:ffff/ffff/ffff\x07"},
      {"\x1b[?1004h\x1b[?1004$p", "\x1b[?1004;1$y"},
      {"\x1b]52;c;aGVsbG8=\x07", ""},
      {"\x1b[1;38;5;100m\x1bP$qm\x1b\\", "\x1bP1$r0;1;38;5;100m\x1b\\"},
      {"\x1b[2;5r\x1bP$qr\x1b\\", "\x1bP1$r2;5r\x1b\\"},
      {"\x1b[6 q\x1bP$q q\x1b\\", "\x1bP1$r6 q\x1b\\"},
      {"\x1bP$qz\x1b\\", "\x1bP0$r\x1b\\"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.input);
    Terminal t(20, 6, 0);
    std::string got;
    t.reply_fn = [&](const uint8_t* p, size_t n) {
      got.append(reinterpret_cast<const char*>(p), n);
    };
    t.write(c.input);
    EXPECT_EQ(got, c.reply);
  }
}

TEST(ModesAndReplies, ModesTitlesAndResets) {
  Terminal t(20, 4, 0);
  t.write("\x1b[?1h\x1b[?2004h\x1b[?1000h\x1b[?1006h\x1b[?2026h\x1b[?25l");
  EXPECT_TRUE(t.mode(Mode::CursorKeys));
  EXPECT_TRUE(t.mode(Mode::BracketedPaste));
  EXPECT_TRUE(t.mode(Mode::SyncOutput));
  EXPECT_FALSE(t.mode(Mode::CursorVisible));
  EXPECT_EQ(t.mouse_tracking(), MouseTracking::Normal);
  EXPECT_EQ(t.mouse_format(), MouseFormat::Sgr);
  t.write("\x1b[?1003h\x1b[?1003l");
  EXPECT_EQ(t.mouse_tracking(), MouseTracking::Normal)
      << "resetting the newest falls back to one still set";

  t.write("\x1b]2;hello\x07\x1b]7;file://host/tmp/a%20b\x1b\\");
  EXPECT_EQ(t.title(), "hello");
  EXPECT_EQ(t.pwd(), "file://host/tmp/a%20b")
      << "kept as sent: the host is the shell layer's to check";
  t.write("\x1b[5 q");
  EXPECT_EQ(t.cursor_shape.style, CursorStyle::Bar);

  t.write("\x1b[2;3r\x1b[4hx\x1b[!p");
  EXPECT_FALSE(t.mode(Mode::Insert));
  EXPECT_EQ(t.top(), 0);
  EXPECT_EQ(t.bottom(), 3);
  EXPECT_TRUE(t.mode(Mode::BracketedPaste)) << "soft reset keeps other modes";

  std::string focus;
  t.reply_fn = [&](const uint8_t* p, size_t n) {
    focus.append(reinterpret_cast<const char*>(p), n);
  };
  t.focus(true);
  t.write("\x1b[?1004h");
  t.focus(false);
  t.focus(true);
  EXPECT_EQ(focus, "\x1b[O\x1b[I") << "focus is reported only while mode 1004 is on";

  t.write("\x1b[?2004s\x1b[?2004l\x1b[?2004r");
  EXPECT_TRUE(t.mode(Mode::BracketedPaste)) << "XTRESTORE brings back the saved value";

  t.write(
      "\x1b]4;1;#010203\x07\x1b"
      "c");
  EXPECT_EQ(t.title(), "");
  EXPECT_FALSE(t.mode(Mode::BracketedPaste));
  EXPECT_EQ(t.mouse_tracking(), MouseTracking::None);
  EXPECT_EQ(t.colors.palette[1], default_palette()[1]);
  EXPECT_EQ(screen_text(t), "");
}

TEST(ModesAndReplies, HyperlinksAreCarriedByTheStyle) {
  Terminal t(10, 1, 0);
  t.write("\x1b]8;id=a;http://x\x1b\\ab\x1b]8;;\x1b\\c");
  const Row& r = t.screen().active(0);
  const Hyperlink* link = t.hyperlink(t.styles().get(r.cells[0].style).hyperlink);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->uri, "http://x");
  EXPECT_EQ(link->id, "a");
  EXPECT_EQ(t.styles().get(r.cells[2].style).hyperlink, 0u);
}

TEST(Parser, HostileInputStaysBounded) {
  Terminal t(10, 2, 1000);
  std::string many = "\x1b[";
  for (int i = 0; i < 5000; ++i) many += "1;";
  many += "mA";
  t.write(many);
  std::string osc = "\x1b]2;" + std::string(200000, 'x') +
                    "\x07"
                    "B";
  t.write(osc);
  t.write("\x1bP" + std::string(100000, 'q') + "\x1b\\C");
  t.write("\x1b_Gabc" + std::string(1000, 'z') +
          "\x1b\\D\x1b^pm\x1b\\E\x1bX\x9c"
          "F");
  t.write("\x1b[99999999999999999;9999999999H@");
  EXPECT_TRUE(t.parser_ground());
  EXPECT_EQ(t.title(), "") << "an over-long title is dropped";
  EXPECT_EQ(screen_text(t).substr(0, 6), "ABCDEF");
  EXPECT_EQ(t.screen().cursor.x, 9);
  t.write("\x1b[");
  EXPECT_FALSE(t.parser_ground());
  t.write("\x18");
  EXPECT_TRUE(t.parser_ground()) << "CAN cancels a sequence";
}

TEST(Parser, WholeSequencesMatchTheStateMachine) {
  // A CSI that arrives whole is parsed in one loop; fed a byte at a time it
  // goes through the state machine. Both must dispatch the same sequences.
  struct Recorder {
    std::string log;
    void print_ascii(const uint8_t* p, size_t n, const uint8_t*) {
      log.append(reinterpret_cast<const char*>(p), n);
    }
    void print(uint32_t cp) { log += "<" + std::to_string(cp) + ">"; }
    void print_run(const uint32_t* cps, size_t n) {
      for (size_t i = 0; i < n; ++i) print(cps[i]);
    }
    void execute(uint8_t c) { log += "^" + std::to_string(c); }
    void esc_dispatch(const Sequence& s) { log += "E" + std::string(1, s.final); }
    void csi_dispatch(const Sequence& s) {
      log += "[" + std::string(1, s.private_marker ? s.private_marker : '_');
      for (size_t i = 0; i < s.count; ++i)
        log += (s.is_sub(i) ? ":" : ";") + std::to_string(s.params[i]);
      log += s.overflow ? "+" : "";
      log += std::string(1, s.intermediate() ? s.intermediate() : '_') + s.final;
    }
    void string_dispatch(StringKind, const Sequence&, std::string_view d) {
      log += "S" + std::string(d);
    }
  };
  const char* parts[] = {"0",        "1", "38", "5", "255", "65535", "65536",
                         "99999999", ";", ";",  ":", ":",   "",      "007"};
  const char* finals[] = {"m", "H", "J", " q", "!p", "\x01m", "x", "$}"};
  const char* markers[] = {"", "", "?", ">", "=", "<"};
  std::mt19937 rng(3);
  for (int round = 0; round < 400; ++round) {
    std::string in;
    for (int k = 0; k < 6; ++k) {
      in += "\x1b[";
      in += markers[rng() % std::size(markers)];
      size_t n = rng() % (round % 4 == 0 ? 200 : 12);
      for (size_t i = 0; i < n; ++i) in += parts[rng() % std::size(parts)];
      in += finals[rng() % std::size(finals)];
      in += "ab";
    }
    Parser whole_p, split_p;
    Recorder whole, split;
    whole_p.feed(whole, reinterpret_cast<const uint8_t*>(in.data()), in.size());
    for (char c : in) split_p.feed(split, reinterpret_cast<const uint8_t*>(&c), 1);
    ASSERT_EQ(whole.log, split.log) << round;
  }
}

// The one-loop decoder against the state machine's rules (decode_utf8 and
// printable ASCII) for every first and second byte, with third and fourth
// bytes at the edges of the continuation range and outside it.
TEST(Parser, CharDecodeMatchesDecodeUtf8) {
  const uint8_t tails[] = {0x00, 0x41, 0x7f, 0x80, 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
  for (unsigned b0 = 0; b0 < 256; ++b0)
    for (unsigned b1 = 0; b1 < 256; ++b1)
      for (uint8_t b2 : tails)
        for (uint8_t b3 : tails) {
          const uint8_t in[4] = {static_cast<uint8_t>(b0), static_cast<uint8_t>(b1), b2, b3};
          uint32_t cp = 0;
          unsigned len = 9;
          if (!decode_char(in, cp, len)) len = 0;
          uint32_t want_cp = b0;
          size_t want_len = b0 >= 0x20 && b0 < 0x7f ? 1 : 0;
          if (b0 >= 0xc2 && b0 <= 0xf4) {
            const uint8_t* q = in;
            want_len = decode_utf8(q, in + 4, want_cp) ? static_cast<size_t>(q - in) : 0;
          }
          ASSERT_EQ(len, want_len) << std::hex << b0 << " " << b1 << " " << +b2 << " " << +b3;
          if (len != 0) ASSERT_EQ(cp, want_cp) << std::hex << b0 << " " << b1 << " " << +b2;
        }
}

TEST(Parser, ManySgrStylesAreCompacted) {
  // Styles the table holds (a hyperlink keeps every pen there), and styles
  // the rows keep (two colours, one direct): both stay bounded while only a
  // few are on screen, and the last one printed reads back.
  for (const char* link : {"\x1b]8;;http://h/\x1b\\", ""}) {
    SCOPED_TRACE(*link ? "linked" : "row styles");
    Terminal t(80, 2, 0);
    t.write(link);
    for (int i = 0; i < 70000; ++i)
      t.write("\x1b[38;2;" + std::to_string(i & 255) + ";" + std::to_string(i >> 8 & 255) + ";" +
              std::to_string(i >> 16) + ";48;5;1mx");
    EXPECT_LE(t.styles().size(), 2 * StyleTable::kMinCollect)
        << "compacted while only a few styles are on screen";
    const Screen& s = t.screen();
    for (uint16_t y = 0; y < s.rows(); ++y)
      EXPECT_LE(s.active(y).styles.capacity(), 4u * 80) << "a row keeps about one style a cell";
    const Row& row = s.active(s.cursor.y);
    const Cell& last = row.cells[s.cursor.x];
    EXPECT_EQ(t.style_of(row, last.style).fg, Color::direct({69999 & 255, 69999 >> 8 & 255, 1}));
  }
}

TEST(Parser, ARowFindsTheStylesItKeeps) {
  // Two pens a row keeps, taken in turn, then the row rewritten with fresh
  // ones until its list is compacted, then the two again: each is found,
  // not added again, and every cell reads back.
  Terminal t(40, 2, 0);
  const std::string a = "\x1b[0;38;2;1;2;3;48;5;4m", b = "\x1b[0;4:3;38;2;9;9;9m";
  for (int i = 0; i < 10; ++i) t.write(a + "x" + b + "y");
  const Row& row = t.screen().active(0);
  EXPECT_EQ(row.styles.size(), 2u);
  for (int round = 0; round < 40; ++round) {
    t.write("\r");
    for (int x = 0; x < 40; ++x)
      t.write("\x1b[38;2;7;" + std::to_string(round) + ";" + std::to_string(x) + ";48;5;1mz");
  }
  t.write("\r");
  for (int i = 0; i < 10; ++i) t.write(a + "x" + b + "y");
  const uint32_t after = row.styles.size();
  for (int i = 0; i < 20; ++i) t.write("\r" + a + "x" + b + "y");
  EXPECT_EQ(row.styles.size(), after) << "found again after the compaction";
  EXPECT_LE(row.styles.capacity(), 4u * 40);
  const Style sa = t.style_of(row, row.cells[0].style), sb = t.style_of(row, row.cells[1].style);
  EXPECT_EQ(sa.fg, Color::direct({1, 2, 3}));
  EXPECT_EQ(sa.bg, Color::palette(4));
  EXPECT_EQ(sb.underline, 3);
  EXPECT_EQ(sb.fg, Color::direct({9, 9, 9}));
}

TEST(Parser, StylesKeepTheirIdentityAcrossCollections) {
  // A table style (with a hyperlink) used only in the scrollback survives
  // collections, a resize (which recounts references) and the dropping of
  // other rows; a row's own style survives them too.
  Terminal t(20, 3, 50'000'000);
  t.write("\x1b[38;2;4;5;6;48;5;78mown\x1b[m\r\n");
  t.write("\x1b]8;;http://h/\x1b\\\x1b[38;2;1;2;3;48;5;77mkept\x1b[m\r\n\n\n\n");
  ASSERT_EQ(t.screen().scrollback(), 3u);
  auto style = [&](size_t line) {
    return t.style_of(t.screen().line(line), t.screen().line(line).cells[0].style);
  };
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 70000; ++i)
      t.write("\x1b[38;2;9;" + std::to_string(i & 255) + ";" + std::to_string(i >> 8) +
              ";48;5;1mx");
    EXPECT_EQ(style(0).fg, Color::direct({4, 5, 6}));
    EXPECT_EQ(style(0).bg, Color::palette(78));
    EXPECT_EQ(style(1).fg, Color::direct({1, 2, 3}));
    EXPECT_EQ(style(1).bg, Color::palette(77));
    EXPECT_NE(style(1).hyperlink, 0u);
    t.resize(round ? 20 : 21, 3, 8, 16);
  }
  EXPECT_LE(t.styles().size(), 3 * StyleTable::kMinCollect);
  // Interning the same style again finds the id the scrollback holds.
  t.write("\x1b[38;2;1;2;3;48;5;77mk");
  const Cursor& c = t.screen().cursor;
  EXPECT_EQ(t.screen().active(c.y).cells[c.x - 1].style, t.screen().line(1).cells[0].style);
}

TEST(Reflow, SoftWrappedLinesFollowTheWidth) {
  Terminal t(10, 4, 100000);
  t.write("0123456789abcde\r\nxy");
  EXPECT_EQ(screen_text(t), "0123456789\nabcde\nxy");
  t.resize(20, 4, 0, 0);
  EXPECT_EQ(screen_text(t), "0123456789abcde\nxy");
  EXPECT_EQ(t.screen().cursor.x, 2);
  EXPECT_EQ(t.screen().cursor.y, 1);
  t.resize(5, 4, 0, 0);
  EXPECT_EQ(all_text(t), "01234\n56789\nabcde\nxy");
  EXPECT_EQ(t.screen().cursor.y, 3);
  t.resize(4, 4, 0, 0);
  EXPECT_EQ(all_text(t), "0123\n4567\n89ab\ncde\nxy");
  EXPECT_EQ(t.screen().cursor.y, 3);
  EXPECT_EQ(t.screen().scrollback(), 1u);
}

TEST(Reflow, PendingWrapMeansAfterTheLastCharacter) {
  Terminal t(5, 3, 100000);
  t.write("abcde");
  ASSERT_TRUE(t.screen().cursor.pending_wrap);
  t.resize(8, 3, 0, 0);
  t.write("f");
  EXPECT_EQ(screen_text(t), "abcdef");
  t.resize(6, 3, 0, 0);
  t.write("g");
  EXPECT_EQ(screen_text(t), "abcdef\ng");
}

TEST(Reflow, WideCharsAndHardBreaks) {
  Terminal t(5, 3, 100000);
  t.write("ab\xe4\xb8\xad\xe4\xb8\xad\r\nz");
  EXPECT_EQ(screen_text(t), "ab\xe4\xb8\xad\n\xe4\xb8\xad\nz");
  t.resize(4, 3, 0, 0);
  EXPECT_EQ(screen_text(t), "ab\xe4\xb8\xad\n\xe4\xb8\xad\nz");
  t.resize(3, 4, 0, 0);
  EXPECT_EQ(screen_text(t), "ab\n\xe4\xb8\xad\n\xe4\xb8\xad\nz")
      << "a wide char that does not fit moves down";
  t.resize(12, 4, 0, 0);
  EXPECT_EQ(screen_text(t), "ab\xe4\xb8\xad\xe4\xb8\xad\nz");
}

// Lines that fit the new width are copied rather than rebuilt; either way the rows must
// be those of the same text fed at the new width from the start: styles, wide and
// combined characters, and lines longer than the width among them.
TEST(Reflow, RowsMatchTheTextFedAtTheNewWidth) {
  const char* pieces[] = {"ab",
                          "0123456789",
                          "\xe4\xb8\xad",
                          "e\xcc\x81",
                          "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",
                          "\x1b[31m",
                          "\x1b[38;5;82m",
                          "\x1b[m",
                          " ",
                          "\x1b[1m",
                          "\x1b[38;2;1;2;3;58;5;4m",
                          "\x1b[4:3;38;2;9;8;7m"};
  std::mt19937 rng(41);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const auto from = static_cast<uint16_t>(6 + rng() % 30),
               to = static_cast<uint16_t>(6 + rng() % 30);
    std::string text;
    for (int line = 0; line < 12; ++line) {
      for (size_t n = rng() % 7; n > 0; --n) text += pieces[rng() % std::size(pieces)];
      text += "\x1b[m\r\n";
    }
    Terminal resized(from, 4, 100000), fed(to, 4, 100000);
    resized.write(text);
    resized.resize(to, 4, 0, 0);
    fed.write(text);
    ASSERT_EQ(cell_dump(resized), cell_dump(fed)) << from << " to " << to;
  }
}

TEST(Reflow, RowsChangeKeepsTheCursorLine) {
  Terminal t(5, 4, 100000);
  t.write("a\r\nb\r\nc\r\nd");
  t.resize(5, 2, 0, 0);
  EXPECT_EQ(screen_text(t), "c\nd");
  EXPECT_EQ(t.screen().cursor.y, 1);
  t.resize(5, 4, 0, 0);
  EXPECT_EQ(screen_text(t), "a\nb\nc\nd") << "rows come back from the scrollback";
  Terminal top(5, 4, 100000);
  top.write("a");
  top.resize(5, 2, 0, 0);
  EXPECT_EQ(screen_text(top), "a") << "blank rows below the cursor go first";
}

TEST(Scrollback, BoundedInBytesAndPinsInvalidated) {
  Terminal t(10, 2, 2000);
  t.write("first\r\n");
  t.write("\r\n");
  Screen& s = t.screen();
  ASSERT_EQ(s.scrollback(), 1u);
  PinData* oldest = s.pin_new(s.dropped(), 0);
  for (int i = 0; i < 200; ++i) t.write("line " + std::to_string(i) + "\r\n");
  PinData* live = s.pin_new(s.dropped() + s.total() - 1, 0);
  t.write("more\r\n");
  EXPECT_LE(s.scrollback_bytes(), 2000u);
  EXPECT_GT(s.scrollback(), 0u);
  EXPECT_FALSE(oldest->valid);
  EXPECT_TRUE(live->valid);
  EXPECT_EQ(all_text(t).find("first"), std::string::npos);
  s.pin_free(oldest);
  s.pin_free(live);
  delete oldest;
  delete live;

  Terminal none(10, 2, 0);
  none.write("a\r\nb\r\nc\r\n");
  EXPECT_EQ(none.screen().scrollback(), 0u);
  none.write("\x1b[3J");
}

TEST(Scrollback, PinMovesWithItsRowThroughScrolling) {
  Terminal t(10, 3, 100000);
  t.write("mark\r\n");
  Screen& s = t.screen();
  PinData* p = s.pin_new(s.dropped() + s.scrollback(), 0);
  t.write("a\r\nb\r\nc\r\nd\r\n");
  ASSERT_TRUE(p->valid);
  EXPECT_EQ(row_text(s.line(static_cast<size_t>(p->row - s.dropped()))), "mark");
  t.resize(3, 3, 0, 0);
  ASSERT_TRUE(p->valid);
  EXPECT_EQ(row_text(s.line(static_cast<size_t>(p->row - s.dropped()))), "mar");
  s.pin_free(p);
  delete p;
}

TEST(Scrollback, RowsAtTheCapMatchAnUnboundedScrollback) {
  // Once the scrollback is full, each new row reuses the oldest one's storage
  // in place. The rows kept must be exactly the newest rows of a terminal
  // that keeps everything: text, styles, wide halves, extra code points and
  // wrap flags, whatever the chunking of the input.
  const char* pieces[] = {"plain words ", "\x1b[38;5;196mred\x1b[m ", "\x1b[1;32mbold green ",
                          "\x1b[48;2;1;2;3mbg\x1b[0m", "\x1b[38;2;4;5;6;48;5;9mtwo\x1b[0m",
                          "\xe4\xb8\xad\xe6\x96\x87", "e\xcc\x81",
                          "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "\r\n", "\r\n", "\n", "\t|",
                          "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                          // Rows moved inside the active area, wherever it sits in the ring.
                          "\x1b[2;4r\x1b[4H\n\n\x1b[r\x1b[4H", "\x1b[2H\x1b[2L", "\x1b[M",
                          "\x1b[H\x1bM", "\x1b[S", "\x1b[2T"};
  std::mt19937 rng(11);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1), cut(1, 97);
  std::string in;
  for (int i = 0; i < 20000; ++i) in += pieces[pick(rng)];
  // Rows equal cell by cell, styles compared by what they are (ids may differ).
  auto same_row = [](const Terminal& t, const Row& r, const Terminal& u, const Row& q) {
    if (r.wrapped != q.wrapped || r.wrap_cont != q.wrap_cont || r.cells.size() != q.cells.size())
      return false;
    for (uint16_t x = 0; x < r.cells.size(); ++x) {
      const Cell &c = r.cells[x], &d = q.cells[x];
      if (c.cp != d.cp || c.wide != d.wide || c.flags != d.flags ||
          !(t.style_of(r, c.style) == u.style_of(q, d.style)))
        return false;
      const auto *e = r.extra(x), *f = q.extra(x);
      if ((e == nullptr) != (f == nullptr) || (e && *e != *f)) return false;
    }
    return true;
  };
  // The last budget is large enough for the screen to take its cells from arenas.
  const std::pair<uint16_t, uint64_t> cases[] = {
      {23, 0}, {23, 3000}, {23, 20000}, {200, 4'000'000}};
  for (auto [cols, budget] : cases) {
    SCOPED_TRACE(budget);
    Terminal all(cols, 4, 1'000'000'000), capped(cols, 4, budget);
    all.write(in);
    for (size_t off = 0; off < in.size();) {
      size_t n = std::min(cut(rng), in.size() - off);
      capped.write(std::string_view(in).substr(off, n));
      off += n;
    }
    const Screen &a = all.screen(), &c = capped.screen();
    ASSERT_LT(c.total(), a.total()) << "the cap must have been reached";
    EXPECT_LE(c.scrollback_bytes(), budget);
    EXPECT_EQ(c.dropped() + c.total(), a.dropped() + a.total());
    for (size_t i = 0; i < c.total(); ++i)
      ASSERT_TRUE(same_row(capped, c.line(i), all, a.line(a.total() - c.total() + i)))
          << "row " << i << " of " << c.total() << ": " << row_text(c.line(i));
  }
}

// Cells past a row's stored ones read as blanks of its blank style. The
// plain reading is a terminal fed a byte at a time whose every cell is stored
// after each byte (scrollback rows after each chunk: they change only by a
// resize). Cells, extras, wrap flags, cursor and style references must agree
// with it on random mixes of prints, erases, wide and combined characters,
// margins, scrolls, resizes and screen switches, fed in random chunks.
TEST(Rows, UnstoredCellsReadAsTheirBlanks) {
  const char* pieces[] = {
      "plain ", "0123456789abcdefghij", "\xe4\xb8\xad\xe6\x96\x87", "e\xcc\x81",
      "\xe2\x9d\xa4\xef\xb8\x8f", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "\r\n", "\n", "\t",
      "\x1b[41m", "\x1b[44m", "\x1b[m", "\x1b[38;5;82m", "\x1b[1\"q", "\x1b[0\"q",
      // Erases of every kind, selective ones too.
      "\x1b[K", "\x1b[1K", "\x1b[2K", "\x1b[J", "\x1b[1J", "\x1b[2J", "\x1b[3X", "\x1b[?K",
      "\x1b[?2J",
      // Motion to columns nothing was written to yet, then text there.
      "\x1b[1;9H", "\x1b[3;17H", "\x1b[30G", "\x1b[5C", "\x1b[2D", "\x1b[H",
      // Inserts, deletes, repeats, insert mode, no auto-wrap.
      "\x1b[2@", "\x1b[3P", "x\x1b[4b", "\x1b[4h", "\x1b[4l", "\x1b[?7l", "\x1b[?7h",
      // Rows moved: regions, margins, scrolls, index.
      "\x1b[2;4r", "\x1b[r", "\x1b[?69h\x1b[3;12s", "\x1b[?69l", "\x1b[2L", "\x1b[M", "\x1b[S",
      "\x1b[2T", "\x1bM",
      "\x1b"
      "D",
      "\x1b#8",
      // Screens.
      "\x1b[?1049h", "\x1b[?1049l", "\x1b[?47h", "\x1b[?47l"};
  auto store_rows = [](Terminal& t, bool scrollback) {
    for (Screen* s : {&t.primary(), &t.alternate()})
      for (size_t i = scrollback ? 0 : s->scrollback(); i < s->total(); ++i)
        s->line(i).cells.store_all();
  };
  std::mt19937 rng(29);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1), cut(1, 40);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    auto cols = static_cast<uint16_t>(8 + round % 27);
    uint64_t budget = round % 3 == 0 ? 0 : 2000 + 3000 * (round % 5);
    Terminal lazy(cols, 5, budget), plain(cols, 5, budget);
    for (int step = 0; step < 30; ++step) {
      std::string in;
      for (size_t i = cut(rng); i > 0; --i) in += pieces[pick(rng)];
      if (step % 10 == 9) {
        auto c = static_cast<uint16_t>(4 + rng() % 40), r = static_cast<uint16_t>(2 + rng() % 6);
        lazy.resize(c, r, 0, 0);
        plain.resize(c, r, 0, 0);
      }
      lazy.write(in);
      store_rows(plain, true);
      for (char ch : in) {
        plain.write(std::string_view(&ch, 1));
        store_rows(plain, false);
      }
      ASSERT_EQ(cell_dump(lazy), cell_dump(plain)) << "step " << step;
      ASSERT_EQ(lazy.styles().scrollback_bytes(), plain.styles().scrollback_bytes());
    }
  }
}
