// Grid selection arithmetic and the IME rectangle on the cursor row: word ranges over the
// delimiters, both drag directions, row spans, shifts, and compositions with wide and
// non-BMP characters.
#include "model/text_edit/grid_selection.h"

#include <gtest/gtest.h>

#include <string>

namespace korvik::text_edit {
namespace {

using namespace std::string_literals;

GridPoint P(std::uint16_t r, std::uint16_t c) { return {r, c}; }
GridRange R(GridPoint a, GridPoint b) { return {a, b}; }

TEST(GridSelection, WordBreaksAreWhiteSpaceAndTheFifteenDelimiters) {
  for (char32_t c : std::u32string(U"()[]{}<>'\"`,;|\u2502"))
    EXPECT_TRUE(is_word_break(c)) << int(c);
  EXPECT_EQ(std::u32string(U"()[]{}<>'\"`,;|\u2502").size(), 15u);
  for (char32_t c :
       {U'\t', U'\n', char32_t{0x0B}, char32_t{0x0C}, U'\r', U' ', char32_t{0x85}, char32_t{0xA0},
        char32_t{0x1680}, char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028}, char32_t{0x2029},
        char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}})
    EXPECT_TRUE(is_word_break(c)) << int(c);
  for (char32_t c : {U'a', U'-', U'_', U'.', U'/', U':', U'=', char32_t{0x200B}, char32_t{0x2503},
                     char32_t{0}, U'\u00e9'})
    EXPECT_FALSE(is_word_break(c)) << int(c);
}

TEST(GridSelection, WordRangeAt) {
  struct Case {
    std::u32string text;
    std::uint16_t column;
    std::pair<std::uint16_t, std::uint16_t> want;
  } cases[] = {
      {U"foo(bar)", 4, {4, 7}},      // the b of bar
      {U"foo(bar)", 6, {4, 7}},      // its r
      {U"foo(bar)", 3, {3, 4}},      // the parenthesis alone
      {U"foo(bar)", 0, {0, 3}},      // at the start of the row
      {U"foo(bar)", 8, {8, 9}},      // past the end
      {U"ls -la /tmp", 4, {3, 6}},   // a dash is part of the word
      {U"a\u2502b", 1, {1, 2}},      // box-drawing bar
      {U"\u4e2d\0x y"s, 1, {0, 3}},  // the NUL of a wide cell joins its word
      {U"", 65535, {65535, 65535}},  // the end stops at 65,535
      {U"ab", 1, {0, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(word_range_at(c.text, c.column), c.want) << int(c.column);
}

TEST(GridSelection, SelectionBetweenKeepsTheAnchorRangeWhicheverWayThePointerMoves) {
  const GridRange word = R(P(2, 4), P(2, 6));
  struct Case {
    GridRange head;
    GridSelection want;
  } cases[] = {
      {R(P(2, 4), P(2, 6)), {P(2, 4), P(2, 6)}},    // the word itself
      {R(P(2, 8), P(2, 10)), {P(2, 4), P(2, 10)}},  // a word to the right
      {R(P(2, 0), P(2, 2)), {P(2, 6), P(2, 0)}},    // to the left: from the word's end back
      {R(P(1, 9), P(1, 9)), {P(2, 6), P(1, 9)}},    // a row above
      {R(P(2, 5), P(2, 5)), {P(2, 4), P(2, 6)}},    // inside the word
      {R(P(3, 0), P(3, 0)), {P(2, 4), P(3, 0)}},
  };
  for (const auto& c : cases) EXPECT_EQ(selection_between(word, c.head), c.want);
  EXPECT_EQ(selection_between(R(P(0, 3), P(0, 3)), R(P(0, 3), P(0, 3))),
            (GridSelection{P(0, 3), P(0, 3)}));
}

TEST(GridSelection, RowSpans) {
  using V = std::vector<RowSpan>;
  EXPECT_EQ(selection_row_spans({P(1, 2), P(1, 5)}, 10), (V{{1, 2, 6}}));
  EXPECT_EQ(selection_row_spans({P(1, 5), P(1, 2)}, 10), (V{{1, 2, 6}}));  // reversed
  EXPECT_EQ(selection_row_spans({P(3, 1), P(0, 7)}, 10),
            (V{{0, 7, 10}, {1, 0, 10}, {2, 0, 10}, {3, 0, 2}}));
  EXPECT_EQ(selection_row_spans({P(0, 9), P(0, 20)}, 10), (V{{0, 9, 10}}));  // end limited
  EXPECT_EQ(selection_row_spans({P(0, 12), P(1, 3)}, 10), (V{{0, 12, 10}, {1, 0, 4}}));
  EXPECT_EQ(selection_row_spans({P(0, 65535), P(0, 65535)}, 65535), (V{{0, 65535, 65535}}));
}

TEST(GridSelection, ShiftKeepsColumnsAndDropsWhatLeavesTheGrid) {
  const GridSelection s{P(3, 4), P(1, 2)};
  EXPECT_EQ(shift_selection(s, -1, 24), (GridSelection{P(2, 4), P(0, 2)}));
  EXPECT_EQ(shift_selection(s, 20, 24), (GridSelection{P(23, 4), P(21, 2)}));
  EXPECT_EQ(shift_selection(s, -2, 24), std::nullopt);
  EXPECT_EQ(shift_selection(s, 21, 24), std::nullopt);
  EXPECT_EQ(shift_selection(s, 0, 3), std::nullopt);  // already outside
  EXPECT_EQ(shift_selection(s, INT64_MAX, 24), std::nullopt);
  EXPECT_EQ(shift_selection(s, INT64_MIN, 24), std::nullopt);
  EXPECT_EQ(retain_if_in_rows({5, 23}, 24), P(23, 5));
  EXPECT_EQ(retain_if_in_rows({5, 24}, 24), std::nullopt);
}

TEST(GridSelection, ImeRectangleCountsCellsAndUtf16Units) {
  // Cursor at row 2, column 3; cells 10 x 20 from (5, 7).
  struct Case {
    std::string text;
    std::size_t start, end;
    ImeRect want;
  } cases[] = {
      {"", 0, 0, {35, 47, 10, 20}},                    // one cell at the cursor
      {"\u4e2d\u6587\u5b57", 1, 2, {55, 47, 20, 20}},  // three wide characters
      {"\u4e2d\u6587\u5b57", 0, 3, {35, 47, 60, 20}},
      {"a\U0001F600b", 1, 3, {45, 47, 20, 20}},  // the emoji is 2 units, 2 cells
      {"a\U0001F600b", 3, 4, {65, 47, 10, 20}},  // b after it
      {"ab", 2, 2, {55, 47, 10, 20}},            // empty range: one cell wide
      {"e\u0301x", 2, 3, {45, 47, 10, 20}},      // a combining mark has no width
  };
  for (const auto& c : cases)
    EXPECT_EQ(ime_cursor_rect(2, 3, 5, 7, 10, 20, c.text, c.start, c.end), c.want) << c.text;
}

TEST(GridSelection, PointInRowTextFindsTheCompositionCharacter) {
  const std::string text = "a\U0001F600\u4e2d";  // 1 + 2 + 2 cells; UTF-16 starts 0, 1, 3
  auto at = [&](float x, float y) { return point_in_row_text(x, y, 2, 3, 5, 7, 10, 20, text); };
  EXPECT_EQ(at(36, 50), 0u);
  EXPECT_EQ(at(46, 50), 1u);
  EXPECT_EQ(at(64, 50), 1u);
  EXPECT_EQ(at(66, 50), 3u);
  EXPECT_EQ(at(84, 66), 3u);
  EXPECT_EQ(at(86, 50), std::nullopt);  // past the text
  EXPECT_EQ(at(34, 50), std::nullopt);  // left of the cursor
  EXPECT_EQ(at(36, 46), std::nullopt);  // row above
  EXPECT_EQ(at(36, 67), std::nullopt);  // row below (top + height is outside)
  EXPECT_EQ(point_in_row_text(36, 50, 2, 3, 5, 7, 0, 20, text), std::nullopt);
  EXPECT_EQ(point_in_row_text(36, 50, 2, 3, 5, 7, 10, 20, ""), std::nullopt);
}

}  // namespace
}  // namespace korvik::text_edit
