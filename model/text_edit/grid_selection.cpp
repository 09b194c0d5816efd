/*
 * Does the arithmetic of selecting text in a grid of character cells and of placing input-method
 * text over it. Word ranges and drags produce selections, which are then split into spans per row
 * for drawing or shifted when the rows move. The last two functions convert between cells and
 * UTF-16 offsets by adding up character widths. Selection ends are inclusive, whereas word ranges
 * and row spans end one past the last column.
 */
#include "model/text_edit/grid_selection.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "model/text_edit/text_edit.h"
#include "platform/codec/utf8.h"

namespace korvik::text_edit {

namespace {

constexpr std::uint32_t kMaxCell = 65535;

// Saturates instead of wrapping, so one past column 65535 stays at 65535 and does not become 0.
std::uint16_t cap16(std::uint64_t v) {
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, kMaxCell));
}

std::size_t utf16_units(char32_t c) { return c > 0xFFFF ? 2 : 1; }

}  // namespace

bool is_word_break(char32_t ch) {
  switch (ch) {
    case U'\t':
    case U'\n':
    case 0x0B:
    case 0x0C:
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case U'(':
    case U')':
    case U'[':
    case U']':
    case U'{':
    case U'}':
    case U'<':
    case U'>':
    case U'\'':
    case U'"':
    case U'`':
    case U',':
    case U';':
    case U'|':
    case 0x2502:
      return true;
    default:
      return ch >= 0x2000 && ch <= 0x200A;
  }
}

// The text is indexed by column, so it needs one element per cell. In "foo bar", column 5 grows to
// the half-open range 4 to 7; a break character or a column past the text gives just that one
// cell.
std::pair<std::uint16_t, std::uint16_t> word_range_at(std::u32string_view text,
                                                      std::uint16_t column) {
  if (column >= text.size() || is_word_break(text[column]))
    return {column, cap16(std::uint64_t{column} + 1)};
  std::size_t start = column;
  while (start > 0 && !is_word_break(text[start - 1])) --start;
  std::size_t end = std::size_t{column} + 1;
  while (end < text.size() && !is_word_break(text[end])) ++end;
  return {static_cast<std::uint16_t>(start), cap16(end)};
}

// Keeps the whole anchor range selected whichever way the drag goes. With an anchor over columns 4
// to 6, a head at 1 to 2 gives 6 back to 1, and a head at 8 to 9 gives 4 to 9.
GridSelection selection_between(GridRange anchor, GridRange head) {
  if (head.start < anchor.start) return {anchor.end, head.start};
  return {anchor.start, std::max(anchor.end, head.end)};
}

// With 80 columns, a selection from row 1, column 70 to row 3, column 4 gives 70 to 80, then 0 to
// 80, then 0 to 5. The inclusive last column becomes an exclusive end, limited to the grid's
// width.
std::vector<RowSpan> selection_row_spans(const GridSelection& selection, std::uint16_t columns) {
  const GridPoint s = selection.start(), e = selection.end();
  const std::uint16_t last_end =
      std::min<std::uint16_t>(columns, cap16(std::uint64_t{e.column} + 1));
  if (s.row == e.row) return {{s.row, s.column, last_end}};
  std::vector<RowSpan> spans;
  spans.reserve(std::size_t{e.row} - s.row + 1);
  spans.push_back({s.row, s.column, columns});
  for (std::uint32_t r = std::uint32_t{s.row} + 1; r < e.row; ++r)
    spans.push_back({static_cast<std::uint16_t>(r), 0, columns});
  spans.push_back({e.row, 0, last_end});
  return spans;
}

std::optional<GridSelection> shift_selection(const GridSelection& selection, std::int64_t delta,
                                             std::uint16_t rows) {
  // Rejecting large shifts first also keeps the addition below from overflowing. After that, the
  // selection survives only if both of its ends stay within the rows.
  if (delta >= rows || delta <= -std::int64_t{rows}) return std::nullopt;
  auto moved = [&](GridPoint p) -> std::optional<GridPoint> {
    const std::int64_t r = std::int64_t{p.row} + delta;
    if (r < 0 || r >= rows) return std::nullopt;
    return GridPoint{static_cast<std::uint16_t>(r), p.column};
  };
  auto a = moved(selection.anchor), h = moved(selection.head);
  if (!a || !h) return std::nullopt;
  return GridSelection{*a, *h};
}

std::optional<GridPoint> retain_if_in_rows(std::pair<std::uint16_t, std::uint16_t> cursor,
                                           std::uint16_t rows) {
  // The cursor pair holds the column first and the row second, the reverse of GridPoint.
  if (cursor.second >= rows) return std::nullopt;
  return GridPoint{cursor.second, cursor.first};
}

ImeRect ime_cursor_rect(std::uint16_t row, std::uint16_t column, float origin_x, float origin_y,
                        float cell_width, float cell_height, std::string_view text,
                        std::size_t range_start, std::size_t range_end) {
  std::uint32_t start_column = column, width = 1;
  if (!text.empty()) {
    std::uint32_t before = 0, inside = 0;
    std::size_t o = 0;
    for (char32_t c : codec::decode_utf8_lossy(text)) {
      const auto w = static_cast<std::uint32_t>(char_width(c));
      // The range counts UTF-16 units, while the sums count cells. With characters two cells wide,
      // range 1 to 2 and column 10, one character lies before and one inside, so the rectangle
      // starts at column 12 and is two cells wide.
      if (o < range_start)
        before = std::min(before + w, kMaxCell);
      else if (o < range_end)
        inside = std::min(inside + w, kMaxCell);
      o += utf16_units(c);
    }
    start_column = std::min(start_column + before, kMaxCell);
    // An empty range still gets one cell, so the rectangle never has zero width in cells.
    width = std::max<std::uint32_t>(inside, 1);
  }
  return {origin_x + static_cast<float>(start_column) * cell_width,
          origin_y + static_cast<float>(row) * cell_height, static_cast<float>(width) * cell_width,
          cell_height};
}

std::optional<std::size_t> point_in_row_text(float x, float y, std::uint16_t row,
                                             std::uint16_t start_column, float origin_x,
                                             float origin_y, float cell_width, float cell_height,
                                             std::string_view text) {
  // Written as a negated comparison so that a NaN width is refused as well as zero or a negative
  // one; the checks below do the same.
  if (!(cell_width > 0)) return std::nullopt;
  const float top = origin_y + static_cast<float>(row) * cell_height;
  if (!(top <= y && y < top + cell_height)) return std::nullopt;
  const double cells = std::floor((double{x} - origin_x) / cell_width) - start_column;
  if (!(cells >= 0) || text.empty()) return std::nullopt;
  double sum = 0;
  std::size_t offset = 0;
  for (char32_t c : codec::decode_utf8_lossy(text)) {
    sum += char_width(c);
    // The first character whose cells reach past the point is the hit. With widths 2 and 1, cell 1
    // gives offset 0 and cell 2 gives offset 1, while cell 3 lies beyond the text and gives none.
    if (sum > cells) return offset;
    offset += utf16_units(c);
  }
  return std::nullopt;
}

}  // namespace korvik::text_edit
