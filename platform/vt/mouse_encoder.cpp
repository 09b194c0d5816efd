/*
 * Decides whether a mouse event is reported and builds the escape sequence for it, then exposes
 * this through a C API of encoder and event handles. The caller fills an encoder (tracking,
 * format, sizes) and an event, then kvt_mouse_encode runs encode_mouse on a copy of the state. The
 * one thing carried from event to event is the last cell, used to drop repeated motion, so events
 * must be encoded in the order they happen. An event that is filtered out is a success with zero
 * bytes, not an error.
 */
#include "platform/vt/mouse_encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/codec/utf8.h"
#include "platform/vt/c_api_internal.h"

namespace korvik::vt {

std::string encode_mouse(MouseEncoderState& s, const MouseEvent& e) {
  if (s.tracking == 0) return {};
  bool motion = e.action == KVT_MOUSE_MOTION;
  bool release = e.action == KVT_MOUSE_RELEASE;
  if (s.tracking == 1 && (motion || release)) return {};
  if (motion && s.tracking == 2) return {};
  // Drag tracking accepts a held button from either source: the any_pressed flag, which the
  // encoder never updates itself, or the button in the event.
  if (motion && s.tracking == 3 && !s.any_pressed && e.button == 0) return {};
  bool wheel = e.button >= 4 && e.button <= 7;
  if (release && wheel) return {};

  // The maximums keep the divisions from hitting zero and leave at least one column and row, so
  // `cols - 1` cannot wrap.
  uint32_t cw = std::max<uint32_t>(s.cell_w, 1), ch = std::max<uint32_t>(s.cell_h, 1);
  uint32_t cols = std::max<uint32_t>(s.screen_w / cw, 1),
           rows = std::max<uint32_t>(s.screen_h / ch, 1);
  double fx = std::isfinite(e.x) ? std::max(0.0, static_cast<double>(e.x)) : 0.0;
  double fy = std::isfinite(e.y) ? std::max(0.0, static_cast<double>(e.y)) : 0.0;
  // Converting a double too large for uint32_t is undefined, hence the 1e9 cap before the cast.
  // With 8-pixel cells on an 800-pixel screen, x = 20 gives column 2, and x = 900 gives 112,
  // clamped to 99.
  auto col = std::min<uint32_t>(static_cast<uint32_t>(std::min(fx / cw, 1e9)), cols - 1);
  auto row = std::min<uint32_t>(static_cast<uint32_t>(std::min(fy / ch, 1e9)), rows - 1);
  // Pixel reports are exempt because the position can change within a cell.
  if (motion && s.track_cell && s.format != 4) {
    if (s.last_cell && s.last_cell->first == col && s.last_cell->second == row) return {};
  }
  // Presses and releases are recorded too, so motion that stays in the cell of a press is dropped
  // when track_cell is on.
  s.last_cell = std::make_pair(col, row);

  int code;
  switch (e.button) {
    case 1:
      code = 0;
      break;
    case 2:
      code = 1;
      break;
    case 3:
      code = 2;
      break;
    case 4:
    case 5:
    case 6:
    case 7:
      code = 64 + (e.button - 4);
      break;
    case 8:
    case 9:
    case 10:
    case 11:
      code = 128 + (e.button - 8);
      break;
    default:
      code = 3;
      break;
  }
  bool sgr = s.format == 2 || s.format == 4;
  // Outside SGR, a release is told by code 3 and loses its button; SGR keeps the button and marks
  // the release with a final 'm'.
  if (release && !sgr) code = 3;
  if (s.tracking != 1) {
    if (e.mods & KVT_MOD_SHIFT) code |= 4;
    if (e.mods & KVT_MOD_ALT) code |= 8;
    if (e.mods & KVT_MOD_CTRL) code |= 16;
  }
  // Added on top of the button: a left drag gives 0 + 32 = 32, motion without a button 3 + 32 =
  // 35.
  if (motion) code |= 32;

  switch (s.format) {
    case 2:
      // Cells are sent counting from 1: a left press with Ctrl at column index 2, row index 1
      // gives "ESC [<16;3;2M".
      return fmt::format("\x1b[<{};{};{}{}", code, col + 1, row + 1, release ? 'm' : 'M');
    case 4: {
      auto px = static_cast<uint32_t>(std::min(fx, 1e9)) + 1,
           py = static_cast<uint32_t>(std::min(fy, 1e9)) + 1;
      return fmt::format("\x1b[<{};{};{}{}", code, px, py, release ? 'm' : 'M');
    }
    case 3:
      return fmt::format("\x1b[{};{};{}M", code + 32, col + 1, row + 1);
    case 1: {
      // 2047 is the largest code point that UTF-8 holds in two bytes, so the last column index
      // that can be sent is 2014.
      if (col + 33 > 2047 || row + 33 > 2047) return {};
      std::string out = "\x1b[M";
      out.push_back(static_cast<char>(code + 32));
      codec::append_utf8(out, col + 33);
      codec::append_utf8(out, row + 33);
      return out;
    }
    default: {
      // X10 coordinates are single bytes: positions beyond 223 cannot be sent.
      if (col + 33 > 255 || row + 33 > 255) return {};
      std::string out = "\x1b[M";
      out.push_back(static_cast<char>(code + 32));
      out.push_back(static_cast<char>(col + 33));
      out.push_back(static_cast<char>(row + 33));
      return out;
    }
  }
}

}  // namespace korvik::vt

using namespace korvik::vt;

struct KvtMouseEncoderImpl {
  MouseEncoderState state;
};
struct KvtMouseEventImpl {
  MouseEvent event;
};

extern "C" {

int kvt_mouse_encoder_new(const GhosttyAllocator* alloc, KvtMouseEncoder* out) {
  // Custom allocators are refused, since the handle comes from `new` and is released with
  // `delete`.
  if (alloc || !out) return KVT_INVALID_VALUE;
  *out = new (std::nothrow) KvtMouseEncoderImpl;
  return *out ? KVT_SUCCESS : KVT_OUT_OF_MEMORY;
}

void kvt_mouse_encoder_free(KvtMouseEncoder e) { delete e; }

int kvt_mouse_encoder_set(KvtMouseEncoder e, int option, const void* value) {
  if (!e || !value) return KVT_INVALID_VALUE;
  MouseEncoderState& s = e->state;
  switch (option) {
    case KVT_MOUSE_OPT_TRACKING: {
      auto v = *static_cast<const int32_t*>(value);
      // Checked before the narrowing cast, which would turn 256 into 0; a refused value leaves the
      // old setting.
      if (v < 0 || v > 4) return KVT_INVALID_VALUE;
      s.tracking = static_cast<uint8_t>(v);
      return KVT_SUCCESS;
    }
    case KVT_MOUSE_OPT_FORMAT: {
      auto v = *static_cast<const int32_t*>(value);
      if (v < 0 || v > 4) return KVT_INVALID_VALUE;
      s.format = static_cast<uint8_t>(v);
      return KVT_SUCCESS;
    }
    case KVT_MOUSE_OPT_SIZE: {
      auto sz = capi::read_versioned(static_cast<const GhosttyMouseEncoderSize*>(value));
      // Refused before any field is stored, so the previous geometry stays whole.
      if (sz.cell_width == 0 || sz.cell_height == 0) return KVT_INVALID_VALUE;
      s.screen_w = sz.screen_width;
      s.screen_h = sz.screen_height;
      s.cell_w = sz.cell_width;
      s.cell_h = sz.cell_height;
      return KVT_SUCCESS;
    }
    case KVT_MOUSE_OPT_ANY_PRESSED:
      s.any_pressed = *static_cast<const bool*>(value);
      return KVT_SUCCESS;
    case KVT_MOUSE_OPT_TRACK_CELL:
      s.track_cell = *static_cast<const bool*>(value);
      return KVT_SUCCESS;
    default:
      return KVT_INVALID_VALUE;
  }
}

int kvt_mouse_encoder_from_terminal(KvtMouseEncoder e, KvtTerminal t) {
  if (!e || !t) return KVT_INVALID_VALUE;
  // Only tracking and format are taken over; sizes, flags and the last cell stay as they were.
  e->state.tracking = static_cast<uint8_t>(t->term.mouse_tracking());
  e->state.format = static_cast<uint8_t>(t->term.mouse_format());
  return KVT_SUCCESS;
}

void kvt_mouse_encoder_reset(KvtMouseEncoder e) {
  // Forgets the cell only, so the next motion is not dropped as a repeat; settings are kept.
  if (e) e->state.last_cell.reset();
}

int kvt_mouse_event_new(const GhosttyAllocator* alloc, KvtMouseEvent* out) {
  if (alloc || !out) return KVT_INVALID_VALUE;
  *out = new (std::nothrow) KvtMouseEventImpl;
  return *out ? KVT_SUCCESS : KVT_OUT_OF_MEMORY;
}

void kvt_mouse_event_free(KvtMouseEvent ev) { delete ev; }
void kvt_mouse_event_set_action(KvtMouseEvent ev, int action) {
  if (ev) ev->event.action = action;
}
void kvt_mouse_event_set_button(KvtMouseEvent ev, int button) {
  // Numbers outside 1-11 become "no button", which encode_mouse turns into code 3.
  if (ev) ev->event.button = button >= 1 && button <= 11 ? button : 0;
}
void kvt_mouse_event_clear_button(KvtMouseEvent ev) {
  if (ev) ev->event.button = 0;
}
void kvt_mouse_event_set_mods(KvtMouseEvent ev, uint16_t mods) {
  if (ev) ev->event.mods = mods;
}
void kvt_mouse_event_set_position(KvtMouseEvent ev, float x, float y) {
  if (!ev) return;
  ev->event.x = x;
  ev->event.y = y;
}

int kvt_mouse_encode(KvtMouseEncoder e, KvtMouseEvent ev, uint8_t* buf, size_t cap,
                     size_t* written) {
  if (!e || !ev || !written) return KVT_INVALID_VALUE;
  // Encoding must not consume the "same cell" state when the buffer is short.
  MouseEncoderState trial = e->state;
  std::string out = encode_mouse(trial, ev->event);
  *written = out.size();
  // The needed size is already in `written`, so a caller can pass a null buffer with zero
  // capacity, allocate, and encode the same event again with the same result.
  if (out.size() > cap || (!buf && !out.empty())) return KVT_OUT_OF_SPACE;
  e->state = trial;
  if (!out.empty()) std::memcpy(buf, out.data(), out.size());
  return KVT_SUCCESS;
}

}  // extern "C"
