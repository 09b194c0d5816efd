/*
 * Turns a terminal's visible rows into a snapshot a renderer can read, and exposes it through a C
 * interface of opaque handles. An update compares screen-wide settings with those of the previous
 * update, copies the rows that need it, and moves the terminal's dirty flags into the snapshot. A
 * reader then binds a row iterator to the snapshot, steps it, binds a cells handle to the current
 * row, and steps that by cell or by run. Iterator and cells handles hold plain pointers into the
 * snapshot, so it must outlive their use. The cells handle can also hold its own copy of a
 * scrollback row.
 */
#include "platform/vt/render_state.h"

#include <algorithm>
#include <new>

#include "platform/vt/c_api_internal.h"

namespace korvik::vt {

namespace {

std::optional<Rgb> resolve(const Color& c, const Palette& p) {
  switch (c.kind) {
    case Color::Palette:
      return p[c.index];
    case Color::Direct:
      return c.rgb;
    default:
      return std::nullopt;
  }
}

}  // namespace

void copy_render_row(const Terminal& t, const Row& src, RenderRow& dst) {
  // The clamp keeps the loop's writes to dst.cells inside the row's width.
  const size_t width = src.cells.size(), used = std::min<size_t>(src.cells.used(), width);
  dst.cells.resize(width);
  dst.styles.clear();
  dst.graphemes.clear();
  StyleId last_style = UINT32_MAX;
  Style style;
  // The first ++index wraps this to 0, so index names the entry just pushed. Style ids 5, 5, 0, 5
  // give three entries and indices 0, 0, 1, 2: a style that returns later gets a new entry,
  // because only neighbours are compared.
  uint32_t index = UINT32_MAX;
  auto take = [&](const Cell& c) {
    if (c.style == last_style) return;
    last_style = c.style;
    style = src.style(c.style, t.styles());
    dst.styles.push_back(
        {style, resolve(style.fg, t.colors.palette), resolve(style.bg, t.colors.palette)});
    ++index;
  };
  const Cell* stored = src.cells.stored();
  for (size_t x = 0; x < used; ++x) {
    const Cell& c = stored[x];
    take(c);
    dst.cells[x] = {capi::export_cell(c, style), index};
    if (c.flags & kCellGrapheme) {
      // The base code point goes first, so a reader gets the whole cluster from this list without
      // decoding the cell.
      std::vector<uint32_t> cps{c.cp};
      if (auto* e = src.extra(static_cast<uint16_t>(x)))
        cps.insert(cps.end(), e->begin(), e->end());
      dst.graphemes.emplace_back(static_cast<uint16_t>(x), std::move(cps));
    }
  }
  // The cells past the stored ones are blanks of one style: one cell's export fills them.
  if (used < width) {
    const Cell blank = src.cells.blank_cell();
    // If the blanks share the last stored cell's style, this adds nothing and they continue its
    // run. On a row with no stored cells it pushes entry 0, which the fill needs.
    take(blank);
    std::fill(dst.cells.begin() + static_cast<std::ptrdiff_t>(used), dst.cells.end(),
              RenderCell{capi::export_cell(blank, style), index});
  }
  dst.dirty = true;
}

void RenderState::update(Terminal& t) {
  Screen& s = t.screen();
  size_t first = s.viewport_first();
  // On the first update last_ is null, so everything is copied. These conditions can change what
  // is shown without any row being marked dirty, so a new one of that sort belongs in this list.
  bool full = last_ != &t || t.cols() != cols || t.rows() != rows || s.full_dirty ||
              t.generations.palette != palette_gen_ || t.generations.screen != screen_gen_ ||
              first != viewport_ || t.mode(Mode::ReverseVideo) != reverse_ ||
              t.alt_active() != alt_;
  last_ = &t;
  cols = t.cols();
  rows = t.rows();
  palette_gen_ = t.generations.palette;
  screen_gen_ = t.generations.screen;
  viewport_ = first;
  reverse_ = t.mode(Mode::ReverseVideo);
  alt_ = t.alt_active();
  // Slots added here get filled below, since a changed row count has already set full.
  row_data.resize(rows);
  bool any = false;
  for (uint16_t y = 0; y < rows; ++y) {
    Row& src = s.line(first + y);
    if (full || src.dirty) {
      copy_render_row(t, src, row_data[y]);
      any = true;
    }
    // The change is now recorded in row_data[y].dirty, which stays set through later updates until
    // the reader clears it.
    src.dirty = false;
  }
  s.full_dirty = false;
  if (full)
    dirty = Full;
  else if (any && dirty == None)
    dirty = Partial;

  // Only the defaults swap. Cells with default colours carry no resolved colour, so they pick up
  // the swap through these two fields.
  fg = reverse_ ? t.bg() : t.fg();
  bg = reverse_ ? t.fg() : t.bg();
  cursor_color = t.cursor_color();
  cursor_style = t.cursor_shape.style;
  cursor_blink = t.cursor_shape.blink;
  cursor_visible = t.mode(Mode::CursorVisible);
  size_t cursor_row = s.scrollback() + s.cursor.y;
  cursor_in_viewport = cursor_row >= first && cursor_row < first + rows;
  cursor_x = s.cursor.x;
  cursor_y = cursor_in_viewport ? static_cast<uint16_t>(cursor_row - first) : 0;
}

}  // namespace korvik::vt

// ---------------------------------------------------------------- C surface

using namespace korvik::vt;

struct KvtRenderStateImpl {
  RenderState rs;
};
struct KvtRowIteratorImpl {
  RenderState* rs = nullptr;
  size_t row = SIZE_MAX;  // before the first row
};
struct KvtRowCellsImpl {
  RenderRow* row = nullptr;
  size_t cell = SIZE_MAX;
  RenderRow own;  // a loaded history row
};

extern "C" {

int kvt_render_state_new(const GhosttyAllocator* alloc, KvtRenderState* out) {
  // A caller's own allocator is refused; alloc must be null.
  if (alloc || !out) return KVT_INVALID_VALUE;
  *out = new (std::nothrow) KvtRenderStateImpl;
  return *out ? KVT_SUCCESS : KVT_OUT_OF_MEMORY;
}

void kvt_render_state_free(KvtRenderState rs) { delete rs; }

int kvt_render_state_update(KvtRenderState rs, KvtTerminal t) {
  if (!rs || !t) return KVT_INVALID_VALUE;
  rs->rs.update(t->term);
  return KVT_SUCCESS;
}

int kvt_render_state_get(KvtRenderState h, int data, void* out) {
  if (!h || !out) return KVT_INVALID_VALUE;
  RenderState& rs = h->rs;
  // The size passed on is that of the field's own type, so out must match it: a uint16_t for the
  // columns, a uint32_t for the dirty level.
  auto put = [&](auto v) { return capi::copy_out(out, &v, sizeof v); };
  auto rgb = [&](Rgb c) { return put(GhosttyColorRgb{c.r, c.g, c.b}); };
  switch (data) {
    case KVT_RS_COLS:
      return put(rs.cols);
    case KVT_RS_ROWS:
      return put(rs.rows);
    case KVT_RS_DIRTY:
      return put(static_cast<uint32_t>(rs.dirty));
    case KVT_RS_ROW_ITERATOR: {
      // Here out is read, not written: it must point to an iterator already created, which is
      // bound to this state and rewound.
      KvtRowIterator it = *static_cast<KvtRowIterator*>(out);
      if (!it) return KVT_INVALID_VALUE;
      it->rs = &rs;
      it->row = SIZE_MAX;
      return KVT_SUCCESS;
    }
    case KVT_RS_BG:
      return rgb(rs.bg);
    case KVT_RS_FG:
      return rgb(rs.fg);
    case KVT_RS_CURSOR_COLOR:
      return rs.cursor_color ? rgb(*rs.cursor_color) : KVT_NO_VALUE;
    case KVT_RS_CURSOR_COLOR_SET:
      return put(rs.cursor_color.has_value());
    case KVT_RS_CURSOR_STYLE:
      return put(static_cast<uint32_t>(rs.cursor_style));
    case KVT_RS_CURSOR_VISIBLE:
      return put(rs.cursor_visible);
    case KVT_RS_CURSOR_BLINK:
      return put(rs.cursor_blink);
    case KVT_RS_CURSOR_IN_VIEWPORT:
      return put(rs.cursor_in_viewport);
    case KVT_RS_CURSOR_X:
      return put(rs.cursor_x);
    case KVT_RS_CURSOR_Y:
      return put(rs.cursor_y);
    default:
      return KVT_INVALID_VALUE;
  }
}

int kvt_render_state_set(KvtRenderState h, int data, const void* value) {
  if (!h || !value) return KVT_INVALID_VALUE;
  if (data != KVT_RS_DIRTY_CLEAR) return KVT_INVALID_VALUE;
  // Only false has an effect. The rows keep their own flags, which are cleared through the
  // iterator.
  if (!*static_cast<const bool*>(value)) h->rs.dirty = RenderState::None;
  return KVT_SUCCESS;
}

int kvt_row_iterator_new(const GhosttyAllocator* alloc, KvtRowIterator* out) {
  if (alloc || !out) return KVT_INVALID_VALUE;
  *out = new (std::nothrow) KvtRowIteratorImpl;
  return *out ? KVT_SUCCESS : KVT_OUT_OF_MEMORY;
}

void kvt_row_iterator_free(KvtRowIterator it) { delete it; }

bool kvt_row_iterator_next(KvtRowIterator it) {
  if (!it || !it->rs) return false;
  size_t next = it->row == SIZE_MAX ? 0 : it->row + 1;
  if (next >= it->rs->row_data.size()) {
    // Parking at the size makes current_row return null and further calls return false until the
    // iterator is bound again.
    it->row = it->rs->row_data.size();
    return false;
  }
  it->row = next;
  return true;
}

static RenderRow* current_row(KvtRowIterator it) {
  // The before-first value SIZE_MAX also fails this bound, so next must succeed once before a row
  // can be read.
  if (!it || !it->rs || it->row >= it->rs->row_data.size()) return nullptr;
  return &it->rs->row_data[it->row];
}

int kvt_row_iterator_get(KvtRowIterator it, int data, void* out) {
  RenderRow* row = current_row(it);
  if (!row || !out) return KVT_INVALID_VALUE;
  switch (data) {
    case KVT_ROW_DIRTY:
      return capi::copy_out(out, &row->dirty, sizeof(bool));
    case KVT_ROW_CELLS: {
      KvtRowCells rc = *static_cast<KvtRowCells*>(out);
      if (!rc) return KVT_INVALID_VALUE;
      // This points into row_data, whose elements can move when an update resizes it, so fetch the
      // cells again after updating.
      rc->row = row;
      rc->cell = SIZE_MAX;
      return KVT_SUCCESS;
    }
    default:
      return KVT_INVALID_VALUE;
  }
}

int kvt_row_iterator_set(KvtRowIterator it, int data, const void* value) {
  RenderRow* row = current_row(it);
  if (!row || !value || data != KVT_ROW_DIRTY_CLEAR) return KVT_INVALID_VALUE;
  if (!*static_cast<const bool*>(value)) row->dirty = false;
  return KVT_SUCCESS;
}

int kvt_row_cells_new(const GhosttyAllocator* alloc, KvtRowCells* out) {
  if (alloc || !out) return KVT_INVALID_VALUE;
  *out = new (std::nothrow) KvtRowCellsImpl;
  return *out ? KVT_SUCCESS : KVT_OUT_OF_MEMORY;
}

void kvt_row_cells_free(KvtRowCells rc) { delete rc; }

// Unpacks the 64-bit cell: bits 0-23 are the code point for kinds 0 and 1, bits 24-25 the kind,
// bits 26-27 the last field, and the high half the third. For example, 0x0000000504000041 gives
// code point 0x41, kind 0, last field 1 and third field 5.
static KvtRowCell row_cell(GhosttyCell raw) {
  const auto kind = static_cast<uint32_t>(raw >> 24 & 3);
  return {raw, kind <= 1 ? static_cast<uint32_t>(raw & 0xffffff) : 0u,
          static_cast<uint32_t>(raw >> 32), static_cast<uint8_t>(kind),
          static_cast<uint8_t>(raw >> 26 & 3)};
}

bool kvt_row_cells_next(KvtRowCells rc) {
  if (!rc || !rc->row) return false;
  size_t next = rc->cell == SIZE_MAX ? 0 : rc->cell + 1;
  if (next >= rc->row->cells.size()) {
    rc->cell = rc->row->cells.size();
    return false;
  }
  rc->cell = next;
  return true;
}

int kvt_row_cells_get(KvtRowCells rc, int data, void* out) {
  if (!rc || !rc->row || rc->cell >= rc->row->cells.size() || !out) return KVT_INVALID_VALUE;
  const RenderCell& c = rc->row->cells[rc->cell];
  const RenderStyle& style = rc->row->styles[c.style];
  auto put = [&](auto v) { return capi::copy_out(out, &v, sizeof v); };
  // Three results: {nullptr, 0} for an empty cell, a pointer and length for a stored cluster, and
  // {nullptr, 1} for a lone code point that the caller must read from the raw cell.
  auto cps = [&]() -> std::pair<const uint32_t*, uint32_t> {
    uint32_t first = 0;
    kvt_cell_get(c.raw, KVT_CELL_CODEPOINT, &first);
    if (first == 0) return {nullptr, 0};
    for (auto& g : rc->row->graphemes)
      if (g.first == rc->cell) return {g.second.data(), static_cast<uint32_t>(g.second.size())};
    return {nullptr, 1};
  };
  switch (data) {
    case KVT_RC_RAW:
      return put(c.raw);
    case KVT_RC_CELL:
      return put(row_cell(c.raw));
    case KVT_RC_STYLE: {
      GhosttyStyle st = capi::export_style_value(style.style);
      auto* dst = static_cast<GhosttyStyle*>(out);
      // The caller must set size beforehand. A smaller nonzero size gets only that many leading
      // bytes; zero or a larger one gets the whole struct. The count copied is written back
      // afterwards, as the copy may overwrite the field.
      size_t n = dst->size && dst->size < sizeof st ? static_cast<size_t>(dst->size) : sizeof st;
      std::memcpy(dst, &st, n);
      dst->size = n;
      return KVT_SUCCESS;
    }
    case KVT_RC_GRAPHEME_LEN:
      return put(cps().second);
    case KVT_RC_GRAPHEMES: {
      auto [ptr, n] = cps();
      // The buffer needs room for as many values as KVT_RC_GRAPHEME_LEN reports; an empty cell
      // writes nothing.
      auto* o = static_cast<uint32_t*>(out);
      if (n == 1 && !ptr)
        kvt_cell_get(c.raw, KVT_CELL_CODEPOINT, o);
      else if (n)
        std::memcpy(o, ptr, n * 4);
      return KVT_SUCCESS;
    }
    case KVT_RC_BG:
      return style.bg ? put(GhosttyColorRgb{style.bg->r, style.bg->g, style.bg->b}) : KVT_NO_VALUE;
    case KVT_RC_FG:
      return style.fg ? put(GhosttyColorRgb{style.fg->r, style.fg->g, style.fg->b}) : KVT_NO_VALUE;
    default:
      return KVT_INVALID_VALUE;
  }
}

// Returns up to cap cells of one style and leaves the handle on the last of them, so
// kvt_row_cells_get can read the style they share. Style indices 0, 0, 0, 1 with cap 8 give n = 3
// and cell 2, and the next call starts at cell 3. With cap 2 the run is split into 2 and 1.
// Success with n = 0 means the row is finished.
int kvt_row_cells_next_run(KvtRowCells rc, KvtRowCell* out, size_t cap, size_t* n) {
  if (!rc || !rc->row || !out || !cap || !n) return KVT_INVALID_VALUE;
  const std::vector<RenderCell>& cells = rc->row->cells;
  size_t at = rc->cell == SIZE_MAX ? 0 : rc->cell + 1;
  *n = 0;
  if (at >= cells.size()) {
    rc->cell = cells.size();
    return KVT_SUCCESS;
  }
  // Cells of one index share the style; a grapheme ends the run so that the cursor is on it
  // for its code points.
  const uint32_t style = cells[at].style;
  size_t count = 0;
  for (; count < cap && at < cells.size() && cells[at].style == style; ++at) {
    out[count++] = row_cell(cells[at].raw);
    if (out[count - 1].content_kind == 1) {
      ++at;
      break;
    }
  }
  rc->cell = at - 1;
  *n = count;
  return KVT_SUCCESS;
}

int kvt_row_cells_load_history(KvtRowCells rc, KvtTerminal t, uint32_t row) {
  if (!rc || !t) return KVT_INVALID_VALUE;
  const Screen& s = t->term.screen();
  if (row >= s.scrollback()) return KVT_INVALID_VALUE;
  // The copy lives in the handle, so it does not depend on a render state, and the next load
  // overwrites it. The terminal's dirty flags are left alone.
  copy_render_row(t->term, s.line(row), rc->own);
  rc->row = &rc->own;
  rc->cell = SIZE_MAX;
  return KVT_SUCCESS;
}

}  // extern "C"
