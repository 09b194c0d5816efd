/*
 * Converts bytes to hexadecimal text and back, high half of each byte first.
 */
#include "platform/crypto/bytes.h"

#include "platform/codec/hex.h"

namespace korvik::crypto {

std::string to_hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0x0f]);
  }
  return text;
}

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = codec::hex_digit_value(text[i]);
    int lo = codec::hex_digit_value(text[i + 1]);
    // A negative value marks a character that is no digit; one such character discards the whole
    // result.
    if (hi < 0 || lo < 0) return std::nullopt;
    // "a5" gives 10 << 4 | 5 = 165.
    bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return bytes;
}

}  // namespace korvik::crypto
