// libFuzzer target for the binding's output path: program output fed through
// Terminal::feed (C1 normalisation, the empty kitty command filter, the kitty tracker, the
// pending-sequence capture and the control scanner) in chunks the input chooses, with
// resizes and render updates in between as a pane does. The mouse modes the scanner
// noticed must match the engine's after every chunk: a missed change would leave a pane
// encoding mouse reports in the wrong form. The scanners' bulk steps (both vector
// widths) must also end each chunk where stepping byte by byte ends.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ghostty-vt/output_scanners.h"
#include "ghostty-vt/render_state.h"
#include "ghostty-vt/terminal.h"

using namespace korvik::ghostty;

namespace {

struct Scanners {
  KittyTracker tracker;
  PendingSequence pending;
  ControlScanner controls;
  bool operator==(const Scanners&) const = default;
};

void check_scanners(Scanners& wide, Scanners& narrow, Scanners& bytewise,
                    std::span<const std::uint8_t> chunk) {
  const bool m1 = scan_output(wide.tracker, wide.pending, wide.controls, chunk);
  const bool m2 = scan_output(narrow.tracker, narrow.pending, narrow.controls, chunk, false);
  bool m3 = false;
  for (std::uint8_t b : chunk) {
    bytewise.tracker.step(b);
    bytewise.pending.step(b);
    m3 |= bytewise.controls.step(b);
  }
  if (m1 != m3 || m2 != m3 || !(wide == bytewise) || !(narrow == bytewise)) {
    std::fprintf(stderr, "bulk scanning differs from byte steps (mouse %d %d %d)\n", m1, m2, m3);
    std::abort();
  }
  for (bool esc_ends : {true, false}) {
    if (quiet_run(chunk.data(), chunk.data() + chunk.size(), esc_ends, true) !=
        quiet_run(chunk.data(), chunk.data() + chunk.size(), esc_ends, false)) {
      std::fprintf(stderr, "quiet runs of the two widths differ\n");
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const auto cols = static_cast<std::uint16_t>(2 + data[0] % 150);
  const auto rows = static_cast<std::uint16_t>(1 + data[1] % 50);
  const std::size_t chunk_seed = data[2];
  const std::uint8_t flags = data[3];
  data += 4;
  size -= 4;
  std::size_t replies = 0;
  TerminalCallbacks callbacks;
  callbacks.on_reply = [&](std::span<const std::uint8_t> b) { replies += b.size(); };
  auto t = Terminal::create(cols, rows, 256 * 1024, std::move(callbacks));
  if (!t) std::abort();
  auto render = RenderState::create();
  if (!render) std::abort();
  Scanners wide, narrow, bytewise;
  std::size_t off = 0, n = 0;
  while (off < size) {
    // Chunk lengths from 1 byte to 4 KiB, so sequences are cut at every kind of place.
    const std::size_t len = std::min(
        size - off, 1 + ((chunk_seed * 131 + n * 17 + data[off]) % 4096) % (flags & 1 ? 7 : 4096));
    check_scanners(wide, narrow, bytewise, std::span(data + off, len));
    t->feed(std::span(data + off, len));
    if (t->stored_mouse_modes() != t->mouse_modes()) {
      std::fprintf(stderr, "mouse modes missed: stored %02x, engine %02x after %zu bytes\n",
                   t->stored_mouse_modes(), t->mouse_modes(), off + len);
      std::abort();
    }
    if ((flags & 2) && n % 16 == 0) (void)render->update(*t);
    if ((flags & 4) && n % 64 == 63)
      (void)t->resize(static_cast<std::uint16_t>(2 + data[off] % 100),
                      static_cast<std::uint16_t>(1 + data[off] % 40), 8, 16);
    off += len;
    ++n;
  }
  (void)render->update(*t);
  (void)render->screen_snapshot();
  (void)t->title();
  (void)t->pwd();
  (void)t->cursor_shape_set();
  return 0;
}
