// TerminalGrid: the element that draws a pane's terminal. Its prepaint measures cells
// from the terminal font, fits the terminal and its pty to the bounds, takes
// a fresh screen snapshot and builds the frame (runs, selection, cursor, composition);
// it records the row texts and geometry in the view and keeps the window title. Its
// paint registers the text-input handler and the mouse listeners and draws the frame.
// The view keeps the last snapshot and rows (GridCache), so only changed rows are
// read and shaped again.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/src/term/terminal_grid_runs.h"
#include "ghostty-vt/render_state.h"
#include "model/settings/settings.h"
#include "model/text_edit/grid_selection.h"
#include "platform/ui/element.h"
#include "platform/ui/entity.h"

namespace korvik {

class TermView;

namespace terminal_grid {

// Cell size, origin and grid size of one frame.
struct CellMetrics {
  float cell_width = 0;
  float cell_height = 0;
  ui::Point origin;
  std::uint16_t columns = 2;
  std::uint16_t rows = 1;
  std::uint32_t px_width = 0;  // the cell in physical pixels, for the pty
  std::uint32_t px_height = 0;
};

// `advance_m` is the text system's advance of "M"; an error, or a value that is not a
// finite number above 0, gives cells 0.6 x the font size wide.
CellMetrics cell_metrics(ui::Bounds bounds, float scale, float font_size,
                         std::expected<float, ui::TextError> advance_m);

// The cursor style an application chose, mapped from the snapshot's engine numbering.
settings::CursorStyle cursor_style_from_engine(std::uint8_t engine_style);

// What the prepaint takes from the view in one update.
struct GridSync {
  std::shared_ptr<GridCache> cache;                   // the view's, kept across frames
  const ghostty::ScreenSnapshot* snapshot = nullptr;  // the cache's, refreshed; none on failure
  std::optional<std::string> composition;
  std::optional<std::string> title;
  std::optional<text_edit::GridPoint> cursor_cell;
  std::optional<text_edit::GridSelection> selection;
  bool focused = false;
  bool reverse_screen = false;
  std::optional<settings::CursorStyle> cursor_style;
};

struct CursorInput {
  const ghostty::ScreenSnapshot& snapshot;
  const std::optional<std::string>& composition;
  std::optional<text_edit::GridPoint> terminal_cursor;  // used while composing
  ui::Hsla theme_cursor;
  bool focused = false;
  settings::CursorStyle style = settings::CursorStyle::Block;
  ui::Point origin;
  float cell_width = 0, cell_height = 0;
  const ui::Font& font;
  float font_size = 0;
};

// The cursor rectangle, and the composition drawn at the cursor while one runs.
void place_cursor(const CursorInput& in, ui::TextSystem& text_system, GridFrame& frame);

// Whether the focused pane's window title follows the cursor row.
bool accessible_title_mode(bool focused);

class TerminalGrid final : public ui::Element {
 public:
  explicit TerminalGrid(ui::WeakEntity<TermView> view) : view_(std::move(view)) {}
  ui::LayoutId request_layout(ui::Window& window, ui::App& app) override;
  void prepaint(ui::Bounds bounds, ui::Window& window, ui::App& app) override;
  void paint(ui::Bounds bounds, ui::Window& window, ui::App& app) override;

  const GridFrame& frame() const { return frame_; }

 private:
  ui::WeakEntity<TermView> view_;
  GridFrame frame_;
  std::size_t hitbox_ = 0;
};

}  // namespace terminal_grid
}  // namespace korvik
