/*
 * Trims and splits UTF-8 text without copying it. Both public functions rest on a strict decoder
 * that reads one code point from the front of a view, and trimming at the back finds the last
 * character by trying short tails. The returned views point into the caller's text, which must
 * outlive them.
 */
#include "model/text/utf8_text.h"

#include <cstdint>
#include <optional>

namespace korvik::i18n {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes the code point at the start of `text`; nullopt for a malformed sequence
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<Decoded> decode(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  // The text must not be empty, since the first byte is read unchecked.
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  // The smallest value that needs this length. The bytes C0 80 decode to 0, below 0x80, and are
  // refused as overlong.
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, length};
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character that ends `text`, or 0.
std::size_t trailing_white_space(std::string_view text) {
  // A tail that starts inside a character begins with a continuation byte and fails to decode. For
  // U+3000, bytes E3 80 80, lengths 1 and 2 fail and length 3 matches. The length comparison
  // refuses a tail whose first character ends before the text does.
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    const auto tail = text.substr(text.size() - length);
    if (const auto d = decode(tail); d && d->length == length)
      return is_white_space(d->code_point) ? length : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto d = decode(text);
    // A malformed byte is not white space, so trimming stops there.
    if (!d || !is_white_space(d->code_point)) break;
    text.remove_prefix(d->length);
  }
  while (const std::size_t length = trailing_white_space(text)) text.remove_suffix(length);
  return text;
}

std::vector<std::string_view> split_characters(std::string_view text) {
  std::vector<std::string_view> characters;
  while (!text.empty()) {
    const auto d = decode(text);
    // Taking one byte on failure guarantees progress, so the loop ends on malformed input too.
    const std::size_t length = d ? d->length : 1;
    characters.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return characters;
}

}  // namespace korvik::i18n
