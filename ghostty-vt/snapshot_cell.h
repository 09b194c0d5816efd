// One styled cell as painting, the phone mirror and the history export read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/vt/ghostty_vt.h"

namespace korvik::ghostty {

// A colour as the cell asks for it.
struct ColorSpec {
  std::uint8_t kind = 0;  // 0 default, 1 palette index (in bytes[0]), 2 direct colour
  std::uint8_t bytes[3] = {0, 0, 0};

  bool operator==(const ColorSpec&) const = default;
};

struct SnapshotCell {
  std::string text;                   // the cell's grapheme; empty for an empty cell
  std::optional<GhosttyColorRgb> fg;  // resolved; none for the default colour
  std::optional<GhosttyColorRgb> bg;
  ColorSpec fg_spec;
  ColorSpec bg_spec;
  bool bold = false;
  bool faint = false;
  bool italic = false;
  bool underline = false;
  bool strikethrough = false;
  bool inverse = false;
  bool blink = false;
  bool invisible = false;
  std::uint8_t wide = 0;             // the engine's width kind 0-3
  std::uint8_t underline_style = 5;  // 0 single .. 4 dashed, 5 none
};

}  // namespace korvik::ghostty

// Beside the engine's C record, so argument-dependent lookup finds it.
inline bool operator==(const GhosttyColorRgb& a, const GhosttyColorRgb& b) {
  return a.r == b.r && a.g == b.g && a.b == b.b;
}
