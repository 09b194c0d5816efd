/*
 * Converts between raw bytes and their "%XX" form in one pass over the input.
 */
#include "platform/codec/percent.h"

#include "platform/codec/hex.h"

namespace korvik::codec {

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text. Otherwise only the '%' is copied and reading goes on
    // with the next character, so "%%41" becomes "%A".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_digit_value(text[i + 1]);
      int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string percent_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_percent_encoded(out, bytes);
  return out;
}

void append_percent_encoded(std::string& out, std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15: 0xC3 becomes "%C3".
  for (unsigned char c : bytes) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
}

}  // namespace korvik::codec
