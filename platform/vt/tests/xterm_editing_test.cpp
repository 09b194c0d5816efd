// Columns, rectangles, protection, reverse wrap and the screen checksum, each
// against what xterm (379, under Xvfb) showed and answered for the same bytes:
// its screen (printed with its own media copy) and every reply, cursor
// reports and checksums included, kept here as literal text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/vt/terminal.h"
#include "platform/vt/tests/test_util.h"

using namespace korvik::vt;

namespace xterm_editing {

// The tables fill this by position, so the order of the fields is part of every case. input,
// screen and reply are all strings, and two of them swapped would still compile and only show up
// as failed comparisons.
struct Case {
  // Points at a string literal in the tables, which lives for the whole program. SCOPED_TRACE
  // prints it with each failure, so it should stay distinct within a table.
  const char* name;
  // Width first, as the Terminal constructor takes them. Expected wraps, tabs and margins hang on
  // these: with 10 columns, a tab from column 1 lands on column 9 and the next one has to stop at
  // the margin.
  uint16_t cols, rows;
  // Raw bytes with octal escapes. An octal escape ends after three digits, so "\0337" is ESC
  // followed by the character 7, where a hex escape would swallow any hex digits behind it. UTF-8
  // text is spelled byte by byte in the same way, for example \344\270\255 for one wide character.
  std::string input;
  // Leading empty rows stay, so "\nX" means X in row 2, and "" is a blank screen. Because trailing
  // blanks are dropped, this text can't tell a written space at the end of a row from an erased
  // cell; cases that care ask for a checksum in reply.
  std::string screen;  // rows joined by '\n', trailing blanks and empty rows dropped
  // Replies are joined with nothing between them, so a missing, extra or reordered answer fails
  // the comparison even when the screen is right.
  std::string reply;   // every reply, in order
};

// What one feed left behind. screen and reply are checked against the literals of the case, while
// cells is compared only between feeds of the same input, since it holds details that the expected
// text has no room for.
struct Fed {
  std::string screen, reply, cells;
};

// Everything a feed can differ in: each cell's code point, width, flags and
// style, the extra code points, the wrap flags and the cursor.
std::string cells(const Terminal& t) {
  std::string out;
  const Screen& s = t.screen();
  // Only the active rows are dumped, so rows that have scrolled off are not part of the
  // comparison.
  for (uint16_t y = 0; y < s.rows(); ++y) {
    const Row& r = s.active(y);
    for (uint16_t x = 0; x < r.cells.size(); ++x) {
      const Cell c = r.cells[x];
      // The style is looked up through its row and written out by content. The number in c.style
      // stays out of the dump, so two feeds agree when their cells look alike, whatever number
      // each one uses.
      const Style st = t.style_of(r, c.style);
      // The separators keep neighbouring numbers apart: without them 1 and 23 would read the same
      // as 12 and 3. Flags are included because protection or a similar mark may leave the visible
      // text unchanged.
      out += std::to_string(c.cp) + "/" + std::to_string(c.wide) + "/" + std::to_string(c.flags) +
             "/" + std::to_string(st.word(0)) + "," + std::to_string(st.word(1)) + "," +
             std::to_string(st.word(2));
      // extra gives a null pointer for a cell without further code points. A combining acute
      // accent, U+0301, adds "+769" behind the cell it belongs to.
      if (auto* e = r.extra(x))
        for (uint32_t cp : *e) out += "+" + std::to_string(cp);
      out += ' ';
    }
    // The wrap flag can't be seen in the text, but reverse wrap with mode 45 depends on it: a row
    // that fills up and wraps differs from one that was merely filled.
    out += r.wrapped ? "W\n" : "\n";
  }
  // After a character in the last column the cursor stays there with a wrap pending. The "w"
  // separates that state from a cursor moved to the same column, since the next character lands in
  // a different place.
  return out + std::to_string(s.cursor.x) + "," + std::to_string(s.cursor.y) +
         (s.cursor.pending_wrap ? "w" : "");
}

// Feeds `input` in pieces of the lengths `cut` gives (0: whole).
template <class Cut>
Fed feed(const Case& c, Cut cut) {
  // Each feed gets a new terminal, so modes, margins and tab stops set by one case or one way of
  // cutting can't leak into the next.
  Terminal t(c.cols, c.rows, 100000);
  Fed f;
  // Set before the first write, because replies are produced while the input is being parsed. The
  // handler keeps a reference to f and is used only during the loop below.
  t.reply_fn = [&](const uint8_t* p, size_t n) {
    // Appends by length, not up to a zero byte, and collects however many calls the terminal
    // makes, so it makes no difference how a reply is split over calls.
    f.reply.append(reinterpret_cast<const char*>(p), n);
  };
  // The step is made in the body because each piece has its own length. An empty input skips the
  // loop and leaves the state of a new terminal.
  for (size_t i = 0; i < c.input.size();) {
    // cut is called once per piece, so a random source moves on each time. The max turns a 0 into
    // 1 byte, which keeps the loop from standing still; the min ends the last piece at the input's
    // end: with 3 bytes left, a cut of 9 gives 3.
    const size_t n = std::min(c.input.size() - i, std::max<size_t>(1, cut()));
    // A piece may end inside an escape sequence or a UTF-8 character. The terminal therefore has
    // to carry its parser state from one write to the next, which is what the cut feeds test.
    t.write(std::string_view(c.input).substr(i, n));
    i += n;
  }
  f.screen = korvik::vt::testing::screen_text(t);
  f.cells = cells(t);
  return f;
}

// Each case whole, a byte at a time and in random cuts: the same screen,
// cells and replies, and xterm's screen and replies.
void run(const std::vector<Case>& cases) {
  // Uses EXPECT checks throughout, so one failing case does not hide the results of those after
  // it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Returning the full size makes a single write. This feed is the reference: it alone is
    // compared with xterm's answers, and the cut feeds are compared with it.
    const Fed whole = feed(c, [&] { return c.input.size(); });
    EXPECT_EQ(whole.screen, c.screen);
    EXPECT_EQ(whole.reply, c.reply);
    // The hardest split: every multi-byte sequence is broken at each of its inner positions.
    const Fed bytes = feed(c, [] { return size_t{1}; });
    // Compares the cell dump instead of the screen text, because a split could damage a style, a
    // wrap flag or the cursor without changing any visible character.
    EXPECT_EQ(bytes.cells, whole.cells) << "a byte at a time";
    EXPECT_EQ(bytes.reply, whole.reply) << "a byte at a time";
    // The seed comes from the input's length, so a failure shows the same cuts again on the next
    // run. Changing the length of an input also changes its cuts.
    std::mt19937 rng(static_cast<unsigned>(c.input.size()));
    // The generator lives outside this loop, so each round continues its sequence and gets other
    // cuts than the round before.
    for (int round = 0; round < 3; ++round) {
      // Gives pieces of 1 to 9 bytes: a random value of 14 leaves 5 after the modulo, so 6 bytes
      // are written.
      const Fed cut = feed(c, [&] { return size_t{1} + rng() % 9; });
      EXPECT_EQ(cut.cells, whole.cells) << "cut, round " << round;
      EXPECT_EQ(cut.reply, whole.reply) << "cut, round " << round;
    }
  }
}

// DECCOLM (the pane keeps its width, so no cursor report here depends on
// xterm's resize), the more(1) fix and what the resets keep of them.
TEST(XtermEditing, ColumnsAndTheMoreFix) {
  // In the mode reports, 1 after the semicolon means set and 2 reset. DECCOLM acts only while mode
  // 40 is on, and the later cursor-down by 9 shows that the margins are gone: it reaches row 4,
  // not the old bottom margin 3. For the more fix, ten letters leave a wrap pending in column 10.
  // With mode 41 the tab first wraps and then moves to column 9 of row 2, so X leaves the cursor
  // at 2;10. Without it the tab stays put, and X wraps to column 1, giving 2;2.
  run({
      {"DECCOLM without 40 is ignored", 10, 4, "abc\033[2;5H\033[?3h\033[6n\033[?3$p", "abc",
       "\033[2;5R\033[?3;2$y"},
      {"DECCOLM clears, resets margins and origin, homes", 10, 4,
       "abc\033[2;3r\033[?69h\033[2;5s\033[?6h\033[2;2H\033[?40h\033[?3hx\033[6n\033[?3$p\033[?6$"
       "p\033[?69$p\033[9B\033[6n",
       "x", "\033[1;2R\033[?3;1$y\033[?6;2$y\033[?69;1$y\033[4;2R"},
      {"DECCOLM with 95 keeps the screen", 10, 4,
       "abc\033[2;3r\033[3;3H\033[?40;95h\033[?3h\033[6n\033[9B\033[6n\033[?3l\033[6n\033[?3$p",
       "abc", "\033[1;1R\033[4;1R\033[1;1R\033[?3;2$y"},
      {"DECCOLM reset clears too; 40 off keeps the mode", 10, 4,
       "\033[?40h\033[?3habc\033[?3lx\033[?3h\033[?40l\033[?3ly\033[?3$p", "y", "\033[?3;1$y"},
      {"DECCOLM drops a pending wrap", 10, 4, "\033[?40;95h\033[1;10Hz\033[?3hy\033[6n",
       "y        z", "\033[1;2R"},
      {"more fix: a tab after a full line starts the next", 10, 4,
       "\033[?41haaaaaaaaaa\011X\033[6n\033[4;1Hbbbbbbbbbb\033[IY\033[6n",
       "        X\n\nbbbbbbbbbb\n        Y", "\033[2;10R\033[4;10R"},
      {"more fix off: the tab stays at the margin", 10, 4, "aaaaaaaaaa\011X\033[6n",
       "aaaaaaaaaa\nX", "\033[2;2R"},
      {"more fix without autowrap does nothing", 10, 4, "\033[?41h\033[?7laaaaaaaaaa\011X\033[6n",
       "aaaaaaaaaX", "\033[1;10R"},
      {"more fix with left and right margins", 10, 4, "\033[?41h\033[?69h\033[3;6sabcd\011X\033[6n",
       "abcd X", "\033[1;6R"},
      {"RIS keeps 40 and 41, resets 3 and 95", 10, 4,
       "\033[?40;41;95h\033[?3h\033c\033[?3$p\033[?40$p\033[?41$p\033[?95$p", "",
       "\033[?3;2$y\033[?40;1$y\033[?41;1$y\033[?95;2$y"},
      {"DECSTR keeps 40, 41 and 95", 10, 4, "\033[?40;41;95h\033[!p\033[?40$p\033[?41$p\033[?95$p",
       "", "\033[?40;1$y\033[?41;1$y\033[?95;1$y"},
  });
}

// Reverse wrap as xterm 383 has it (only 379 is installed): 45 goes back over
// soft-wrapped rows only, 1045 over any row and around the margins. The 45
// and shared cases are xterm 379's answers for the same bytes, the 1045 ones
// its answers with 45 (its 45 is 383's 1045); the last three, where the two
// differ, follow 383's documentation.
TEST(XtermEditing, ReverseWrap) {
  // A step back from column 1 lands in the last column of the row above, and a pending wrap uses
  // up one step without moving. With 1045 the screen is a ring: from row 3, column 2 (cell 21
  // counted from 0), 65535 steps on 40 cells are 15 after whole rounds, so X goes to cell 6, row
  // 1, column 7, and the cursor reports 1;8. With 45 a count that is too large stops at the first
  // column of the wrapped line, or at the top margin, whichever comes first.
  run({
      {"45: BS goes back over a soft-wrapped row", 10, 4,
       "\033[?45habcdefghijklm\033[2;1H\010X\033[6n", "abcdefghiX\nklm", "\033[1;10R"},
      {"45: CUB goes back over a soft-wrapped row", 10, 4,
       "\033[?45habcdefghijklm\033[2;2H\033[4DX\033[6n", "abcdefgXij\nklm", "\033[1;9R"},
      {"45: a pending wrap takes the first step", 10, 4,
       "\033[?45h\033[2;1Habcdefghij\010X\033[6n\033[3;1Habcdefghij\033[3DY\033[6n",
       "\nabcdefghiX\nabcdefgYij", "\033[2;10R\033[3;9R"},
      {"no reverse wrap: a pending wrap is dropped and BS still moves", 10, 4,
       "abcdefghijklm\033[2;1H\010X\033[3;1Habcdefghij\010Y\033[6n\033[4;1Habcdefghij\033[3DZ\033["
       "6n",
       "abcdefghij\nXlm\nabcdefghYj\nabcdefZhij", "\033[3;10R\033[4;8R"},
      {"1045: back over any row, and from the top margin to the bottom", 10, 4,
       "\033[?1045h\033[2;2H\033[5DX\033[6n\033[2;3r\033[2;1H\010Y\033[6n", "      X\n\n         Y",
       "\033[1;8R\033[3;10R"},
      {"1045: whole rounds of a huge count", 10, 4, "\033[?1045h\033[3;2H\033[65535DX\033[6n",
       "      X", "\033[1;8R"},
      {"1045: left and right margins", 10, 4,
       "\033[?1045h\033[?69h\033[3;6s\033[2;3H\010X\033[6n\033[1;3H\033[3DY\033[6n",
       "     X\n\n\n     Y", "\033[1;6R\033[4;6R"},
      {"reverse wrap needs auto-wrap", 10, 4,
       "\033[?45;1045h\033[?7labcdefghij\033[2;1H\010\033[5DX\033[6n", "abcdefghij\nX",
       "\033[2;2R"},
      {"1045: from the top left corner to the bottom right whatever the count", 10, 4,
       "\033[?1045h\033[2;3r\033[2;1H\033[3DX\033[6n\033[r\033[1;1H\033[12DY\033[6n",
       "\n\n         X\n         Y", "\033[3;10R\033[4;10R"},
      {"45: no further than a row that is not soft-wrapped", 10, 4,
       "\033[?45h\033[2;1H\010X\033[6n", "\nX", "\033[2;2R"},
      {"45: no further than the top margin", 10, 4,
       "\033[?45habcdefghijklm\033[2;3r\033[2;1H\010X\033[6n", "abcdefghij\nXlm", "\033[2;2R"},
      {"45: a huge count stops at the line's first column", 10, 4,
       "\033[?45habcdefghijklm\033[2;3H\033[20DX\033[6n", "Xbcdefghij\nklm", "\033[1;2R"},
  });
}

// DECRQCRA on screens of blanks, written spaces, erased cells, attributes,
// wide and combining characters, with xterm's parameter handling.
TEST(XtermEditing, ScreenChecksum) {
  // A checksum is the negated 16-bit sum of the cells: "a" is 0x61, giving FF9F. Bold adds 0x80,
  // blink 0x40, inverse 0x20 and underline 0x10, so A with all four is 0x131, giving FECF. A
  // screen of forty E's is 0xAC8, giving F538. Blanks differ by how they came about: two letters
  // of "abcdef" erased by ECH still add 0x20 each (0x1D0, FE30), while cells skipped by cursor
  // movement or cleared by EL to the right end add nothing. A request without an id gets no reply,
  // and ids above 65535 are answered as 65535.
  run({
      {"blank screen and blank cells: only the first counts", 10, 4,
       "\033[1;1*ya\033[Cb\033[2;5Hx\033[1;1;1;1;1;3*y\033[1;1;1;2;1;2*y\033[1;1;2;1;2;5*y\033[1;1;"
       "2;1;2;4*y",
       "a b\n    x",
       "\033P1!~FFE0\033\\\033P1!~FF3D\033\\\033P1!~FFE0\033\\\033P1!~FF68\033\\\033P1!~"
       "FFE0\033\\"},
      {"written spaces count, erased cells do not", 10, 4,
       "a  b  "
       "\033[1;1;1;1;1;10*y\033[2;1Habcdef\033[2;2H\033[2X\033[1;1;2;1;2;10*y\033[3;1Habcdef\033[3;"
       "3H\033[1K\033[3;5H\033[K\033[1;1;3;1;3;10*y\033[4;1Habcdef\033[4;2H\033[2@\033[4;8H\033["
       "P\033[1;1;4;1;4;10*y",
       "a  b\na  def\n   d\na  bcde",
       "\033P1!~FEBD\033\\\033P1!~FE30\033\\\033P1!~FF3C\033\\\033P1!~FDD1\033\\"},
      {"ED and EL 2 erase, DCH opens erased cells", 10, 4,
       "abcdef\033[2;1Hghijkl\033[3;1Hmnopqr\033[2;3H\033[1J\033[1;1;1;1;3;10*y\033[3;1H\033["
       "2K\033[1;1;1;1;3;10*y\033[2;1H\033[7P\033[1;1;1;1;3;10*y",
       "", "\033P1!~FBA2\033\\\033P1!~FE3F\033\\\033P1!~FFE0\033\\"},
      {"bold, blink, inverse and underline count; the rest do not", 10, 4,
       "\033[1mA\033[0;4mA\033[0;7mA\033[0;5mA\033[0;3mA\033[0;2mA\033[0;9mA\033[0;31;42mA\033[0;4:"
       "3mA\033[0;1;4;5;7mA\033[0m\033[1;1;1;1;1;1*y\033[1;1;1;2;1;2*y\033[1;1;1;3;1;3*y\033[1;1;1;"
       "4;1;4*y\033[1;1;1;5;1;5*y\033[1;1;1;6;1;6*y\033[1;1;1;7;1;7*y\033[1;1;1;8;1;8*y\033[1;1;1;"
       "9;1;9*y\033[1;1;1;10;1;10*y",
       "AAAAAAAAAA",
       "\033P1!~FF3F\033\\\033P1!~FFAF\033\\\033P1!~FF9F\033\\\033P1!~FF7F\033\\\033P1!~"
       "FFBF\033\\\033P1!~FFBF\033\\\033P1!~FFBF\033\\\033P1!~FFBF\033\\\033P1!~FFBF\033\\\033P1!~"
       "FECF\033\\"},
      // (xterm's print leaves invisible text out, the cells hold it)
      {"invisible counts as a space with its attributes", 10, 4,
       "\033[8mA\033[1mB\033[0;7;8m "
       "\033[0m\033[1;1;1;1;1;1*y\033[1;1;1;2;1;2*y\033[1;1;1;3;1;3*y\033[2;1H\033[7m  "
       "\033[0m\033[1;1;2;1;2;10*y",
       "AB", "\033P1!~FFE0\033\\\033P1!~FF60\033\\\033P1!~FFC0\033\\\033P1!~FF80\033\\"},
      {"wide characters: the low byte, and 0xff for the second half", 10, 4,
       "a\344\270\255b\033[1;4m\344\272\214\033[0m\360\237\230\200\033[1;1;1;1;1;1*y\033[1;1;1;2;1;"
       "2*y\033[1;1;1;3;1;3*y\033[1;1;1;4;1;4*y\033[1;1;1;5;1;5*y\033[1;1;1;6;1;6*y\033[1;1;1;7;1;"
       "7*y\033[1;1;1;8;1;8*y\033[1;1;1;1;1;10*y\033[2;10H\344\270\255\033[1;1;2;10;2;10*y\033[1;1;"
       "3;1;3;2*y",
       "a\344\270\255b\344\272\214\360\237\230\200\n\n\344\270\255",
       "\033P1!~FF9F\033\\\033P1!~FFD3\033\\\033P1!~FF01\033\\\033P1!~FF9E\033\\\033P1!~"
       "FEE4\033\\\033P1!~FE71\033\\\033P1!~0000\033\\\033P1!~FF01\033\\\033P1!~FA67\033\\\033P1!~"
       "FFE0\033\\\033P1!~FED4\033\\"},
      {"combining marks count nothing", 10, 4,
       "x\314\201q\314\202\314\201z\033[1;1;1;1;1;1*y\033[1;1;1;2;1;2*y\033[1;1;1;1;1;10*y",
       "x\314\201q\314\202\314\201z", "\033P1!~FF88\033\\\033P1!~FF8F\033\\\033P1!~FE9D\033\\"},
      {"special graphics count as what they show", 10, 4,
       "\033(0qx\033(B\303\251\303\277\304\200\033[1;1;1;1;1;1*y\033[1;1;1;2;1;2*y\033[1;1;1;3;1;3*"
       "y\033[1;1;1;4;1;4*y\033[1;1;1;5;1;5*y",
       "\342\224\200\342\224\202\303\251\303\277\304\200",
       "\033P1!~0000\033\\\033P1!~FFFE\033\\\033P1!~FF17\033\\\033P1!~FF01\033\\\033P1!~"
       "0000\033\\"},
      {"DECALN and a sum past 16 bits", 10, 4,
       "\033#8\033[1;1;1;1;1;1*y\033[1;1;1;1;4;10*y\033[1;1H\033[1m\033#8",
       "EEEEEEEEEE\nEEEEEEEEEE\nEEEEEEEEEE\nEEEEEEEEEE", "\033P1!~FFBB\033\\\033P1!~F538\033\\"},
      {"parameters: defaults, clamps, the id, the page and the one-parameter form", 10, 4,
       "abc\033[2;1Hdef\033[*y\033[5*y\033[6;1*y\033[7;1;2*y\033[8;1;1;1;1;2*y\033[9;1;;;;*y\033["
       "10;1;0;0;0;0*y\033[11;1;1;1;1;99*y\033[12;1;1;1;99;99*y\033[13;9;1;1;1;3*y\033[14;0;1;1;1;"
       "3*y\033[0;1;1;1;1;1*y\033[65535;1;1;1;1;1*y\033[99999;1;1;1;1;1*y\033[15;1;1;1;1;1;9*y",
       "abc\ndef",
       "\033P5!~0000\033\\\033P6!~0000\033\\\033P7!~FED1\033\\\033P8!~FF3D\033\\\033P9!~"
       "FDAB\033\\\033P10!~FDAB\033\\\033P11!~FEDA\033\\\033P12!~FDAB\033\\\033P13!~"
       "FEDA\033\\\033P14!~FEDA\033\\\033P0!~FF9F\033\\\033P65535!~FF9F\033\\\033P65535!~"
       "FF9F\033\\\033P15!~FF9F\033\\"},
      {"an empty or off-screen rectangle sums to nothing", 10, 4,
       "abc\033[1;1;2;1;1;1*y\033[2;1;1;2;1;1*y\033[3;1;5;1;9;9*y\033[4;1;1;11;1;20*y", "abc",
       "\033P1!~0000\033\\\033P2!~0000\033\\\033P3!~0000\033\\\033P4!~0000\033\\"},
      {"origin mode counts from the margins and stops at them", 10, 6,
       "\033[3;1Hrow3\033[5;1Hrow5\033[3;5r\033[?6h\033[1;1;1;1;1;4*y\033[1;1;3;1;3;4*y\033[1;1;1;"
       "1;9;9*y\033[1;1;4;1;4;4*y\033[1;1;3;1;4;4*y",
       "\n\nrow3\n\nrow5",
       "\033P1!~FE75\033\\\033P1!~FE73\033\\\033P1!~FCE8\033\\\033P1!~0000\033\\\033P1!~"
       "FE73\033\\"},
      {"origin mode: a default top or left is past the margin", 10, 6,
       "abc\033[2;1Hdef\033[2;4r\033[?6h\033[1;1;1;1;3;10*y\033[2;1;;1;3;10*y\033[3;1;1;;3;10*"
       "y\033[4;1;;;;*y\033[?69h\033[2;1Habcdefgh\033[3;6s\033[?6h\033[5;1;1;1;1;2*y\033[6;1;1;1;1;"
       "9*y\033[7;1;1;;1;2*y",
       "abc\ndef\nabcdefgh",
       "\033P1!~FED1\033\\\033P2!~FFE0\033\\\033P3!~FED1\033\\\033P4!~FFE0\033\\\033P5!~"
       "FF9A\033\\\033P6!~FF9A\033\\\033P7!~0000\033\\"},
      {"the alternate screen is summed while it is shown", 10, 4,
       "main\033[?1049h\033[1;1Halt\033[1;1;1;1;1;4*y\033[?1049l\033[1;1;1;1;1;4*y", "main",
       "\033P1!~FEBF\033\\\033P1!~FE5B\033\\"},
  });
}

// ISO protection (SPA, EPA) against ED, EL and ECH, beside DECSCA's, and CBT
// with left and right margins.
TEST(XtermEditing, ProtectionAndBackTab) {
  // CD is the protected pair and the letters around it show what was erased. Protection adds
  // nothing to a checksum: "  CD" is 0x20+0x20+0x43+0x44 = 0xC7, giving FF39. Whether plain erases
  // spare protected cells depends on which kind of protection was selected last, not on how the
  // cells were marked, so DEC-marked cells survive after ESC V and ISO-marked ones are lost after
  // DECSCA. The UTF-8 coded C1 forms protect nothing here, and EL clears the row. CBT ignores the
  // left margin: with stops set at 2 and 4 it goes from column 6 to 4, 2 and 1.
  run({
      {"ISO: EL leaves protected cells alone", 10, 4,
       "ab\033VCD\033Wef\033[1;1H\033[K\033[2;1Hab\033VCD\033Wef\033[2;5H\033[1K\033[3;"
       "1Hab\033VCD\033Wef\033[2K\033[1;1;1;1;3;10*y",
       "  CD\n  CD f\n  CD", "\033P1!~FD25\033\\"},
      {"ISO: ED leaves protected cells alone", 10, 4,
       "ab\033VCD\033Wef\033[2;1Hab\033VCD\033Wef\033[3;1Hab\033VCD\033Wef\033[2;4H\033[J\033[2;"
       "4H\033[1J\033[1;1;1;1;3;10*y",
       "  CD\n  CD\n  CD", "\033P1!~FDAB\033\\"},
      {"ISO: ED 2", 10, 4, "ab\033VCD\033Wef\033[2;1Hab\033VCD\033Wef\033[2J\033[1;1;1;1;4;10*y",
       "  CD\n  CD", "\033P1!~FE72\033\\"},
      {"ISO: ECH leaves protected cells alone", 10, 4,
       "ab\033VCD\033Wef\033[1;2H\033[4X\033[1;1;1;1;1;10*y", "a CD f", "\033P1!~FE72\033\\"},
      {"DEC: ED, EL and ECH erase protected cells", 10, 4,
       "ab\033[1\"qCD\033[0\"qef\033[1;1H\033[K\033[2;1Hab\033[1\"qCD\033[0\"qef\033[2;1H\033["
       "9X\033[3;1Hab\033[1\"qCD\033[0\"qef\033[J\033[1;1;1;1;3;10*y",
       "\n\nabCDef", "\033P1!~FCAB\033\\"},
      {"DEC and ISO: DECSEL and DECSED leave them", 10, 4,
       "ab\033[1\"qCD\033[0\"qef\033[1;1H\033[?K\033[2;1Hab\033VCD\033Wef\033[2;1H\033[?2K\033[3;"
       "1Hab\033VCD\033Wef\033[?J\033[1;1;1;1;3;10*y",
       "  CD\n  CD\nabCDef", "\033P1!~FC5D\033\\"},
      {"DECSCA after SPA makes erase ignore protection again", 10, 4,
       "ab\033VCD\033Wef\033[0\"q\033[1;1H\033[K\033[1;1;1;1;1;10*y", "", "\033P1!~FFE0\033\\"},
      {"SPA after DECSCA respects the DEC-protected cells too", 10, 4,
       "ab\033[1\"qCD\033[0\"qef\033V\033W\033[1;1H\033[K\033[1;1;1;1;1;10*y", "  CD",
       "\033P1!~FF39\033\\"},
      {"DECSTR and RIS end ISO protection", 10, 4,
       "ab\033VCD\033Wef\033[!p\033[1;1H\033[K\033[2;1Hab\033VCD\033Wef\033cab\033VCD\033Wef\033[1;"
       "1H\033[2K\033[?2K\033[1;1;1;1;3;10*y",
       "  CD", "\033P1!~FF39\033\\"},
      {"saved cursor keeps the protection", 10, 4,
       "\033V\0337\033Wx\0338y\033[1;1H\033[K\033[1;1;1;1;1;10*y", "y", "\033P1!~FF87\033\\"},
      {"ISO protection with wide characters", 10, 4,
       "a\344\270\255\033V\344\272\214\033Wb\033[1;1H\033[K\033[1;1;1;1;1;10*y\033[2;"
       "1Ha\033V\344\270\255\033W\344\272\214b\033[2;3H\033[2X\033[1;1;2;1;2;10*y",
       "   \344\272\214\na\344\270\255  b", "\033P1!~FE15\033\\\033P1!~FDF1\033\\"},
      {"ICH, DCH, IL and DL move protected cells", 10, 4,
       "ab\033VCD\033Wef\033[1;1H\033[2@\033[2;1Hab\033VCD\033Wef\033[2;1H\033[P\033[L\033[1;1;1;1;"
       "4;10*y",
       "  abCDef\n\nbCDef", "\033P1!~FBF7\033\\"},
      {"CBT with left and right margins goes back to column 1", 10, 4,
       "\033[?69h\033[3;8s\033[1;6H\033[ZX\033[6n\033[2;9H\033[ZY\033[6n\033[3;2H\033[ZZ\033["
       "6n\033[4;5H\033[3ZW\033[6n\033[4;2H\033H\033[4;4H\033H\033[4;6H\033[Z\033[6n\033[Z\033["
       "6n\033[Z\033[6n",
       "X\nY\nZ\nW", "\033[1;2R\033[2;2R\033[3;2R\033[4;2R\033[4;4R\033[4;2R\033[4;1R"},
      {"C1 SPA and EPA", 10, 4, "ab\302\226CD\302\227ef\033[1;1H\033[K\033[1;1;1;1;1;10*y", "",
       "\033P1!~FFE0\033\\"},
  });
}

// The VT400 editing functions: DECIC, DECDC, DECBI, DECFI and the
// rectangles (DECFRA, DECERA, DECSERA, DECCARA, DECRARA, DECCRA, DECSACE),
// their results read back through DECRQCRA.
TEST(XtermEditing, ColumnsAndRectangles) {
  // DECIC and DECDC shift only within the margins: "ab  cdefgh" with margins 2 to 8 loses columns
  // 4 to 6 and becomes "ab ef   gh", with g and h unmoved. DECCRA must act as if the source were
  // read first: copying columns 1 to 4 onto 3 gives "ababcdghij". In the DECSACE case, FC09 is the
  // plain sum of a to j (0x3F7), so a right column before the left changes nothing in either
  // extent, while inverse on two cells gives 0x437, FBC9. At level 63 even the checksum request
  // stays silent, hence the single reply there.
  run({
      {"DECIC and DECDC inside the margins", 10, 4,
       "\033[1;1Habcdefghij\033[2;1Habcdefghij\033[3;1Habcdefghij\033[4;1Habcdefghij\033[2;3r\033["
       "2;3H\033[2'}\033[6n\033[1;3H\033['}\033[?69h\033[2;8s\033[3;4H\033[3'~\033[6n\033[1;1;1;1;"
       "4;10*y",
       "abcdefghij\nab ef   gh\nab ef   gh\nabcdefghij", "\033[2;3R\033[3;4R\033P1!~F318\033\\"},
      {"DECIC and DECDC: a huge count, and outside the margins nothing", 10, 4,
       "\033[1;1Habcdefghij\033[2;1Habcdefghij\033[3;1Habcdefghij\033[4;1Habcdefghij\033[2;3r\033["
       "1;5H\033['}\033[4;5H\033['~\033[2;5H\033[999'}\033[3;7H\033[999'~\033[1;1;1;1;4;10*y",
       "abcdefghij\nabcd\nabcd\nabcdefghij", "\033P1!~F47E\033\\"},
      {"DECIC cuts a wide character", 10, 4,
       "ab\344\270\255cd\033[2;1Hab\344\270\255cd\033[1;4H\033['}\033[2;3H\033['~\033[1;1;1;1;2;10*"
       "y",
       "ab  cd\nab  cd", "\033P1!~FCAC\033\\"},
      {"DECBI and DECFI move the cursor, or the columns at the margins", 10, 4,
       "\033[1;1Habcdefghij\033[2;1Habcdefghij\033[3;1Habcdefghij\033[4;1Habcdefghij\033[?69h\033["
       "3;8s\033[2;5H\0336\033[6n\033[2;3H\0336\033[6n\033[3;8H\0339\033[6n\033[4;6H\0339\033["
       "6n\033[1;1H\0336\033[6n\033[1;10H\0339\033[6n\033[1;1;1;1;4;10*y",
       "abcdefg ij\nabcdefg ij\nabcdefg ij\nabcdefg ij",
       "\033[2;4R\033[2;3R\033[3;8R\033[4;7R\033[1;1R\033[1;10R\033P1!~F1C4\033\\"},
      {"DECBI and DECFI outside the top and bottom margins", 10, 4,
       "\033[1;1Habcdefghij\033[2;1Habcdefghij\033[3;1Habcdefghij\033[4;1Habcdefghij\033[2;3r\033["
       "1;1H\0336\033[4;10H\0339\033[2;1H\0336\033[1;1;1;1;4;10*y",
       "abcdefghij\n abcdefghi\n abcdefghi\nabcdefghij", "\033P1!~F0B8\033\\"},
      {"DECFRA fills with the pen, clamped; other characters are refused", 10, 4,
       "abc\033[1;7m\033[88;2;2;3;20$x\033[0m\033[35;1;1;1;1$x\033[127;1;2;1;2$x\033[31;1;3;1;3$"
       "x\033[233;4;9;4;10$x\033[256;4;1;4;1$x\033[1;1;1;1;4;10*y\033[1;1;2;2;2;2*y",
       "#bc\n XXXXXXXXX\n XXXXXXXXX\n\304\200       \303\251\303\251",
       "\033P1!~EBD6\033\\\033P1!~FF08\033\\"},
      {"DECFRA over wide and combined characters", 10, 4,
       "a\344\270\255b\344\272\214x\314\201\033[42;1;3;1;5$x\033[1;1;1;1;1;10*y", "a *** x\314\201",
       "\033P1!~FE69\033\\"},
      {"DECERA erases every cell, DECSERA the unprotected ones", 10, 4,
       "\033[1;1Habcdefghij\033[2;1Habcdefghij\033[3;1Habcdefghij\033[4;1Habcdefghij\033[1;3H\033["
       "1\"qPQ\033[0\"q\033[2;3H\033VRS\033W\033[3;3H\033[1\"qTU\033[0\"q\033[1;2;2;6$z\033[3;2;4;"
       "6${\033[1;1;1;1;4;10*y",
       "a     ghij\na     ghij\na TU  ghij\na     ghij", "\033P1!~F50B\033\\"},
      {"DECCARA sets and clears bold, underline, blink, inverse", 10, 4,
       "\033[1;1Habcdefghij\033[2;1Habcdefghij\033[3;1Habcdefghij\033[4;1Habcdefghij\033[1;1;1;3;1;"
       "4$r\033[1;2;1;3;0;5$r\033[2;1;2;10;7$r\033[2;5;2;10;27$r\033[3;1;3;10$r\033[1;4;1;6;1;22$"
       "r\033[1;1;1;1;1;10*y\033[1;1;2;1;2;10*y\033[1;1;3;1;3;10*y\033[1;1;1;1;1;1*y\033[1;1;1;2;1;"
       "2*y\033[1;1;1;3;1;3*y",
       "abcdefghij\nabcdefghij\nabcdefghij\nabcdefghij",
       "\033P1!~FAF9\033\\\033P1!~FB89\033\\\033P1!~FC09\033\\\033P1!~FF0F\033\\\033P1!~"
       "FF5E\033\\\033P1!~FF5D\033\\"},
      {"DECRARA reverses them", 10, 4,
       "\033[1;1Habcdefghij\033[2;1Habcdefghij\033[3;1Habcdefghij\033[4;1Habcdefghij\033[2;1H\033["
       "1;4mabcdefghij\033[0m\033[1;1;2;5;1;4;7$t\033[1;3;1;3;0$t\033[2;8;2;9$t\033[1;1;1;1;1;10*"
       "y\033[1;1;2;1;2;10*y",
       "abcdefghij\nabcdefghij\nabcdefghij\nabcdefghij", "\033P1!~F529\033\\\033P1!~F899\033\\"},
      {"DECSACE: a stream by default, a rectangle on request", 10, 4,
       "\033[1;1Habcdefghij\033[2;1Habcdefghij\033[3;1Habcdefghij\033[4;1Habcdefghij\033[1;8;3;2;1$"
       "r\033[1;1;1;1;1;10*y\033[1;1;2;1;2;10*y\033[1;1;3;1;3;10*y\033[1;1;4;1;4;10*y\033[2*x\033["
       "1;8;3;2;7$r\033[1;1;1;1;1;10*y\033[1;1;2;1;2;10*y\033[1;1;3;1;3;10*y\033[1;1;4;1;4;10*"
       "y\033[2;8;3;2;7$r\033[0*x\033[4;8;4;9;7$r\033[1;1;4;1;4;10*y",
       "abcdefghij\nabcdefghij\nabcdefghij\nabcdefghij",
       "\033P1!~FC09\033\\\033P1!~FC09\033\\\033P1!~FC09\033\\\033P1!~FC09\033\\\033P1!~"
       "FC09\033\\\033P1!~FC09\033\\\033P1!~FC09\033\\\033P1!~FC09\033\\\033P1!~FBC9\033\\"},
      {"DECCRA copies, overlapping and clipped", 10, 4,
       "\033[1;1Habcdefghij\033[2;1Habcdefghij\033[3;1Habcdefghij\033[4;1Habcdefghij\033[1;1;1;3;1;"
       "2;2;1$v\033[3;1;3;4;1;3;3;1$v\033[4;5;4;10;1;1;8;1$v\033[1;1;1;1;4;10*y",
       "abcdefgefg\naabcefghij\nababcdghij\nabcdefghij", "\033P1!~F038\033\\"},
      {"DECCRA with attributes and wide characters", 10, 4,
       "\033[1mab\033[0m\344\270\255cd\033[1;2;1;4;1;2;1;1$v\033[1;1;1;6;1;3;4;1$v\033[1;1;1;1;3;"
       "10*y",
       "ab\344\270\255cd\nb\344\270\255\n   ab\344\270\255cd", "\033P1!~F686\033\\"},
      {"origin mode: rectangles count from the margins", 10, 4,
       "\033[1;1Habcdefghij\033[2;1Habcdefghij\033[3;1Habcdefghij\033[4;1Habcdefghij\033[2;3r\033[?"
       "69h\033[3;8s\033[?6h\033[88;1;1;9;2$x\033[1;1;1;1;1;2;9;1$v\033[2;5;2;6;1$r\033[1;1;1;1;4;"
       "10*y\033[?6l\033[1;1;1;1;4;10*y",
       "abcdefghij\nabXXefghij\nabXXefghij\nabcdefghij", "\033P1!~FA6C\033\\\033P1!~EF52\033\\"},
      {"below VT400 none of them act", 10, 4,
       "\033[1;1Habcdefghij\033[2;1Habcdefghij\033[3;1Habcdefghij\033[4;1Habcdefghij\033[63;"
       "1\"p\033[2;3H\033['}\033['~\0336\0339\033[88;1;1;2;2$x\033[1;1;2;2$z\033[1;1;2;2;1$r\033[1;"
       "1;2;2;1$t\033[1;1;1;2;1;3;3;1$v\033[1;1;1;1;1;1*y\033[64;1\"p\033[1;1;1;1;4;10*y",
       "abcdefghij\nabcdefghij\nabcdefghij\nabcdefghij", "\033P1!~F024\033\\"},
  });
}

}  // namespace xterm_editing
