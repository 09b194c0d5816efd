// One screen of a terminal (primary or alternate): rows of compact cells,
// the scrollback above the active area, the cursor, and the pins (tracked
// references) into rows. Rows are kept in one deque; the active area is its
// last `rows` entries, everything before it is scrollback. Every row has a
// global index (rows dropped so far + its place in the deque), which is what
// pins hold, so pushing rows into the scrollback moves no pin.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/vt/style.h"

namespace korvik::vt {

enum Wide : uint8_t { kNarrow = 0, kWideHead = 1, kSpacerTail = 2, kSpacerHead = 3 };
enum CellFlag : uint8_t { kCellGrapheme = 1, kCellProtected = 2 };

struct Cell {
  uint32_t cp = 0;  // first code point of the grapheme; 0 = empty
  uint16_t style = 0;
  uint8_t wide = kNarrow;
  uint8_t flags = 0;
  bool empty() const { return cp == 0; }
};
static_assert(sizeof(Cell) == 8);

inline constexpr size_t kMaxGraphemeExtra = 32;

struct Row {
  std::vector<Cell> cells;
  // Code points after the first, for cells flagged kCellGrapheme.
  std::vector<std::pair<uint16_t, std::vector<uint32_t>>> graphemes;
  bool wrapped = false;    // soft-wrapped: continues on the next row
  bool wrap_cont = false;  // continues the previous row
  bool dirty = true;

  void reset(uint16_t cols, uint16_t style) {
    cells.assign(cols, Cell{0, style, kNarrow, 0});
    graphemes.clear();
    wrapped = wrap_cont = false;
    dirty = true;
  }
  const std::vector<uint32_t>* extra(uint16_t x) const {
    for (auto& g : graphemes)
      if (g.first == x) return &g.second;
    return nullptr;
  }
  std::vector<uint32_t>& extra_mut(uint16_t x) {
    for (auto& g : graphemes)
      if (g.first == x) return g.second;
    graphemes.emplace_back(x, std::vector<uint32_t>{});
    return graphemes.back().second;
  }
  void drop_extra(uint16_t x) {
    for (size_t i = 0; i < graphemes.size(); ++i)
      if (graphemes[i].first == x) {
        graphemes.erase(graphemes.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
  }
  uint64_t bytes() const {
    uint64_t b = sizeof(Row) + cells.capacity() * sizeof(Cell);
    for (auto& g : graphemes) b += 32 + g.second.capacity() * 4;
    return b;
  }
};

struct Charsets {
  enum Set : uint8_t { Ascii = 0, DecSpecial = 1, Uk = 2 };
  uint8_t g[4] = {Ascii, Ascii, Ascii, Ascii};
  uint8_t gl = 0;
  int8_t single_shift = -1;
  bool operator==(const Charsets&) const = default;
};

struct Cursor {
  uint16_t x = 0, y = 0;
  bool pending_wrap = false;
  Style pen;
  uint16_t pen_id = 0;  // pen interned; kInvalidPen after a change
  bool protect = false;
  Charsets cs;
};

struct SavedCursor {
  uint16_t x = 0, y = 0;
  bool pending_wrap = false;
  Style pen;
  bool protect = false;
  bool origin = false;
  Charsets cs;
};

class Screen;

// A tracked reference into a screen's rows.
struct PinData {
  Screen* screen = nullptr;
  uint64_t row = 0;  // global row index
  uint16_t x = 0;
  bool valid = false;
};

class KittyStorage;

class Screen {
 public:
  Screen(uint16_t cols, uint16_t rows, uint64_t max_scrollback_bytes, bool alternate);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  uint16_t cols() const { return cols_; }
  uint16_t rows() const { return rows_; }
  bool alternate() const { return alternate_; }

  Row& active(size_t y) { return lines_[lines_.size() - rows_ + y]; }
  const Row& active(size_t y) const { return lines_[lines_.size() - rows_ + y]; }
  size_t total() const { return lines_.size(); }
  size_t scrollback() const { return lines_.size() - rows_; }
  Row& line(size_t i) { return lines_[i]; }
  const Row& line(size_t i) const { return lines_[i]; }
  uint64_t dropped() const { return dropped_; }
  uint64_t scrollback_bytes() const { return sb_bytes_; }
  uint64_t max_scrollback() const { return max_bytes_; }

  // Pushes a blank row at the bottom; the top active row becomes scrollback
  // (or is dropped when the scrollback is full or disabled).
  void push_row(uint16_t blank_style);
  // Rows of the active area y0..y1 rotated up by n; the bottom n become blank.
  void rotate_up(uint16_t y0, uint16_t y1, uint16_t n, uint16_t blank_style);
  void rotate_down(uint16_t y0, uint16_t y1, uint16_t n, uint16_t blank_style);
  void clear_scrollback();
  void clear_all(uint16_t blank_style);
  // New size; reflows soft-wrapped lines when `reflow` and the width changes.
  void resize(uint16_t cols, uint16_t rows, bool reflow);

  // Viewport: nullopt follows the bottom, else the global index of its top row.
  std::optional<uint64_t> viewport_top;
  size_t viewport_first() const;  // deque index of the viewport's top row
  void scroll_viewport(int64_t delta);

  PinData* pin_new(uint64_t global_row, uint16_t x);
  void pin_free(PinData* p);

  Cursor cursor;
  SavedCursor saved;
  bool has_saved = false;
  uint8_t kitty_flags[8] = {};
  uint8_t kitty_depth = 0;
  bool full_dirty = true;
  std::unique_ptr<KittyStorage> kitty;

  // Marks style ids in use (for compacting the style table) and remaps them.
  void mark_styles(std::vector<uint8_t>& used) const;
  void remap_styles(const std::vector<uint16_t>& map);

 private:
  void trim_scrollback();
  void invalidate_pins_below(uint64_t global_row);
  void reflow(uint16_t cols);
  void resize_rows(uint16_t rows);

  uint16_t cols_, rows_;
  bool alternate_;
  uint64_t max_bytes_;
  uint64_t sb_bytes_ = 0;
  uint64_t dropped_ = 0;
  std::deque<Row> lines_;
  Row spare_;
  std::vector<PinData*> pins_;
};

}  // namespace korvik::vt
