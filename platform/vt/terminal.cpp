#include "platform/vt/terminal.h"

#include <algorithm>
#include <cstring>

#include "platform/vt/kitty_graphics.h"
#include "platform/vt/unicode.h"

namespace korvik::vt {

const std::vector<ModeInfo>& mode_table() {
  static const std::vector<ModeInfo> t = {
      {1, false, Mode::CursorKeys, false},
      {3, false, Mode::Column132, false},
      {5, false, Mode::ReverseVideo, false},
      {6, false, Mode::Origin, false},
      {7, false, Mode::Autowrap, true},
      {9, false, Mode::Mouse9, false},
      {12, false, Mode::CursorBlink, false},
      {25, false, Mode::CursorVisible, true},
      {40, false, Mode::AllowColumns, false},
      {41, false, Mode::MoreFix, false},
      {45, false, Mode::ReverseWrap, false},
      {47, false, Mode::AltScreen47, false},
      {66, false, Mode::Keypad, false},
      {69, false, Mode::LeftRightMargins, false},
      {95, false, Mode::NoClearColumns, false},
      {1000, false, Mode::Mouse1000, false},
      {1002, false, Mode::Mouse1002, false},
      {1003, false, Mode::Mouse1003, false},
      {1004, false, Mode::Focus, false},
      {1005, false, Mode::Mouse1005, false},
      {1006, false, Mode::Mouse1006, false},
      {1007, false, Mode::AltScroll, false},
      {1015, false, Mode::Mouse1015, false},
      {1016, false, Mode::Mouse1016, false},
      {1045, false, Mode::ReverseWrapExtended, false},
      {1047, false, Mode::AltScreen1047, false},
      {1048, false, Mode::SaveCursor1048, false},
      {1049, false, Mode::AltScreen1049, false},
      {2004, false, Mode::BracketedPaste, false},
      {2026, false, Mode::SyncOutput, false},
      {2027, false, Mode::Grapheme, true},
      {4, false, Mode::SmoothScroll, false},
      {18, false, Mode::PrintFormFeed, false},
      {19, false, Mode::PrintExtent, false},
      {35, false, Mode::FontShift, true},
      {42, false, Mode::Nrcs, false},
      {67, false, Mode::BackarrowKey, false},
      {4, true, Mode::Insert, false},
      {20, true, Mode::Lnm, false},
  };
  return t;
}

namespace {

// Room the style table takes at most in one step: 32 MiB of entries.
constexpr uint64_t kMostExpectedStyles = 1u << 20;

// DEC special graphics for 0x5f-0x7e.
constexpr uint16_t kDecSpecial[32] = {
    0x00a0, 0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0, 0x00b1, 0x2424, 0x240b,
    0x2518, 0x2510, 0x250c, 0x2514, 0x253c, 0x23ba, 0x23bb, 0x2500, 0x23bc, 0x23bd, 0x251c,
    0x2524, 0x2534, 0x252c, 0x2502, 0x2264, 0x2265, 0x03c0, 0x2260, 0x00a3, 0x00b7};

uint32_t map_charset(uint8_t set, uint32_t cp) {
  if (set == Charsets::DecSpecial && cp >= 0x5f && cp <= 0x7e) return kDecSpecial[cp - 0x5f];
  if (set == Charsets::Uk && cp == '#') return 0x00a3;
  return cp;
}

}  // namespace

Terminal::Terminal(uint16_t cols, uint16_t rows, uint64_t max_scrollback)
    : max_scrollback_(max_scrollback) {
  cols = std::max<uint16_t>(cols, 1);
  rows = std::max<uint16_t>(rows, 1);
  screens_[0] = std::make_unique<Screen>(cols, rows, max_scrollback, false);
  screens_[0]->set_style_refs(&styles_);
  styles_.expect_styles(static_cast<size_t>(
      std::min<uint64_t>(max_scrollback / StyleTable::kStyleBytes + 2 * StyleTable::kMinCollect,
                         kMostExpectedStyles)));
  screens_[1] = std::make_unique<Screen>(cols, rows, 0, true);
  set_active(0);
  kitty_ = std::make_unique<KittyHandler>(*this);
  for (auto& m : mode_table()) modes_[static_cast<size_t>(m.mode)] = m.initial;
  tabstops.assign(cols, false);
  for (size_t i = 8; i < cols; i += 8) tabstops[i] = true;
  reset_margins();
}

Terminal::~Terminal() = default;

void Terminal::write(const uint8_t* data, size_t len) { parser_.feed(*this, data, len); }

void Terminal::reset_margins() {
  top_ = 0;
  bottom_ = static_cast<uint16_t>(rows() - 1);
  left_ = 0;
  right_ = static_cast<uint16_t>(cols() - 1);
}

StyleId Terminal::intern_pen(Row& row) {
  Cursor& c = screen().cursor;
  if (pen_dirty_ != kPenRow) {
    if (styles_.should_collect()) collect_styles();
    const StyleId id = StyleTable::pack(c.pen);
    if (id != 0 || c.pen.is_default() || c.pen.hyperlink != 0) {
      c.pen_id = id != 0 || c.pen.is_default() ? id : styles_.intern(c.pen);
      pen_dirty_ = false;
      return c.pen_id;
    }
    c.pen_id = 0;
    pen_dirty_ = kPenRow;
  }
  return row_style_id(row, c.pen);
}

// A style that fits no id and has no hyperlink: the row's own, or, in a row
// that can hold no more, the table's.
StyleId Terminal::row_style_id(Row& row, const Style& s) {
  if (const StyleId id = row.own_style(s)) return id;
  if (styles_.should_collect()) collect_styles();
  return styles_.intern(s);
}

StyleId Terminal::blank_style() {
  const Style& pen = screen().cursor.pen;
  if (pen.bg.kind == Color::Default) return 0;
  Style s;
  s.bg = pen.bg;
  if (styles_.should_collect()) collect_styles();
  return styles_.intern(s);
}

// Frees the styles (and hyperlinks) nothing can show any more. The
// scrollback's references are counted as rows come and go, so only the
// active areas and the pens are looked at here.
void Terminal::collect_styles() {
  styles_.begin_mark();
  for (auto& s : screens_) {
    s->mark_styles(styles_);
    styles_.mark(s->cursor.pen_id);
    styles_.mark_link(s->cursor.pen.hyperlink);
    styles_.mark_link(s->saved.pen.hyperlink);
  }
  styles_.sweep();
  pen_dirty_ = true;
}

// ---------------------------------------------------------------- printing

void Terminal::fix_wide_at(Row& row, uint16_t x, uint32_t cp) {
  // Half of a wide character is about to change: blank both halves.
  const Cell c = row.cells[x];
  if (c.wide == kWideHead && x + 1u < row.cells.size()) {
    clear_cell(row, static_cast<uint16_t>(x + 1), row.cells[x + 1].style);
    clear_cell(row, x, c.style);
    row.cells.at(static_cast<uint16_t>(x + 1)).cp = cp;
  } else if (c.wide == kSpacerTail && x > 0) {
    clear_cell(row, static_cast<uint16_t>(x - 1), row.cells[x - 1].style);
    clear_cell(row, x, c.style);
    row.cells.at(static_cast<uint16_t>(x - 1)).cp = cp;
  }
}

// Only a wide or combined cell under a new one needs more than a store.
void Terminal::take_cell(Row& row, uint16_t x) {
  const Cell old = row.cells[x];
  if (old.wide != kNarrow) fix_wide_at(row, x);
  if (old.flags & kCellGrapheme) row.drop_extra(x);
}

void Terminal::clear_cell(Row& row, uint16_t x, StyleId style) {
  Cell& c = row.cells.at(x);
  if (c.flags & kCellGrapheme) row.drop_extra(x);
  c = Cell::make(0, style, kNarrow, 0);
}

void Terminal::wrap_now() {
  Screen& s = screen();
  s.active(s.cursor.y).wrapped = true;
  index();
  s.cursor.x = left_;
  s.active(s.cursor.y).wrap_cont = true;
  s.cursor.pending_wrap = false;
}

// Cells x0..x1 of stored ones are about to be overwritten with narrow ones: a
// wide character cut at either end, and the extra code points, go.
void Terminal::take_span(Row& row, uint16_t x0, uint16_t x1) {
  const Cell* old = row.cells.stored();
  if (old[x0].wide == kSpacerTail) fix_wide_at(row, x0);
  if (x1 < row.cells.used() && old[x1].wide == kWideHead) fix_wide_at(row, x1);
  if (!row.graphemes.empty())
    row.graphemes.erase_if([&](auto& g) { return g.first >= x0 && g.first <= x1; });
}

namespace {

// Overwriting x0..x1 of a row with narrow cells takes more than the stores.
inline bool span_takes_more(const Row& row, uint16_t x0, uint16_t x1) {
  const uint16_t used = row.cells.used();
  if (x0 >= used) return false;  // only stored cells hold wide halves or extras
  const Cell* old = row.cells.stored();
  return old[x0].wide == kSpacerTail || (x1 < used && old[x1].wide == kWideHead) ||
         !row.graphemes.empty();
}

}  // namespace

// In line at its callers: for a line of text the call cost as much as its checks.
[[gnu::always_inline]] inline void Terminal::print_ascii_row(Row& row, uint16_t x0,
                                                             const uint8_t* p, size_t k,
                                                             const uint8_t* end, StyleId st,
                                                             uint8_t flags) {
  if (k == 0) return;
  uint16_t x1 = static_cast<uint16_t>(x0 + k - 1);
  if (span_takes_more(row, x0, x1)) [[unlikely]]
    take_span(row, x0, x1);
  Cell* cells = row.cells.span(x0, static_cast<uint16_t>(x1 + 1));
  static_assert(sizeof(Cell) == 8,
                "code point, width and flags in the low word, style in the high word");
  auto* out = reinterpret_cast<unsigned char*>(cells + x0);
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen cells per step: the bytes widened to 16 bits, paired with the
  // flags' half of the low word, then with the style word. A tail of 8 to 15
  // cells takes a step of 8 ending at the last cell (the overlap stores the
  // same cells twice).
  const __m128i zero = _mm_setzero_si128();
  const __m128i flag16 = _mm_set1_epi16(static_cast<short>(flags << 7));
  const __m128i style = _mm_set1_epi32(static_cast<int>(st));
  auto store8 = [&](__m128i b16, unsigned char* o8) {
    __m128i a = _mm_unpacklo_epi16(b16, flag16), b = _mm_unpackhi_epi16(b16, flag16);
    auto* o = reinterpret_cast<__m128i*>(o8);
    _mm_storeu_si128(o, _mm_unpacklo_epi32(a, style));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi32(a, style));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi32(b, style));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi32(b, style));
  };
  for (; i + 16 <= k; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    store8(_mm_unpacklo_epi8(v, zero), out + i * sizeof(Cell));
    store8(_mm_unpackhi_epi8(v, zero), out + (i + 8) * sizeof(Cell));
  }
  if (k - i >= 8) {
    store8(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i)), zero),
           out + i * sizeof(Cell));
    i += 8;
  }
  if (i < k && k >= 8) {
    i = k - 8;
    store8(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i)), zero),
           out + i * sizeof(Cell));
    i = k;
  }
  // Left only for a short run (2 to 6 cells with colour changing every few
  // characters). When it ends the row's stored cells, with 8 bytes readable
  // and room for 8 cells, all 8 are stored at once, without a loop whose end
  // a branch must guess: those past the run are past the stored cells, never read.
  if (i < k && end - p >= 8 && x0 + 8u <= row.cells.size() && row.cells.used() == x0 + k) {
    store8(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero), out);
    i = k;
  }
#else
  (void)end;
#endif
  // One 64-bit store per cell: code point, style, width 0, flags. Made here,
  // for the tail only: made at the top, it was worked out ahead of the
  // vector stores on every run of text.
  const uint64_t hi = static_cast<uint64_t>(st) << 32 | static_cast<uint64_t>(flags) << 23;
  for (; i < k; ++i) {
    uint64_t v = hi | p[i];
    std::memcpy(out + i * sizeof(Cell), &v, sizeof v);
  }
  row.dirty = true;
}

// In line in the parser's loop (its only caller, in this file): a line of
// text cost as much in the call as in its checks.
[[gnu::always_inline]] inline void Terminal::print_ascii(const uint8_t* p, size_t n,
                                                         const uint8_t* end) {
  Screen& s = screen();
  Cursor& c = s.cursor;
  // The common case: ASCII as it is, no insert mode, and the run ends before
  // the margin.
  if (c.cs.single_shift < 0 && c.cs.g[c.cs.gl] == Charsets::Ascii && !mode(Mode::Insert) &&
      !c.pending_wrap && !pen_dirty_) {
    uint16_t right = c.x <= right_ ? right_ : static_cast<uint16_t>(s.cols() - 1);
    if (n <= static_cast<size_t>(right - c.x)) {
      print_ascii_row(s.active(c.y), c.x, p, n, end, c.pen_id, c.protect ? kCellProtected : 0);
      c.x = static_cast<uint16_t>(c.x + n);
      last_cp_ = p[n - 1];
      text_ = kCharAlone;  // the cell before the cursor is the last character written
      return;
    }
    print_ascii_other<true>(p, n, end);
    return;
  }
  print_ascii_other<false>(p, n, end);
}

// Known: what print_ascii tested holds (ASCII as it is, no insert mode, no
// wrap pending, the pen's id known), and only the run's length kept it from
// its quick form.
template <bool Known>
void Terminal::print_ascii_other(const uint8_t* p, size_t n, const uint8_t* end) {
  Screen& s = screen();
  Cursor& c = s.cursor;
  if (!Known &&
      (c.cs.single_shift >= 0 || c.cs.g[c.cs.gl] != Charsets::Ascii || mode(Mode::Insert))) {
    for (size_t i = 0; i < n; ++i) print(p[i]);
    return;
  }
  // A pen kept by rows (most pens with colour changing every few characters) and a run
  // before the margin: its id from the row without the calls, which cost more than the lookup.
  if (!Known && pen_dirty_ == kPenRow && !c.pending_wrap) {
    const uint16_t right = c.x <= right_ ? right_ : static_cast<uint16_t>(s.cols() - 1);
    if (n <= static_cast<size_t>(right - c.x)) {
      Row& row = s.active(c.y);
      StyleId st = row.own_style(c.pen);
      if (st == 0) [[unlikely]]
        st = row_style_id(row, c.pen);
      print_ascii_row(row, c.x, p, n, end, st, c.protect ? kCellProtected : 0);
      c.x = static_cast<uint16_t>(c.x + n);
      last_cp_ = p[n - 1];
      text_ = kCharAlone;  // the cell before the cursor is the last character written
      return;
    }
  }
  // The row only for a pen that needs working out.
  StyleId st = !Known && pen_dirty_ ? intern_pen(s.active(c.y)) : c.pen_id;
  uint8_t flags = c.protect ? kCellProtected : 0;
  last_cp_ = p[n - 1];
  text_ = kCharAlone;  // the cell before the cursor will be the last character written
  if (Known || !c.pending_wrap) {
    uint16_t right = c.x <= right_ ? right_ : static_cast<uint16_t>(s.cols() - 1);
    // Up to the margin and no further (a whole row of a redraw): one store.
    if (n <= static_cast<size_t>(right - c.x) + 1) {
      print_ascii_row(s.active(c.y), c.x, p, n, end, st, flags);
      if (!Known && n <= static_cast<size_t>(right - c.x)) {
        c.x = static_cast<uint16_t>(c.x + n);
      } else {
        c.x = right;
        c.pending_wrap = mode(Mode::Autowrap);
      }
      return;
    }
  }
  text_ = kAfterChar;
  while (n > 0) {
    if (c.pending_wrap) {
      if (mode(Mode::Autowrap)) {
        wrap_now();
        if (pen_dirty_) st = intern_pen(s.active(c.y));  // a pen kept by rows has an id in each
      } else {
        c.pending_wrap = false;
      }
    }
    uint16_t right = c.x <= right_ ? right_ : static_cast<uint16_t>(s.cols() - 1);
    Row& row = s.active(c.y);
    size_t space = static_cast<size_t>(right - c.x) + 1;
    size_t k = std::min(n, space);
    if (!mode(Mode::Autowrap) && n > space) {
      // Without auto-wrap every further character lands in the last column.
      print_ascii_row(row, c.x, p, space - 1, end, st, flags);
      print_ascii_row(row, right, p + n - 1, 1, end, st, flags);
      c.x = right;
      return;
    }
    uint16_t x1 = static_cast<uint16_t>(c.x + k - 1);
    print_ascii_row(row, c.x, p, k, end, st, flags);
    p += k;
    n -= k;
    if (x1 == right) {
      c.x = right;
      c.pending_wrap = mode(Mode::Autowrap);
    } else {
      c.x = static_cast<uint16_t>(x1 + 1);
    }
  }
  text_ = kCharAlone;  // the cell before the cursor is the last character written
}

bool Terminal::join_grapheme(uint32_t cp, int width) {
  Screen& s = screen();
  Cursor& c = s.cursor;
  int x = c.pending_wrap ? c.x : c.x - 1;
  if (x < 0) return width == 0;  // nothing to attach a zero-width mark to: drop it
  Row& row = s.active(c.y);
  if (row.cells[x].wide == kSpacerTail && x > 0) --x;
  if (row.cells[x].empty()) return width == 0;
  Cell& cell = row.cells.at(static_cast<uint16_t>(x));
  uint32_t prev = cell.cp;
  bool ri_odd = unicode::is_regional_indicator(cell.cp);
  if (cell.flags & kCellGrapheme) {
    if (auto* e = row.extra(static_cast<uint16_t>(x)); e && !e->empty()) {
      prev = e->back();
      ri_odd = false;
      for (uint32_t q : *e) ri_odd ^= unicode::is_regional_indicator(q);
      ri_odd ^= unicode::is_regional_indicator(cell.cp);
    }
  }
  if (width != 0 && !unicode::joins(prev, cp, ri_odd)) return false;
  if (width == 0 && !unicode::joins(prev, cp, ri_odd) && cp != 0x200d &&
      !(cp >= 0xfe00 && cp <= 0xfe0f)) {
    // A zero-width character that does not combine still belongs to the cell before it.
  }
  auto& extra = row.extra_mut(static_cast<uint16_t>(x));
  if (extra.size() < kMaxGraphemeExtra) extra.push_back(cp);
  cell.flags |= kCellGrapheme;
  row.dirty = true;
  // VS16 asks for emoji presentation: the cell becomes wide when there is room.
  if (cp == 0xfe0f && cell.wide == kNarrow && static_cast<size_t>(x + 1) < row.cells.size() &&
      !c.pending_wrap) {
    uint16_t nx = static_cast<uint16_t>(x + 1);
    fix_wide_at(row, nx);
    clear_cell(row, nx, cell.style);
    row.cells.at(nx).wide = kSpacerTail;
    cell.wide = kWideHead;
    if (nx >= (c.x <= right_ ? right_ : s.cols() - 1)) {
      c.x = nx;
      c.pending_wrap = mode(Mode::Autowrap);
    } else {
      c.x = static_cast<uint16_t>(nx + 1);
    }
  }
  return true;
}

void Terminal::print(uint32_t cp) {
  Screen& s = screen();
  Cursor& c = s.cursor;
  if (cp < 0x80) {
    uint8_t set = c.cs.single_shift >= 0 ? c.cs.g[c.cs.single_shift] : c.cs.g[c.cs.gl];
    c.cs.single_shift = -1;
    cp = map_charset(set, cp);
  }
  unicode::CharInfo info = cp < 0x300 ? unicode::CharInfo{1, false, true} : unicode::char_info(cp);
  int w = info.width;
  // Most characters cannot join what precedes them: only look at the
  // previous cell when the table says they might, or when it is unknown what
  // the previous cluster ends in.
  if (cp >= 0x300 && (!prev_ends_alone() || info.may_join)) {
    text_ = static_cast<TextBits>(text_ & kAfterChar);
    if (join_grapheme(cp, w)) {
      if (info.ends_alone) text_ = static_cast<TextBits>(text_ | kEndsAlone);
      return;
    }
  }
  if (w == 0) return;
  last_cp_ = cp;
  print_wide_or_narrow(cp, w);
  // Known when the cluster before the cursor is `cp` alone (the one just
  // written, unless there was no room for it).
  const Row& row = s.active(c.y);
  int x = c.pending_wrap ? c.x : c.x - 1;
  if (x > 0 && row.cells[x].wide == kSpacerTail) --x;
  const bool alone =
      info.ends_alone && x >= 0 && row.cells[x].cp == cp && !(row.cells[x].flags & kCellGrapheme);
  text_ = alone ? kCharAlone : kAfterChar;
}

namespace {

// A wide half or a cell with extra code points: overwriting it takes more than
// a store. One test of the width and flag bits in the cell's low word.
inline bool covers_more(const Cell& c) {
  uint32_t low;
  std::memcpy(&low, &c, sizeof low);
  return (low & (3u << 21 | uint32_t{kCellGrapheme} << 23)) != 0;
}

// Code points from a buffer, for print_run.
struct CodePoints {
  const uint32_t* cps;
  size_t i, n;
  bool ascii;
  uint32_t cp = 0;
  int peek() {
    if (i == n) return 0;
    cp = cps[i];
    return unicode::plain_width(cp) * (ascii || cp >= 0x80);
  }
  void take() { ++i; }
};

// Characters decoded from the bytes, for print_utf8: printable ASCII (up to
// kRunAscii in a row; a longer stretch is print_ascii's) and whole UTF-8
// characters, each with four bytes readable (the last three bytes of a chunk
// are the parser's).
struct Utf8Bytes {
  const uint8_t *q, *last;
  uint32_t cp = 0;
  unsigned len = 0, in_ascii = 0, next_ascii = 0;
  int peek() {
    if (q > last) return 0;
    if (!decode_char(q, cp, len)) return 0;
    // All ones for ASCII (len 1), else 0: arithmetic, as a branch on the
    // length would be unpredictable in mixed text.
    next_ascii = (in_ascii + 1) & static_cast<unsigned>(static_cast<int>(len - 2) >> 31);
    return next_ascii <= kRunAscii ? unicode::plain_width(cp) : 0;
  }
  void take() {
    q += len;
    in_ascii = next_ascii;
  }
};

}  // namespace

// What print() does for each character of `src`, in the same order, while
// they need no grapheme joining and fit before the margin; false when the
// first does not. The caller has checked that nothing before the cursor can
// be joined (or there is nothing: the first column), that no wrap is pending
// and that neither insert mode nor the lack of auto-wrap changes the store.
// None of the characters joins the cluster before it, and each ends its own
// cluster for all but a character with `may_join` (a Hangul syllable too:
// only a vowel or final can follow it into its cluster).
template <class Source>
[[gnu::always_inline]] inline bool Terminal::print_plain(Source& src) {
  Screen& s = screen();
  Cursor& c = s.cursor;
  const unsigned right = c.x <= right_ ? right_ : s.cols() - 1u;
  Row& row = s.active(c.y);
  const StyleId st = pen_id(row);
  static_assert(sizeof(Cell) == 8,
                "code point, width and flags in the low word, style in the high word");
  const uint64_t base =
      static_cast<uint64_t>(st) << 32 | static_cast<uint64_t>(c.protect ? kCellProtected : 0) << 23;
  const unsigned x0 = c.x;
  unsigned x = x0;
  // Cells from `stored` on hold nothing to take over.
  Cell* cells = row.cells.span(c.x, c.x);
  const unsigned stored = row.cells.used();
  for (;;) {
    const int pw = src.peek();
    if (pw == 0) break;
    const unsigned wide = static_cast<unsigned>(pw) >> 1;
    const unsigned xl = x + wide;  // its last column
    if (xl > right) break;
    const uint64_t v = base | uint64_t{wide} << 21 | src.cp,
                   tail = base | uint64_t{kSpacerTail} << 21;
    if (x < stored && (covers_more(cells[x]) | (xl < stored && covers_more(cells[xl]))))
        [[unlikely]] {
      store_over(row, static_cast<uint16_t>(x), v, wide != 0, tail);
    } else {
      // No branch on the width, which mixed text makes unpredictable: the
      // tail goes to the last column, where a narrow character's own cell
      // then replaces it.
      std::memcpy(static_cast<void*>(cells + xl), &tail, sizeof tail);
      std::memcpy(static_cast<void*>(cells + x), &v, sizeof v);
    }
    src.take();
    if (xl >= right) {
      c.pending_wrap = true;
      x = right;
      break;
    }
    x = xl + 1;
  }
  if (x == x0 && !c.pending_wrap) return false;
  // The last character stored ends just before `xe`.
  const unsigned xe = c.pending_wrap ? right + 1 : x;
  row.cells.span(c.x, static_cast<uint16_t>(xe));
  last_cp_ = cells[xe - 1].wide == kSpacerTail ? cells[xe - 2].cp : cells[xe - 1].cp;
  c.x = static_cast<uint16_t>(x);
  text_ = kCharAlone;
  row.dirty = true;
  return true;
}

// A character stored over a wide half or a cell with extra code points, in
// print_wide_or_narrow's order.
void Terminal::store_over(Row& row, uint16_t x, uint64_t cell, bool wide, uint64_t tail) {
  Cell* cells = row.cells.span(x, x);
  take_cell(row, x);
  std::memcpy(static_cast<void*>(cells + x), &cell, sizeof cell);
  if (wide) {
    take_cell(row, static_cast<uint16_t>(x + 1));
    std::memcpy(static_cast<void*>(cells + x + 1), &tail, sizeof tail);
  }
}

// Characters that need no grapheme joining and fit before the margin are
// stored directly; anything else (a join, a wrap, insert mode, a wide
// character at the margin) takes the per-character path.
void Terminal::print_run(const uint32_t* cps, size_t n) {
  Cursor& c = screen().cursor;
  const bool simple = !mode(Mode::Insert) && mode(Mode::Autowrap);
  CodePoints src{cps, 0, n, false};
  while (src.i < n) {
    // In the first column (a line's start) nothing precedes the cursor to join.
    if (simple && !c.pending_wrap && (prev_ends_alone() || c.x == 0)) {
      // ASCII is stored as it is only in the ASCII character set.
      src.ascii = c.cs.single_shift < 0 && c.cs.g[c.cs.gl] == Charsets::Ascii;
      if (print_plain(src)) continue;
    }
    print(cps[src.i++]);
  }
}

// Text from a UTF-8 lead byte on, decoded and stored in one loop: print_run's
// direct store without a buffer of code points between. Returns the first
// byte not taken; the parser's run path takes the rest.
// On a boundary of its own: its loop takes most of a text of wide characters,
// and its speed moved by 3 % as the code before it in the binary grew by 16 bytes.
[[gnu::aligned(64)]] const uint8_t* Terminal::print_utf8(const uint8_t* p, const uint8_t* end) {
  Cursor& c = screen().cursor;
  if (mode(Mode::Insert) || !mode(Mode::Autowrap) || c.pending_wrap ||
      !(prev_ends_alone() || c.x == 0) || end - p < 4)
    return p;
  // ASCII is stored as it is only in the ASCII character set; text in
  // another is print_run's.
  if (c.cs.single_shift >= 0 || c.cs.g[c.cs.gl] != Charsets::Ascii) return p;
  Utf8Bytes src{p, end - 4};
  // At the margin a character that joins nothing starts the next row, as
  // print() would have it.
  while (print_plain(src) && c.pending_wrap && src.peek() != 0) wrap_now();
  return src.q;
}

void Terminal::print_wide_or_narrow(uint32_t cp, int w) {
  Screen& s = screen();
  Cursor& c = s.cursor;
  if (c.pending_wrap) {
    if (mode(Mode::Autowrap))
      wrap_now();
    else
      c.pending_wrap = false;
  }
  uint16_t right = c.x <= right_ ? right_ : static_cast<uint16_t>(s.cols() - 1);
  if (w == 2 && c.x == right) {
    if (right == 0 || !mode(Mode::Autowrap)) return;  // no room for a wide character
    Row& row = s.active(c.y);
    fix_wide_at(row, c.x);
    clear_cell(row, c.x, 0);
    row.cells.at(c.x).wide = kSpacerHead;
    wrap_now();
    right = c.x <= right_ ? right_ : static_cast<uint16_t>(s.cols() - 1);
    if (c.x == right) return;
  }
  if (mode(Mode::Insert)) shift_chars(w);
  Row& row = s.active(c.y);
  StyleId st = pen_id(row);
  uint8_t flags = c.protect ? kCellProtected : 0;
  take_cell(row, c.x);
  row.cells.at(c.x) = Cell::make(cp, st, w == 2 ? kWideHead : kNarrow, flags);
  uint16_t last = c.x;
  if (w == 2) {
    uint16_t nx = static_cast<uint16_t>(c.x + 1);
    take_cell(row, nx);
    row.cells.at(nx) = Cell::make(0, st, kSpacerTail, flags);
    last = nx;
  }
  row.dirty = true;
  if (last >= right) {
    c.x = right;
    c.pending_wrap = mode(Mode::Autowrap);
  } else {
    c.x = static_cast<uint16_t>(last + 1);
  }
}

// REP: `n` more copies of `cp`, filled a row segment at a time. More copies
// than the screen holds change nothing further, so the count is capped there.
void Terminal::print_repeated(uint32_t cp, int w, uint32_t n) {
  Screen& s = screen();
  Cursor& c = s.cursor;
  n = std::min<uint32_t>(n, static_cast<uint32_t>(s.cols()) * s.rows());
  while (n > 0) {
    if (c.pending_wrap) {
      if (mode(Mode::Autowrap)) {
        wrap_now();
      } else {
        c.pending_wrap = false;
        n = 1;  // every copy lands on the last column
      }
    }
    uint16_t right = c.x <= right_ ? right_ : static_cast<uint16_t>(s.cols() - 1);
    size_t space = static_cast<size_t>(right - c.x) + 1;
    if (static_cast<size_t>(w) > space) {
      // A wide copy that does not fit: the per-character path wraps or drops it.
      print_wide_or_narrow(cp, w);
      --n;
      continue;
    }
    size_t k = std::min<size_t>(n, space / static_cast<size_t>(w));
    auto len = static_cast<uint16_t>(k * static_cast<size_t>(w));
    if (mode(Mode::Insert)) shift_chars(len);
    Row& row = s.active(c.y);
    uint16_t x0 = c.x, x1 = static_cast<uint16_t>(x0 + len - 1);
    fix_wide_at(row, x0);
    fix_wide_at(row, x1);
    if (!row.graphemes.empty())
      row.graphemes.erase_if([&](auto& g) { return g.first >= x0 && g.first <= x1; });
    StyleId st = pen_id(row);
    uint8_t flags = c.protect ? kCellProtected : 0;
    Cell* cells = row.cells.span(x0, static_cast<uint16_t>(x1 + 1));
    if (w == 2) {
      const Cell head = Cell::make(cp, st, kWideHead, flags),
                 tail = Cell::make(0, st, kSpacerTail, flags);
      for (uint16_t x = x0; x < x1; x += 2) {
        cells[x] = head;
        cells[x + 1] = tail;
      }
    } else {
      fill_cells(cells + x0, len, Cell::make(cp, st, kNarrow, flags));
    }
    row.dirty = true;
    n -= static_cast<uint32_t>(k);
    if (x1 >= right) {
      c.x = right;
      c.pending_wrap = mode(Mode::Autowrap);
      if (!c.pending_wrap) return;
    } else {
      c.x = static_cast<uint16_t>(x1 + 1);
    }
  }
}

// `n` line feeds in one step: down to the bottom margin, then one scroll of
// what is left (a screenful at most, which already clears the region).
void Terminal::line_feeds(uint32_t n) {
  Screen& s = screen();
  Cursor& c = s.cursor;
  c.pending_wrap = false;
  if (n == 0) return;
  if (c.y <= bottom_) {
    uint32_t room = bottom_ - c.y;
    if (n <= room) {
      c.y = static_cast<uint16_t>(c.y + n);
    } else {
      c.y = bottom_;
      if (in_lr_margins()) scroll_up(static_cast<uint16_t>(std::min<uint32_t>(n - room, s.rows())));
    }
  } else {
    c.y = static_cast<uint16_t>(std::min<uint32_t>(c.y + n, s.rows() - 1u));
  }
  if (mode(Mode::Lnm)) carriage_return();
}

// ---------------------------------------------------------------- motion

void Terminal::move_to(int x, int y) {
  Screen& s = screen();
  s.cursor.x = static_cast<uint16_t>(std::clamp(x, 0, s.cols() - 1));
  s.cursor.y = static_cast<uint16_t>(std::clamp(y, 0, s.rows() - 1));
  s.cursor.pending_wrap = false;
}

void Terminal::move_to_origin(int x, int y) {
  if (mode(Mode::Origin)) {
    move_to(std::min(x + left_, static_cast<int>(right_)),
            std::min(y + top_, static_cast<int>(bottom_)));
  } else {
    move_to(x, y);
  }
}

void Terminal::index() {
  Screen& s = screen();
  Cursor& c = s.cursor;
  c.pending_wrap = false;
  if (c.y == bottom_) {
    // Most line feeds scroll the whole screen by one row: that is one push.
    if (top_ == 0 && bottom_ == s.rows() - 1 && full_width_region()) {
      // A pen of the default background blanks with the default style.
      s.push_row(c.pen.bg.kind == Color::Default ? 0 : blank_style());
      if (s.kitty) s.kitty->scrolled(1);
    } else if (in_lr_margins()) {
      scroll_up(1);
    }
  } else if (c.y < s.rows() - 1) {
    ++c.y;
  }
}

void Terminal::reverse_index() {
  Screen& s = screen();
  Cursor& c = s.cursor;
  c.pending_wrap = false;
  if (c.y == top_) {
    if (in_lr_margins()) scroll_down(1);
  } else if (c.y > 0) {
    --c.y;
  }
}

void Terminal::newline() {
  index();
  if (mode(Mode::Lnm)) carriage_return();
}

void Terminal::scroll_up(uint16_t n) {
  Screen& s = screen();
  StyleId bs = blank_style();
  if (full_width_region()) {
    if (top_ == 0 && bottom_ == s.rows() - 1) {
      n = std::min<uint16_t>(n, static_cast<uint16_t>(s.rows() * 2 + 2));
      for (uint16_t i = 0; i < n; ++i) s.push_row(bs);
      if (s.kitty) s.kitty->scrolled(n);
    } else {
      s.rotate_up(top_, bottom_, n, bs);
    }
    return;
  }
  shift_cols(top_, bottom_, left_, right_, -static_cast<int>(n));
}

void Terminal::scroll_down(uint16_t n) {
  Screen& s = screen();
  if (full_width_region()) {
    s.rotate_down(top_, bottom_, n, blank_style());
    return;
  }
  shift_cols(top_, bottom_, left_, right_, n);
}

// Moves the cells x0..x1 of rows y0..y1 up (n < 0) or down (n > 0) by |n| rows.
void Terminal::shift_cols(uint16_t y0, uint16_t y1, uint16_t x0, uint16_t x1, int n) {
  Screen& s = screen();
  StyleId bs = blank_style();
  int h = y1 - y0 + 1;
  int m = std::min(std::abs(n), h);
  auto copy_row = [&](Row& dst, Row& src) {
    for (uint16_t x = x0; x <= x1; ++x) {
      clear_cell(dst, x, 0);
      Cell c = src.cells[x];
      if (row_style::is(c.style)) c.style = row_style_id(dst, src.style(c.style, styles_));
      dst.cells.at(x) = c;
      if (src.cells[x].flags & kCellGrapheme)
        if (auto* e = src.extra(x)) dst.extra_mut(x) = *e;
    }
    dst.dirty = true;
  };
  if (n < 0) {
    for (int y = y0; y + m <= y1; ++y) copy_row(s.active(y), s.active(y + m));
    for (int y = y1 - m + 1; y <= y1; ++y)
      for (uint16_t x = x0; x <= x1; ++x) clear_cell(s.active(y), x, bs);
  } else {
    for (int y = y1; y - m >= y0; --y) copy_row(s.active(y), s.active(y - m));
    for (int y = y0; y < y0 + m; ++y)
      for (uint16_t x = x0; x <= x1; ++x) clear_cell(s.active(y), x, bs);
  }
  for (int y = y0; y <= y1; ++y) {
    Row& r = s.active(y);
    r.dirty = true;
    if (x0 > 0 && r.cells[x0].wide == kSpacerTail) clear_cell(r, x0, r.cells[x0].style);
    if (r.cells[x1].wide == kWideHead) clear_cell(r, x1, r.cells[x1].style);
  }
}

void Terminal::tab_forward(uint16_t n) {
  Screen& s = screen();
  Cursor& c = s.cursor;
  // The more(1) fix: a tab after a full line starts the next one first.
  if (c.pending_wrap && mode(Mode::MoreFix) && mode(Mode::Autowrap)) wrap_now();
  uint16_t limit = c.x <= right_ ? right_ : static_cast<uint16_t>(s.cols() - 1);
  const uint16_t x0 = c.x;
  while (n-- > 0 && c.x < limit) {
    do ++c.x;
    while (c.x < limit && !tabstops[c.x]);
  }
  // At the margin, a pending wrap stays pending (the next character still
  // wraps), as in xterm.
  if (c.x != x0) c.pending_wrap = false;
}

// CBT ignores the left margin, as in xterm.
void Terminal::tab_back(uint16_t n) {
  Cursor& c = screen().cursor;
  while (n-- > 0 && c.x > 0) {
    do --c.x;
    while (c.x > 0 && !tabstops[c.x]);
  }
  c.pending_wrap = false;
}

// ---------------------------------------------------------------- editing

void Terminal::erase_cells(Row& row, uint16_t x0, uint16_t x1, bool selective, bool spaces) {
  StyleId bs = blank_style();
  if (x0 > x1) return;
  const bool to_end = x1 + 1u == row.cells.size();
  if (!selective) {
    if (row.cells[x0].wide == kSpacerTail && x0 > 0)
      clear_cell(row, static_cast<uint16_t>(x0 - 1), bs);
    if (row.cells[x1].wide == kWideHead && !to_end)
      clear_cell(row, static_cast<uint16_t>(x1 + 1), bs);
    if (!row.graphemes.empty())
      row.graphemes.erase_if([&](auto& g) { return g.first >= x0 && g.first <= x1; });
    if (to_end && !spaces)
      row.cells.blank_from(x0, bs);  // to the end of the row: nothing to store
    else
      fill_cells(row.cells.span(x0, static_cast<uint16_t>(x1 + 1)) + x0, x1 - x0 + 1u,
                 Cell::make(' ', bs, kNarrow, 0));
  } else {
    // The stretch after the last protected cell reaches the end of the row.
    uint16_t end_from = to_end && !spaces ? x0 : static_cast<uint16_t>(x1 + 1);
    for (uint16_t x = x0; x <= x1; ++x)
      if (row.cells[x].flags & kCellProtected) end_from = std::max<uint16_t>(end_from, x + 1);
    // A wide character goes whole: both halves carry the same protection.
    for (uint16_t x = x0; x <= x1; ++x)
      if (const Cell c = row.cells[x]; !(c.flags & kCellProtected)) {
        if (c.wide == kWideHead || c.wide == kSpacerTail) fix_wide_at(row, x, 0);
        clear_cell(row, x, bs);
        if (x < end_from) row.cells.at(x).cp = ' ';
      }
  }
  row.dirty = true;
}

void Terminal::erase_line(int mode_, bool selective) {
  Screen& s = screen();
  Cursor& c = s.cursor;
  Row& row = s.active(c.y);
  uint16_t last = static_cast<uint16_t>(s.cols() - 1);
  switch (mode_) {
    case 0:
      erase_cells(row, c.x, last, selective);
      row.wrapped = false;
      break;
    case 1:
      erase_cells(row, 0, c.x, selective);
      break;
    case 2:
      erase_cells(row, 0, last, selective);
      row.wrapped = false;
      break;
    default:
      return;
  }
  c.pending_wrap = false;
}

void Terminal::erase_display(int mode_, bool selective) {
  Screen& s = screen();
  Cursor& c = s.cursor;
  uint16_t last = static_cast<uint16_t>(s.cols() - 1);
  switch (mode_) {
    case 0:
      erase_line(0, selective);
      for (uint16_t y = static_cast<uint16_t>(c.y + 1); y < s.rows(); ++y) {
        erase_cells(s.active(y), 0, last, selective);
        s.active(y).wrapped = s.active(y).wrap_cont = false;
      }
      break;
    case 1:
      for (uint16_t y = 0; y < c.y; ++y) {
        erase_cells(s.active(y), 0, last, selective);
        s.active(y).wrapped = s.active(y).wrap_cont = false;
      }
      erase_line(1, selective);
      break;
    case 2:
      for (uint16_t y = 0; y < s.rows(); ++y) {
        erase_cells(s.active(y), 0, last, selective);
        s.active(y).wrapped = s.active(y).wrap_cont = false;
      }
      if (s.kitty) s.kitty->erase_placements();
      break;
    case 3:
      s.clear_scrollback();
      break;
    default:
      return;
  }
  c.pending_wrap = false;
}

// Moves the cells from the cursor to the right margin right (insert, n > 0)
// or left (delete, n < 0), filling the cells it opens with blanks.
void Terminal::shift_chars(int n) {
  Screen& s = screen();
  Cursor& c = s.cursor;
  if (!in_lr_margins() || n == 0) return;
  shift_row(s.active(c.y), c.x, n);
  c.pending_wrap = false;
}

void Terminal::shift_row(Row& row, uint16_t x0, int n) {
  const int right = right_;
  const int m = std::min(std::abs(n), right - x0 + 1);
  // A wide character split by the cursor, or by the deletion, is blanked.
  if (row.cells[x0].wide == kSpacerTail) fix_wide_at(row, x0, 0);
  if (n < 0 && x0 + m <= right && row.cells[x0 + m].wide == kSpacerTail)
    fix_wide_at(row, static_cast<uint16_t>(x0 + m), 0);
  row.graphemes.erase_if([&](auto& g) {
    if (g.first < x0 || g.first > right) return false;
    int to = g.first + (n > 0 ? m : -m);
    if (to < x0 || to > right) return true;
    g.first = static_cast<uint16_t>(to);
    return false;
  });
  Cell* cells = row.cells.store_to(static_cast<uint16_t>(right + 1));
  if (n > 0) {
    for (int x = right; x >= x0 + m; --x) cells[x] = cells[x - m];
  } else {
    for (int x = x0; x + m <= right; ++x) cells[x] = cells[x + m];
  }
  StyleId bs = blank_style();
  // Inserted blanks are written spaces in xterm, those a deletion opens are not.
  int b0 = n > 0 ? x0 : right - m + 1, b1 = n > 0 ? x0 + m - 1 : right;
  for (int x = b0; x <= b1; ++x) cells[x] = Cell::make(n > 0 ? ' ' : 0, bs, kNarrow, 0);
  // A wide character pushed half over the margin is cut.
  if (cells[right].wide == kWideHead) cells[right] = Cell::make(0, bs, kNarrow, 0);
  row.dirty = true;
}

void Terminal::insert_lines(uint16_t n) {
  Screen& s = screen();
  Cursor& c = s.cursor;
  if (c.y < top_ || c.y > bottom_ || !in_lr_margins()) return;
  if (full_width_region()) {
    s.rotate_down(c.y, bottom_, n, blank_style());
  } else {
    shift_cols(c.y, bottom_, left_, right_, n);
  }
  c.x = left_;
  c.pending_wrap = false;
}

void Terminal::delete_lines(uint16_t n) {
  Screen& s = screen();
  Cursor& c = s.cursor;
  if (c.y < top_ || c.y > bottom_ || !in_lr_margins()) return;
  if (full_width_region()) {
    s.rotate_up(c.y, bottom_, n, blank_style());
  } else {
    shift_cols(c.y, bottom_, left_, right_, -static_cast<int>(n));
  }
  c.x = left_;
  c.pending_wrap = false;
}

// ---------------------------------------------------------------- state

// DECALN: fill with E, margins reset, cursor home. One fill per row.
void Terminal::screen_alignment() {
  Screen& s = screen();
  reset_margins();
  const Cell e = Cell::make('E', 0, kNarrow, 0);
  for (uint16_t y = 0; y < s.rows(); ++y) {
    Row& r = s.active(y);
    r.cells.reset(s.cols(), 0);
    fill_cells(r.cells.span(0, s.cols()), s.cols(), e);
    r.graphemes.clear();
    r.wrapped = r.wrap_cont = false;
    r.dirty = true;
  }
  move_to(0, 0);
}

void Terminal::save_cursor() {
  Screen& s = screen();
  s.saved = {s.cursor.x,         s.cursor.y, s.cursor.pending_wrap, s.cursor.pen, s.cursor.protect,
             mode(Mode::Origin), s.cursor.cs};
  s.has_saved = true;
}

void Terminal::restore_cursor() {
  Screen& s = screen();
  SavedCursor sv = s.has_saved ? s.saved : SavedCursor{};
  s.cursor.pen = sv.pen;
  s.cursor.protect = sv.protect;
  s.cursor.cs = sv.cs;
  modes_[static_cast<size_t>(Mode::Origin)] = sv.origin;
  move_to(sv.x, sv.y);
  s.cursor.pending_wrap = sv.pending_wrap && s.cursor.x == s.cols() - 1;
  pen_dirty_ = true;
}

void Terminal::switch_screen(bool alt, bool clear, bool save) {
  if (alt == alt_active()) {
    if (alt && clear) screen().clear_all(0);
    return;
  }
  if (alt) {
    if (save) save_cursor();
    Cursor keep = screen().cursor;
    set_active(1);
    Screen& a = screen();
    a.cursor = keep;
    a.cursor.y = std::min<uint16_t>(a.cursor.y, static_cast<uint16_t>(a.rows() - 1));
    if (clear) a.clear_all(0);
  } else {
    Cursor keep = screen().cursor;
    if (clear) screen().clear_all(0);
    set_active(0);
    screen().cursor.pen = keep.pen;
    if (save)
      restore_cursor();
    else {
      screen().cursor.x = keep.x;
      screen().cursor.y = keep.y;
    }
  }
  screen().full_dirty = true;
  ++generations.screen;
  pen_dirty_ = true;
}

bool Terminal::mode_known(uint16_t number, bool ansi, bool* value) const {
  for (auto& m : mode_table())
    if (m.number == number && m.ansi == ansi) {
      *value = mode(m.mode);
      return true;
    }
  return false;
}

uint8_t Terminal::kitty_keyboard_flags() const {
  const Screen& s = screen();
  return s.kitty_depth ? s.kitty_flags[s.kitty_depth - 1] : 0;
}

void Terminal::apply_mode(Mode m, bool on) {
  bool was = mode(m);
  modes_[static_cast<size_t>(m)] = on;
  auto recompute_mouse = [&](bool set_now, MouseTracking t) {
    if (set_now) {
      mouse_tracking_ = t;
    } else if (mouse_tracking_ == t) {
      mouse_tracking_ = mode(Mode::Mouse1003)   ? MouseTracking::Any
                        : mode(Mode::Mouse1002) ? MouseTracking::Button
                        : mode(Mode::Mouse1000) ? MouseTracking::Normal
                        : mode(Mode::Mouse9)    ? MouseTracking::X10
                                                : MouseTracking::None;
    }
  };
  auto recompute_format = [&](bool set_now, MouseFormat f) {
    if (set_now) {
      mouse_format_ = f;
    } else if (mouse_format_ == f) {
      mouse_format_ = mode(Mode::Mouse1016)   ? MouseFormat::SgrPixels
                      : mode(Mode::Mouse1006) ? MouseFormat::Sgr
                      : mode(Mode::Mouse1015) ? MouseFormat::Urxvt
                      : mode(Mode::Mouse1005) ? MouseFormat::Utf8
                                              : MouseFormat::X10;
    }
  };
  switch (m) {
    case Mode::Origin:
      move_to_origin(0, 0);
      break;
    case Mode::ReverseVideo:
      if (was != on) screen().full_dirty = true;
      break;
    case Mode::Column132:
      // Only with 40 set, as in xterm; even then the pane keeps its width.
      if (mode(Mode::AllowColumns))
        set_columns(on);
      else
        modes_[static_cast<size_t>(m)] = was;
      break;
    case Mode::LeftRightMargins:
      if (!on) {
        left_ = 0;
        right_ = static_cast<uint16_t>(cols() - 1);
      }
      break;
    case Mode::Mouse9:
      recompute_mouse(on, MouseTracking::X10);
      break;
    case Mode::Mouse1000:
      recompute_mouse(on, MouseTracking::Normal);
      break;
    case Mode::Mouse1002:
      recompute_mouse(on, MouseTracking::Button);
      break;
    case Mode::Mouse1003:
      recompute_mouse(on, MouseTracking::Any);
      break;
    case Mode::Mouse1005:
      recompute_format(on, MouseFormat::Utf8);
      break;
    case Mode::Mouse1006:
      recompute_format(on, MouseFormat::Sgr);
      break;
    case Mode::Mouse1015:
      recompute_format(on, MouseFormat::Urxvt);
      break;
    case Mode::Mouse1016:
      recompute_format(on, MouseFormat::SgrPixels);
      break;
    case Mode::AltScreen47:
      switch_screen(on, false, false);
      break;
    case Mode::AltScreen1047:
      switch_screen(on, !on, false);
      break;
    case Mode::AltScreen1049:
      switch_screen(on, true, true);
      break;
    case Mode::SaveCursor1048:
      if (on)
        save_cursor();
      else
        restore_cursor();
      modes_[static_cast<size_t>(m)] = false;
      break;
    default:
      break;
  }
}

// DECCOLM: what xterm does around its resize (cleared unless 95 is set,
// margins and origin mode reset, cursor home), the width left as it is.
void Terminal::set_columns(bool wide) {
  modes_[static_cast<size_t>(Mode::Column132)] = wide;
  if (!mode(Mode::NoClearColumns)) erase_display(2, false);
  reset_margins();
  modes_[static_cast<size_t>(Mode::Origin)] = false;
  move_to(0, 0);
}

void Terminal::set_mode(uint16_t number, bool ansi, bool on) {
  for (auto& m : mode_table())
    if (m.number == number && m.ansi == ansi) {
      apply_mode(m.mode, on);
      return;
    }
}

void Terminal::soft_reset() {
  Screen& s = screen();
  modes_[static_cast<size_t>(Mode::Insert)] = false;
  modes_[static_cast<size_t>(Mode::Origin)] = false;
  modes_[static_cast<size_t>(Mode::Autowrap)] = true;
  modes_[static_cast<size_t>(Mode::ReverseWrap)] = false;
  modes_[static_cast<size_t>(Mode::ReverseWrapExtended)] = false;
  modes_[static_cast<size_t>(Mode::CursorVisible)] = true;
  modes_[static_cast<size_t>(Mode::CursorKeys)] = false;
  modes_[static_cast<size_t>(Mode::Keypad)] = false;
  modes_[static_cast<size_t>(Mode::LeftRightMargins)] = false;
  reset_margins();
  s.cursor.pen = Style{};
  s.cursor.protect = false;
  protection_ = Protection::Off;
  s.cursor.cs = Charsets{};
  s.cursor.pending_wrap = false;
  s.saved = SavedCursor{};
  s.has_saved = false;
  pen_dirty_ = true;
  cursor_shape.style = CursorStyle::Block;
  cursor_shape.blink = true;
}

void Terminal::full_reset() {
  text_ = kNotText;
  uint16_t c = cols(), r = rows();
  if (alt_active()) set_active(0);
  screens_[0]->clear_scrollback();
  screens_[0]->clear_all(0);
  screens_[1]->clear_all(0);
  for (auto& sc : screens_) {
    sc->cursor = Cursor{};
    sc->saved = SavedCursor{};
    sc->has_saved = false;
    sc->kitty_depth = 0;
    if (sc->kitty) sc->kitty->clear();
    for (size_t y = 0; y < sc->rows(); ++y) sc->active(y).reset(c, 0);
  }
  (void)r;
  // 40 and 41 are xterm's resources more than modes: a reset keeps them.
  const bool allow_columns = mode(Mode::AllowColumns), more_fix = mode(Mode::MoreFix);
  for (auto& m : mode_table()) modes_[static_cast<size_t>(m.mode)] = m.initial;
  modes_[static_cast<size_t>(Mode::AllowColumns)] = allow_columns;
  modes_[static_cast<size_t>(Mode::MoreFix)] = more_fix;
  mouse_tracking_ = MouseTracking::None;
  mouse_format_ = MouseFormat::X10;
  modify_other_keys_ = 0;
  protection_ = Protection::Off;
  rect_extent_ = false;
  tabstops.assign(c, false);
  for (size_t i = 8; i < c; i += 8) tabstops[i] = true;
  reset_margins();
  colors.palette = colors.palette_default;
  colors.fg_override.reset();
  colors.bg_override.reset();
  colors.cursor_override.reset();
  colors.special = {};
  title_.clear();
  title_stack_.clear();
  title_modes_ = 0;
  pwd_.clear();
  saved_modes_.clear();
  level_ = 5;
  c1_8bit_ = false;
  styles_.clear();
  cursor_shape.style = CursorStyle::Block;
  cursor_shape.blink = true;
  kitty_->reset();
  pen_dirty_ = true;
  ++generations.palette;
  ++generations.screen;
}

void Terminal::set_palette_entry_default(const Palette& p) {
  colors.palette_default = p;
  colors.palette = p;
  ++generations.palette;
  screen().full_dirty = true;
}

void Terminal::resize(uint16_t cols, uint16_t rows, uint32_t cw, uint32_t ch) {
  cols = std::max<uint16_t>(cols, 1);
  rows = std::max<uint16_t>(rows, 1);
  cell_size.w = cw;
  cell_size.h = ch;
  text_ = kNotText;
  if (cols == this->cols() && rows == this->rows()) return;
  screens_[0]->resize(cols, rows, true);
  screens_[1]->resize(cols, rows, false);
  size_t old = tabstops.size();
  tabstops.resize(cols, false);
  for (size_t i = old; i < cols; ++i) tabstops[i] = i % 8 == 0 && i != 0;
  reset_margins();
  ++generations.screen;
}

// S8C1T: each 7-bit escape (ESC and a byte of 0x40-0x5f) goes as its C1 byte.
void Terminal::reply_8bit(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto next = i + 1 < s.size() ? static_cast<uint8_t>(s[i + 1]) : 0;
    if (s[i] == '\x1b' && next >= 0x40 && next <= 0x5f) {
      out.push_back(static_cast<char>(next + 0x40));
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  reply_fn(reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

void Terminal::focus(bool focused) {
  if (mode(Mode::Focus)) reply(focused ? "\x1b[I" : "\x1b[O");
}

}  // namespace korvik::vt
