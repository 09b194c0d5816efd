#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "ghostty-vt/tests/support.h"

namespace korvik::ghostty {
namespace {

using testing::bytes_of;
using testing::make_terminal;
using testing::text_of;

std::string processed(Terminal& t, std::string_view chunk) {
  return text_of(t.process_output(bytes_of(chunk)));
}

TEST(OutputProcessing, C1NormalisationHonoursUtf8AcrossChunks) {
  Terminal t = make_terminal();
  // 0x9D, a title request and 0x9C reach the engine in their 7-bit forms.
  EXPECT_EQ(processed(t,
                      "\x9d"
                      "2;x\x9c"),
            "\x1b]2;x\x1b\\");
  EXPECT_EQ(t.title(), "x");
  // An 8-bit CSI passes unchanged, and the unchanged chunk is not copied.
  const std::string csi =
      "\x9b"
      "1m";
  auto out = t.process_output(bytes_of(csi));
  EXPECT_EQ(text_of(out), csi);
  EXPECT_EQ(out.data(), reinterpret_cast<const std::uint8_t*>(csi.data()));
  // A character split over two chunks: its continuation byte 0x9D is not a C1 control.
  EXPECT_EQ(processed(t, "a\xe2"), "a\xe2");
  EXPECT_EQ(t.c1_pending(), 2);
  EXPECT_EQ(processed(t, "\x9d\x90"), "\x9d\x90");
  EXPECT_EQ(t.c1_pending(), 0);
  EXPECT_EQ(processed(t, ""), "");
}

TEST(OutputProcessing, EmptyKittyCommandsAreRemoved) {
  Terminal t = make_terminal();
  EXPECT_EQ(processed(t, "\x1b_G\x1b\\\x1b_G\x1b\\"), "");
  EXPECT_EQ(processed(t, "a\x1b_G\x1b\\b"), "ab");
  // Also after C1 normalisation produced the 7-bit form.
  EXPECT_EQ(processed(t, "\x9fG\x9c"), "");
}

TEST(OutputProcessing, PendingSequenceCapture) {
  Terminal t = make_terminal();
  t.feed("abc\x1b[3");
  EXPECT_EQ(text_of(t.pending_sequence().capture), "\x1b[3");
  t.feed("1");
  EXPECT_EQ(text_of(t.pending_sequence().capture), "\x1b[31");
  t.feed("m");
  EXPECT_EQ(t.pending_sequence().state, PendingSequence::State::Ground);
  t.feed("x");
  EXPECT_EQ(text_of(t.pending_sequence().capture), "x") << "a ground byte empties the capture";
  // An OSC string with UTF-8 inside it, open at the chunk end.
  t.feed("\x1b]2;\xce\x9b\xce");
  EXPECT_EQ(text_of(t.pending_sequence().capture), "\x1b]2;\xce\x9b\xce");
  EXPECT_EQ(t.pending_sequence().state, PendingSequence::State::OscString);
  t.feed("\x9c\x07");
  EXPECT_EQ(t.pending_sequence().state, PendingSequence::State::Ground);
  // A UTF-8 character completed in the next chunk leaves nothing behind.
  t.feed("\xe2\x94");
  EXPECT_EQ(text_of(t.pending_sequence().capture), "\xe2\x94");
  t.feed("\x80");
  EXPECT_TRUE(t.pending_sequence().capture.empty());
  // Executed C0 controls are not captured inside a CSI sequence.
  t.feed("\x1b[1\n");
  EXPECT_EQ(text_of(t.pending_sequence().capture), "\x1b[1");
  // An 8-bit CSI split over chunks is captured.
  t.feed(
      "m\x9b"
      "4");
  EXPECT_EQ(text_of(t.pending_sequence().capture),
            "\x9b"
            "4");
}

TEST(OutputProcessing, PendingSequenceOverflowIsDroppedAndFlagged) {
  Terminal t = make_terminal();
  std::string osc = "\x1b]2;";
  osc.append(PendingSequence::kMaxCapture, 'a');
  t.feed(osc);
  EXPECT_TRUE(t.pending_sequence().overflow);
  EXPECT_TRUE(t.pending_sequence().capture.empty());
  t.feed("\x07z");
  EXPECT_FALSE(t.pending_sequence().overflow);
}

TEST(OutputProcessing, CursorShapeFlag) {
  struct Case {
    const char* bytes;
    bool expected;
  };
  const Case cases[] = {
      {"\x1b[2 q", true},
      {"\x1b[ q", false},
      {"\x1b[6 q", true},
      {"\x1b[9 q", true} /* unchanged */,
      {"\x1b[0 q", false},
      {"\x1b[9 q", false},
      {"\x1b[5 q", true},
      {"\x1b(c", true} /* not a reset */,
      {"\x1b"
       "c",
       false},
  };
  Terminal t = make_terminal();
  for (const Case& c : cases) {
    t.feed(c.bytes);
    EXPECT_EQ(t.cursor_shape_set(), c.expected) << c.bytes + 1;
  }
  // Split across chunks.
  t.feed("\x1b[");
  t.feed("3 ");
  t.feed("q");
  EXPECT_TRUE(t.cursor_shape_set());
}

// The scanner sees strings as the engine does: a CSI inside an OSC, DCS, APC or PM
// string is data, and the sequence after the string's end counts again.
TEST(OutputProcessing, ControlScannerFollowsStrings) {
  struct Case {
    std::string_view bytes;
    bool shape;
    bool mouse;
  };
  const Case cases[] = {
      {"\x1b]0;\x9b"
       "2 q\x9b?1000h\x07",
       false, false},
      {"\x1b]0;\x9b"
       "2 q\x1b\\",
       false, false},
      {"\x1bP1$r\x9b"
       "2 q\x1b\\",
       false, false},
      {"\x1bP1?\x9b"
       "2 q\x1b\\",
       false, false},  // a misplaced marker: the rest is an ignored string
      {"\x1bP?1\x9b"
       "2 q\x1b\\",
       true, false},  // before its final byte a DCS is a sequence: a C1 CSI restarts it
      {"\x1b_Gx\x9b?1000h\x1b\\", false, false},
      {"\x1b^x\x9b"
       "2 q\x1b\\",
       false, false},
      {"\x1b]0;t\x07\x9b"
       "2 q",
       true, false},
      {"\x1b]0;t\x1b\\\x1b[?1000h", false, true},
      {"\x1b]0;t\x18\x9b"
       "2 q",
       true, false},  // CAN ends the string
      {"\x1b]0;\xce\x9b"
       "2 q\x07",
       false, false},  // a continuation byte inside the string
      {"\xe0\x9b"
       "2 q",
       true, false},  // not a valid continuation of E0: an 8-bit CSI, as the engine reads it
      {"\x1b[?\x9b?1000h", false, true},  // a C1 CSI restarts the sequence
      {"\x1b[2 ;q", false, false},        // a parameter after an intermediate spoils it
      // A C1 control written in UTF-8 is dropped inside a sequence, as the engine drops it.
      {"\x1b[2\xc2\x9d q", true, false},
      {"\x1b[?\xc2\x9b"
       "1000h",
       false, true},
      {"\x1b\xc2\x9b[2 q", true, false},
      {"\x1b[2\xc3\x9d q", false, false},  // not a C1 control: 0xC3 ends the sequence
      // Only SGR takes sub-parameters: the engine ignores these whole.
      {"\x1b[2:1 q", false, false},
      {"\x1b[?1000:1h", false, false},
  };
  for (const Case& c : cases) {
    Terminal t = make_terminal();
    t.feed(c.bytes);
    EXPECT_EQ(t.cursor_shape_set(), c.shape) << ::testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(t.mouse_generation() > 0, c.mouse) << ::testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(t.mouse_modes() != 0, c.mouse) << "the engine agrees";
    // The same bytes one at a time give the same flags.
    Terminal split = make_terminal();
    for (char b : c.bytes) split.feed(std::string_view(&b, 1));
    EXPECT_EQ(split.cursor_shape_set(), c.shape);
    EXPECT_EQ(split.mouse_generation(), t.mouse_generation());
  }
}

TEST(OutputProcessing, MouseModeWatch) {
  Terminal t = make_terminal();
  t.feed("\x1b[?1000h");
  EXPECT_EQ(t.mouse_generation(), 1u);
  EXPECT_EQ(t.stored_mouse_modes(), kMouseMode1000);
  t.feed("\x1b[?1000h");
  EXPECT_EQ(t.mouse_generation(), 1u) << "the same mode again changes nothing";
  t.feed("\x1b[?10");
  t.feed("06h");
  EXPECT_EQ(t.mouse_generation(), 2u) << "split across chunks";
  EXPECT_EQ(t.mouse_format(), kMouseFormatSgr);
  t.feed("\x9b?1006l");
  EXPECT_EQ(t.mouse_generation(), 3u) << "8-bit CSI";
  EXPECT_EQ(t.mouse_format(), kMouseFormatX10);
  t.feed("\x1b[?25l\x1b[?2004h");
  EXPECT_EQ(t.mouse_generation(), 3u) << "other modes are not watched";
  t.feed(
      "\x1b"
      "c");
  EXPECT_EQ(t.mouse_modes(), 0);
  EXPECT_EQ(t.mouse_generation(), 4u) << "a full reset clears the mouse modes";
}

TEST(OutputProcessing, ScrollbackBookkeeping) {
  // A tiny byte budget so the oldest rows are dropped.
  Terminal t = make_terminal(10, 2, 1000);
  t.feed("a\r\nb\r\nc\r\n");
  EXPECT_TRUE(t.has_scrollback_top());
  const auto gen = t.history_generation();
  t.feed("d\r\n");
  EXPECT_EQ(t.history_generation(), gen) << "only adding rows leaves the generation alone";
  for (int i = 0; i < 200 && t.history_generation() == gen; ++i) t.feed("xxxxxxxxxx\r\n");
  EXPECT_GT(t.history_generation(), gen) << "dropping the oldest rows bumps it";
  EXPECT_TRUE(t.has_scrollback_top());
  EXPECT_EQ(t.scrollback_top_row(), 0u);
}

// The scanners step over quiet runs and plain CSI sequences in bulk; whatever the input
// and wherever the chunks are cut, they must end where scanning byte by byte ends.
class BulkScanning : public ::testing::Test {
 protected:
  struct Scanners {
    KittyTracker tracker;
    PendingSequence pending;
    ControlScanner controls;
    bool operator==(const Scanners&) const = default;
  };

  // Feeds `input` cut at `cuts` through the bulk path (with and without 32-byte
  // vectors), and byte by byte through each scanner's own loop; compares after every
  // chunk.
  static void expect_same(std::string_view input, const std::vector<std::size_t>& cuts) {
    Scanners bulk, narrow, bytewise;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      const std::size_t stop = i < cuts.size() ? cuts[i] : input.size();
      const auto chunk = bytes_of(input.substr(start, stop - start));
      const bool m1 = scan_output(bulk.tracker, bulk.pending, bulk.controls, chunk);
      const bool m3 = scan_output(narrow.tracker, narrow.pending, narrow.controls, chunk, false);
      ASSERT_EQ(m1, m3) << "16-byte steps' mouse flag at chunk " << i;
      ASSERT_TRUE(bulk == narrow) << "16-byte steps at chunk " << i;
      bool m2 = false;
      for (std::uint8_t b : chunk) {
        bytewise.tracker.scan(std::span(&b, 1));
        bytewise.pending.scan(std::span(&b, 1));
        m2 |= bytewise.controls.scan(std::span(&b, 1));
      }
      ASSERT_EQ(m1, m2) << "mouse flag at chunk " << i;
      ASSERT_TRUE(bulk == bytewise) << "chunk " << i << " ending at " << stop << ": tracker "
                                    << (bulk.tracker == bytewise.tracker) << ", pending "
                                    << (bulk.pending == bytewise.pending) << ", controls "
                                    << (bulk.controls == bytewise.controls);
      start = stop;
    }
  }

  // Normalisation and empty-command removal: any chunking gives the bytes of one byte
  // per chunk, which never takes a bulk step over a character.
  static void expect_same_output(std::string_view input, const std::vector<std::size_t>& cuts) {
    Terminal chunked = make_terminal();
    Terminal single = make_terminal();
    std::string a, b;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      const std::size_t stop = i < cuts.size() ? cuts[i] : input.size();
      a += text_of(chunked.process_output(bytes_of(input.substr(start, stop - start))));
      start = stop;
    }
    for (char c : input) b += text_of(single.process_output(bytes_of(std::string_view(&c, 1))));
    // Empty commands are removed within a chunk only, which changes what the scanners see.
    if (a.find("\x1b_G\x1b\\") != std::string::npos || a.size() != b.size()) return;
    ASSERT_EQ(a, b);
    EXPECT_EQ(chunked.c1_pending(), single.c1_pending());
    EXPECT_TRUE(chunked.pending_sequence() == single.pending_sequence());
    EXPECT_TRUE(chunked.kitty_tracker() == single.kitty_tracker());
    EXPECT_EQ(chunked.cursor_shape_set(), single.cursor_shape_set());
    // And the scanners saw exactly the bytes that reached the engine.
    Scanners seen;
    for (std::uint8_t c : bytes_of(a)) {
      seen.tracker.scan(std::span(&c, 1));
      seen.pending.scan(std::span(&c, 1));
      seen.controls.scan(std::span(&c, 1));
    }
    EXPECT_TRUE(chunked.pending_sequence() == seen.pending);
    EXPECT_TRUE(chunked.kitty_tracker() == seen.tracker);
    EXPECT_EQ(chunked.cursor_shape_set(), seen.controls.cursor_shape_set);
  }
};

TEST_F(BulkScanning, TrackedSequencesAtEveryBoundary) {
  // Each case is cut at every position, so each tracked sequence is split at each byte.
  const std::string_view cases[] = {
      "plain text\r\n",
      "a\x1b[31mred\x1b[0m",
      "\x1b[?1000h\x1b[?1006;1002hx\x1b[?1000l",
      "\x1b[2 qx\x1b[0 q\x1b[!p",
      "\x1b[12;40Hz\x1b[?25l\x1b[>4;1m\x1b[3;1;4:3m",
      "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\xed\x9f\xbf\xe0\xa0\x80",
      "\xe0\x80\xaf\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf\xff\x80",
      "\x9b"
      "1m\x9d"
      "2;t\x9c\x90q\x9c\x98x\x9c",
      "\x1b]2;title \xce\x9b\x07\x1b]0;\x9b?1000h\x1b\\",
      "\x1bP1$r\x9b"
      "2 q\x1b\\\x1b_Ga=t,m=1;AAAA\x1b\\\x1b_Gm=0;BB\x1b\\",
      "\x1b_G\x1b\\\x9fG\x9cx\x1b"
      "c\x1b[1\n2m\x1b[1\x18m\x1b[3\x1a",
      "\xe2\x94\x1b[31m\xe2\x94\x80\x1b[\xe4\xb8\xad",
      "twenty bytes of text\x1b[38;2;100;200;250;1;4mX\x1b[1;2;3;4;5;6;7;8?1000h\xe4\xb8\xad"
      "\xe6\x96\x87\xe5\xad\x97\xf0\x9f\x98\x80\xe6\x96\x9b\x9b?1000h",
  };
  for (std::string_view c : cases) {
    for (std::size_t cut = 0; cut <= c.size(); ++cut) {
      SCOPED_TRACE(::testing::Message()
                   << "case " << ::testing::PrintToString(std::string(c)) << " cut " << cut);
      expect_same(c, {cut});
      expect_same_output(c, {cut});
    }
  }
}

TEST_F(BulkScanning, RandomInputsAtRandomCuts) {
  // Inputs built from the pieces the scanners track, plus the engine's fuzz seeds.
  const std::string_view pieces[] = {
      "abc",
      "hello world ",
      "\r\n",
      "\x1b",
      "[",
      "?",
      "1000",
      "1006",
      ";",
      "h",
      "l",
      "m",
      " q",
      "!p",
      "2",
      "\x1b[",
      "\x1b]",
      "\x1bP",
      "\x1b_G",
      "\x1b\\",
      "\x07",
      "\x9b",
      "\x9c",
      "\x9d",
      "\x90",
      "\x9f",
      "\x18",
      "\x1a",
      "\xe4\xb8",
      "\xad",
      "\xf0\x9f\x98\x80",
      "\xc3",
      "\xa9",
      "\xed\xa0",
      "\x80",
      "\xff",
      "a=t,m=1;",
      "c",
      "\x1b[31m",
      // Long enough for the sixteen-byte steps to stop inside them.
      "the quick brown fox jumps over the lazy dog",
      "\x1b[38;2;120;130;140m",
      "\x1b[0;1;3;4;38;5;200;48;5;17;58;2;1;2;3m",
      "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe3\x81\x82\xed\x95\x9c\xf0\x9f\x98\x80",
  };
  std::mt19937 rng(20261216);
  std::vector<std::string> inputs;
  for (int n = 0; n < 300; ++n) {
    std::string s;
    const int count = std::uniform_int_distribution<int>(1, 120)(rng);
    for (int i = 0; i < count; ++i)
      s += pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(rng)];
    inputs.push_back(std::move(s));
  }
  const std::filesystem::path corpus =
      std::filesystem::path(KORVIK_SOURCE_DIR) / "platform/vt/fuzz/corpus";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(inputs.size(), 300u);
  // Short chunks, and chunks long enough for whole 64-byte windows.
  for (std::size_t longest : {40, 300}) {
    for (const std::string& s : inputs) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = 0; at < s.size();) {
        at += std::uniform_int_distribution<std::size_t>(1, longest)(rng);
        if (at < s.size()) cuts.push_back(at);
      }
      SCOPED_TRACE(::testing::PrintToString(s));
      expect_same(s, cuts);
      expect_same_output(s, cuts);
      if (HasFatalFailure()) return;
    }
  }
}

// Where a run of whole characters ends, by the definition of well-formed UTF-8 (no
// overlong forms, surrogates or code points past U+10FFFF), one character at a time.
std::size_t whole_characters(std::string_view s, bool esc_ends) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) {
      if (esc_ends && b == 0x1b) break;
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      n = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      n = 3;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      n = 4;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      break;
    }
    if (i + n > s.size()) break;
    bool ok =
        static_cast<std::uint8_t>(s[i + 1]) >= lo && static_cast<std::uint8_t>(s[i + 1]) <= hi;
    for (std::size_t k = 2; k < n; ++k)
      ok = ok && (static_cast<std::uint8_t>(s[i + k]) & 0xc0) == 0x80;
    if (!ok) break;
    i += n;
  }
  return i;
}

TEST(QuietRun, EndsWhereWholeCharactersEnd) {
  // Long runs of characters of every length, with one misplaced piece now and then, so
  // the blocks the run is checked in meet each piece at each offset.
  const std::string_view whole[] = {
      "a",
      "xyz",
      " ",
      "\r\n",
      "\x07",
      "\x7f",
      "\xc2\x80",
      "\xdf\xbf",
      "\xe0\xa0\x80",
      "\xe4\xb8\xad",
      "\xed\x9f\xbf",
      "\xee\x80\x80",
      "\xef\xbf\xbf",
      "\xf0\x90\x80\x80",
      "\xf0\x9f\x98\x80",
      "\xf4\x8f\xbf\xbf",
      "\xc3\xa9",
  };
  const std::string_view misplaced[] = {
      "\x1b",
      "\x80",
      "\x9b",
      "\x9c",
      "\x9f",
      "\xbf",
      "\xc0\xaf",
      "\xc1\xbf",
      "\xe0\x80\xaf",
      "\xe0\x9f\xbf",
      "\xed\xa0\x80",
      "\xf0\x8f\xbf\xbf",
      "\xf4\x90\x80\x80",
      "\xf5\x80\x80\x80",
      "\xff",
      "\xe4\xb8",
      "\xf0\x9f\x98",
      "\xc3",
      "\xe4\x1b[m",
      "\xe4\xb8\x9b",
  };
  auto expect_whole = [](const std::string& s) {
    const auto b = bytes_of(s);
    for (bool esc_ends : {true, false})
      for (bool wide : {true, false})
        ASSERT_EQ(quiet_run(b.data(), b.data() + b.size(), esc_ends, wide) - b.data(),
                  static_cast<std::ptrdiff_t>(whole_characters(s, esc_ends)))
            << ::testing::PrintToString(s) << " esc_ends " << esc_ends << " wide " << wide;
  };
  // A character cut short at each offset, so at each place in a block, then text that
  // is a block of ASCII on its own.
  for (std::string_view lead : {"", "\xe4\xb8\xad"})
    for (std::string_view cut : {"\xe4\xb8", "\xf0\x9f\x98", "\xc3", "\xff", "\xc0", "\xf5"})
      for (std::size_t at = 0; at < 40; ++at)
        expect_whole(std::string(lead) + std::string(at, 'x') + std::string(cut) +
                     std::string(40, 'y') + "\xe4\xb8\xad");
  std::mt19937 rng(42);
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    const int count = std::uniform_int_distribution<int>(1, 120)(rng);
    for (int i = 0; i < count; ++i) {
      if (std::uniform_int_distribution<int>(0, 60)(rng) == 0)
        s +=
            misplaced[std::uniform_int_distribution<std::size_t>(0, std::size(misplaced) - 1)(rng)];
      else
        s += whole[std::uniform_int_distribution<std::size_t>(0, std::size(whole) - 1)(rng)];
    }
    const auto b = bytes_of(s);
    for (std::size_t from : {std::size_t{0}, std::size_t{1}, s.size() / 3}) {
      if (from > s.size()) continue;
      for (bool esc_ends : {true, false}) {
        for (bool wide : {true, false}) {
          const std::size_t got = static_cast<std::size_t>(
              quiet_run(b.data() + from, b.data() + b.size(), esc_ends, wide) - b.data());
          ASSERT_EQ(got, from + whole_characters(std::string_view(s).substr(from), esc_ends))
              << ::testing::PrintToString(s) << " from " << from << " esc_ends " << esc_ends
              << " wide " << wide;
        }
      }
    }
  }
}

TEST_F(BulkScanning, StrayBytesInLongCharacterRuns) {
  // A stray byte or sequence at every offset of a long run of CJK, emoji and ASCII,
  // and the chunk cut just before, at and after it.
  std::string base;
  const std::string_view text[] = {"\xe4\xb8\xad", "\xf0\x9f\x98\x80", "ab", " ",
                                   "\xed\x95\x9c", "\xe3\x81\x82"};
  for (int i = 0; i < 40; ++i) base += text[(i * 7 + i / 3) % std::size(text)];
  const std::string_view strays[] = {
      "\x9b",
      "\x9c",
      "\x90",
      "\x9d"
      "0;t\x07",
      "\x80",
      "\xff",
      "\x1b",
      "\x1b[?1000h",
      "\x1b[2 q",
      "\x1b_Ga=t;QQ\x1b\\",
      "\x1b_G\x1b\\",
      "\xe4\xb8",
      "\xed\xa0\x80",
  };
  for (std::string_view stray : strays) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      const std::string input = base.substr(0, at) + std::string(stray) + base.substr(at);
      SCOPED_TRACE(::testing::Message()
                   << ::testing::PrintToString(std::string(stray)) << " at " << at);
      expect_same(input, {});
      for (std::size_t cut : {at, at + 1}) expect_same(input, {cut});
      expect_same_output(input, {at});
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(BulkScanning, StraySequencesAmongDenseColours) {
  // Windows of many plain CSI sequences, checked together, with a sequence that is not
  // one at every offset (so at every place in a window and across windows' ends), and
  // the chunk cut just before, at and after it.
  std::string base;
  const std::string_view text[] = {
      "\x1b[38;5;200m", "ab ",  "\x1b[1;31m", "xyz ",  "\x1b[38;2;1;22;133m", "w ",
      "\x1b[0m",        "\r\n", "\x1b[H",     "\x1b[m"};
  for (int i = 0; i < 40; ++i) base += text[(i * 7 + i / 3) % std::size(text)];
  std::string long_csi = "\x1b[";
  for (int i = 0; i < 40; ++i) long_csi += "1;";
  const std::string strays[] = {
      "\x1b[?1000h",
      "\x1b[?25l",
      "\x1b[2 q",
      "\x1b]0;t\x07",
      "\x1b"
      "7",
      "\x1b",
      "\x1b[",
      "\x1b[1;2\x1b",
      "\x1b[1\x7f",
      "\x1b[\x7f?1000h",
      "\x1b[>4;1m",
      long_csi + "m",
      long_csi.substr(0, 30) + "m",
      "\x1b_Ga=t;Q\x1b\\",
  };
  for (const std::string& stray : strays) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      const std::string input = base.substr(0, at) + stray + base.substr(at);
      SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(stray) << " at " << at);
      expect_same(input, {});
      for (std::size_t cut : {at, at + 1}) expect_same(input, {cut});
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace korvik::ghostty
