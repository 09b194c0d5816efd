// The bindings' handle of one engine terminal: the emulator state of one pane (screen,
// scrollback, modes, title, working directory, palette), the callback through which the
// engine answers the program, and the output-processing state kept across chunks.
// Used by one thread at a time and never shared.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ghostty-vt/kitty_graphics.h"
#include "ghostty-vt/kitty_tracker.h"
#include "ghostty-vt/mouse_encoder.h"
#include "ghostty-vt/output_scanners.h"
#include "ghostty-vt/owned_handle.h"
#include "ghostty-vt/snapshot_cell.h"
#include "ghostty-vt/vt_error.h"
#include "platform/vt/ghostty_vt.h"

namespace korvik::ghostty {

using Palette = std::array<GhosttyColorRgb, 256>;

// Kept boxed so the engine can hold its address as the terminal's user data.
struct TerminalCallbacks {
  // Every byte sequence the engine writes back towards the program (status, cursor
  // position and device-attribute answers).
  std::function<void(std::span<const std::uint8_t>)> on_reply;
};

// Bits of Terminal::mouse_modes: the tracking modes, then the report formats.
enum MouseModeBit : std::uint8_t {
  kMouseMode9 = 1 << 0,
  kMouseMode1000 = 1 << 1,
  kMouseMode1002 = 1 << 2,
  kMouseMode1003 = 1 << 3,
  kMouseMode1005 = 1 << 4,
  kMouseMode1006 = 1 << 5,
  kMouseMode1015 = 1 << 6,
  kMouseMode1016 = 1 << 7,
};

class Terminal {
 public:
  static VtResult<Terminal> create(std::uint16_t cols, std::uint16_t rows,
                                   std::uint64_t max_scrollback, TerminalCallbacks callbacks = {});
  Terminal(Terminal&& other) noexcept;
  Terminal& operator=(Terminal&&) = delete;
  ~Terminal();

  KvtTerminal raw() const { return raw_.get(); }
  std::uint64_t id() const { return id_; }
  std::uint64_t history_generation() const { return history_generation_; }
  std::uint64_t mouse_generation() const { return mouse_generation_; }
  std::uint8_t mouse_format() const { return mouse_format_; }
  const MouseFingerprint& mouse_fingerprint() const { return mouse_fingerprint_; }
  std::uint8_t stored_mouse_modes() const { return mouse_modes_; }
  // True while the program has chosen a cursor shape with DECSCUSR.
  bool cursor_shape_set() const { return scanner_.cursor_shape_set; }
  bool has_scrollback_top() const { return scrollback_top_ != nullptr; }
  // The screen point row the scrollback-top pin is on, if any.
  std::optional<std::uint32_t> scrollback_top_row() const;

  // Getters never fail: they give a neutral value when the engine cannot answer.
  std::uint16_t cols() const;
  std::uint16_t rows() const;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor_position() const;
  bool is_alternate_screen() const;
  std::optional<GhosttyTerminalScrollbar> scrollbar() const;
  bool mouse_tracking() const;
  std::optional<std::string> title() const;
  std::optional<std::string> pwd() const;
  std::uint32_t scrollback_rows() const;
  VtResult<Palette> palette() const;
  VtResult<Palette> read_palette(int data_id) const;

  // Mode number (low 15 bits) and whether it is an ANSI mode.
  bool mode(std::uint16_t number, bool ansi = false) const;
  std::uint8_t mouse_modes() const;

  void scroll_to_bottom();
  void scroll_by(std::int64_t delta);

  VtResult<void> resize(std::uint16_t cols, std::uint16_t rows, std::uint32_t cell_width,
                        std::uint32_t cell_height);

  // Where the pane's window and text area are and the screen's size, device pixels,
  // for the programs that ask (zeros until known).
  void set_window_geometry(const KvtWindowGeometry& geometry);

  void set_default_colors(std::optional<GhosttyColorRgb> fg, std::optional<GhosttyColorRgb> bg,
                          std::optional<GhosttyColorRgb> cursor);
  void set_palette(const std::array<std::optional<GhosttyColorRgb>, 256>& colors);

  // Plain text of the viewport cells between two points; none when a point cannot be
  // resolved or the formatter fails.
  std::optional<std::string> selection_text(std::uint16_t start_col, std::uint16_t start_row,
                                            std::uint16_t end_col, std::uint16_t end_row) const;
  VtResult<std::vector<std::uint8_t>> format(const GhosttyFormatterTerminalOptions& options) const;
  // As format, but none (before anything is allocated) when the output would be longer
  // than `limit`.
  VtResult<std::optional<std::vector<std::uint8_t>>> format_within(
      const GhosttyFormatterTerminalOptions& options, std::uint64_t limit) const;

  // Feeds one chunk of program output.
  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view text) {
    feed(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Normalises, scans and writes one chunk; returns the bytes given to the engine.
  std::span<const std::uint8_t> process_output(std::span<const std::uint8_t> bytes);

  // A cell read straight from the grid, its colours resolved with `palette`.
  VtResult<SnapshotCell> cell_at(const GhosttyGridRef& ref, const Palette& palette,
                                 std::vector<std::uint32_t>& scratch) const;
  // The same through a tracked reference (InvalidValue once its row is gone).
  VtResult<SnapshotCell> cell_at(KvtPin pin, const Palette& palette,
                                 std::vector<std::uint32_t>& scratch) const;

  // The byte stream that rebuilds this terminal in a fresh one of the same size,
  // never longer than `budget`.
  VtResult<std::vector<std::uint8_t>> replay(std::uint64_t budget);
  // Scrollback rows from `start` (0 = oldest), one cell per column.
  VtResult<std::vector<std::vector<SnapshotCell>>> history_rows(std::uint32_t start,
                                                                std::uint16_t count) const;
  // The same rows one at a time through one reused row (valid during the call only), for
  // a reader that converts them: no row is kept, so thousands cost no fresh memory.
  VtResult<void> each_history_row(
      std::uint32_t start, std::uint16_t count,
      const std::function<void(const std::vector<SnapshotCell>&)>& row) const;

  // Output-processing state read by the replay and by tests.
  const PendingSequence& pending_sequence() const { return pending_; }
  std::uint8_t c1_pending() const { return c1_pending_; }
  const KittyTracker& kitty_tracker() const { return tracker_; }
  KittyImageCache& kitty_cache() { return kitty_cache_; }
  const KittyImageCache& kitty_cache() const { return kitty_cache_; }

 private:
  Terminal() = default;
  void place_scrollback_top();
  void drop_scrollback_top();
  void check_mouse_encoding();

  Owned<KvtTerminal, kvt_terminal_free> raw_;
  std::uint64_t id_ = 0;
  std::uint64_t history_generation_ = 0;
  KvtPin scrollback_top_ = nullptr;
  std::uint64_t mouse_generation_ = 0;
  std::unique_ptr<TerminalCallbacks> callbacks_;
  std::optional<MouseEncoder> mouse_;
  MouseFingerprint mouse_fingerprint_;
  std::uint8_t mouse_modes_ = 0;
  std::uint8_t mouse_format_ = 0;

  std::uint8_t c1_pending_ = 0;
  PendingSequence pending_;
  ControlScanner scanner_;
  std::vector<std::uint8_t> altered_;  // the copy made when a chunk had to change

  KittyTracker tracker_;
  KittyImageCache kitty_cache_;
};

}  // namespace korvik::ghostty
