// Keys as the terminal view sends them: a key name with its modifiers (or a short key
// spec text such as "enter", "ctrl+shift+c" or "f5") made into a KeySpec and encoded
// with the engine's key encoder, which honours cursor-key mode, keypad mode and the kitty
// keyboard flags of the terminal it was last synced with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ghostty-vt/owned_handle.h"
#include "ghostty-vt/vt_error.h"
#include "platform/vt/ghostty_vt.h"

namespace korvik::ghostty {

class Terminal;

struct KeySpec {
  std::string text;        // what the key types: empty or one byte
  std::uint32_t key = 0;   // the engine's key value
  std::uint16_t mods = 0;  // shift 1, ctrl 2, alt 4
  std::uint16_t consumed_mods = 0;
  std::uint32_t unshifted_codepoint = 0;
  bool composing = false;
  std::uint8_t action = 0;            // 0 press, 1 release, 2 repeat
  std::uint8_t alt_sends_escape = 1;  // Alt+key sends ESC, then the key

  bool operator==(const KeySpec&) const = default;
};

namespace key_spec {
// The key named `key` ("a", "enter", "f5", "space"; letters in either case) with the
// modifiers held; none for a key the encoder has no value for.
std::optional<KeySpec> of(std::string_view key, bool ctrl, bool alt, bool shift);
// None when the text does not follow the key spec grammar.
std::optional<KeySpec> parse(std::string_view text);
}  // namespace key_spec

class KeyEncoder {
 public:
  static VtResult<KeyEncoder> create();

  // Takes the terminal's keyboard modes and kitty flags; resets alt-sends-escape.
  void sync_from_terminal(const Terminal& terminal);
  // Appends the encoded bytes (possibly none); nothing is appended on failure.
  VtResult<void> encode(const KeySpec& spec, std::vector<std::uint8_t>& out);

 private:
  KeyEncoder() = default;

  Owned<KvtKeyEncoder, kvt_key_encoder_free> encoder_;
  Owned<KvtKeyEvent, kvt_key_event_free> event_;
};

}  // namespace korvik::ghostty
