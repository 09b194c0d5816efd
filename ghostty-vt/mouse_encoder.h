// Mouse reports for the program in a terminal, in the encoding its modes select. Each
// Terminal also embeds one encoder that only fingerprints and probes how the terminal
// currently encodes mouse actions, so changes of the effective encoding are noticed
// even when several mouse modes are on and the engine's precedence decides.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "ghostty-vt/owned_handle.h"
#include "ghostty-vt/vt_error.h"
#include "platform/vt/ghostty_vt.h"

namespace korvik::ghostty {

class Terminal;

// One mouse action as callers give it.
struct MouseEventSpec {
  float x = 0;  // pointer position in pixels within the screen area
  float y = 0;
  std::uint32_t screen_width = 0;
  std::uint32_t screen_height = 0;
  std::uint32_t cell_width = 0;
  std::uint32_t cell_height = 0;
  std::uint16_t mods = 0;   // shift 1, ctrl 2, alt 4
  std::uint8_t button = 7;  // 0-6 for the engine's buttons 1-7, 7 for none
  std::uint8_t action = 0;  // 0 press, 1 release, 2 motion
  bool any_button_pressed = false;
};

inline constexpr std::uint8_t kMouseNoButton = 7;

// How an encoder answers a fixed set of probe actions.
struct MouseFingerprint {
  static constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
  std::array<std::uint8_t, 192> bytes{};
  std::uint64_t hash = kFnvOffset;  // FNV-1a over every record byte after the first 192
  std::uint16_t used = 0;
  std::uint16_t total = 0;  // saturating

  bool operator==(const MouseFingerprint&) const = default;
};

// Report formats the probe can tell apart.
enum MouseFormat : std::uint8_t {
  kMouseFormatX10 = 0,
  kMouseFormatUtf8 = 1,
  kMouseFormatSgr = 2,
  kMouseFormatUrxvt = 3,
  kMouseFormatSgrPixels = 4,
  kMouseFormatUnknown = 5,
};

class MouseEncoder {
 public:
  static VtResult<MouseEncoder> create();

  // Takes the options of the terminal unless they came from the same terminal at the
  // same mouse generation.
  void sync_from_terminal(const Terminal& terminal);
  // Appends the encoded bytes; nothing is appended on failure.
  VtResult<void> encode(const MouseEventSpec& spec, std::vector<std::uint8_t>& out);

  MouseFingerprint fingerprint(KvtTerminal terminal);
  MouseFingerprint fingerprint(const Terminal& terminal);
  MouseFormat probe_format(KvtTerminal terminal);
  MouseFormat probe_format(const Terminal& terminal);

  // How often the options were taken from a terminal (for tests of the sync skip).
  std::uint64_t sync_calls() const { return sync_calls_; }
  // How often the size option was sent.
  std::uint64_t size_sends() const { return size_sends_; }

 private:
  MouseEncoder() = default;
  // Encodes into a stack buffer, retrying once with the needed length.
  VtResult<void> encode_raw(const MouseEventSpec& spec, std::vector<std::uint8_t>& out);
  void send_size(std::uint32_t sw, std::uint32_t sh, std::uint32_t cw, std::uint32_t ch);

  Owned<KvtMouseEncoder, kvt_mouse_encoder_free> encoder_;
  Owned<KvtMouseEvent, kvt_mouse_event_free> event_;
  bool synced_ = false;
  std::uint64_t synced_terminal_ = 0;
  std::uint64_t synced_generation_ = 0;
  bool size_known_ = false;
  std::array<std::uint32_t, 4> size_{};
  std::uint64_t sync_calls_ = 0;
  std::uint64_t size_sends_ = 0;
};

}  // namespace korvik::ghostty
