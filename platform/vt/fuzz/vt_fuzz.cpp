// libFuzzer target for the terminal's write path. The first bytes pick the
// size and the chunking; the rest is fed as program output, with resizes,
// render updates, formatting and encoder calls in between, as a pane does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/vt/formatter.h"
#include "platform/vt/ghostty_vt.h"
#include "platform/vt/key_encoder.h"
#include "platform/vt/mouse_encoder.h"
#include "platform/vt/render_state.h"
#include "platform/vt/terminal.h"

using namespace korvik::vt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint16_t cols = static_cast<uint16_t>(1 + data[0] % 160);
  uint16_t rows = static_cast<uint16_t>(1 + data[1] % 60);
  size_t chunk = 1 + data[2] % 64;
  // A bit the chunk size leaves unused picks a scrollback large enough for
  // the screen to keep its cells in arenas.
  uint64_t scrollback = (data[2] & 0x40) ? Screen::kPoolMinScrollback : 64 * 1024;
  uint8_t flags = data[3];
  data += 4;
  size -= 4;
  Terminal t(cols, rows, scrollback);
  t.kitty_limits.bytes = 1 << 20;
  size_t replies = 0;
  t.reply_fn = [&](const uint8_t*, size_t n) { replies += n; };
  RenderState rs;
  for (size_t off = 0; off < size; off += chunk) {
    t.write(data + off, std::min(chunk, size - off));
    if ((flags & 1) && off % 512 == 0) {
      uint16_t c = static_cast<uint16_t>(1 + (data[off] * 7) % 120),
               r = static_cast<uint16_t>(1 + data[off] % 40);
      t.resize(c, r, 8, 16);
    }
    if ((flags & 2) && off % 256 == 0) rs.update(t);
  }
  rs.update(t);
  if (flags & 4) {
    FormatOptions o;
    o.vt = true;
    o.unwrap = true;
    o.palette = o.modes = o.scrolling_region = o.tabstops = o.pwd = o.keyboard = true;
    o.cursor = o.style = o.hyperlink = o.protection = o.kitty_keyboard = o.charsets = true;
    std::string replay = format_screen(t, o);
    Terminal again(t.cols(), t.rows(), 64 * 1024);
    again.write(replay);
    o = FormatOptions{};
    o.trim = o.unwrap = true;
    (void)format_screen(again, o);
  }
  if (flags & 8) {
    KeyEvent k;
    k.key = size ? data[0] % 150u : 0;
    k.mods = static_cast<uint16_t>(flags >> 4);
    k.text = "a";
    (void)encode_key(KeyEncoderOptions::from(t), k);
    MouseEncoderState ms;
    ms.tracking = static_cast<uint8_t>(t.mouse_tracking());
    ms.format = static_cast<uint8_t>(t.mouse_format());
    ms.screen_w = 800;
    ms.screen_h = 600;
    ms.cell_w = 8;
    ms.cell_h = 16;
    (void)encode_mouse(ms, MouseEvent{flags % 3, flags % 12, 0, 100.5f, 50.5f});
  }
  return 0;
}
