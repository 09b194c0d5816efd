// Turns screen contents back into bytes: plain text (with soft-wrap joins,
// trimming and selections) or VT sequences that rebuild the screen, its
// modes and palette when written into a fresh terminal of the same size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvik::vt {

class Terminal;

struct FormatSelection {
  size_t start_row = 0, end_row = 0;  // ring indices of the active screen
  uint16_t start_x = 0, end_x = 0;
  bool rectangle = false;
};

struct FormatOptions {
  bool vt = false;
  bool unwrap = false;
  bool trim = false;
  // Terminal extras (VT only).
  bool palette = false, modes = false, scrolling_region = false, tabstops = false, pwd = false,
       keyboard = false;
  // Screen extras (VT only).
  bool cursor = false, style = false, hyperlink = false, protection = false, kitty_keyboard = false,
       charsets = false;
  std::optional<FormatSelection> selection;  // none: every row, scrollback included
};

std::string format_screen(const Terminal& t, const FormatOptions& o);

struct Style;
// ESC [ ... m setting exactly this style from a reset (hyperlinks aside).
std::string sgr_sequence(const Style& s);

}  // namespace korvik::vt
