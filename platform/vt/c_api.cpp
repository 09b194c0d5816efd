// The C surface of the terminal: creation, options, data, modes, viewport,
// grid references, pins and cells.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/vt/c_api_internal.h"
#include "platform/vt/kitty_graphics.h"

using namespace korvik::vt;

namespace korvik::vt::capi {

// Undoes encode_node(): the low bit names the screen and the rest is the global row plus one.
// Global row 5 on the alternate screen is stored as 13, and 13 >> 1 less 1 gives 5 again. The
// added one keeps real tokens at 2 or above, so null and 1 can be refused.
const Row* ref_row(const Terminal& t, const GhosttyGridRef* ref, size_t* index) {
  if (!ref) return nullptr;
  auto v = reinterpret_cast<uintptr_t>(ref->node);
  if (v < 2) return nullptr;
  bool alt = v & 1;
  // A row token is meaningful for one screen; the same global number on the other screen would
  // name unrelated text.
  if (alt != t.alt_active()) return nullptr;
  uint64_t global = (v >> 1) - 1;
  const Screen& s = t.screen();
  // Global numbers keep counting as old rows are dropped. With 100 dropped and 50 held, 100 to 149
  // resolve. The first test must come first, since the unsigned subtraction would wrap for a
  // dropped row.
  if (global < s.dropped() || global - s.dropped() >= s.total()) return nullptr;
  size_t i = static_cast<size_t>(global - s.dropped());
  // Callers index cells[ref->x] without a check of their own and rely on this one.
  if (ref->x >= s.line(i).cells.size()) return nullptr;
  if (index) *index = i;
  return &s.line(i);
}

// All four tags end in the same index, counted from the oldest row held. With 200 scrollback rows,
// 24 screen rows and the viewport starting at 150, active y 3 gives 203, viewport y 3 gives 153,
// and history accepts 0 to 199. The column is checked against the screen width whichever tag is
// used.
long point_row(const Terminal& t, const GhosttyPoint& p) {
  const Screen& s = t.screen();
  uint64_t y = p.value.y;
  if (p.value.x >= s.cols()) return -1;
  switch (p.tag) {
    case KVT_POINT_ACTIVE:
      return y < s.rows() ? static_cast<long>(s.scrollback() + y) : -1;
    case KVT_POINT_VIEWPORT:
      return y < s.rows() ? static_cast<long>(s.viewport_first() + y) : -1;
    case KVT_POINT_SCREEN:
      return y < s.total() ? static_cast<long>(y) : -1;
    case KVT_POINT_HISTORY:
      return y < s.scrollback() ? static_cast<long>(y) : -1;
    default:
      return -1;
  }
}

// A colour that is neither palette nor direct leaves the zeroed record as it is.
static GhosttyStyleColor export_color(const Color& c) {
  GhosttyStyleColor out{};
  if (c.kind == Color::Palette) {
    out.tag = KVT_COLOR_PALETTE;
    out.value.palette = c.index;
  } else if (c.kind == Color::Direct) {
    out.tag = KVT_COLOR_RGB;
    out.value.rgb = {c.rgb.r, c.rgb.g, c.rgb.b};
  }
  return out;
}

GhosttyStyle export_style_value(const Style& s) {
  GhosttyStyle out{};
  out.size = sizeof(GhosttyStyle);
  out.fg_color = export_color(s.fg);
  out.bg_color = export_color(s.bg);
  out.underline_color = export_color(s.ul);
  out.bold = s.flags & kBold;
  out.italic = s.flags & kItalic;
  out.faint = s.flags & kFaint;
  out.blink = s.flags & kBlink;
  out.inverse = s.flags & kInverse;
  out.invisible = s.flags & kInvisible;
  out.strikethrough = s.flags & kStrike;
  out.overline = s.flags & kOverline;
  out.underline = s.underline;
  return out;
}

// Raw cell layout: bits 0-23 code point / palette index / rgb, 24-25 content
// kind, 26-27 width kind, 28 protected, 29 hyperlink, 32-63 style id.
GhosttyCell export_cell(const Terminal& t, const Row& row, const Cell& c) {
  // Only an empty cell's background and the link are read, and a style held
  // in its id or by the row has no link: a printed cell's needs no unpacking.
  return export_cell(
      c, c.cp != 0 && !StyleTable::is_tabled(c.style) ? Style{} : t.style_of(row, c.style));
}

// Returns how many code points the cell has, even when fewer fit, so the caller can size a buffer.
// A base character with two extras and cap 1 writes one value and returns 3. With cap 0 nothing is
// written, so out may be null.
size_t cell_codepoints(const Row& row, uint16_t x, uint32_t* out, size_t cap) {
  const Cell& c = row.cells[x];
  if (c.cp == 0) return 0;
  size_t n = 0;
  if (cap > n) out[n] = c.cp;
  ++n;
  if (c.flags & kCellGrapheme)
    if (auto* e = row.extra(x))
      for (uint32_t cp : *e) {
        if (cap > n) out[n] = cp;
        ++n;
      }
  return n;
}

}  // namespace korvik::vt::capi

using namespace korvik::vt::capi;

extern "C" {

// Custom allocators are refused, and a zero column or row count is raised to 1 instead of failing.
// The caller owns the handle and releases it with kvt_terminal_free().
int kvt_terminal_new(const GhosttyAllocator* alloc, const GhosttyTerminalOptions* options,
                     KvtTerminal* out) {
  if (alloc || !options || !out) return KVT_INVALID_VALUE;
  auto* t = new (std::nothrow)
      KvtTerminalImpl(std::max<uint16_t>(options->cols, 1), std::max<uint16_t>(options->rows, 1),
                      options->max_scrollback);
  if (!t) return KVT_OUT_OF_MEMORY;
  // The raw pointer is captured because the terminal is a member of *t and goes away with it.
  // write_fn and userdata are looked up at each reply, so setting them later takes effect, and a
  // reply with no write_fn is dropped.
  t->term.reply_fn = [t](const uint8_t* p, size_t n) {
    if (t->write_fn) t->write_fn(t->userdata, p, n);
  };
  *out = t;
  return KVT_SUCCESS;
}

void kvt_terminal_free(KvtTerminal t) { delete t; }

int kvt_terminal_set(KvtTerminal t, int option, const void* value) {
  if (!t) return KVT_INVALID_VALUE;
  Terminal& term = t->term;
  // Stores into whichever target is given, then bumps the palette generation and marks the current
  // screen fully dirty, because a default colour can affect cells whose contents did not change.
  auto rgb = [&](std::optional<Rgb>* opt, Rgb* plain) {
    if (!value) return KVT_INVALID_VALUE;
    auto* c = static_cast<const GhosttyColorRgb*>(value);
    Rgb v{c->r, c->g, c->b};
    if (opt) *opt = v;
    if (plain) *plain = v;
    ++term.generations.palette;
    term.screen().full_dirty = true;
    return KVT_SUCCESS;
  };
  // Reads exactly eight bytes, so value must point to a 64-bit number; memcpy means it need not be
  // aligned.
  auto u64 = [&](uint64_t* dst) {
    if (!value) return KVT_INVALID_VALUE;
    std::memcpy(dst, value, 8);
    return KVT_SUCCESS;
  };
  switch (option) {
    // The pointer itself is the value and is not read through, so null is accepted and clears it.
    case KVT_OPT_USERDATA:
      t->userdata = const_cast<void*>(value);
      return KVT_SUCCESS;
    // Here value is the function's own address, not a pointer to a variable holding it. Null turns
    // replies off.
    case KVT_OPT_WRITE_FN:
      t->write_fn = reinterpret_cast<KvtWriteFn>(const_cast<void*>(value));
      return KVT_SUCCESS;
    case KVT_OPT_DEFAULT_FG:
      return rgb(nullptr, &term.colors.default_fg);
    case KVT_OPT_DEFAULT_BG:
      return rgb(nullptr, &term.colors.default_bg);
    case KVT_OPT_DEFAULT_CURSOR:
      return rgb(&term.colors.default_cursor, nullptr);
    // The caller must supply 256 entries, as no length is passed.
    case KVT_OPT_PALETTE: {
      if (!value) return KVT_INVALID_VALUE;
      auto* c = static_cast<const GhosttyColorRgb*>(value);
      Palette p;
      for (int i = 0; i < 256; ++i) p[i] = {c[i].r, c[i].g, c[i].b};
      term.set_palette_entry_default(p);
      return KVT_SUCCESS;
    }
    case KVT_OPT_KITTY_LIMIT:
      return u64(&term.kitty_limits.bytes);
    case KVT_OPT_KITTY_MAX_IMAGES:
      return u64(&term.kitty_limits.images);
    case KVT_OPT_KITTY_MAX_PLACEMENTS:
      return u64(&term.kitty_limits.placements);
    case KVT_OPT_WINDOW_GEOMETRY: {
      if (!value) return KVT_INVALID_VALUE;
      KvtWindowGeometry g;
      std::memcpy(&g, value, sizeof g);
      term.window = {g.x,      g.y,      g.width,        g.height,
                     g.text_x, g.text_y, g.screen_width, g.screen_height};
      return KVT_SUCCESS;
    }
    case KVT_OPT_KITTY_FILE_PRIMARY:
    case KVT_OPT_KITTY_TEMP_DIR:
    case KVT_OPT_KITTY_FILE_ALT:
      if (!value) return KVT_INVALID_VALUE;
      // Reading local files on behalf of program output is never allowed.
      return *static_cast<const bool*>(value) ? KVT_INVALID_VALUE : KVT_SUCCESS;
    default:
      return KVT_INVALID_VALUE;
  }
}

int kvt_terminal_get(KvtTerminal t, int data, void* out) {
  if (!t || !out) return KVT_INVALID_VALUE;
  Terminal& term = t->term;
  const Screen& s = term.screen();
  // The type of the expression decides how many bytes reach the caller's buffer. The casts below
  // pin that width for C callers, so changing a type here changes the interface.
  auto put = [&](auto v) { return copy_out(out, &v, sizeof v); };
  switch (data) {
    case KVT_DATA_COLS:
      return put(term.cols());
    case KVT_DATA_ROWS:
      return put(term.rows());
    case KVT_DATA_CURSOR_X:
      return put(s.cursor.x);
    case KVT_DATA_CURSOR_Y:
      return put(s.cursor.y);
    case KVT_DATA_PENDING_WRAP:
      return put(s.cursor.pending_wrap);
    case KVT_DATA_ACTIVE_SCREEN:
      return put(static_cast<uint32_t>(term.alt_active() ? 1 : 0));
    case KVT_DATA_SCROLLBAR: {
      GhosttyTerminalScrollbar sb{s.total(), s.viewport_first(), s.rows()};
      return put(sb);
    }
    case KVT_DATA_MOUSE_TRACKING:
      return put(term.mouse_tracking() != MouseTracking::None);
    // The text is not copied, just its address and length. The caller must take a copy before the
    // terminal changes the string or is freed.
    case KVT_DATA_TITLE:
    case KVT_DATA_PWD: {
      const std::string& v = data == KVT_DATA_TITLE ? term.title() : term.pwd();
      KvtString str{reinterpret_cast<const uint8_t*>(v.data()), v.size()};
      return put(str);
    }
    case KVT_DATA_SCROLLBACK_ROWS:
      return put(static_cast<uint64_t>(s.scrollback()));
    // Derived from the cell size: cells 9 pixels wide across 80 columns give 720.
    case KVT_DATA_WIDTH_PX:
      return put(static_cast<uint32_t>(term.cell_size.w * term.cols()));
    case KVT_DATA_HEIGHT_PX:
      return put(static_cast<uint32_t>(term.cell_size.h * term.rows()));
    // Fills 256 entries directly, so out must be an array of that size and not a single record.
    case KVT_DATA_PALETTE:
    case KVT_DATA_DEFAULT_PALETTE: {
      const Palette& p =
          data == KVT_DATA_PALETTE ? term.colors.palette : term.colors.palette_default;
      auto* o = static_cast<GhosttyColorRgb*>(out);
      for (int i = 0; i < 256; ++i) o[i] = {p[i].r, p[i].g, p[i].b};
      return KVT_SUCCESS;
    }
    // Hands out a borrowed pointer to the current screen's storage; the other screen has its own.
    case KVT_DATA_KITTY_STORAGE: {
      KittyStorage* k = term.screen().kitty.get();
      if (!k) return KVT_NO_VALUE;
      return put(reinterpret_cast<KvtKittyStorage>(k));
    }
    case KVT_DATA_KITTY_ID_CURSORS: {
      const KittyStorage& p = *term.primary().kitty;
      const KittyStorage& a = *term.alternate().kitty;
      // The order is part of the interface: primary replay and next, then alternate replay and
      // next, 16 bytes in all.
      uint32_t v[4] = {p.replay_id, p.next_id, a.replay_id, a.next_id};
      return copy_out(out, v, sizeof v);
    }
    case KVT_DATA_PARSER_GROUND:
      return put(term.parser_ground());
    default:
      return KVT_INVALID_VALUE;
  }
}

// The low 15 bits carry the mode number and the top bit a separate flag: 0x8004 asks for mode 4
// with the flag set, 0x0004 for mode 4 without it. An unknown mode leaves out untouched.
int kvt_terminal_mode_get(KvtTerminal t, uint16_t mode, bool* out) {
  if (!t || !out) return KVT_INVALID_VALUE;
  bool v = false;
  if (!t->term.mode_known(mode & 0x7fff, (mode >> 15) & 1, &v)) return KVT_INVALID_VALUE;
  *out = v;
  return KVT_SUCCESS;
}

void kvt_terminal_scroll_viewport(KvtTerminal t, GhosttyTerminalScrollViewport scroll) {
  if (!t) return;
  Screen& s = t->term.screen();
  switch (scroll.tag) {
    case KVT_SCROLL_TOP:
      // The total row count is at least the distance to the top from wherever the view stands;
      // scroll_viewport() is relied on to stop at the first row.
      s.scroll_viewport(-static_cast<int64_t>(s.total()));
      break;
    case KVT_SCROLL_BOTTOM:
      // Every key scrolls to the bottom: a view already there keeps its dirty rows.
      s.scroll_viewport(static_cast<int64_t>(s.total()));
      break;
    case KVT_SCROLL_DELTA:
      s.scroll_viewport(scroll.value);
      break;
    default:
      break;
  }
}

// Unlike creation, which raises a zero size to 1, this refuses it and leaves the terminal as it
// was.
int kvt_terminal_resize(KvtTerminal t, uint16_t cols, uint16_t rows, uint32_t cw, uint32_t ch) {
  if (!t || cols == 0 || rows == 0) return KVT_INVALID_VALUE;
  t->term.resize(cols, rows, cw, ch);
  return KVT_SUCCESS;
}

void kvt_terminal_write(KvtTerminal t, const uint8_t* data, size_t len) {
  // A null pointer is accepted with length zero, so an empty buffer needs no special case in the
  // caller.
  if (!t || (!data && len)) return;
  t->term.write(data, len);
}

void kvt_terminal_focus(KvtTerminal t, bool focused) {
  if (t) t->term.focus(focused);
}

int kvt_terminal_grid_ref(KvtTerminal t, GhosttyPoint point, GhosttyGridRef* out) {
  if (!t || !out) return KVT_INVALID_VALUE;
  long row = point_row(t->term, point);
  if (row < 0) return KVT_INVALID_VALUE;
  const Screen& s = t->term.screen();
  out->size = sizeof(GhosttyGridRef);
  // The token holds a global row, so it keeps naming the same line as older ones are dropped. Row
  // 20 with 1000 dropped is stored as 1020; once five more are gone, ref_row() finds it at index
  // 15.
  out->node = encode_node(s.dropped() + static_cast<uint64_t>(row), t->term.alt_active());
  out->x = point.value.x;
  // Cut to 16 bits and informational: ref_row() resolves a reference from node and x alone.
  out->y = static_cast<uint16_t>(row);
  return KVT_SUCCESS;
}

// The reverse of point_row(). A reference that no longer resolves is an invalid value, while a
// live row outside the requested region gives no value. With 200 scrollback rows, 24 screen rows
// and the viewport at 190, index 205 is active row 5 and viewport row 15, but has no history
// position.
int kvt_terminal_point_from_ref(KvtTerminal t, const GhosttyGridRef* ref, uint32_t tag,
                                GhosttyPoint* out) {
  if (!t || !out) return KVT_INVALID_VALUE;
  size_t idx = 0;
  if (!ref_row(t->term, ref, &idx)) return KVT_INVALID_VALUE;
  const Screen& s = t->term.screen();
  uint64_t y = 0;
  switch (tag) {
    case KVT_POINT_SCREEN:
      y = idx;
      break;
    case KVT_POINT_HISTORY:
      if (idx >= s.scrollback()) return KVT_NO_VALUE;
      y = idx;
      break;
    case KVT_POINT_ACTIVE:
      if (idx < s.scrollback()) return KVT_NO_VALUE;
      y = idx - s.scrollback();
      break;
    case KVT_POINT_VIEWPORT:
      if (idx < s.viewport_first() || idx >= s.viewport_first() + s.rows()) return KVT_NO_VALUE;
      y = idx - s.viewport_first();
      break;
    default:
      return KVT_INVALID_VALUE;
  }
  out->tag = tag;
  out->value.x = ref->x;
  out->value.y = static_cast<uint32_t>(std::min<uint64_t>(y, UINT32_MAX));
  return KVT_SUCCESS;
}

// A pin is registered with the screen, unlike a plain reference, and so must be released with
// kvt_pin_free().
int kvt_terminal_pin_new(KvtTerminal t, GhosttyPoint point, KvtPin* out) {
  if (!t || !out) return KVT_INVALID_VALUE;
  long row = point_row(t->term, point);
  if (row < 0) return KVT_INVALID_VALUE;
  Screen& s = t->term.screen();
  auto* pin = new (std::nothrow)
      KvtPinImpl{s.pin_new(s.dropped() + static_cast<uint64_t>(row), point.value.x)};
  if (!pin) return KVT_OUT_OF_MEMORY;
  *out = pin;
  return KVT_SUCCESS;
}

// The pin must still have a screen and be marked valid; a null handle is simply not valid.
bool kvt_pin_valid(KvtPin pin) { return pin && pin->data->screen && pin->data->valid; }

int kvt_pin_ref(KvtPin pin, GhosttyGridRef* out) {
  if (!kvt_pin_valid(pin) || !out) return KVT_INVALID_VALUE;
  out->size = sizeof(GhosttyGridRef);
  // Uses the pin's own screen, not the current one. If the other screen is showing, the reference
  // is produced but ref_row() refuses it until the pin's screen is active again.
  out->node = encode_node(pin->data->row, pin->data->screen->alternate());
  out->x = pin->data->x;
  out->y = static_cast<uint16_t>(pin->data->row - pin->data->screen->dropped());
  return KVT_SUCCESS;
}

void kvt_pin_free(KvtPin pin) {
  if (!pin) return;
  // The screen has to let go of the data before it is deleted. A pin without a screen skips this
  // and is still freed.
  if (pin->data->screen) pin->data->screen->pin_free(pin->data);
  delete pin->data;
  delete pin;
}

int kvt_grid_ref_cell(KvtTerminal t, const GhosttyGridRef* ref, GhosttyCell* out) {
  if (!t || !out) return KVT_INVALID_VALUE;
  const Row* row = ref_row(t->term, ref);
  if (!row) return KVT_INVALID_VALUE;
  *out = export_cell(t->term, *row, row->cells[ref->x]);
  return KVT_SUCCESS;
}

int kvt_grid_ref_style(KvtTerminal t, const GhosttyGridRef* ref, GhosttyStyle* out) {
  if (!t || !out) return KVT_INVALID_VALUE;
  const Row* row = ref_row(t->term, ref);
  if (!row) return KVT_INVALID_VALUE;
  *out = export_style_value(t->term.style_of(*row, row->cells[ref->x].style));
  return KVT_SUCCESS;
}

// Can be called twice: first with a null buf to learn the length, which returns out of space for a
// non-empty cell, then with a buffer of that size. An empty cell succeeds with length 0.
int kvt_grid_ref_graphemes(KvtTerminal t, const GhosttyGridRef* ref, uint32_t* buf, size_t cap,
                           size_t* len) {
  if (!t || !len) return KVT_INVALID_VALUE;
  const Row* row = ref_row(t->term, ref);
  if (!row) return KVT_INVALID_VALUE;
  size_t n = cell_codepoints(*row, ref->x, buf, buf ? cap : 0);
  *len = n;
  // The second test covers a null buf passed with a large cap, where the count alone would look as
  // if it fitted.
  return n > cap || (n && !buf) ? KVT_OUT_OF_SPACE : KVT_SUCCESS;
}

// Unpacks what export_cell() packed, without needing the terminal. The low 24 bits mean different
// things by kind: a code point for 0 and 1, a palette index for 2, a colour for 3.
int kvt_cell_get(GhosttyCell cell, int data, void* out) {
  if (!out) return KVT_INVALID_VALUE;
  uint32_t kind = static_cast<uint32_t>(cell >> 24 & 3);
  auto put = [&](auto v) { return copy_out(out, &v, sizeof v); };
  switch (data) {
    case KVT_CELL_CODEPOINT:
      // A coloured empty cell reports 0, or its colour bits would be read as a character.
      return put(kind <= 1 ? static_cast<uint32_t>(cell & 0xffffff) : 0u);
    case KVT_CELL_CONTENT_KIND:
      return put(kind);
    case KVT_CELL_WIDE:
      return put(static_cast<uint32_t>(cell >> 26 & 3));
    case KVT_CELL_PROTECTED:
      return put(static_cast<bool>(cell >> 28 & 1));
    case KVT_CELL_HYPERLINK:
      return put(static_cast<bool>(cell >> 29 & 1));
    case KVT_CELL_STYLE_ID:
      return put(static_cast<uint32_t>(cell >> 32));
    case KVT_CELL_PALETTE:
      if (kind != 2) return KVT_NO_VALUE;
      return put(static_cast<uint8_t>(cell & 0xff));
    case KVT_CELL_RGB: {
      if (kind != 3) return KVT_NO_VALUE;
      // Each cast keeps the lowest byte after the shift, so low bits 0x102030 give red 0x10, green
      // 0x20 and blue 0x30.
      GhosttyColorRgb c{static_cast<uint8_t>(cell >> 16), static_cast<uint8_t>(cell >> 8),
                        static_cast<uint8_t>(cell)};
      return put(c);
    }
    default:
      return KVT_INVALID_VALUE;
  }
}

// The length is explicit, so text need not end in a zero byte. On failure out is left unchanged.
int kvt_color_parse(const char* text, size_t len, GhosttyColorRgb* out) {
  if (!text || !out) return KVT_INVALID_VALUE;
  auto c = parse_color(std::string_view(text, len));
  if (!c) return KVT_INVALID_VALUE;
  *out = {c->r, c->g, c->b};
  return KVT_SUCCESS;
}

void kvt_default_palette(GhosttyColorRgb out[256]) {
  const Palette& p = default_palette();
  for (int i = 0; i < 256; ++i) out[i] = {p[i].r, p[i].g, p[i].b};
}

// The allocator argument is ignored and memory comes from malloc, so it must go back through
// kvt_free(). Size 0 yields null, which kvt_free() accepts.
void* kvt_alloc(const GhosttyAllocator*, size_t size) { return size ? std::malloc(size) : nullptr; }
void kvt_free(const GhosttyAllocator*, void* ptr) { std::free(ptr); }

}  // extern "C"
