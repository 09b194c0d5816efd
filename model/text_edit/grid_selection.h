// Cell arithmetic of a terminal grid, kept apart from the view so it is tried without a
// window: selections of visible cells (words, lines, row spans, following the text when
// the viewport moves) and where an IME composition sits on the cursor's row.
// Row texts hold one character per cell (NUL for the second half of a wide character),
// so a character index is a column.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace korvik::text_edit {

// A cell of the visible grid; ordered by row, then column.
struct GridPoint {
  std::uint16_t row = 0;
  std::uint16_t column = 0;
  friend auto operator<=>(const GridPoint&, const GridPoint&) = default;
};

// Two inclusive cells; the head may lie before the anchor.
struct GridSelection {
  GridPoint anchor;
  GridPoint head;
  friend bool operator==(const GridSelection&, const GridSelection&) = default;
  GridPoint start() const { return std::min(anchor, head); }
  GridPoint end() const { return std::max(anchor, head); }
};

// An inclusive range of cells: the cell, word or line a drag began on.
struct GridRange {
  GridPoint start;
  GridPoint end;
  friend bool operator==(const GridRange&, const GridRange&) = default;
};

// The unit a running drag extends by; None while no drag runs.
enum class SelectionMode : std::uint8_t { Char = 0, Word = 1, Line = 2, None = 3 };

// One row's selected columns, end exclusive.
struct RowSpan {
  std::uint16_t row = 0;
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  friend bool operator==(const RowSpan&, const RowSpan&) = default;
};

bool is_word_break(char32_t ch);
// (start column, end column exclusive) of the word under column.
std::pair<std::uint16_t, std::uint16_t> word_range_at(std::u32string_view row_text,
                                                      std::uint16_t column);
// Keeps a word or line taken by a double or triple click wholly selected whichever way
// the pointer moves.
GridSelection selection_between(GridRange anchor, GridRange head);
std::vector<RowSpan> selection_row_spans(const GridSelection& selection, std::uint16_t columns);
// The selection moved by delta rows, or none when it would leave rows 0..rows-1.
std::optional<GridSelection> shift_selection(const GridSelection& selection, std::int64_t delta,
                                             std::uint16_t rows);
// The cursor's cell (cursor given as column, row) when its row is below rows.
std::optional<GridPoint> retain_if_in_rows(std::pair<std::uint16_t, std::uint16_t> cursor,
                                           std::uint16_t rows);

struct ImeRect {
  float x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const ImeRect&, const ImeRect&) = default;
};

// The cells that the UTF-16 range [range_start, range_end) of a composition drawn at
// (row, column) covers; one cell at the cursor for an empty text.
ImeRect ime_cursor_rect(std::uint16_t row, std::uint16_t column, float origin_x, float origin_y,
                        float cell_width, float cell_height, std::string_view text,
                        std::size_t range_start, std::size_t range_end);
// The UTF-16 offset of the composition character drawn under (x, y), when there is one.
std::optional<std::size_t> point_in_row_text(float x, float y, std::uint16_t row,
                                             std::uint16_t start_column, float origin_x,
                                             float origin_y, float cell_width, float cell_height,
                                             std::string_view text);

}  // namespace korvik::text_edit
