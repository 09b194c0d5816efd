/*
 * Turns bytes into base64 text and back for two alphabets. The public functions only choose an
 * alphabet and whether padding is used; encode and decode do the work. Encoding looks up two
 * characters at a time in tables built at compile time, while decoding maps each character back
 * through a 256-entry table and collects the bits in an accumulator. Bad input comes back as a
 * Base64Error value.
 */
#include "platform/codec/base64.h"

#include <array>
#include <cstring>

namespace korvik::codec {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Two characters for each 12 bits, one lookup for both: the test Mac encodes all of a
// remote pane's output here.
using Pairs = std::array<std::array<char, 2>, 4096>;
constexpr Pairs pairs_of(std::string_view alphabet) {
  Pairs pairs{};
  // The index is a 12-bit group: its upper six bits pick the first character, its lower six the
  // second. In the standard alphabet, entry 0x4D6 is "TW" (19 and 22).
  for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {alphabet[i >> 6], alphabet[i & 63]};
  return pairs;
}
constexpr Pairs kStandardPairs = pairs_of(kStandard);
constexpr Pairs kUrlSafePairs = pairs_of(kUrlSafe);

// Written into a string sized once: appending character by character checked the room
// and moved the terminator for every one, several times the cost of the encoding.
std::string encode(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  const Pairs& pairs = alphabet == kStandard ? kStandardPairs : kUrlSafePairs;
  const std::size_t whole = in.size() / 3, rest = in.size() % 3;
  // One leftover byte needs two characters and two need three; padding rounds either up to four.
  // Five bytes give 4 + 3 = 7 characters without padding and 8 with it.
  const std::size_t size = whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  std::string out;
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    const std::uint8_t* p = in.data();
    for (std::size_t k = 0; k < whole; ++k, p += 3, o += 4) {
      // Three bytes make 24 bits, which are two table lookups. "Man" is 0x4D616E: 0x4D6 gives "TW"
      // and 0x16E gives "Fu".
      const std::uint32_t v = (p[0] << 16) | (p[1] << 8) | p[2];
      std::memcpy(o, pairs[v >> 12].data(), 2);
      std::memcpy(o + 2, pairs[v & 0xfff].data(), 2);
    }
    if (rest != 0) {
      // The loop has left p at the leftover bytes and o at the last group. p[1] is read only when
      // it exists; the missing bits count as zero.
      const std::uint32_t v = (p[0] << 16) | (rest == 2 ? p[1] << 8 : 0);
      o[0] = alphabet[v >> 18];
      o[1] = alphabet[(v >> 12) & 63];
      if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
      if (pad) {
        if (rest == 1) o[2] = '=';
        o[3] = '=';
      }
    }
    return size;
  });
  return out;
}

std::array<int, 256> reverse_table(std::string_view alphabet) {
  std::array<int, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return table;
}

std::expected<std::vector<std::uint8_t>, Base64Error> decode(std::string_view text,
                                                             std::string_view alphabet,
                                                             bool padded) {
  // Built once, on the first call, and shared by later calls.
  static const auto standard = reverse_table(kStandard);
  static const auto url = reverse_table(kUrlSafe);
  const auto& table = alphabet == kStandard ? standard : url;

  // The number of characters before the padding; at most two '=' are taken off, so a third one
  // reaches the loop and is refused there.
  std::size_t body = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return std::unexpected(Base64Error::InvalidLength);
    while (body > 0 && text.size() - body < 2 && text[body - 1] == '=') --body;
  } else if (text.size() % 4 == 1) {
    return std::unexpected(Base64Error::InvalidLength);
  }
  std::vector<std::uint8_t> out;
  out.reserve(body / 4 * 3 + 2);
  // Only the low `bits` bits of acc are still waiting; older ones are shifted out at the top.
  // "TQ==" yields 'M' and leaves four zero bits.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      return std::unexpected(text[i] == '=' ? Base64Error::InvalidPadding
                                            : Base64Error::InvalidCharacter);
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero: otherwise two texts would decode to the same bytes.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0)
    return std::unexpected(Base64Error::InvalidPadding);
  if (padded && (body % 4) != 0 && text.size() - body != 4 - body % 4) {
    return std::unexpected(Base64Error::InvalidPadding);
  }
  return out;
}

}  // namespace

std::string_view text(Base64Error error) {
  switch (error) {
    case Base64Error::InvalidCharacter:
      return "invalid base64 character";
    case Base64Error::InvalidLength:
      return "invalid base64 length";
    case Base64Error::InvalidPadding:
      return "invalid base64 padding";
  }
  return "invalid base64";
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kStandard, true);
}
std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kUrlSafe, false);
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  return decode(text, kStandard, true);
}
std::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text) {
  return decode(text, kUrlSafe, false);
}

}  // namespace korvik::codec
