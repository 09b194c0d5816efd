// Hand-built terminal screens for the view tests.
#pragma once

#include <string>
#include <vector>

#include "link/surface_provider.h"

namespace korvik::link {

// Makes one cell per byte, so the text has to be ASCII; the row is not padded to the screen's
// width.
inline ViewRow text_row(const std::string& text, CellStyle style = {}) {
  ViewRow row;
  for (char c : text) row.push_back(ViewCell{std::string(1, c), style, false, false});
  return row;
}

// The grid holds just the given lines and may be shorter than rows. history_rows is only a count,
// and history_id is 1 each time.
inline ViewSnapshot screen(std::uint16_t cols, std::uint16_t rows,
                           const std::vector<std::string>& lines = {},
                           std::uint32_t history_rows = 0) {
  ViewSnapshot s;
  s.cols = cols;
  s.rows = rows;
  s.foreground = {200, 200, 200};
  s.background = {0, 0, 0};
  // Entry 10, for example, is 10, 245, 7; no two entries are equal.
  for (int i = 0; i < 256; ++i)
    s.palette[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i), 7};
  for (const auto& l : lines) s.grid.push_back(text_row(l));
  s.history_rows = history_rows;
  s.history_id = 1;
  s.cursor = ViewCursor{0, 0, CursorShape::Block, true, false};
  return s;
}

// Row i reads "h" and its index, so the text tells its place.
inline std::vector<ViewRow> numbered_rows(std::uint32_t n) {
  std::vector<ViewRow> out;
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(text_row("h" + std::to_string(i)));
  return out;
}

}  // namespace korvik::link
