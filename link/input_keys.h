// Phone input: the units of one "terminal.view.input" frame and the phone's key names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/codec/strict_json.h"

namespace korvik::link {

namespace input {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Key {
  std::string key;  // the name as received
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool operator==(const Key&) const = default;
};
struct Paste {
  std::string text;
  bool operator==(const Paste&) const = default;
};
struct Scroll {
  std::int32_t lines = 0;  // -100..-1 or 1..100
  bool operator==(const Scroll&) const = default;
};
}  // namespace input

using InputUnit = std::variant<input::Text, input::Key, input::Paste, input::Scroll>;

inline constexpr std::size_t kMaxInputUnits = 64;
inline constexpr std::size_t kMaxTextBytes = 4'096;
inline constexpr std::size_t kMaxPasteBytes = 16'384;
inline constexpr std::int64_t kMaxScrollLines = 100;

namespace link_input {

// The units of one frame, or none when the frame breaks a rule (then none of it applies).
// Units of unknown kinds, unknown keys and unknown modifiers are skipped.
std::optional<std::vector<InputUnit>> decode_view_input(const std::vector<codec::Value>& units);

bool is_known_key(std::string_view name);

// The key encoder's spec ("ctrl+alt+shift+name"), or none for a name outside the set.
std::optional<std::string> key_spec(std::string_view name, bool ctrl, bool alt, bool shift);

}  // namespace link_input
}  // namespace korvik::link
