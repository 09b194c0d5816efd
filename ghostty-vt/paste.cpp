/*
 * Turns clipboard text into the bytes for the terminal and decides whether the user is asked
 * first. The payload is built in one forward pass, while the safety check looks at what follows
 * the first line break. Bracketed pastes skip that check. The functions share no state and may be
 * called in any order.
 */
#include "ghostty-vt/paste.h"

#include <unicode/uchar.h>

#include "platform/codec/utf8.h"

namespace korvik::paste {

namespace {

constexpr std::string_view kStart = "\x1b[200~";
// Both markers are six bytes long, so payload can cut either one off by the length of kStart.
constexpr std::string_view kEnd = "\x1b[201~";

// True when `s` ends with `marker`.
bool ends_with(const std::string& s, std::string_view marker) {
  return s.size() >= marker.size() &&
         std::string_view(s).substr(s.size() - marker.size()) == marker;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

}  // namespace

std::vector<std::uint8_t> payload(std::string_view text, bool bracketed) {
  // One pass: a marker can only be completed by the byte just appended, and removing it
  // leaves text that held none, so dropping each marker as it completes gives the same
  // text as removing markers until none is left (they cannot overlap).
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The CR of a CR LF pair is pushed and its LF skipped, so "a\r\nb" gives "a\rb" with one CR,
    // not two.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    s.push_back(c == '\n' ? '\r' : c);
    if (c == '~' && (ends_with(s, kStart) || ends_with(s, kEnd)))
      s.resize(s.size() - kStart.size());
  }
  std::vector<std::uint8_t> out;
  if (s.empty()) return out;
  if (bracketed) out.insert(out.end(), kStart.begin(), kStart.end());
  out.insert(out.end(), s.begin(), s.end());
  if (bracketed) out.insert(out.end(), kEnd.begin(), kEnd.end());
  return out;
}

bool is_unsafe(std::string_view text, bool bracketed) {
  if (bracketed) return false;
  // The break itself counts as white space, so the decode can start on it: "ls\n  " passes, while
  // "ls\nx" is unsafe because of the x.
  const std::size_t brk = text.find_first_of("\r\n");
  if (brk == std::string_view::npos) return false;
  for (char32_t c : codec::decode_utf8_lossy(text.substr(brk)))
    if (!is_white_space(c)) return true;
  return false;
}

bool needs_confirmation(std::string_view text, bool bracketed, bool confirmation_on) {
  return confirmation_on && is_unsafe(text, bracketed);
}

std::size_t line_count(std::string_view text) {
  std::size_t count = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++count;
      ++i;
    } else if (text[i] == '\r' || text[i] == '\n') {
      ++count;
    }
  }
  // For "a\r\nb\n" the loop counts 3 and the closing LF takes one off, giving 2. A count above 1
  // means the text is not empty, so back() is valid.
  if (count > 1 && (text.back() == '\r' || text.back() == '\n')) --count;
  return count;
}

PasteBarKey confirm_bar_key(std::string_view key, bool control, bool alt, bool shift,
                            bool platform) {
  if (control || alt || shift || platform) return PasteBarKey::Ignore;
  // Lower-casing first makes the match on key names ignore case.
  std::u32string lower;
  for (char32_t c : codec::decode_utf8_lossy(key))
    lower.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  if (lower == U"enter") return PasteBarKey::Paste;
  if (lower == U"escape") return PasteBarKey::Cancel;
  return PasteBarKey::Ignore;
}

}  // namespace korvik::paste
