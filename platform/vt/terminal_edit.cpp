// The VT400 editing functions (columns, rectangles, the screen checksum) and
// the reverse-wrapping cursor motion. Kept apart from the printing and
// scrolling paths, whose inlining into the parser's loop their code would
// otherwise compete with.
#include <algorithm>
#include <vector>

#include "platform/vt/terminal.h"

namespace korvik::vt {

// BS and CUB. Without reverse wrap a pending wrap is dropped and the cursor
// still moves, as in xterm. With it (and auto-wrap), a pending wrap takes
// the first step, and moving past the left margin goes on from the right
// margin of the row above: for 45 only while that row is soft-wrapped and
// not past the top margin; for 1045 over any row, and from the top margin
// to the bottom one.
void Terminal::cursor_left(uint32_t n) {
  Screen& s = screen();
  Cursor& c = s.cursor;
  const bool extended = mode(Mode::ReverseWrapExtended);
  const uint16_t left = c.x >= left_ ? left_ : 0;
  if (!(extended || mode(Mode::ReverseWrap)) || !mode(Mode::Autowrap)) {
    c.x = static_cast<uint16_t>(c.x - std::min<uint32_t>(n, c.x - left));
    c.pending_wrap = false;
    return;
  }
  if (c.pending_wrap) {
    --n;
    c.pending_wrap = false;
  }
  // From the margins' top left corner xterm goes to the bottom right one
  // whatever the count.
  if (extended && n > 0 && c.x == left_ && c.y == top_) {
    c.x = right_;
    c.y = bottom_;
    return;
  }
  for (;;) {
    const uint32_t step = std::min<uint32_t>(n, c.x - left);
    c.x = static_cast<uint16_t>(c.x - step);
    n -= step;
    if (n == 0) break;
    if (c.y == top_ && extended) {
      c.y = bottom_;
      c.x = right_;
      // From here every step goes one cell back around the margins: whole
      // rounds change nothing, so a huge count costs no more than one round.
      n = (n - 1) % (static_cast<uint32_t>(right_ - left + 1) * (bottom_ - top_ + 1u));
      continue;
    }
    if (c.y == top_ || c.y == 0 || (!extended && !s.active(c.y - 1).wrapped)) break;
    --c.y;
    c.x = right_;
    --n;
  }
}

// xterm's default checksum (DEC's): the low byte of each written cell's
// character (a space when invisible; a wide character's second half counts
// 0xff) plus 0x80 bold, 0x40 blink, 0x20 inverse and 0x10 a single
// underline (xterm draws no other style), negated.
// Erased cells count nothing, but for the first one of the rectangle (a
// space), and combining marks nothing.
uint16_t Terminal::checksum(uint16_t top, uint16_t left, uint16_t bottom, uint16_t right) const {
  const Screen& s = screen();
  uint32_t sum = 0;
  for (uint16_t y = top; y <= bottom; ++y) {
    const Row& row = s.active(y);
    for (uint16_t x = left; x <= right; ++x) {
      const Cell c = row.cells[x];
      if (c.cp == 0 && c.wide != kSpacerTail) {
        if (y == top && x == left) sum += ' ';
        continue;
      }
      const Style st = style_of(row, c.style);
      uint32_t ch = st.flags & kInvisible ? ' ' : c.cp == 0 ? 0xff : c.cp & 0xff;
      if (st.flags & kBold) ch += 0x80;
      if (st.flags & kBlink) ch += 0x40;
      if (st.flags & kInverse) ch += 0x20;
      if (st.underline == 1) ch += 0x10;
      sum += ch;
    }
  }
  return static_cast<uint16_t>(-sum);
}

bool Terminal::rect_param(const Sequence& s, size_t first, Rect& r) const {
  // In origin mode the numbers count from the margins, and the rectangle
  // ends at them; xterm adds the margin to a default top or left twice.
  const bool origin = mode(Mode::Origin);
  const int dy = origin ? top_ : 0, dx = origin ? left_ : 0;
  const int max_y = origin ? bottom_ : rows() - 1, max_x = origin ? right_ : cols() - 1;
  const int top = s.param(first, static_cast<uint16_t>(dy + 1)) - 1 + dy;
  const int left = s.param(first + 1, static_cast<uint16_t>(dx + 1)) - 1 + dx;
  const int bottom = std::min(s.raw(first + 2) ? s.raw(first + 2) - 1 + dy : max_y, max_y);
  const int right = std::min(s.raw(first + 3) ? s.raw(first + 3) - 1 + dx : max_x, max_x);
  if (top > bottom || left > right) return false;
  r = {static_cast<uint16_t>(top), static_cast<uint16_t>(left), static_cast<uint16_t>(bottom),
       static_cast<uint16_t>(right)};
  return true;
}

// DECIC, DECDC, and DECBI, DECFI at the margins: the cells from column x0 to
// the right margin of every row of the margins move right (n > 0) or left.
void Terminal::shift_columns(uint16_t x0, int n) {
  Screen& s = screen();
  for (uint16_t y = top_; y <= bottom_; ++y) shift_row(s.active(y), x0, n);
  s.cursor.pending_wrap = false;
}

// DECBI and DECFI: the cursor moves a column, or at the margin the columns
// of the margins move instead, when the cursor is inside them.
void Terminal::back_index() {
  Cursor& c = screen().cursor;
  if (level_ < 4) return;
  if (c.x != left_) {
    if (c.x > 0) --c.x;
    c.pending_wrap = false;
  } else if (c.y >= top_ && c.y <= bottom_) {
    shift_columns(left_, 1);
  }
}

void Terminal::forward_index() {
  Cursor& c = screen().cursor;
  if (level_ < 4) return;
  if (c.x != right_) {
    if (c.x + 1 < cols()) ++c.x;
    c.pending_wrap = false;
  } else if (c.y >= top_ && c.y <= bottom_) {
    shift_columns(left_, -1);
  }
}

// ---------------------------------------------------------------- rectangles

// The style id of `st` in `row`'s cells.
StyleId Terminal::style_id_in(Row& row, const Style& st) {
  const StyleId id = StyleTable::pack(st);
  if (id != 0 || st.is_default()) return id;
  if (st.hyperlink != 0) {
    if (styles_.should_collect()) collect_styles();
    return styles_.intern(st);
  }
  return row_style_id(row, st);
}

// Cells x0..x1 of `row` are about to be stored over (those not protected,
// when `selective`): the wide characters among them, and those cut at
// either end, are blanked whole and their extra code points dropped first,
// so no store then undoes one made before it.
void Terminal::open_cells(Row& row, uint16_t x0, uint16_t x1, bool selective) {
  for (uint16_t x = x0; x <= x1; ++x) {
    const Cell c = row.cells[x];
    if (selective && (c.flags & kCellProtected)) continue;
    if (c.wide != kNarrow) fix_wide_at(row, x);
    if (c.flags & kCellGrapheme) row.drop_extra(x);
  }
}

// DECFRA, DECERA, DECSERA: every cell of the rectangle becomes `cp` (its
// style the pen's, or the erase style), the protected ones kept when
// `selective`.
void Terminal::fill_rect(const Rect& r, uint32_t cp, bool pen, bool selective) {
  Screen& s = screen();
  for (uint16_t y = r.top; y <= r.bottom; ++y) {
    Row& row = s.active(y);
    open_cells(row, r.left, r.right, selective);
    const StyleId st = pen ? pen_id(row) : blank_style();
    const uint8_t flags = pen && s.cursor.protect ? kCellProtected : 0;
    for (uint16_t x = r.left; x <= r.right; ++x)
      if (!selective || !(row.cells[x].flags & kCellProtected))
        row.cells.at(x) = Cell::make(cp, st, kNarrow, flags);
    row.dirty = true;
  }
}

// DECCARA (reverse false) and DECRARA: SGR numbers from parameter `first`
// on, over the rectangle, or from its top left to its bottom right as a
// stream of text unless DECSACE asked for a rectangle.
void Terminal::change_attributes(const Rect& r, const Sequence& sq, size_t first, bool reverse) {
  // In the order given: later numbers undo earlier ones. DECRARA reverses
  // only what it names (xterm takes no 0 there).
  uint16_t set = 0, clear = 0;
  int underline = -1;  // unchanged, or the new value (DECRARA: 1 to reverse)
  auto change = [&](uint16_t flag, bool on) {
    set = on ? set | flag : set & ~flag;
    clear = on ? clear & ~flag : clear | flag;
  };
  if (sq.count <= first && !reverse) {
    change(kBold | kBlink | kInverse, false);
    underline = 0;
  }
  for (size_t i = first; i < sq.count; ++i) {
    const uint16_t p = sq.params[i];
    const uint16_t base = p >= 20 ? p - 20 : p;
    const uint16_t flag = base == 1 || p == 22 ? kBold
                          : base == 5          ? kBlink
                          : base == 7          ? kInverse
                                               : 0;
    if (reverse) {
      if (p == 4) underline = 1;
      if (flag != 0 && p < 20) set ^= flag;
    } else if (p == 0) {
      change(kBold | kBlink | kInverse, false);
      underline = 0;
    } else if (base == 4) {
      underline = p == 4;
    } else if (flag != 0) {
      change(flag, p < 20);
    }
  }
  Screen& s = screen();
  for (uint16_t y = r.top; y <= r.bottom; ++y) {
    Row& row = s.active(y);
    uint16_t x0 = r.left, x1 = r.right;
    if (!rect_extent_) {
      x0 = y == r.top ? r.left : 0;
      x1 = y == r.bottom ? r.right : static_cast<uint16_t>(cols() - 1);
    }
    for (uint16_t x = x0; x <= x1; ++x) {
      Cell& c = row.cells.at(x);
      Style st = row.style(c.style, styles_);
      if (reverse) {
        st.flags ^= set;
        if (underline == 1) st.underline = st.underline ? 0 : 1;
      } else {
        st.flags = static_cast<uint16_t>((st.flags & ~clear) | set);
        if (underline >= 0) st.underline = static_cast<uint8_t>(underline);
      }
      c.style = style_id_in(row, st);
    }
    row.dirty = true;
  }
}

// DECCRA: the source's cells (clipped, by way of a copy, so the two may
// overlap) to the rectangle of the same size at (top, left), clipped to
// `limit`.
void Terminal::copy_rect(const Rect& src, int top, int left, const Rect& limit) {
  Screen& s = screen();
  const int h = std::min(src.bottom - src.top, limit.bottom - top) + 1;
  const int w = std::min(src.right - src.left, limit.right - left) + 1;
  if (h <= 0 || w <= 0 || top > limit.bottom || left > limit.right) return;
  struct Held {
    Cell cell;
    Style style;
    std::vector<uint32_t> extra;
  };
  std::vector<Held> held;
  held.reserve(static_cast<size_t>(h) * static_cast<size_t>(w));
  for (int y = 0; y < h; ++y) {
    const Row& row = s.active(src.top + y);
    for (int x = 0; x < w; ++x) {
      const auto sx = static_cast<uint16_t>(src.left + x);
      Held c{row.cells[sx], row.style(row.cells[sx].style, styles_), {}};
      if (c.cell.flags & kCellGrapheme)
        if (auto* e = row.extra(sx)) c.extra = *e;
      held.push_back(std::move(c));
    }
  }
  for (int y = 0; y < h; ++y) {
    Row& row = s.active(top + y);
    open_cells(row, static_cast<uint16_t>(left), static_cast<uint16_t>(left + w - 1), false);
    for (int x = 0; x < w; ++x) {
      const auto dx = static_cast<uint16_t>(left + x);
      Held& c = held[static_cast<size_t>(y) * w + x];
      Cell cell = c.cell;
      cell.style = style_id_in(row, c.style);
      // Half a wide character at an edge is not copied.
      if ((cell.wide == kSpacerTail && x == 0) || (cell.wide == kWideHead && x == w - 1) ||
          cell.wide == kSpacerHead)
        cell = Cell::make(0, cell.style, kNarrow, cell.flags & kCellProtected);
      row.cells.at(dx) = cell;
      if ((cell.flags & kCellGrapheme) && !c.extra.empty()) row.extra_mut(dx) = std::move(c.extra);
    }
    row.dirty = true;
  }
}

}  // namespace korvik::vt
