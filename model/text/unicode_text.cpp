/*
 * Wraps ICU's decoding, character properties and case mapping for UTF-8 text. Both case
 * conversions share map_case, which handles ASCII directly and sends other characters through
 * UTF-16, the form ICU's string functions take. The result can be longer than the input, since one
 * character may map to several.
 */
#include "model/text/unicode_text.h"

#include "platform/codec/utf8.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace korvik::unicode_text {

// The caller must keep pos below the text's size, because U8_NEXT reads a byte before it checks
// for the end. ICU reports a malformed sequence as a negative value.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  UChar32 c = 0;
  auto i = static_cast<int32_t>(pos);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  pos = static_cast<std::size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// Numbers are tested apart because many are not alphabetic: "½" counts here through its general
// category.
bool is_alphanumeric(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto mask = U_GET_GC_MASK(cp);
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

namespace {
// Full case mapping of each character on its own, without context (İ becomes i and a dot).
std::string map_case(std::string_view text, bool lower) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (lower)
        out += (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a')
                                            : static_cast<char>(byte);
      else
        out += (byte >= 'a' && byte <= 'z') ? static_cast<char>(byte - 'a' + 'A')
                                            : static_cast<char>(byte);
      ++pos;
      continue;
    }
    std::size_t start = pos;
    char32_t c = next_code_point(text, pos);
    // The advance tells a failed byte from a real U+FFFD, which takes three bytes.
    if (c == U'\uFFFD' && pos == start + 1) {
      out += text[start];  // keep undecodable bytes as they are
      continue;
    }
    UChar src[2];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
    // A full case mapping yields at most three code points, so eight UTF-16 units leave room.
    UChar dest[8];
    UErrorCode err = U_ZERO_ERROR;
    int32_t dest_len = lower ? u_strToLower(dest, 8, src, src_len, "", &err)
                             : u_strToUpper(dest, 8, src, src_len, "", &err);
    // If the mapping fails, the character is kept unchanged rather than lost.
    if (U_FAILURE(err) || dest_len > 8) {
      codec::append_utf8(out, c);
      continue;
    }
    for (int32_t i = 0; i < dest_len;) {
      UChar32 lc = 0;
      U16_NEXT(dest, i, dest_len, lc);
      codec::append_utf8(out, static_cast<char32_t>(lc));
    }
  }
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) { return map_case(text, true); }
std::string to_upper(std::string_view text) { return map_case(text, false); }

}  // namespace korvik::unicode_text
