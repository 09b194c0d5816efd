// Helpers for the engine tests: the visible screen as text.
#pragma once

#include <string>

#include "platform/vt/terminal.h"

namespace korvik::vt::testing {

inline void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out += {static_cast<char>(0xc0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3f))};
  } else if (cp < 0x10000) {
    out += {static_cast<char>(0xe0 | cp >> 12), static_cast<char>(0x80 | (cp >> 6 & 0x3f)),
            static_cast<char>(0x80 | (cp & 0x3f))};
  } else {
    out += {static_cast<char>(0xf0 | cp >> 18), static_cast<char>(0x80 | (cp >> 12 & 0x3f)),
            static_cast<char>(0x80 | (cp >> 6 & 0x3f)), static_cast<char>(0x80 | (cp & 0x3f))};
  }
}

inline std::string row_text(const Row& row) {
  std::string line;
  for (uint16_t x = 0; x < row.cells.size(); ++x) {
    const Cell& c = row.cells[x];
    if (c.wide == kSpacerTail || c.wide == kSpacerHead) continue;
    if (c.empty()) {
      line.push_back(' ');
      continue;
    }
    append_utf8(line, c.cp);
    if (auto* e = row.extra(x))
      for (uint32_t cp : *e) append_utf8(line, cp);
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
