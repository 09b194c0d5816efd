// The text conversions of the bindings: engine bytes to valid UTF-8 and cell code
// points to text, every invalid piece becoming U+FFFD.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/codec/utf8.h"

namespace korvik::ghostty::utf8 {

inline std::string decode_lossy(std::span<const std::uint8_t> bytes) {
  return codec::to_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Appends one code point; values that are not Unicode scalar values become U+FFFD.
inline void append_scalar(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  codec::append_utf8(out, static_cast<char32_t>(cp));
}

}  // namespace korvik::ghostty::utf8
