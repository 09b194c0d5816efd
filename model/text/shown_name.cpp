#include "model/text/shown_name.h"

#include "platform/codec/utf8.h"

namespace korvik {

std::string shown_name(std::string_view name) {
  std::string out;
  std::size_t chars = 0;
  // Enough bytes for one character more than is shown, whatever their lengths.
  const std::string_view head = name.substr(0, (kShownNameChars + 1) * 4);
  for (char32_t c : codec::decode_utf8_lossy(head)) {
    if (chars == kShownNameChars) {
      out += "\u2026";
      break;
    }
    const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
    codec::append_utf8(out, control ? char32_t{0xfffd} : c);
    ++chars;
  }
  return out;
}

}  // namespace korvik
