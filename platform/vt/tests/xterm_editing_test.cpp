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

struct Case {
  const char* name;
  uint16_t cols, rows;
  std::string input;
  std::string screen;  // rows joined by '\n', trailing blanks and empty rows dropped
  std::string reply;   // every reply, in order
};

struct Fed {
  std::string screen, reply, cells;
};

// Everything a feed can differ in: each cell's code point, width, flags and
// style, the extra code points, the wrap flags and the cursor.
std::string cells(const Terminal& t) {
  std::string out;
  const Screen& s = t.screen();
  for (uint16_t y = 0; y < s.rows(); ++y) {
    const Row& r = s.active(y);
    for (uint16_t x = 0; x < r.cells.size(); ++x) {
      const Cell c = r.cells[x];
      const Style st = t.style_of(r, c.style);
      out += std::to_string(c.cp) + "/" + std::to_string(c.wide) + "/" + std::to_string(c.flags) +
             "/" + std::to_string(st.word(0)) + "," + std::to_string(st.word(1)) + "," +
             std::to_string(st.word(2));
      if (auto* e = r.extra(x))
        for (uint32_t cp : *e) out += "+" + std::to_string(cp);
      out += ' ';
    }
    out += r.wrapped ? "W\n" : "\n";
  }
  return out + std::to_string(s.cursor.x) + "," + std::to_string(s.cursor.y) +
         (s.cursor.pending_wrap ? "w" : "");
}

// Feeds `input` in pieces of the lengths `cut` gives (0: whole).
template <class Cut>
Fed feed(const Case& c, Cut cut) {
  Terminal t(c.cols, c.rows, 100000);
  Fed f;
  t.reply_fn = [&](const uint8_t* p, size_t n) {
    f.reply.append(reinterpret_cast<const char*>(p), n);
  };
  for (size_t i = 0; i < c.input.size();) {
    const size_t n = std::min(c.input.size() - i, std::max<size_t>(1, cut()));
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fed whole = feed(c, [&] { return c.input.size(); });
    EXPECT_EQ(whole.screen, c.screen);
    EXPECT_EQ(whole.reply, c.reply);
    const Fed bytes = feed(c, [] { return size_t{1}; });
    EXPECT_EQ(bytes.cells, whole.cells) << "a byte at a time";
    EXPECT_EQ(bytes.reply, whole.reply) << "a byte at a time";
    std::mt19937 rng(static_cast<unsigned>(c.input.size()));
    for (int round = 0; round < 3; ++round) {
      const Fed cut = feed(c, [&] { return size_t{1} + rng() % 9; });
      EXPECT_EQ(cut.cells, whole.cells) << "cut, round " << round;
      EXPECT_EQ(cut.reply, whole.reply) << "cut, round " << round;
    }
  }
}

// DECCOLM (the pane keeps its width, so no cursor report here depends on
// xterm's resize), the more(1) fix and what the resets keep of them.
TEST(XtermEditing, ColumnsAndTheMoreFix) {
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

}  // namespace xterm_editing
