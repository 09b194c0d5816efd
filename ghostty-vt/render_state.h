// What a frame reads of a terminal: the engine's render state wrapped with the palette
// that goes with it, producing screen snapshots (everything the terminal view paints,
// and what the phone mirror and the self-tests read) and plain row texts. It also
// keeps the kitty images and placements of the last update with a record of what
// changed since the one before.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ghostty-vt/kitty_graphics.h"
#include "ghostty-vt/owned_handle.h"
#include "ghostty-vt/snapshot_cell.h"
#include "ghostty-vt/terminal.h"
#include "ghostty-vt/vt_error.h"

namespace korvik::ghostty {

struct KittyCurrent {
  std::vector<KittyImage> images;
  std::vector<KittyPlacement> placements;
};

struct KittyChanges {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> index;  // (image id, stamp), ascending id
  std::vector<std::uint32_t> removed;                          // ids of images that disappeared
  std::vector<std::uint32_t> changed;  // ids of images that are new or whose stamp changed
  std::uint64_t updates = 0;           // wraps to 1, never 0 after the first
  std::uint64_t image_changes = 0;
  std::uint64_t placement_changes = 0;
};

struct SnapshotCursor {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint8_t style = 1;
  bool blink = false;
};

struct ScreenSnapshot {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint8_t dirty = 0;  // 0 nothing, 1 some rows, 2 everything
  std::vector<std::uint16_t> dirty_rows;
  std::vector<std::vector<SnapshotCell>> cells;
  GhosttyColorRgb background{0, 0, 0};
  GhosttyColorRgb foreground{255, 255, 255};
  std::optional<GhosttyColorRgb> cursor_color;
  std::uint8_t cursor_style = 1;  // the engine's numbering, 0-3
  bool cursor_blink = false;
  std::optional<SnapshotCursor> cursor;  // visible and inside the viewport
  std::uint64_t seq = 0;
  std::uint64_t source = 0;  // the render state that made it, unique in the process
  std::shared_ptr<const KittyCurrent> kitty;
  std::shared_ptr<const KittyChanges> kitty_changes;
};

namespace detail {
// Reads the cells under the row-cells cursor into `out`, reusing its storage; `scratch`
// holds a grapheme's code points.
void read_row_cells(KvtRowCells rc, std::vector<SnapshotCell>& out,
                    std::vector<std::uint32_t>& scratch);
}  // namespace detail

class RenderState {
 public:
  static VtResult<RenderState> create();

  VtResult<void> update(Terminal& terminal);
  VtResult<ScreenSnapshot> screen_snapshot();
  // Brings `snap` to what screen_snapshot would give now, exporting only the rows marked
  // dirty since the snapshot this state made last; everything when `snap` is not that
  // one, the size changed or the whole screen is dirty, and then a kept snapshot says
  // everything is dirty.
  VtResult<void> refresh_snapshot(ScreenSnapshot& snap);
  VtResult<std::vector<std::string>> row_texts();

  const Palette& palette() const { return palette_; }
  const Palette& default_palette() const { return default_palette_; }
  std::uint64_t snapshot_seq() const { return snapshot_seq_; }
  const std::shared_ptr<const KittyCurrent>& kitty_current() const { return kitty_current_; }
  const std::shared_ptr<const KittyChanges>& kitty_changes() const { return kitty_changes_; }

 private:
  RenderState() = default;
  void read_row(KvtRowCells rc, std::vector<SnapshotCell>& out) {
    detail::read_row_cells(rc, out, codepoints_);
  }
  // Fills the row iterator and, for each row, asks `wants(index, dirty)` with its dirty
  // flag and calls `read(index, cells)` with the row's cell cursor when it says yes;
  // then clears the flag. Rows not read cost no cell cursor.
  template <class Wants, class Read>
  VtResult<void> each_row(Wants&& wants, Read&& read);
  // The cursor, colours and dirty state of the screen; leaves cells and seq.
  VtResult<void> snapshot_header(ScreenSnapshot& snap);
  void refresh_kitty(std::uint64_t terminal_id, kitty::Current current);

  Owned<KvtRenderState, kvt_render_state_free> handle_;
  Owned<KvtRowIterator, kvt_row_iterator_free> row_iterator_;
  Owned<KvtRowCells, kvt_row_cells_free> row_cells_;
  std::vector<SnapshotCell> cell_cache_;
  std::vector<std::uint32_t> codepoints_;
  // Set when rows were read without a snapshot (their dirty flags are gone).
  bool rows_read_elsewhere_ = false;
  Palette palette_{};
  Palette default_palette_{};
  std::uint64_t snapshot_seq_ = 0;
  std::uint64_t source_ = 0;
  std::shared_ptr<const KittyCurrent> kitty_current_ = std::make_shared<const KittyCurrent>();
  std::shared_ptr<const KittyChanges> kitty_changes_ = std::make_shared<const KittyChanges>();
  std::uint64_t kitty_terminal_ = 0;
  bool kitty_filled_ = false;
};

}  // namespace korvik::ghostty
