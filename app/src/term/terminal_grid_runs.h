// The drawing half of the terminal grid: the frame a prepaint hands to paint, the row
// pass that turns a screen snapshot into runs of equally styled cells (one shaped line
// per run, one rectangle per coloured run), the selection rectangles, the row texts the
// mouse and IME handlers read, and the paint of a frame in its fixed order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ghostty-vt/render_state.h"
#include "model/text_edit/grid_selection.h"
#include "platform/ui/color.h"
#include "platform/ui/geometry.h"
#include "platform/ui/text_system.h"

namespace korvik::ui {
class Window;
}

namespace korvik::terminal_grid {

struct GridRect {
  ui::Bounds bounds;
  ui::Hsla fill;
  float border_width = 0;  // the same on all four sides
  ui::Hsla border_color;

  static GridRect filled(ui::Bounds b, ui::Hsla fill) { return {b, fill, 0, {}}; }
};

// One style over a whole text.
ui::TextRun text_style(std::size_t len, const ui::Font& font, ui::Hsla color);

// Shared with the shape cache: a frame refers to its lines instead of copying them. The
// cache keeps lines without their colour, so a run that only changed colour is not
// shaped again; the frame says which colour a line is drawn in.
struct GlyphLine {
  std::shared_ptr<const ui::ShapedLine> line;
  ui::Point origin;
  std::optional<ui::Hsla> color;  // glyphs and decorations; the line's own when absent
};

// What one prepaint hands to the paint of the same frame, in paint order.
struct GridFrame {
  std::optional<ui::Bounds> hit_area;
  // The pane's own area (the grid and the padding around it) in the terminal's default
  // background, when that is not the theme's: the reverse screen.
  std::optional<GridRect> pane_background;
  std::vector<GridRect> backgrounds;
  std::vector<GridRect> selection;
  std::optional<GridRect> cursor;
  std::vector<GlyphLine> lines;
  std::optional<GridRect> composition_background;
  std::optional<GlyphLine> composition;
  float line_height = 0;

  // Empty again, keeping the lists' room for the next frame.
  void clear();
};

// Adjacent cells of one row drawn with one style.
struct GridRun {
  std::string text;
  std::uint16_t start_column = 0;
  std::uint32_t cell_count = 0;
  ui::Hsla foreground;
  std::optional<ui::Hsla> background;
  bool bold = false, italic = false, underline = false, strikethrough = false;
  bool wide = false;
};

struct RowPassInput {
  const ghostty::ScreenSnapshot& snapshot;
  ui::Hsla selection_background;
  ui::Hsla selection_foreground;
  std::span<const text_edit::RowSpan> spans;
  ui::Point origin;
  float cell_width = 0, cell_height = 0;
  const ui::Font& font;
  float font_size = 0;
  std::optional<std::uint16_t> capture_row;  // the row whose text is captured
  // The row texts the last cached pass through the same cache gave: rows it does not
  // build again keep theirs instead of a copy each frame.
  std::vector<std::u32string>* last_texts = nullptr;
};

struct RowPassResult {
  std::vector<std::u32string> row_texts;  // one character per cell, NUL for a wide tail
  std::string captured;
};

ui::Hsla to_hsla(GhosttyColorRgb c);

RowPassResult row_pass(const RowPassInput& in, ui::TextSystem& text_system, GridFrame& frame);

// One row of a frame as the row pass built it, with the selection it was built with.
struct RowPiece {
  std::vector<GridRect> backgrounds;
  std::vector<GlyphLine> lines;
  std::u32string text;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> spans;
  bool captured = false;  // built as the captured row
};

// Everything besides the cells, the selection and the font that a row's drawing
// depends on.
struct RowInputs {
  ui::Hsla selection_background, selection_foreground;
  GhosttyColorRgb foreground{}, background{};
  ui::Point origin;
  float cell_width = 0, cell_height = 0;
  float font_size = 0;
  const ui::TextSystem* text_system = nullptr;
  bool operator==(const RowInputs&) const = default;
};

// What outlives a frame: the kept snapshot (refreshed in place) and the rows last built
// from it. Unchanged rows are taken as they are, so shaping and collecting runs cost
// only what changed; a frame stays what the row pass over a fresh snapshot would give.
struct GridCache {
  ghostty::ScreenSnapshot snapshot;
  std::vector<RowPiece> rows;
  RowInputs inputs;
  ui::Font font;  // compared in place: a copy each frame would cost its lists
  std::uint64_t built_seq = 0, built_source = 0;  // the snapshot the rows were built from
  std::vector<bool> rebuild;                      // the pass's rows to build, kept for its room
};

// The row pass through the cache: rows the snapshot marks dirty, whose selection changed
// or that hold the captured text are built again, and all of them when the inputs
// changed or the snapshot does not follow the one the rows were built from.
RowPassResult cached_row_pass(const RowPassInput& in, ui::TextSystem& text_system, GridCache& cache,
                              GridFrame& frame);
// Adds the run's background rectangle and glyph line (when it has them) to the frame.
void shape_run(const GridRun& run, std::uint16_t row, ui::Point origin, float cell_width,
               float cell_height, const ui::Font& font, float font_size,
               ui::TextSystem& text_system, GridFrame& frame);
// The pane's background, backgrounds, selection, cursor, glyph lines, then the
// composition over them.
void paint_frame(const GridFrame& frame, ui::Window& window);

}  // namespace korvik::terminal_grid
