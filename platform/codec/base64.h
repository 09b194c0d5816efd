// Base64 in the two forms Korvik speaks: standard with padding (RFC 4648 section 4) and
// URL-safe without padding (section 5). Decoding is strict: wrong alphabet, wrong padding,
// white space or non-zero trailing bits are errors, so one value has one spelling.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvik::codec {

enum class Base64Error { InvalidCharacter, InvalidLength, InvalidPadding };

std::string_view text(Base64Error error);

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
inline std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);
std::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text);

}  // namespace korvik::codec
