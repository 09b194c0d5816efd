#include "platform/vt/screen.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/vt/kitty_graphics.h"

namespace korvik::vt {

Screen::Screen(uint16_t cols, uint16_t rows, uint64_t max_scrollback_bytes, bool alternate)
    : cols_(std::max<uint16_t>(cols, 1)),
      rows_(std::max<uint16_t>(rows, 1)),
      alternate_(alternate),
      max_bytes_(alternate ? 0 : max_scrollback_bytes) {
  // Only a scrollback of some size is worth arenas of its own.
  if (max_bytes_ >= kPoolMinScrollback) pool_ = std::make_unique<CellPool>();
  lines_ = RowRing(pool_.get());
  lines_.resize(rows_, CellAllocator(pool_.get()));
  lines_.for_each([&](Row& r) { r.reset(cols_, 0); });
  kitty = std::make_unique<KittyStorage>();
}

Screen::~Screen() {
  for (auto* p : pins_) {
    p->screen = nullptr;
    p->valid = false;
  }
  // The rows go next, and their cells with them.
  if (pool_) pool_->begin_teardown();
}

// Once a line at a full scrollback: kept in line there.
[[gnu::always_inline]] inline void Screen::release_front() {
  Row& front = lines_.front();
  if (front.style_refs) unref_row(front);
  sb_bytes_ -= std::min(front.bytes(), sb_bytes_);
}

void Screen::push_row(StyleId blank_style) {
  // The top active row enters the scrollback. Rows of the default style only
  // hold no references, and with one style in the table there is nothing to look at.
  Row& entered = lines_[lines_.size() - rows_];
  if (entered.styles.capacity() != 0) entered.styles.trim();
  sb_bytes_ += entered.bytes();
  if (styles_ && styles_->size() > 1) ref_row(entered);
  full_dirty = true;
  if (budget_used() <= max_bytes_) {
    lines_.push_back_spare().reset(cols_, blank_style);
    if (pool_) {
      // While the scrollback fills, a new row's cells mostly come from the
      // arena block after the last one's, and its object after the last
      // one's: those of a few lines from now are not in the cache yet. (An
      // address computed here is only a hint: it may be anything.)
      const Row& last = lines_.back();
      const auto cells = reinterpret_cast<uintptr_t>(last.cells.stored());
      const size_t bytes = (last.cells.capacity() * sizeof(Cell) + 63) & ~size_t{63};
      for (size_t off = 0; off < bytes; off += 64)
        __builtin_prefetch(reinterpret_cast<const void*>(cells + 4 * bytes + off), 1, 0);
      const auto object = reinterpret_cast<uintptr_t>(&last) + 4 * sizeof(Row);
      __builtin_prefetch(reinterpret_cast<const void*>(object), 1, 0);
      __builtin_prefetch(reinterpret_cast<const void*>(object + 64), 1, 0);
    }
    return;
  }
  // Over the budget: the oldest row (perhaps the one that just entered)
  // leaves, and its storage becomes the new bottom row in place.
  release_front();
  Row& fresh = lines_.cycle_front();
  if (lines_.size() > rows_ + 3u) {
    // Rows are recycled oldest first and are cold by then: fetch the one
    // recycled a few lines from now, so the fetch overlaps this line's work.
    // All of its cells: how many it stored says nothing of how many the
    // line it takes will write.
    const Row& next = lines_[3];
    auto* p = reinterpret_cast<const char*>(next.cells.stored());
    const size_t bytes = next.cells.size() * sizeof(Cell);
    for (size_t off = 0; off < bytes; off += 128) {
      __builtin_prefetch(p + off, 1, 0);
      __builtin_prefetch(p + off + 64, 1, 0);
    }
    // And the list of its own styles (a miss for each line otherwise).
    next.styles.prefetch();
  }
  fresh.reset(cols_, blank_style);
  ++dropped_;
  // More rows go only when the new one outweighs the old.
  if (budget_used() > max_bytes_) trim_scrollback();
  if (!pins_.empty() || (kitty && !kitty->placements.empty()) || viewport_top) after_drop();
}

void Screen::after_drop() {
  if (!pins_.empty()) invalidate_pins_below(dropped_);
  if (kitty && !kitty->placements.empty()) kitty->drop_rows_below(dropped_);
  if (viewport_top && *viewport_top < dropped_) viewport_top = dropped_;
}

void Screen::trim_scrollback() {
  bool dropped_any = false;
  while (budget_used() > max_bytes_ && lines_.size() > rows_) {
    release_front();
    lines_.drop_front_to_spare();
    ++dropped_;
    dropped_any = true;
  }
  if (lines_.size() == rows_) sb_bytes_ = 0;
  if (dropped_any) after_drop();
}

void Screen::invalidate_pins_below(uint64_t global_row) {
  for (auto* p : pins_)
    if (p->valid && p->row < global_row) p->valid = false;
}

void Screen::rotate_up(uint16_t y0, uint16_t y1, uint16_t n, StyleId blank_style) {
  if (y0 > y1) return;
  size_t h = y1 - y0 + 1u;
  n = static_cast<uint16_t>(std::min<size_t>(n, h));
  size_t base = lines_.size() - rows_;
  lines_.rotate(base + y0, base + y0 + n, base + y0 + h);
  for (size_t i = h - n; i < h; ++i) lines_[base + y0 + i].reset(cols_, blank_style);
  for (size_t i = 0; i < h; ++i) lines_[base + y0 + i].dirty = true;
  uint64_t g0 = dropped_ + base + y0;
  for (auto* p : pins_) {
    if (!p->valid || p->row < g0 || p->row >= g0 + h) continue;
    if (p->row < g0 + n)
      p->valid = false;
    else
      p->row -= n;
  }
}

void Screen::rotate_down(uint16_t y0, uint16_t y1, uint16_t n, StyleId blank_style) {
  if (y0 > y1) return;
  size_t h = y1 - y0 + 1u;
  n = static_cast<uint16_t>(std::min<size_t>(n, h));
  size_t base = lines_.size() - rows_;
  lines_.rotate(base + y0, base + y0 + h - n, base + y0 + h);
  for (size_t i = 0; i < n; ++i) lines_[base + y0 + i].reset(cols_, blank_style);
  for (size_t i = 0; i < h; ++i) lines_[base + y0 + i].dirty = true;
  uint64_t g0 = dropped_ + base + y0;
  for (auto* p : pins_) {
    if (!p->valid || p->row < g0 || p->row >= g0 + h) continue;
    if (p->row >= g0 + h - n)
      p->valid = false;
    else
      p->row += n;
  }
}

void Screen::clear_scrollback() {
  size_t n = scrollback();
  for (size_t i = 0; i < n; ++i) {
    if (styles_) unref_row(lines_.front());
    lines_.take_front();
  }
  dropped_ += n;
  sb_bytes_ = 0;
  invalidate_pins_below(dropped_);
  if (kitty) kitty->drop_rows_below(dropped_);
  viewport_top.reset();
  full_dirty = true;
}

void Screen::clear_all(StyleId blank_style) {
  for (size_t y = 0; y < rows_; ++y) active(y).reset(cols_, blank_style);
  full_dirty = true;
}

size_t Screen::viewport_first() const {
  size_t bottom = lines_.size() - rows_;
  if (!viewport_top) return bottom;
  uint64_t idx = *viewport_top - dropped_;
  return static_cast<size_t>(std::min<uint64_t>(idx, bottom));
}

void Screen::scroll_viewport(int64_t delta) {
  int64_t bottom = static_cast<int64_t>(lines_.size() - rows_);
  int64_t cur = static_cast<int64_t>(viewport_first());
  int64_t next = std::clamp<int64_t>(cur + delta, 0, bottom);
  if (next == bottom)
    viewport_top.reset();
  else
    viewport_top = dropped_ + static_cast<uint64_t>(next);
  if (next != cur) {
    full_dirty = true;
    if (kitty && !kitty->placements.empty()) kitty->dirty = true;
  }
}

PinData* Screen::pin_new(uint64_t global_row, uint16_t x) {
  auto* p = new PinData{this, global_row, x, true};
  pins_.push_back(p);
  return p;
}

void Screen::pin_free(PinData* p) {
  pins_.erase(std::remove(pins_.begin(), pins_.end(), p), pins_.end());
}

void Screen::mark_styles(StyleTable& styles) const {
  for (size_t y = 0; y < rows_; ++y) {
    const RowCells& cells = active(y).cells;
    for (size_t x = 0; x < cells.used(); ++x) styles.mark(cells.stored()[x].style);
    if (cells.used() < cells.size()) styles.mark(cells.blank());
  }
}

// A full list drops the styles no cell uses once it is as long as the row's
// stored cells (the pass over them is then paid for by as many additions),
// and grows when that leaves less than half of it free. A list at its
// largest stays as it is: the row's further styles go to the table.
// (A row's blanks are of the pen's background only, which an id holds.)
bool Row::make_room() {
  if (styles.capacity() >= RowStyles::kMax) return false;
  const uint32_t n = styles.size();
  if (n >= std::max<uint32_t>(16, cells.used())) {
    std::vector<uint32_t> to(n, UINT32_MAX);
    Cell* c = cells.store_to(cells.used());
    const size_t used = cells.used();
    for (size_t x = 0; x < used; ++x)
      if (row_style::is(c[x].style) && row_style::index(c[x].style) < n)
        to[row_style::index(c[x].style)] = 0;
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; ++i)
      if (to[i] == 0) {
        styles.move_entry(k, i);
        to[i] = k++;
      }
    styles.truncate(k);
    for (size_t x = 0; x < used; ++x)
      if (row_style::is(c[x].style))
        c[x].style = row_style::index(c[x].style) < n
                         ? row_style::kBit | to[row_style::index(c[x].style)]
                         : 0;
    if (k * 2 <= styles.capacity()) return true;
  }
  return styles.grow() || !styles.full();
}

namespace {

// Calls f with the style of each run of equal style that has a table entry
// (not the default, not held in its id), in order; true when it called f.
// Eight styles a step are compared with the ones before them, and the runs
// of styles held in their ids are dropped from the same masks: with colour
// changing every few cells most runs are such, and a call and a test per run
// (on random data, mispredicted) cost more than the masks.
template <class F>
bool for_each_style_run(const Row& r, F&& f) {
  const Cell* c = r.cells.stored();
  const size_t n = r.cells.used();
  bool any = false;
  size_t i = 0;
  StyleId prev = 0;
  auto interned = [](StyleId id) { return StyleTable::is_tabled(id); };
#if defined(__SSE2__)
  // Styles of cells at p..p+3 (the style is the high word of each cell).
  auto styles4 = [](const Cell* p) {
    auto* q = reinterpret_cast<const __m128i*>(p);
    __m128 lo = _mm_castsi128_ps(_mm_loadu_si128(q)), hi = _mm_castsi128_ps(_mm_loadu_si128(q + 1));
    return _mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
  };
  // Bit k: the style at k differs from the one before it (lane 3 of `last`)
  // and is in the table: above 0 and below the row's ids, as signed words
  // (the inline bit is the sign bit).
  const __m128i zero = _mm_setzero_si128(), row_ids = _mm_set1_epi32(row_style::kBit);
  auto changes4 = [&](__m128i cur, __m128i last) {
    __m128i before = _mm_or_si128(_mm_slli_si128(cur, 4), _mm_srli_si128(last, 12));
    const __m128i tabled = _mm_and_si128(_mm_cmpgt_epi32(cur, zero), _mm_cmplt_epi32(cur, row_ids));
    const __m128i take = _mm_andnot_si128(_mm_cmpeq_epi32(cur, before), tabled);
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(take)));
  };
  auto take = [&](size_t base, unsigned change) {
    any = any || change != 0;
    for (; change != 0; change &= change - 1)
      f(c[base + static_cast<unsigned>(__builtin_ctz(change))].style);
  };
  __m128i last = zero;
  for (; i + 8 <= n; i += 8) {
    __m128i a = styles4(c + i), b = styles4(c + i + 4);
    take(i, changes4(a, last) | changes4(b, a) << 4);
    last = b;
  }
  for (; i + 4 <= n; i += 4) {
    __m128i a = styles4(c + i);
    take(i, changes4(a, last));
    last = a;
  }
  if (i > 0) prev = c[i - 1].style;
#endif
  for (; i < n; ++i)
    if (c[i].style != prev) {
      prev = c[i].style;
      if (interned(prev)) {
        any = true;
        f(prev);
      }
    }
  // The blanks past the stored cells: one more run unless they continue the last.
  if (n < r.cells.size() && r.cells.blank() != prev && interned(r.cells.blank())) {
    any = true;
    f(r.cells.blank());
  }
  return any;
}

}  // namespace

// One reference per run of equal style, taken and dropped by the same rule
// (a scrollback row does not change while it holds them).
void Screen::ref_row(Row& r) {
  if (styles_->size() == 1) return;  // only the default style exists
  r.style_refs = for_each_style_run(r, [&](StyleId id) { styles_->ref(id); });
}

void Screen::unref_row(Row& r) {
  if (!r.style_refs) return;
  r.style_refs = false;
  for_each_style_run(r, [&](StyleId id) { styles_->unref(id); });
}

void Screen::recount_styles() {
  if (!styles_) return;
  styles_->reset_refs();
  lines_.for_each([](Row& r) { r.style_refs = false; });
  for (size_t i = 0; i + rows_ < lines_.size(); ++i) ref_row(lines_[i]);
}

void Screen::resize(uint16_t cols, uint16_t rows, bool reflow_lines) {
  cols = std::max<uint16_t>(cols, 1);
  rows = std::max<uint16_t>(rows, 1);
  if (cols != cols_) {
    if (reflow_lines && !alternate_) {
      reflow(cols);
    } else {
      lines_.for_each([&](Row& r) {
        if (cols < r.cells.size()) {
          if (r.cells[cols - 1].wide == kWideHead)
            r.cells.at(cols - 1) = Cell::make(0, r.cells[cols - 1].style, kNarrow, 0);
          r.graphemes.erase_if([&](auto& g) { return g.first >= cols; });
        }
        r.cells.resize(cols);
        r.wrapped = r.wrap_cont = false;
        r.dirty = true;
      });
      cols_ = cols;
    }
  }
  if (rows != rows_) resize_rows(rows);
  cursor.x = std::min<uint16_t>(cursor.x, cols_ - 1);
  cursor.y = std::min<uint16_t>(cursor.y, rows_ - 1);
  if (cursor.x != cols_ - 1) cursor.pending_wrap = false;
  saved.x = std::min<uint16_t>(saved.x, cols_ - 1);
  saved.y = std::min<uint16_t>(saved.y, rows_ - 1);
  sb_bytes_ = 0;
  for (size_t i = 0; i + rows_ < lines_.size(); ++i) sb_bytes_ += lines_[i].bytes();
  recount_styles();
  trim_scrollback();
  viewport_top.reset();
  full_dirty = true;
}

static bool row_blank(const Row& r) {
  const RowCells& cells = r.cells;
  for (size_t x = 0; x < cells.used(); ++x)
    if (!cells.stored()[x].empty() || cells.stored()[x].style != 0) return false;
  return cells.used() == cells.size() || cells.blank() == 0;
}

void Screen::resize_rows(uint16_t rows) {
  if (rows > rows_) {
    uint16_t grow = rows - rows_;
    // Pull rows back from the scrollback first (the screen grows upwards).
    size_t pull = alternate_ ? 0 : std::min<size_t>(grow, scrollback());
    for (size_t i = 0; i < pull; ++i) {
      size_t idx = lines_.size() - rows_ - 1 - i;
      sb_bytes_ -= std::min(sb_bytes_, lines_[idx].bytes());
    }
    cursor.y = static_cast<uint16_t>(cursor.y + pull);
    saved.y = static_cast<uint16_t>(saved.y + pull);
    for (size_t i = pull; i < grow; ++i) lines_.push_back(new_row(cols_));
    rows_ = rows;
  } else {
    uint16_t shrink = rows_ - rows;
    // Blank rows below the cursor go first, then rows move into the scrollback.
    while (shrink > 0 && cursor.y < rows_ - 1 && row_blank(lines_.back())) {
      lines_.pop_back();
      --rows_;
      --shrink;
    }
    if (shrink > 0) {
      cursor.y = cursor.y >= shrink ? static_cast<uint16_t>(cursor.y - shrink) : 0;
      saved.y = saved.y >= shrink ? static_cast<uint16_t>(saved.y - shrink) : 0;
      rows_ = rows;
      if (alternate_) {
        while (lines_.size() > rows_) {
          lines_.take_front();
          ++dropped_;
        }
        invalidate_pins_below(dropped_);
      }
    }
  }
}

namespace {
// The style of `c` when it is a blank narrow cell (0 for text or a wide part).
StyleId fill_style(Cell c) { return c.empty() && c.wide == kNarrow ? c.style : 0; }

struct LogicalCell {
  Cell cell;
  const std::vector<uint32_t>* extra;
  const Row* row;  // the row it comes from, whose styles its id may index
};
}  // namespace

bool Screen::copy_fitting_row(size_t index, uint16_t cols, RowRing& out) const {
  const Row& row = lines_[index];
  const RowCells& rc = row.cells;
  // Styled blanks at the end are a fill that the long way places.
  if (fill_style(rc[rc.size() - 1]) != 0) return false;
  const Cell* src = rc.stored();
  size_t len = rc.used();
  while (len > 0 && src[len - 1].empty() && src[len - 1].style == 0 && src[len - 1].wide == kNarrow)
    --len;
  if (len > cols) return false;
  // A pin past the text moves to its end: the long way places it.
  for (auto* p : pins_)
    if (p->valid && p->row == dropped_ + index) return false;
  // Wide characters only as whole pairs; the long way mends anything else.
  for (size_t x = 0; x < len; ++x) {
    const uint32_t w = src[x].wide;
    if (w == kNarrow) continue;
    if (w != kWideHead || x + 1 >= len || src[x + 1].wide != kSpacerTail) return false;
    ++x;
  }
  Row copy = new_row(cols);
  copy.styles = row.styles;
  if (len > 0) {
    Cell* dst = copy.cells.span(0, static_cast<uint16_t>(len));
    std::copy(src, src + len, dst);
    for (size_t x = 0; x < len; ++x) {
      if (dst[x].flags & kCellGrapheme) {
        if (auto* extra = row.extra(static_cast<uint16_t>(x)))
          copy.extra_mut(static_cast<uint16_t>(x)) = *extra;
        else
          dst[x].flags &= static_cast<uint8_t>(~kCellGrapheme);
      }
      if (dst[x].wide == kWideHead) dst[x + 1] = Cell::make(0, dst[x].style, kSpacerTail, 0);
    }
  }
  out.push_back(std::move(copy));
  return true;
}

void Screen::reflow(uint16_t cols) {
  // Logical lines: runs of rows joined by soft wraps.
  size_t cursor_line_idx = lines_.size() - rows_ + cursor.y;
  bool was_pending = cursor.pending_wrap;
  RowRing out(pool_.get());
  std::vector<LogicalCell> cells;
  uint64_t new_cursor_row = 0;
  uint16_t new_cursor_x = 0;
  struct PinMove {
    PinData* pin;
    size_t new_row;
    uint16_t x;
  };
  std::vector<PinMove> moves;
  std::vector<std::pair<size_t, PinData*>> pin_src;  // (offset key) filled per line
  size_t i = 0;
  while (i < lines_.size()) {
    size_t first = i;
    while (i < lines_.size() && lines_[i].wrapped && i + 1 < lines_.size()) ++i;
    size_t last = i++;
    // Most lines (a whole scrollback of short ones) are one row that fits the new
    // width: its stored cells are copied as they are.
    if (first == last && first != cursor_line_idx && copy_fitting_row(first, cols, out)) continue;
    cells.clear();
    long cursor_off = -1;
    pin_src.clear();
    for (size_t r = first; r <= last; ++r) {
      const Row& row = lines_[r];
      size_t n = row.cells.size();
      if (r < last && n > 0 && row.cells[n - 1].wide == kSpacerHead) --n;
      if (r == cursor_line_idx) cursor_off = static_cast<long>(cells.size() + cursor.x);
      for (auto* p : pins_)
        if (p->valid && p->row == dropped_ + r)
          pin_src.emplace_back(cells.size() + std::min<size_t>(p->x, n ? n - 1 : 0), p);
      for (size_t x = 0; x < n; ++x) {
        const Cell& c = row.cells[x];
        cells.push_back(
            {c, (c.flags & kCellGrapheme) ? row.extra(static_cast<uint16_t>(x)) : nullptr, &row});
      }
    }
    // Drop trailing blanks (keeping the cursor's cell on its line). Blanks of
    // one style that end the last row (a background an erase or a scroll gave
    // them) are no text: they fill the end of the line's last row at the new
    // width too, instead of running on as cells of their own.
    size_t len = cells.size();
    size_t keep = cursor_off >= 0 ? static_cast<size_t>(cursor_off) + 1 : 0;
    const Row& tail_row = lines_[last];
    const StyleId tail_style = len > 0 ? fill_style(cells[len - 1].cell) : 0;
    // (A row's own style ids mean nothing in another row: the fill stays in the last.)
    while (len > keep && cells[len - 1].cell.empty() && cells[len - 1].cell.wide == kNarrow &&
           cells[len - 1].cell.style == tail_style &&
           (tail_style == 0 || cells[len - 1].row == &tail_row))
      --len;
    if (cursor_off >= 0 && static_cast<size_t>(cursor_off) >= len)
      len = std::min<size_t>(cursor_off + 1, cells.size());
    // Emit rows of the new width.
    size_t start_row = out.size();
    Row cur = new_row(cols);
    uint16_t x = 0;
    size_t pin_i = 0;
    std::sort(pin_src.begin(), pin_src.end(), [](auto& a, auto& b) { return a.first < b.first; });
    auto place = [&](size_t k, size_t row_idx, uint16_t cx) {
      if (static_cast<long>(k) == cursor_off) {
        new_cursor_row = row_idx;
        new_cursor_x = cx;
      }
      while (pin_i < pin_src.size() && pin_src[pin_i].first <= k)
        moves.push_back({pin_src[pin_i++].second, row_idx, cx});
    };
    for (size_t k = 0; k < len; ++k) {
      const LogicalCell& lc = cells[k];
      if (lc.cell.wide == kSpacerTail) {
        place(k, out.size(), x ? x - 1 : 0);
        continue;
      }
      uint16_t w = lc.cell.wide == kWideHead ? 2 : 1;
      if (lc.cell.wide == kSpacerHead) continue;
      if (x + w > cols) {
        if (w == 2 && x < cols) cur.cells.at(x) = Cell::make(0, 0, kSpacerHead, 0);
        cur.wrapped = true;
        out.push_back(std::move(cur));
        cur = new_row(cols);
        cur.wrap_cont = true;
        x = 0;
      }
      // A row holds at most one style per cell: its list has room for each.
      const StyleId style = cur.adopt(lc.cell.style, *lc.row);
      if (w == 2 && cols < 2) {
        place(k, out.size(), x);
        cur.cells.at(x) = Cell::make(0, style, kNarrow, 0);
        ++x;
        continue;
      }
      place(k, out.size(), x);
      Cell& out = cur.cells.at(x);
      out = lc.cell;
      out.style = style;
      if (lc.extra)
        cur.extra_mut(x) = *lc.extra;
      else
        out.flags &= static_cast<uint8_t>(~kCellGrapheme);
      if (w == 2) cur.cells.at(x + 1) = Cell::make(0, style, kSpacerTail, 0);
      x = static_cast<uint16_t>(x + w);
    }
    place(SIZE_MAX - 1, out.size(), x ? x - 1 : 0);
    if (cursor_off >= 0 && static_cast<size_t>(cursor_off) >= len) {
      new_cursor_row = out.size();
      new_cursor_x = static_cast<uint16_t>(std::min<size_t>(x, cols - 1));
    }
    if (tail_style != 0 && x < cols) cur.cells.blank_from(x, cur.adopt(tail_style, tail_row));
    out.push_back(std::move(cur));
    (void)start_row;
  }
  // The cursor row must stay in the active area: drop blank rows below it,
  // then trailing rows that do not fit.
  size_t cur_row = static_cast<size_t>(new_cursor_row);
  while (out.size() > cur_row + 1 && out.size() > rows_ && row_blank(out.back())) out.pop_back();
  while (out.size() > cur_row + rows_) out.pop_back();
  while (out.size() < rows_) out.push_back(new_row(cols));
  for (auto& m : moves) {
    if (m.new_row >= out.size()) {
      m.pin->valid = false;
      continue;
    }
    m.pin->row = dropped_ + m.new_row;
    m.pin->x = std::min<uint16_t>(m.x, cols - 1);
  }
  lines_ = std::move(out);
  cols_ = cols;
  cursor.y = static_cast<uint16_t>(cur_row - (lines_.size() - rows_));
  cursor.x = std::min<uint16_t>(new_cursor_x, cols - 1);
  // A pending wrap means "after the last character": keep that meaning.
  if (was_pending && cursor.x + 1 < cols) {
    ++cursor.x;
    cursor.pending_wrap = false;
  } else {
    cursor.pending_wrap = was_pending;
  }
}

}  // namespace korvik::vt
