// Byte types shared by every crypto routine, and the hexadecimal form that test
// vectors and diagnostics use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvik::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// Public keys, digests and other 32-byte values that are not secret.
using Bytes32 = std::array<std::uint8_t, 32>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(ByteView bytes);
// Accepts either case; nullopt for an odd length or a character that is not a digit.
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace korvik::crypto
