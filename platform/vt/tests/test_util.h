// Helpers for the engine tests: the visible screen as text.
#pragma once

#include <string>

#include "platform/codec/utf8.h"
#include "platform/vt/terminal.h"

namespace korvik::vt::testing {

inline std::string row_text(const Row& row) {
  std::string line;
  for (uint16_t x = 0; x < row.cells.size(); ++x) {
    const Cell& c = row.cells[x];
    if (c.wide == kSpacerTail || c.wide == kSpacerHead) continue;
    if (c.empty()) {
      line.push_back(' ');
      continue;
    }
    codec::append_utf8(line, c.cp);
    if (auto* e = row.extra(x))
      for (uint32_t cp : *e) codec::append_utf8(line, cp);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// Active rows joined by '\n', trailing spaces and trailing empty rows removed.
inline std::string screen_text(const Terminal& t) {
  std::string out;
  const Screen& s = t.screen();
  for (uint16_t y = 0; y < s.rows(); ++y) {
    if (y) out.push_back('\n');
    out += row_text(s.active(y));
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Every row, scrollback included.
inline std::string all_text(const Terminal& t) {
  std::string out;
  const Screen& s = t.screen();
  for (size_t y = 0; y < s.total(); ++y) {
    if (y) out.push_back('\n');
    out += row_text(s.line(y));
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace korvik::vt::testing
