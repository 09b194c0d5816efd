/*
 * Turns mouse actions into the bytes a terminal program expects and works out which report format
 * a terminal's modes select. Reporting callers first take a terminal's options with
 * sync_from_terminal, then call encode, which does not sync by itself. fingerprint and
 * probe_format instead load the options on each call and feed made-up actions through the same
 * encode_raw. They share one engine encoder and one reused event, so options and event fields last
 * from call to call until they are set again.
 */
#include "ghostty-vt/mouse_encoder.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "ghostty-vt/terminal.h"

namespace korvik::ghostty {

VtResult<MouseEncoder> MouseEncoder::create() {
  MouseEncoder m;
  KvtMouseEncoder enc = nullptr;
  if (auto r = check(kvt_mouse_encoder_new(nullptr, &enc)); !r) return std::unexpected(r.error());
  m.encoder_.reset(enc);
  KvtMouseEvent ev = nullptr;
  if (auto r = check(kvt_mouse_event_new(nullptr, &ev)); !r) return std::unexpected(r.error());
  m.event_.reset(ev);
  const bool on = true;
  kvt_mouse_encoder_set(m.encoder_.get(), KVT_MOUSE_OPT_TRACK_CELL, &on);
  return m;
}

void MouseEncoder::sync_from_terminal(const Terminal& terminal) {
  // The generation moves when Terminal::check_mouse_encoding sees a change of modes or
  // fingerprint, so an equal pair means the options are current. synced_ is needed because the
  // remembered id and generation start at 0, which could otherwise match a real pair.
  if (synced_ && synced_terminal_ == terminal.id() &&
      synced_generation_ == terminal.mouse_generation())
    return;
  kvt_mouse_encoder_from_terminal(encoder_.get(), terminal.raw());
  ++sync_calls_;
  synced_ = true;
  synced_terminal_ = terminal.id();
  synced_generation_ = terminal.mouse_generation();
}

void MouseEncoder::send_size(std::uint32_t sw, std::uint32_t sh, std::uint32_t cw,
                             std::uint32_t ch) {
  // Clamping comes before the comparison, so cell sizes 0 and 1 count as the same size and do not
  // cause a second send.
  cw = std::max<std::uint32_t>(cw, 1);
  ch = std::max<std::uint32_t>(ch, 1);
  const std::array<std::uint32_t, 4> size{sw, sh, cw, ch};
  if (size_known_ && size == size_) return;
  GhosttyMouseEncoderSize rec{};
  rec.size = sizeof rec;
  rec.screen_width = sw;
  rec.screen_height = sh;
  rec.cell_width = cw;
  rec.cell_height = ch;
  kvt_mouse_encoder_set(encoder_.get(), KVT_MOUSE_OPT_SIZE, &rec);
  ++size_sends_;
  size_known_ = true;
  size_ = size;
}

VtResult<void> MouseEncoder::encode_raw(const MouseEventSpec& spec,
                                        std::vector<std::uint8_t>& out) {
  KvtMouseEvent ev = event_.get();
  kvt_mouse_event_set_action(ev, spec.action);
  // The event is reused, so without the clear a buttonless action would carry the button of the
  // call before. Buttons 0-6 become the engine's 1-7.
  if (spec.button >= kMouseNoButton)
    kvt_mouse_event_clear_button(ev);
  else
    kvt_mouse_event_set_button(ev, spec.button + 1);
  kvt_mouse_event_set_mods(ev, spec.mods);
  kvt_mouse_event_set_position(ev, spec.x, spec.y);
  send_size(spec.screen_width, spec.screen_height, spec.cell_width, spec.cell_height);
  kvt_mouse_encoder_set(encoder_.get(), KVT_MOUSE_OPT_ANY_PRESSED, &spec.any_button_pressed);

  std::uint8_t buf[64];
  std::size_t written = 0;
  int rc = kvt_mouse_encode(encoder_.get(), ev, buf, sizeof buf, &written);
  if (rc == 0) {
    out.insert(out.end(), buf, buf + std::min(written, sizeof buf));
    return {};
  }
  // Code -3 alone leads to a retry, with written taken as the needed length. The floor of 128
  // keeps the second buffer larger than the first even if written is small. out is touched only
  // after a call returned 0.
  if (rc != -3) return std::unexpected(VtError::from_code(rc));
  std::vector<std::uint8_t> big(std::max<std::size_t>(written, 128), 0);
  std::size_t written2 = 0;
  rc = kvt_mouse_encode(encoder_.get(), ev, big.data(), big.size(), &written2);
  if (rc != 0) return std::unexpected(VtError::from_code(rc));
  out.insert(out.end(), big.begin(),
             big.begin() + static_cast<std::ptrdiff_t>(std::min(written2, big.size())));
  return {};
}

VtResult<void> MouseEncoder::encode(const MouseEventSpec& spec, std::vector<std::uint8_t>& out) {
  return encode_raw(spec, out);
}

namespace {

struct Probe {
  std::uint8_t id;
  std::uint8_t action;
  std::uint8_t button;
  float x, y;
  std::uint32_t cell_w, cell_h;
  bool any_pressed;
};

// The last probe repeats the first with one-pixel cells. At x 300.5 the zero-based column is 37
// with 8-pixel cells but 300 with 1-pixel cells, so cell reports differ between the two while
// pixel reports need not.
constexpr Probe kProbes[] = {
    {1, 0, 1, 300.5f, 200.5f, 8, 16, true}, {2, 1, 1, 301.5f, 201.5f, 8, 16, false},
    {3, 2, 1, 302.5f, 202.5f, 8, 16, true}, {4, 2, kMouseNoButton, 303.5f, 203.5f, 8, 16, false},
    {5, 0, 1, 300.5f, 200.5f, 1, 1, true},
};

// Keeps the first 192 bytes as they are and folds later ones into the hash: 200 bytes give used
// 192, eight hashed bytes and total 200. Stopping total at 65535 lets fingerprint narrow it to 16
// bits without wrapping.
struct FingerprintWriter {
  MouseFingerprint fp;
  std::uint32_t total = 0;
  void put(std::uint8_t b) {
    if (fp.used < fp.bytes.size()) {
      fp.bytes[fp.used++] = b;
    } else {
      fp.hash ^= b;
      fp.hash *= 0x100000001b3ull;
    }
    if (total < 65535) ++total;
  }
};

}  // namespace

MouseFingerprint MouseEncoder::fingerprint(KvtTerminal terminal) {
  kvt_mouse_encoder_from_terminal(encoder_.get(), terminal);
  kvt_mouse_encoder_reset(encoder_.get());
  FingerprintWriter w;
  std::vector<std::uint8_t> bytes;
  for (const Probe& p : kProbes) {
    MouseEventSpec spec;
    spec.x = p.x;
    spec.y = p.y;
    spec.screen_width = 800;
    spec.screen_height = 600;
    spec.cell_width = p.cell_w;
    spec.cell_height = p.cell_h;
    spec.button = p.button;
    spec.action = p.action;
    spec.any_button_pressed = p.any_pressed;
    bytes.clear();
    // A failed probe appends nothing, so its record is just id, flag 1 and length 0; the flag
    // tells it from a successful but empty report. The length goes low byte first: 300 is written
    // as 0x2c, 0x01.
    const bool failed = !encode_raw(spec, bytes).has_value();
    for (std::uint8_t b : bytes) w.put(b);
    const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(bytes.size(), 65535));
    w.put(p.id);
    w.put(failed ? 1 : 0);
    w.put(static_cast<std::uint8_t>(n & 0xff));
    w.put(static_cast<std::uint8_t>(n >> 8));
  }
  w.fp.total = static_cast<std::uint16_t>(w.total);
  return w.fp;
}

MouseFingerprint MouseEncoder::fingerprint(const Terminal& terminal) {
  return fingerprint(terminal.raw());
}

MouseFormat MouseEncoder::probe_format(KvtTerminal terminal) {
  kvt_mouse_encoder_from_terminal(encoder_.get(), terminal);
  const std::int32_t normal = 2;
  // Set after the terminal's options are loaded, so that this tracking value replaces the
  // terminal's own for the probe.
  kvt_mouse_encoder_set(encoder_.get(), KVT_MOUSE_OPT_TRACKING, &normal);
  kvt_mouse_encoder_reset(encoder_.get());
  MouseEventSpec spec;
  // x is chosen to separate the formats: 1200.5 over 8-pixel cells is one-based column 151, far
  // from the pixel value of about 1200.
  spec.x = 1200.5f;
  spec.y = 200.5f;
  spec.screen_width = 2400;
  spec.screen_height = 600;
  spec.cell_width = 8;
  spec.cell_height = 16;
  spec.button = 1;
  spec.action = 0;
  spec.any_button_pressed = true;
  std::vector<std::uint8_t> out;
  if (!encode_raw(spec, out)) return kMouseFormatUnknown;
  if (out.size() < 3 || out[0] != 0x1b || out[1] != '[') return kMouseFormatUnknown;
  const std::uint8_t third = out[2];
  if (third == '<') {
    const std::string_view rest(reinterpret_cast<const char*>(out.data()) + 3, out.size() - 3);
    const auto first = rest.find(';');
    if (first == std::string_view::npos) return kMouseFormatUnknown;
    const auto field_end = rest.find(';', first + 1);
    const std::string_view field =
        rest.substr(first + 1, field_end == std::string_view::npos ? std::string_view::npos
                                                                   : field_end - first - 1);
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc{} || ptr != field.data() + field.size() || field.empty())
      return kMouseFormatUnknown;
    // The second field is the x coordinate: 151 in cells falls below 600, about 1200 in pixels
    // does not.
    return value < 600 ? kMouseFormatSgr : kMouseFormatSgrPixels;
  }
  // X10 adds 32 to a coordinate, and 151 + 32 = 183 fits one byte there but takes two in UTF-8,
  // making that report longer than six bytes.
  if (third == 'M') return out.size() == 6 ? kMouseFormatX10 : kMouseFormatUtf8;
  if (third >= '0' && third <= '9') return kMouseFormatUrxvt;
  // On an unknown result Terminal::check_mouse_encoding keeps the format it had.
  return kMouseFormatUnknown;
}

MouseFormat MouseEncoder::probe_format(const Terminal& terminal) {
  return probe_format(terminal.raw());
}

}  // namespace korvik::ghostty
