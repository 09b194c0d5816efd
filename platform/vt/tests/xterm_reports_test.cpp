// What the terminal answers to xterm's queries. Every expected reply was read
// from xterm 379 (decTerminalID 520, window ops allowed) under Xvfb, unless a
// case says why Korvik answers otherwise.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/vt/terminal.h"

using namespace korvik::vt;

namespace {

struct ReplyCase {
  std::string input;
  std::string reply;
};

struct Fed {
  std::string replies, title;
};

Fed feed(const std::string& input, int how, unsigned seed) {
  Terminal t(80, 24, 0);
  t.resize(80, 24, 6, 13);
  t.window = {30, 40, 484, 316, 32, 42, 1920, 1080};
  std::string got;
  t.reply_fn = [&](const uint8_t* p, size_t n) { got.append(reinterpret_cast<const char*>(p), n); };
  if (how == 0) {
    t.write(input);
  } else if (how == 1) {
    for (char c : input) t.write(std::string_view(&c, 1));
  } else {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < input.size();) {
      const size_t n = std::min(input.size() - i, size_t{1} + rng() % 7);
      t.write(std::string_view(input).substr(i, n));
      i += n;
    }
  }
  return {got, t.title()};
}

std::string replies_to(const std::string& input, int how, unsigned seed) {
  return feed(input, how, seed).replies;
}

// Each case fed whole, a byte at a time and in random cuts.
void expect_replies(const std::vector<ReplyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(replies_to(c.input, 0, 0), c.reply) << "whole";
    EXPECT_EQ(replies_to(c.input, 1, 0), c.reply) << "byte at a time";
    for (unsigned round = 0; round < 3; ++round)
      EXPECT_EQ(replies_to(c.input, 2, round), c.reply) << "cut, round " << round;
  }
}

struct TitleCase {
  std::string input;
  std::string title, reply;
};

void expect_titles(const std::vector<TitleCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    for (int how = 0; how < 3; ++how) {
      const Fed got = feed(c.input, how, 7);
      EXPECT_EQ(got.title, c.title) << "fed " << how;
      EXPECT_EQ(got.replies, c.reply) << "fed " << how;
    }
  }
}

std::string pushes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\x1b]2;T" + std::to_string(i) + "\x07\x1b[22;0t";
  return s;
}

std::string pops(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\x1b[23;0t";
  return s;
}

}  // namespace

// xterm answers 20 and 21 with the real label and title; here they are
// always empty (what output sets must not come back as input).
TEST(XtermReports, TitleStackAndReports) {
  const std::string pop = "\x1b[23;0t";
  expect_titles({
      {"\x1b]2;secret\x07\x1b[20t\x1b[21t", "secret", "\x1b]L\x1b\\\x1b]l\x1b\\"},
      {"\x1b[>1;3t\x1b]2;hi\x07\x1b[21t", "hi", "\x1b]l\x1b\\"},
      {"\x1b]2;A\x07\x1b[22;0t\x1b]2;B\x07" + pop, "A", ""},
      {"\x1b]2;A\x07\x1b[22;0t\x1b]2;B\x07\x1b[22;0t\x1b]2;C\x07" + pop, "B", ""},
      {"\x1b]2;A\x07\x1b[22;0t\x1b]2;B\x07\x1b[22;0t\x1b]2;C\x07" + pop + pop + pop, "A", ""},
      // A push saves the title whatever it names; a pop of the icon alone
      // takes the entry and leaves the title.
      {"\x1b]2;A\x07\x1b[22;1t\x1b]2;B\x07\x1b[23;2t", "A", ""},
      {"\x1b]2;A\x07\x1b[22;2t\x1b]0;B\x07\x1b[23;1t", "B", ""},
      {"\x1b]2;A\x07\x1b[22;2t\x1b]0;B\x07\x1b[23;1t" + pop, "B", ""},
      {"\x1b]2;A\x07\x1b[22t\x1b]2;B\x07\x1b[23t", "A", ""},
      {"\x1b]2;A\x07\x1b[22;0;5t\x1b]2;B\x07\x1b[23;0;5t", "A", ""},
      {"\x1b]2;A\x07\x1b[22;3t\x1b]2;B\x07\x1b[23;0t", "A", ""},
      {"\x1b]2;A\x07\x1b[22;0t\x1b]2;B\x07\x1b[22;0t\x1b]2;C\x07\x1b[23;3t" + pop, "A", ""},
      // Ten are kept (xterm 379 keeps more); a pop of an empty stack does nothing.
      {pushes(12) + "\x1b]2;X\x07" + pop, "T11", ""},
      {pushes(12) + "\x1b]2;X\x07" + pops(10), "T2", ""},
      {pushes(12) + "\x1b]2;X\x07" + pops(12), "T2", ""},
      // RIS empties the stack and the title (xterm keeps both).
      {"\x1b]2;A\x07\x1b[22;0t\x1b"
       "c\x1b]2;B\x07" +
           pop,
       "B", ""},
      {"\x1b]2;A\x07\x1b[22;0t\x1b[!p" + pop, "A", ""},
      // Title mode 0: titles in hex; a title that is not whole pairs of hex
      // digits is ignored.
      {"\x1b[>0t\x1b]2;68656c6c6f\x07", "hello", ""},
      {"\x1b[>0t\x1b]2;68656C6C6F\x07", "hello", ""},
      {"\x1b]2;was\x07\x1b[>0t\x1b]2;6865zz\x07", "was", ""},
      {"\x1b]2;was\x07\x1b[>0t\x1b]2;686\x07", "was", ""},
      {"\x1b[>0;2t\x1b]2;68c3a9\x07", "h\xc3\xa9", ""},
      {"\x1b[>0t\x1b[>0T\x1b]2;6869\x07", "6869", ""},
      {"\x1b[>0t\x1b[!p\x1b]2;6869\x07", "hi", ""},
      {"\x1b[>0t\x1b"
       "c\x1b]2;6869\x07",
       "6869", ""},
      {"\x1b]2;h\xc3\xa9\x07", "h\xc3\xa9", ""},
      {"\x1b[>2T\x1b]2;h\xc3\xa9\x07", "h\xc3\xa9", ""},
  });
}

// xterm under Xvfb (window at 0,0 with a 2-pixel border, a 1920x1080 screen,
// 6x13 cells) answers 11 "1t", 13 "3;0;0t", 13;2 "3;2;2t", 14 "4;312;480t",
// 14;2 "4;316;484t", 15 "5;1080;1920t", 19 "9;83;320t"; here the window is at 30,40.
TEST(XtermReports, WindowReports) {
  expect_replies({
      {"\x1b[11t", "\x1b[1t"},
      {"\x1b[13t\x1b[13;2t", "\x1b[3;30;40t\x1b[3;32;42t"},
      {"\x1b[14t\x1b[14;2t", "\x1b[4;312;480t\x1b[4;316;484t"},
      {"\x1b[15t\x1b[16t\x1b[18t\x1b[19t",
       "\x1b[5;1080;1920t\x1b[6;13;6t\x1b[8;24;80t\x1b[9;83;320t"},
      // Output never moves, resizes, iconifies, raises or maximises the window.
      {"\x1b[3;10;10t\x1b[4;100;100t\x1b[8;10;10t\x1b[1t\x1b[2t\x1b[5t\x1b[6t\x1b[7t\x1b[9;1t"
       "\x1b[10;1t\x1b[24t\x1b[18t",
       "\x1b[8;24;80t"},
  });
}

TEST(XtermReports, ModeReports) {
  expect_replies({
      // ANSI modes xterm never sets: permanently reset.
      {"\x1b[1$p\x1b[5$p\x1b[7$p\x1b[10$p\x1b[11$p\x1b[13$p\x1b[14$p",
       "\x1b[1;4$y\x1b[5;4$y\x1b[7;4$y\x1b[10;4$y\x1b[11;4$y\x1b[13;4$y\x1b[14;4$y"},
      {"\x1b[15$p\x1b[16$p\x1b[17$p\x1b[18$p\x1b[19$p",
       "\x1b[15;4$y\x1b[16;4$y\x1b[17;4$y\x1b[18;4$y\x1b[19;4$y"},
      // xterm acts on KAM and SRM (2;2, 12;1); program output here never locks
      // the keyboard or turns on local echo, so both are fixed, even when asked.
      {"\x1b[2h\x1b[2$p\x1b[12l\x1b[12$p", "\x1b[2;4$y\x1b[12;3$y"},
      {"\x1b[4h\x1b[4$p\x1b[20$p", "\x1b[4;1$y\x1b[20;2$y"},
      {"\x1b[3$p\x1b[9$p", "\x1b[3;0$y\x1b[9;0$y"},
      // DEC modes kept with their state.
      {"\x1b[?4$p\x1b[?18$p\x1b[?19$p\x1b[?35$p\x1b[?42$p\x1b[?67$p",
       "\x1b[?4;2$y\x1b[?18;2$y\x1b[?19;2$y\x1b[?35;1$y\x1b[?42;2$y\x1b[?67;2$y"},
      {"\x1b[?4;18;19;42;67h\x1b[?35l\x1b[?4$p\x1b[?18$p\x1b[?19$p\x1b[?35$p\x1b[?42$p\x1b[?67$p",
       "\x1b[?4;1$y\x1b[?18;1$y\x1b[?19;1$y\x1b[?35;2$y\x1b[?42;1$y\x1b[?67;1$y"},
      {"\x1b[?45$p\x1b[?45h\x1b[?45$p", "\x1b[?45;2$y\x1b[?45;1$y"},
      {"\x1b[?67h\x1b[?67s\x1b[?67l\x1b[?67r\x1b[?67$p", "\x1b[?67;1$y"},
      {"\x1b[?67h\x1b"
       "c\x1b[?67$p\x1b[?35$p",
       "\x1b[?67;2$y\x1b[?35;1$y"},
      // A VT200 has no ANSI mode report; the DEC one stays.
      {"\x1b[62;1\"p\x1b[2$p\x1b[?25$p", "\x1b[?25;1$y"},
  });
}

TEST(XtermReports, DeviceStatusReports) {
  expect_replies({
      {"\x1b[?6n", "\x1b[?1;1;1R"},
      {"\x1b[3;4H\x1b[?6n", "\x1b[?3;4;1R"},
      {"\x1b[?15n\x1b[?25n\x1b[?26n", "\x1b[?13n\x1b[?20n\x1b[?27;1;0;0n"},
      // xterm answers "?53n" (it has a DEC locator); the terminal has none.
      {"\x1b[?53n\x1b[?55n\x1b[?56n", "\x1b[?50n\x1b[?50n\x1b[?57;0n"},
      {"\x1b[?62n\x1b[?63n", "\x1b[0000*{\x1bP0!~0000\x1b\\"},
      {"\x1b[?63;7n\x1b[?63;99999n\x1b[?63;1;2n",
       "\x1bP7!~0000\x1b\\\x1bP65535!~0000\x1b\\\x1bP1!~0000\x1b\\"},
      {"\x1b[?75n\x1b[?85n\x1b[?26;5n", "\x1b[?70n\x1b[?83n\x1b[?27;1;0;0n"},
      {"\x1b[?99n\x1b[?n", ""},
      // Each report from the level that has it.
      {"\x1b[64;1\"p\x1b[?6n\x1b[?26n\x1b[?75n\x1b[?85n",
       "\x1b[?1;1;1R\x1b[?27;1;0;0n\x1b[?70n\x1b[?83n"},
      {"\x1b[63;1\"p\x1b[?6n\x1b[?26n\x1b[?62n\x1b[?63n\x1b[?75n\x1b[?85n",
       "\x1b[?1;1;1R\x1b[?27;1;0n"},
      {"\x1b[62;1\"p\x1b[?6n\x1b[?62n\x1b[?63n\x1b[?15n\x1b[?26n\x1b[?56n\x1b[?55n\x1b[?25n",
       "\x1b[?1;1R\x1b[?13n\x1b[?27;1n\x1b[?20n"},
      {"\x1b[61\"p\x1b[?6n\x1b[?15n\x1b[?26n\x1b[?25n\x1b[5n", "\x1b[?1;1R\x1b[0n"},
  });
}

TEST(XtermReports, ConformanceLevel) {
  const std::string rqss = "\x1bP$q\"p\x1b\\";
  expect_replies({
      {rqss, "\x1bP1$r65;1\"p\x1b\\"},
      {"\x1bP$q*|\x1b\\", "\x1bP1$r24*|\x1b\\"},
      {"\x1b[62;1\"p" + rqss, "\x1bP1$r62;1\"p\x1b\\"},
      {"\x1b[63;1\"p" + rqss, "\x1bP1$r63;1\"p\x1b\\"},
      {"\x1b[64;1\"p" + rqss, "\x1bP1$r64;1\"p\x1b\\"},
      {"\x1b[62;1\"p\x1b[65;1\"p" + rqss, "\x1bP1$r65;1\"p\x1b\\"},
      {"\x1b[62;3\"p" + rqss, "\x1bP1$r62;1\"p\x1b\\"},
      // Levels outside 61-65 are ignored.
      {"\x1b[66;1\"p\x1b[60;1\"p\x1b[\"p" + rqss, "\x1bP1$r65;1\"p\x1b\\"},
      // A VT100 answers no DECRQSS.
      {"\x1b[61\"p" + rqss, ""},
      {"\x1b[61;0\"p" + rqss + "\x1b[c", "\x1b[?65;6;22;28c"},
      // 8-bit controls: by default (0) and by 2, and by S8C1T.
      {"\x1b[62\"p" + rqss,
       "\x90"
       "1$r62;0\"p\x9c"},
      {"\x1b[62;2\"p\x1b[6n",
       "\x9b"
       "1;1R"},
      {"\x1b G\x1b[c\x1b F\x1b[c", "\x9b?65;6;22;28c\x1b[?65;6;22;28c"},
      {"\x1b[62;0\"p\x1b"
       "c\x1b[c",
       "\x1b[?65;6;22;28c"},
      {"\x1b[61\"p\x1b G\x1b[c", "\x1b[?65;6;22;28c"},
      // A soft reset: origin mode and margins go, the cursor stays.
      {"\x1b[2;10r\x1b[?6h\x1b[62;1\"p\x1b[?6$p\x1bP$qr\x1b\\", "\x1b[?6;2$y\x1bP1$r1;24r\x1b\\"},
      {"\x1b[3;4H\x1b[62;1\"p\x1b[6n", "\x1b[3;4R"},
  });
}

namespace {

// Sets palette entry 1 to the colour and asks it back.
ReplyCase entry1(const std::string& colour, const std::string& answer) {
  return {"\x1b]4;1;" + colour + "\x07\x1b]4;1;?\x07", "\x1b]4;1;rgb:" + answer + "\x07"};
}

}  // namespace

// xterm hands each colour text to Xlib's XParseColor and answers what a 24-bit
// screen keeps; Xvfb's screen states no colour profile, so the
// device-independent forms go through Xlib's stand-in one. Colours outside
// its gamut are clipped here, where Xlib compresses their chroma.
TEST(XtermReports, ColourSpecs) {
  expect_replies({
      entry1("#f00f00f00", "f0f0/f0f0/f0f0"),
      entry1("#0807f7f80", "0808/7f7f/f8f8"),
      entry1("#123456789abc", "1212/5656/9a9a"),
      entry1("rgb:123/456/789", "1212/4545/7878"),
      entry1("rgb:1234/5678/9abc", "1212/5656/9a9a"),
      entry1("rgb:80ff/807f/8080", "8080/8080/8080"),
      entry1("rgbi:0.5/0.5/0.5", "c1c1/bbbb/bbbb"),
      entry1("rgbi:0.25/0.75/1", "9393/dfdf/ffff"),
      entry1("CIEXYZ:0.3/0.3/0.3", "b4b4/9393/8282"),
      entry1("ciexyz:.3/3e-1/+0.3", "b4b4/9393/8282"),
      entry1("CIEuvY:0.2/0.45/0.5", "d1d1/b6b6/b7b7"),
      entry1("CIExyY:0.3/0.3/0.5", "d1d1/b6b6/b7b7"),
      entry1("CIELab:50/0.1/-0.1", "8989/7878/8d8d"),
      entry1("CIELab:5/1/1", "c9c9/c3c3/c3c3"),
      entry1("CIELuv:50/0.5/-0.5", "c0c0/5252/a5a5"),
      entry1("TekHVC:90/50/3", "8282/7e7e/7979"),
      entry1("TekHVC:0/0/0", "0000/0000/0000"),
      // Out of range: ignored, entry 1 stays xterm's red.
      entry1("CIEXYZ:0/1.5/0", "cdcd/0000/0000"),
      entry1("CIELab:101/0/0", "cdcd/0000/0000"),
      entry1("CIEXYZ:0.3/0.3", "cdcd/0000/0000"),
      entry1("CIEXYZ:0.3/0.3/" + std::string(200, '3'), "cdcd/0000/0000"),
      {"\x1b]10;CIELab:60/0.2/0.1\x07\x1b]10;?\x07", "\x1b]10;rgb:c3c3/8787/8686\x07"},
      {"\x1b]11;TekHVC:200/40/5\x07\x1b]11;?\x07", "\x1b]11;rgb:5f5f/6a6a/6c6c\x07"},
  });
}

// OSC 5's special colours. xterm's start as its foreground (black there,
// white here); xterm 379 keeps them through OSC 105 and RIS, where the
// sequences' own description resets them, as here.
TEST(XtermReports, SpecialColours) {
  expect_replies({
      {"\x1b]5;0;?\x07\x1b]5;4;?\x07\x1b]5;5;?\x07",
       "\x1b]5;0;rgb:ffff/ffff/ffff\x07\x1b]5;4;rgb:ffff/ffff/ffff\x07"},
      {"\x1b]5;0;#102030;1;#405060\x07\x1b]5;0;?;1;?\x1b\\",
       "\x1b]5;0;rgb:1010/2020/3030\x1b\\\x1b]5;1;rgb:4040/5050/6060\x1b\\"},
      {"\x1b]5;0;#102030;1;#405060;4;#aabbcc\x07\x1b]4;256;?\x07\x1b]4;257;?\x07\x1b]4;260;?\x07"
       "\x1b]4;261;?\x07",
       "\x1b]4;256;rgb:1010/2020/3030\x07\x1b]4;257;rgb:4040/5050/6060\x07"
       "\x1b]4;260;rgb:aaaa/bbbb/cccc\x07"},
      // A name from the X server's colour database.
      {"\x1b]5;2;red\x07\x1b]4;258;?\x07", "\x1b]4;258;rgb:ffff/0000/0000\x07"},
      {"\x1b]4;256;#112233\x07\x1b]5;0;?\x07", "\x1b]5;0;rgb:1111/2222/3333\x07"},
      {"\x1b]5;0;#102030;1;#405060\x07\x1b]105;0\x07\x1b]5;0;?;1;?\x07",
       "\x1b]5;0;rgb:ffff/ffff/ffff\x07\x1b]5;1;rgb:4040/5050/6060\x07"},
      {"\x1b]5;0;#102030;4;#aabbcc\x07\x1b]105\x07\x1b]5;0;?;4;?\x07",
       "\x1b]5;0;rgb:ffff/ffff/ffff\x07\x1b]5;4;rgb:ffff/ffff/ffff\x07"},
      {"\x1b]5;0;#102030\x07\x1b]104\x07\x1b]5;0;?\x07", "\x1b]5;0;rgb:1010/2020/3030\x07"},
      {"\x1b]5;0;#102030\x07\x1b]104;256\x07\x1b]5;0;?\x07", "\x1b]5;0;rgb:ffff/ffff/ffff\x07"},
      {"\x1b]5;0;#102030\x07\x1b"
       "c\x1b]5;0;?\x07",
       "\x1b]5;0;rgb:ffff/ffff/ffff\x07"},
  });
}
