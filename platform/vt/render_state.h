// What a frame reads: a copy of the viewport's rows with resolved colours,
// the cursor and the default colours, plus dirty tracking per row and for the
// whole screen. Updating copies only the rows the terminal marked dirty
// unless something screen-wide changed (size, palette, screen, viewport).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/vt/ghostty_vt.h"
#include "platform/vt/terminal.h"

namespace korvik::vt {

// The style of a run of cells with one style id, looked up once for the run.
struct RenderStyle {
  Style style;
  // Resolved as the style sets them, none for the default colour: inverse, invisible and
  // the reverse screen are left to the reader, which has the flags and the defaults.
  std::optional<Rgb> fg, bg;
};

struct RenderCell {
  GhosttyCell raw = 0;
  uint32_t style = 0;  // index in the row's styles
};

struct RenderRow {
  std::vector<RenderCell> cells;
  std::vector<RenderStyle> styles;  // one a style run, in column order
  std::vector<std::pair<uint16_t, std::vector<uint32_t>>> graphemes;  // full code point lists
  bool dirty = true;
};

// Copies `src` into `dst` with the styles and colours looked up once per style run.
void copy_render_row(const Terminal& t, const Row& src, RenderRow& dst);

class RenderState {
 public:
  enum Dirty : uint8_t { None = 0, Partial = 1, Full = 2 };
  void update(Terminal& t);

  uint16_t cols = 0, rows = 0;
  uint8_t dirty = Full;
  Rgb fg{0xff, 0xff, 0xff}, bg{0, 0, 0};
  std::optional<Rgb> cursor_color;
  CursorStyle cursor_style = CursorStyle::Block;
  bool cursor_visible = true, cursor_blink = true, cursor_in_viewport = true;
  uint16_t cursor_x = 0, cursor_y = 0;
  std::vector<RenderRow> row_data;

 private:
  const Terminal* last_ = nullptr;
  uint64_t palette_gen_ = 0, screen_gen_ = 0;
  size_t viewport_ = SIZE_MAX;
  bool reverse_ = false;
  bool alt_ = false;
};

}  // namespace korvik::vt
