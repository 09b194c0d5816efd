// libFuzzer target for the engine's C surface: the input is a program of calls (writes,
// resizes, data and mode queries, viewport scrolls, grid references, pins, the
// formatter, render-state iteration, colour parsing and key encoding) with argument
// values taken from the input, in range or not, as a careless caller would pass them.
// Every call must return a result code, never crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/vt/ghostty_vt.h"

namespace {

// Reads arguments off the front of the fuzzer's bytes without owning them. Once they run out each
// read gives 0, so a call in progress still gets its arguments and the same input repeats the same
// calls.
struct Input {
  const std::uint8_t* p;
  std::size_t n;
  bool empty() const { return n == 0; }
  std::uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
  std::uint32_t u32() { return u16() | static_cast<std::uint32_t>(u16()) << 16; }
  // Gives a pointer into the input, not a copy, and shortens the length to what is left.
  std::size_t take(std::size_t want, const std::uint8_t** out) {
    const std::size_t len = want < n ? want : n;
    *out = p;
    p += len;
    n -= len;
    return len;
  }
};

constexpr int kDataIds[] = {1, 2, 3, 4, 5, 6, 9, 11, 12, 13, 15, 16, 17, 21, 25, 30, 39, 40, 0, 99};
constexpr int kRenderIds[] = {1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 14, 15, 16, 0, 99};

// userdata is the replies counter in LLVMFuzzerTestOneInput; only lengths are added up.
void write_reply(void* userdata, const std::uint8_t*, std::size_t len) {
  *static_cast<std::size_t*>(userdata) += len;
}

// Each coordinate is either small, so that it often lands on the grid, or drawn from its full 16
// or 32 bits, far outside it.
GhosttyPoint point(Input& in) {
  GhosttyPoint pt{};
  pt.tag = in.u8() % 5;  // 4 is no tag
  pt.value.x = in.u8() % 2 ? in.u16() : in.u8() % 160;
  pt.value.y = in.u8() % 2 ? in.u32() : in.u8() % 80;
  return pt;
}

// Runs one reference through the cell, style, grapheme and point queries. Most results are
// ignored, because the point is that the calls return at all.
void read_cell(KvtTerminal t, const GhosttyGridRef& ref, Input& in) {
  GhosttyCell cell = 0;
  if (kvt_grid_ref_cell(t, &ref, &cell) == 0) {
    alignas(8) std::uint8_t out[8];
    for (int id : {1, 2, 3, 4, 5, 10, 11, 0}) kvt_cell_get(cell, id, out);
  }
  GhosttyStyle style{};
  // Either the true size or one from 0 to 79, to try records of other sizes.
  style.size = in.u8() % 2 ? sizeof style : in.u8() % 80;
  kvt_grid_ref_style(t, &ref, &style);
  std::uint32_t cps[8];
  std::size_t len = 0;
  // The capacity runs from 0 to 8, the length of cps, so both short and full buffers are tried.
  kvt_grid_ref_graphemes(t, &ref, cps, in.u8() % 9, &len);
  GhosttyPoint back{};
  kvt_terminal_point_from_ref(t, &ref, in.u8() % 5, &back);
}

void format(KvtTerminal t, Input& in, const GhosttyGridRef* refs, std::size_t nrefs) {
  // The bits of these two bytes choose everything but the selection's ends, so the fuzzer can flip
  // one option at a time.
  const std::uint8_t flags = in.u8(), more = in.u8();
  GhosttyFormatterTerminalOptions o{};
  o.size = sizeof o;
  o.emit = flags & 1;
  o.unwrap = flags & 2;
  o.trim = flags & 4;
  // A size of 0 with the flags below still set checks that kvt_formatter_new ignores fields beyond
  // the stated size.
  o.extra.size = flags & 8 ? sizeof o.extra : 0;
  o.extra.palette = more & 1;
  o.extra.modes = more & 2;
  o.extra.scrolling_region = more & 4;
  o.extra.tabstops = more & 8;
  o.extra.pwd = o.extra.keyboard = more & 16;
  o.extra.screen.size = more & 32 ? sizeof o.extra.screen : 0;
  o.extra.screen.cursor = o.extra.screen.style = o.extra.screen.hyperlink = more & 64;
  o.extra.screen.protection = o.extra.screen.kitty_keyboard = o.extra.screen.charsets = more & 128;
  GhosttySelection sel{};
  // The two ends may be the same reference or come in reverse order.
  if ((flags & 16) && nrefs >= 2) {
    sel.size = sizeof sel;
    sel.start = refs[in.u8() % nrefs];
    sel.end = refs[in.u8() % nrefs];
    sel.rectangle = flags & 32;
    o.selection = &sel;
  }
  KvtFormatter f = nullptr;
  if (kvt_formatter_new(nullptr, t, &o, &f) != 0) return;
  std::size_t need = 0;
  // The first call only asks for the size. Outputs of 64 MiB or more are not fetched, which bounds
  // the memory of one run.
  if (kvt_formatter_format(f, nullptr, 0, &need) == KVT_OUT_OF_SPACE && need < (64u << 20)) {
    // Bit 64 makes the buffer an exact fit, so a write one byte too far leaves the allocation.
    std::vector<std::uint8_t> buf(need + (flags & 64 ? 0 : 1));
    std::size_t written = 0;
    // Bit 128 offers half the buffer: with 10 bytes needed and 5 offered, the call should report
    // no space. Only a success that claims more than the buffer holds aborts.
    if (kvt_formatter_format(f, buf.data(), flags & 128 ? buf.size() / 2 : buf.size(), &written) ==
            0 &&
        written > buf.size())
      std::abort();
  }
  kvt_formatter_free(f);
}

// The iterator and cell handles are made once by the caller and filled again here on each pass, so
// reuse after writes and resizes is tested too.
void render(KvtTerminal t, KvtRenderState rs, KvtRowIterator it, KvtRowCells rc, Input& in) {
  if (kvt_render_state_update(rs, t) != 0) return;
  alignas(8) std::uint8_t out[16];
  for (int id : kRenderIds) kvt_render_state_get(rs, id, out);
  if (kvt_render_state_get(rs, KVT_RS_ROW_ITERATOR, &it) != 0) return;
  const bool clear = in.u8() % 2;
  while (kvt_row_iterator_next(it)) {
    bool dirty = false;
    kvt_row_iterator_get(it, KVT_ROW_DIRTY, &dirty);
    if (kvt_row_iterator_get(it, KVT_ROW_CELLS, &rc) != 0) continue;
    while (kvt_row_cells_next(rc)) {
      GhosttyCell raw = 0;
      kvt_row_cells_get(rc, KVT_RC_RAW, &raw);
      std::uint32_t len = 0;
      kvt_row_cells_get(rc, KVT_RC_GRAPHEME_LEN, &len);
      // One element more than needed, so the vector is not empty when the cell has no graphemes.
      std::vector<std::uint32_t> cps(len + 1);
      if (len > 0) kvt_row_cells_get(rc, KVT_RC_GRAPHEMES, cps.data());
      GhosttyStyle style{};
      style.size = sizeof style;
      kvt_row_cells_get(rc, KVT_RC_STYLE, &style);
      GhosttyColorRgb c{};
      kvt_row_cells_get(rc, KVT_RC_FG, &c);
      kvt_row_cells_get(rc, KVT_RC_BG, &c);
    }
    // Clearing depends on the input, so later updates meet both clean rows and rows left dirty.
    if (clear) kvt_row_iterator_set(it, KVT_ROW_DIRTY_CLEAR, &dirty);
  }
  kvt_render_state_set(rs, KVT_RS_DIRTY_CLEAR, &clear);
}

void encode_key(KvtTerminal t, KvtKeyEncoder enc, KvtKeyEvent ev, Input& in) {
  // The encoder first takes its settings from the terminal, then one option is overridden with an
  // arbitrary byte.
  kvt_key_encoder_from_terminal(enc, t);
  const std::uint8_t opt = in.u8() % 8, value = in.u8();
  kvt_key_encoder_set(enc, opt, &value);
  kvt_key_event_set_action(ev, in.u8() % 4);
  kvt_key_event_set_key(ev, in.u16() % 200);
  kvt_key_event_set_mods(ev, in.u16());
  kvt_key_event_set_consumed_mods(ev, in.u16());
  kvt_key_event_set_composing(ev, in.u8() % 2);
  // Any value up to 0x10FFFF, surrogates included.
  kvt_key_event_set_unshifted(ev, in.u32() % 0x110000);
  const std::uint8_t* text = nullptr;
  const std::size_t len = in.take(in.u8() % 8, &text);
  // The text points into the fuzzer's input, which outlives the event, and need not be valid
  // UTF-8.
  kvt_key_event_set_text(ev, text, len);
  std::uint8_t buf[128];
  std::size_t written = 0;
  if (kvt_key_encode(enc, ev, buf, in.u8() % 2 ? sizeof buf : in.u8() % 8, &written) == 0 &&
      written > sizeof buf)
    std::abort();
}

}  // namespace

// Creates a terminal and its helper handles, runs the input as a list of calls, then frees
// everything, so runs share no handles.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  GhosttyTerminalOptions options{};
  options.cols = in.u8() % 200;  // 0 is refused
  options.rows = in.u8() % 70;
  // At most 65535 * 64 = 4194240.
  options.max_scrollback = std::uint64_t{in.u16()} * 64;
  KvtTerminal t = nullptr;
  if (kvt_terminal_new(nullptr, &options, &t) != 0) return 0;
  // The terminal is given this variable's address, so it must live until the terminal is freed
  // below.
  std::size_t replies = 0;
  kvt_terminal_set(t, KVT_OPT_USERDATA, &replies);
  kvt_terminal_set(t, KVT_OPT_WRITE_FN, reinterpret_cast<const void*>(&write_reply));
  KvtRenderState rs = nullptr;
  KvtRowIterator it = nullptr;
  KvtRowCells rc = nullptr;
  KvtKeyEncoder enc = nullptr;
  KvtKeyEvent ev = nullptr;
  if (kvt_render_state_new(nullptr, &rs) || kvt_row_iterator_new(nullptr, &it) ||
      kvt_row_cells_new(nullptr, &rc) || kvt_key_encoder_new(nullptr, &enc) ||
      kvt_key_event_new(nullptr, &ev))
    std::abort();
  // Pins are handles that must be freed and may be used across writes and resizes; refs are plain
  // values, dropped after either.
  std::vector<KvtPin> pins;
  std::vector<GhosttyGridRef> refs;

  // Each step uses at least one byte, so the loop ends with the input; the cap bounds the time a
  // long input takes.
  for (int steps = 0; !in.empty() && steps < 4096; ++steps) {
    switch (in.u8() % 14) {
      case 0:
      case 1:
      case 2: {  // program output, the common case
        const std::uint8_t* bytes = nullptr;
        const std::size_t len = in.take(in.u8() % 2 ? in.u16() : in.u8(), &bytes);
        kvt_terminal_write(t, bytes, len);
        refs.clear();  // references are valid until the next write
        break;
      }
      case 3:
        kvt_terminal_resize(t, in.u8() % 2 ? in.u16() % 400 : in.u8() % 8, in.u8() % 100, in.u8(),
                            in.u8());
        refs.clear();
        break;
      case 4: {
        // One buffer serves all the ids in kDataIds: room for 256 three-byte entries and 16 bytes
        // more. An id with a larger result would need it to grow.
        alignas(16) std::uint8_t out[256 * 3 + 16] = {};
        kvt_terminal_get(t, kDataIds[in.u8() % std::size(kDataIds)], out);
        break;
      }
      case 5: {
        bool on = false;
        kvt_terminal_mode_get(t, in.u16(), &on);
        break;
      }
      case 6: {
        GhosttyTerminalScrollViewport s{};
        s.tag = in.u8() % 4;
        s.value = static_cast<std::int32_t>(in.u32());
        kvt_terminal_scroll_viewport(t, s);
        break;
      }
      case 7: {
        GhosttyGridRef ref{};
        ref.size = sizeof ref;
        if (kvt_terminal_grid_ref(t, point(in), &ref) == 0) {
          read_cell(t, ref, in);
          if (refs.size() < 64) refs.push_back(ref);
        }
        break;
      }
      case 8: {
        KvtPin pin = nullptr;
        // With 64 pins held, the size check comes first and no point is read from the input.
        if (pins.size() < 64 && kvt_terminal_pin_new(t, point(in), &pin) == 0) pins.push_back(pin);
        // Pins made many steps ago are read again too, after the writes and resizes that may have
        // moved or ended their rows.
        for (KvtPin p : pins) {
          GhosttyGridRef ref{};
          ref.size = sizeof ref;
          if (kvt_pin_valid(p) && kvt_pin_ref(p, &ref) == 0) read_cell(t, ref, in);
        }
        if (!pins.empty() && in.u8() % 4 == 0) {
          kvt_pin_free(pins.back());
          pins.pop_back();
        }
        break;
      }
      case 9:
        format(t, in, refs.data(), refs.size());
        break;
      case 10:
        render(t, rs, it, rc, in);
        break;
      case 11: {
        const std::uint8_t* text = nullptr;
        const std::size_t len = in.take(in.u8() % 40, &text);
        GhosttyColorRgb c{};
        kvt_color_parse(reinterpret_cast<const char*>(text), len, &c);
        break;
      }
      case 12:
        encode_key(t, enc, ev, in);
        break;
      case 13: {
        const std::uint8_t which = in.u8() % 6;
        GhosttyColorRgb palette[256];
        std::memset(palette, in.u8(), sizeof palette);
        // The shift is 0 to 15, so limits run from 0 to 65535 << 15, about 2 GiB. The value is
        // drawn whichever option is chosen, so each choice uses the same number of input bytes.
        const std::uint64_t limit = std::uint64_t{in.u16()} << in.u8() % 16;
        const bool off = false;
        if (which == 0) kvt_terminal_set(t, KVT_OPT_PALETTE, palette);
        if (which == 1) kvt_terminal_set(t, KVT_OPT_DEFAULT_FG, palette);
        if (which == 2) kvt_terminal_set(t, KVT_OPT_KITTY_LIMIT, &limit);
        if (which == 3) kvt_terminal_set(t, KVT_OPT_KITTY_MAX_IMAGES, &limit);
        if (which == 4) kvt_terminal_set(t, KVT_OPT_KITTY_FILE_PRIMARY, &off);
        if (which == 5) kvt_terminal_focus(t, limit % 2);
        break;
      }
    }
  }
  // Pins outlive the terminal safely.
  const bool free_terminal_first = in.u8() % 2;
  // The input picks the order, so pins are freed both before and after their terminal.
  if (free_terminal_first) kvt_terminal_free(t);
  for (KvtPin p : pins) kvt_pin_free(p);
  if (!free_terminal_first) kvt_terminal_free(t);
  kvt_key_event_free(ev);
  kvt_key_encoder_free(enc);
  kvt_row_cells_free(rc);
  kvt_row_iterator_free(it);
  kvt_render_state_free(rs);
  return 0;
}
