// The text editing model: cleaning, boundaries over combining marks, selection
// direction, UTF-16 conversions, IME replace and mark, secure mode and wiping.
#include "model/text_edit/text_edit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/thread_cpu_clock.h"

namespace korvik {
namespace {

using text_edit::Range;

TEST(TextEdit, CleansEverythingThatEnters) {
  TextEdit e;
  e.set_text("a\tb\r\nc");
  EXPECT_EQ(e.text(), "a b  c");
  EXPECT_EQ(e.selection(), Range(6, 6));
  e.set_text("x\x07y\u0085z\u00a0!\x7f");
  EXPECT_EQ(e.text(), "xyz\u00a0!");
  e.set_text("bad\xff\xc3");  // bytes that are not UTF-8 become U+FFFD
  EXPECT_EQ(e.text(), "bad\uFFFD\uFFFD");
  e.insert_text("\n");
  e.replace_text_in_range(std::nullopt, "\t");
  e.replace_and_mark_text_in_range(std::nullopt, "\r", std::nullopt);
  EXPECT_EQ(e.text(), "bad\uFFFD\uFFFD   ");
}

TEST(TextEdit, BoundariesKeepCombiningMarksWithTheirLetter) {
  TextEdit e;
  e.set_text("ae\u0301b");  // a, e + combining acute, b
  e.move_to(4);             // after the mark
  e.delete_backward();
  EXPECT_EQ(e.text(), "ab");
  e.set_text("ae\u0301b");
  e.move_to(1);
  e.delete_forward();
  EXPECT_EQ(e.text(), "ab");
  e.set_text("\u0301x");  // a mark at the very start is skipped back to 0
  EXPECT_EQ(e.prev_boundary(2), 0u);
  EXPECT_EQ(e.next_boundary(0), 2u);
  // Offsets inside a multi-byte character go back to its start; past the end to the end.
  e.set_text("aé");
  e.move_to(2);
  EXPECT_EQ(e.selection(), Range(1, 1));
  e.select_to(99);
  EXPECT_EQ(e.selection(), Range(1, 3));
  e.move_to(99);
  EXPECT_EQ(e.selection(), Range(3, 3));
}

TEST(TextEdit, EditsAtTheEndsChangeNothingButEndAComposition) {
  TextEdit e;
  e.set_text("ab");
  e.replace_and_mark_text_in_range(Range(0, 0), "", std::nullopt);
  e.move_to(0);
  e.replace_and_mark_text_in_range(std::nullopt, "k", std::nullopt);
  ASSERT_TRUE(e.marked_range());
  e.move_to(0);
  e.delete_backward();
  EXPECT_EQ(e.text(), "kab");
  EXPECT_FALSE(e.marked_range());
  e.replace_and_mark_text_in_range(Range(3, 3), "z", std::nullopt);
  e.move_to_end();
  e.delete_forward();
  EXPECT_EQ(e.text(), "kabz");
  EXPECT_FALSE(e.marked_range());
}

TEST(TextEdit, SelectionReversesWhenItCrossesItsAnchor) {
  TextEdit e;
  e.set_text("abc");
  e.move_to(2);
  e.select_left();
  e.select_left();
  EXPECT_EQ(e.selection(), Range(0, 2));
  EXPECT_TRUE(e.selection_reversed());
  e.select_right();
  e.select_right();
  EXPECT_EQ(e.selection(), Range(2, 2));
  e.select_right();
  EXPECT_EQ(e.selection(), Range(2, 3));
  EXPECT_FALSE(e.selection_reversed());
  // Collapsing moves go to the selection's end without moving further.
  e.move_to(1);
  e.select_to(3);
  e.move_left();
  EXPECT_EQ(e.selection(), Range(1, 1));
  e.select_to(3);
  e.move_right();
  EXPECT_EQ(e.selection(), Range(3, 3));
  // Shift+Home then Shift+End from the middle.
  e.set_text("abcdef");
  e.move_to(3);
  e.select_to(0);
  EXPECT_EQ(e.selection(), Range(0, 3));
  EXPECT_EQ(e.cursor(), 0u);
  e.select_to(6);
  EXPECT_EQ(e.selection(), Range(3, 6));
  EXPECT_EQ(e.cursor(), 6u);
}

TEST(TextEdit, Utf16OffsetsAroundANonBmpCharacter) {
  TextEdit e;
  e.set_text("a\U0001F600b");  // a (1 byte), emoji (4 bytes, 2 units), b
  EXPECT_EQ(e.offset_to_utf16(5), 3u);
  EXPECT_EQ(e.range_from_utf16({2, 2}), Range(5, 5));  // inside the pair: after it
  EXPECT_EQ(e.range_from_utf16({1, 99}), Range(1, 6));
  auto t = e.text_for_utf16_range({1, 3});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, "\U0001F600");
  EXPECT_EQ(t->second, Range(1, 3));
  t = e.text_for_utf16_range({3, 1});  // reversed: empty at the end
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, "");
}

TEST(TextEdit, ImeComposesThenCommits) {
  TextEdit e;
  e.set_text("ab");
  e.move_to(1);
  e.replace_and_mark_text_in_range(std::nullopt, "ni", Range(1, 2));
  EXPECT_EQ(e.text(), "anib");
  EXPECT_EQ(e.marked_range(), Range(1, 3));
  EXPECT_EQ(e.selection(), Range(2, 3));
  e.replace_and_mark_text_in_range(std::nullopt, "日本", std::nullopt);  // replaces the mark
  EXPECT_EQ(e.text(), "a日本b");
  EXPECT_EQ(e.marked_range(), Range(1, 7));
  EXPECT_EQ(e.selection(), Range(7, 7));
  e.replace_text_in_range(std::nullopt, "語");
  EXPECT_EQ(e.text(), "a語b");
  EXPECT_FALSE(e.marked_range());
  EXPECT_EQ(e.selection(), Range(4, 4));
  // An empty composition removes its target and leaves no mark; an empty commit
  // without range or mark then does nothing.
  e.replace_and_mark_text_in_range(Range(0, 1), "", std::nullopt);
  EXPECT_EQ(e.text(), "語b");
  EXPECT_FALSE(e.marked_range());
  e.move_to(3);
  e.replace_text_in_range(std::nullopt, "");
  EXPECT_EQ(e.text(), "語b");
  EXPECT_EQ(e.selection(), Range(3, 3));
}

TEST(TextEdit, SecureModeShowsBulletsAndGivesNothingOut) {
  TextEdit e(true);
  e.set_text("ab");
  EXPECT_EQ(e.display_text(), "••");
  EXPECT_EQ(e.display_text().size(), 6u);
  EXPECT_EQ(e.offset_from_display(4), 1u);
  EXPECT_EQ(e.display_offset(2), 6u);
  e.select_all();
  EXPECT_FALSE(e.selected_text());
  EXPECT_FALSE(e.cut());
  EXPECT_EQ(e.text(), "ab");
  EXPECT_FALSE(e.text_for_utf16_range({0, 2}));
  e.replace_text_in_range(std::nullopt, "c");  // the IME may still type
  EXPECT_EQ(e.text(), "c");
}

TEST(TextEdit, ReplacedAndClearedTextIsWipedInPlace) {
  TextEdit e;
  e.set_text("secret-value-long-enough-to-leave-the-small-buffer");
  const char* buffer = e.text().data();
  const size_t cap = e.text().capacity();
  e.set_text("x");
  ASSERT_EQ(e.text().data(), buffer);  // the same buffer, now holding "x" and zeros
  for (size_t i = 1; i < cap; ++i) ASSERT_EQ(buffer[i], 0) << i;
  e.clear();
  ASSERT_EQ(e.text().data(), buffer);
  for (size_t i = 0; i < cap; ++i) ASSERT_EQ(buffer[i], 0) << i;

  std::string s = "spare capacity must be wiped as well, all of it";
  s.resize(3);
  const char* p = s.data();
  const size_t c = s.capacity();
  text_edit::zeroize(s);
  EXPECT_TRUE(s.empty());
  for (size_t i = 0; i < c; ++i) ASSERT_EQ(p[i], 0) << i;
}

// A huge hostile paste (a letter under a million combining marks, control bytes and
// broken UTF-8) is cleaned and walked in linear time.
TEST(TextEdit, HugePasteStaysLinear) {
  std::string paste = "e";
  for (int i = 0; i < 1'000'000; ++i) paste += "\u0301";
  for (int i = 0; i < 200'000; ++i) paste += "\x01\xff\r";
  using Clock = testing::ThreadCpuClock;
  const auto start = Clock::now();
  TextEdit e;
  e.insert_text(paste);
  EXPECT_EQ(e.prev_boundary(2'000'001), 0u);  // the marks belong to the letter
  e.move_to(2'000'001);
  e.delete_backward();
  EXPECT_EQ(e.text().substr(0, 4), "\uFFFD ");
  EXPECT_EQ(e.offset_to_utf16(e.text().size()), 400'000u);
  e.set_text(paste);
  e.clear();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(TextEdit, CharWidth) {
  const std::pair<char32_t, int> cases[] = {{U'\uAC00', 2}, {U'\U0001F600', 2}, {U'a', 1},
                                            {U'\u00E9', 1}, {U'\u0301', 0},     {U'\u200D', 0},
                                            {U'\u0007', 0}, {U'\u4E00', 2},     {U'\uFF61', 1}};
  for (auto [c, w] : cases) EXPECT_EQ(text_edit::char_width(c), w) << std::hex << uint32_t(c);
}

}  // namespace
}  // namespace korvik
