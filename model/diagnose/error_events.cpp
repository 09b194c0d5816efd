/*
 * Turns event-log XML into short display lines by plain substring search. parse_error_events cuts
 * the text into event bodies, takes the time and the data values from each, then joins, trims and
 * shortens them. Values are cut out of the raw markup first and unescaped afterwards, so an
 * escaped '<' or quote inside a value is not taken for a tag or for the end of an attribute.
 * Nothing is kept between calls.
 */
#include "model/diagnose/error_events.h"

#include <cstdint>
#include <optional>

#include "model/text/unicode_text.h"
#include "model/text/utf8_text.h"
#include "platform/codec/utf8.h"

namespace korvik::diagnose {
namespace {

constexpr std::size_t kMaxEventChars = 300;

bool is_tag_separator(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// "#x41", "#65", "#+65": the character, when it is a Unicode scalar value.
std::optional<char32_t> numeric_reference(std::string_view name) {
  // At least one character must follow the '#', which makes the read of digits[0] below valid.
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  unsigned base = 10;
  if (digits[0] == 'x' || digits[0] == 'X') {
    base = 16;
    digits.remove_prefix(1);
  }
  // One plus sign is accepted, after the 'x' if there is one. "#x" and "#+" are left without
  // digits and refused.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
    // Checked after each digit, so the value entering a step fits 32 bits and value * 16 + 15
    // cannot overflow 64 bits, however long the number is. "#x41" gives 4, then 4 * 16 + 1 = 65.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::optional<std::string> entity(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (auto cp = numeric_reference(name)) {
    std::string out;
    codec::append_utf8(out, *cp);
    return out;
  }
  return std::nullopt;
}

// Runs of Unicode white space become one space; none at the ends.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t c = unicode_text::next_code_point(text, pos);
    if (unicode_text::is_white_space(c)) {
      // The space is only noted here and written when another character follows; before the first
      // output it is not even noted. So "  a  b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(at, pos - at));
  }
  return out;
}

// The first `limit` characters (code points) of a text.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  // The position moves by whole code points, so the cut does not split a multi-byte character.
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) {
    (void)unicode_text::next_code_point(text, pos);
  }
  return std::string(text.substr(0, pos));
}

std::string event_time(std::string_view body) {
  std::size_t tag = body.find("<TimeCreated");
  if (tag == std::string_view::npos) return {};
  std::size_t close = body.find('>', tag);
  if (close == std::string_view::npos) return {};
  std::string_view start_tag = body.substr(tag, close - tag);
  std::size_t attr = start_tag.find("SystemTime=");
  if (attr == std::string_view::npos) return {};
  // 11 is the length of "SystemTime=", so this is where the opening quote must stand.
  std::size_t quote_at = attr + 11;
  if (quote_at >= start_tag.size()) return {};
  char quote = start_tag[quote_at];
  if (quote != '"' && quote != '\'') return {};
  // Only the kind of quote that opened the value ends it; the other kind may appear inside.
  std::size_t end = start_tag.find(quote, quote_at + 1);
  if (end == std::string_view::npos) return {};
  return xml_unescape(start_tag.substr(quote_at + 1, end - quote_at - 1));
}

std::vector<std::string> event_data(std::string_view body) {
  std::vector<std::string> values;
  std::size_t pos = 0;
  while (true) {
    std::size_t tag = body.find("<Data", pos);
    if (tag == std::string_view::npos) break;
    std::size_t after = tag + 5;
    if (after < body.size()) {
      char c = body[after];
      // "<Data" can also begin a longer tag name. Only white space, '/' or '>' ends the name here.
      if (!is_tag_separator(c) && c != '/' && c != '>') {
        pos = after;
        continue;
      }
    }
    std::size_t close = body.find('>', after);
    if (close == std::string_view::npos) break;
    // A self-closing element has no "</Data>" of its own; without this skip the search below would
    // run on to the end tag of a later element.
    if (body[close - 1] == '/') {
      pos = close + 1;
      continue;
    }
    std::size_t end = body.find("</Data>", close + 1);
    if (end == std::string_view::npos) break;
    // Unescaping comes first so that white space written as a reference, such as "&#10;", is
    // collapsed too.
    std::string value = collapse_white_space(xml_unescape(body.substr(close + 1, end - close - 1)));
    if (!value.empty()) values.push_back(std::move(value));
    pos = end + 7;
  }
  return values;
}

}  // namespace

std::string xml_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // The next ';' at or after the current '&', found once and reused while it lies ahead,
  // so a text of many '&' without a ';' stays linear.
  std::size_t semi = 0;
  bool semi_known = false;
  while (pos < text.size()) {
    std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, amp - pos));
    // A position at or before this '&' is used up and searched again. npos is kept, because a
    // search from further on cannot find a ';' either.
    if (!semi_known || (semi != std::string_view::npos && semi <= amp)) {
      semi = text.find(';', amp + 1);
      semi_known = true;
    }
    if (semi == std::string_view::npos) {
      out += '&';
      pos = amp + 1;
      continue;
    }
    // The digits of a name are read only up to its first non-digit, which is at the latest
    // the next '&', so every character is looked at a bounded number of times.
    std::optional<std::string> replaced = entity(text.substr(amp + 1, semi - amp - 1));
    if (replaced) {
      out += *replaced;
      // Continuing behind the ';' keeps replaced text from being read again: "&amp;lt;" gives
      // "&lt;", not "<".
      pos = semi + 1;
    } else {
      // Only the '&' itself is passed, so a reference further on is still found: in "a & b &lt;"
      // the name " b &lt" is no entity, and the second '&' then yields "<".
      out += '&';
      pos = amp + 1;
    }
  }
  return out;
}

std::vector<std::string> parse_error_events(std::string_view xml) {
  std::vector<std::string> events;
  std::size_t pos = 0;
  while (true) {
    std::size_t start = xml.find("<Event", pos);
    if (start == std::string_view::npos) break;
    std::size_t after = start + 6;
    if (after >= xml.size()) break;
    char c = xml[after];
    // Passes over longer names that begin the same way, such as "<EventData" or an enclosing
    // "<Events>".
    if (!is_tag_separator(c) && c != '>') {
      pos = after;
      continue;
    }
    std::size_t end = xml.find("</Event>", start);
    // An event without its end tag ends the scan; those already collected are still returned.
    if (end == std::string_view::npos) break;
    std::string_view body = xml.substr(start, end - start);

    std::string line = event_time(body);
    line += ' ';
    bool first = true;
    for (const auto& value : event_data(body)) {
      if (!first) line += ", ";
      line += value;
      first = false;
    }
    // Without a time the line starts with the joining space, without data it ends with it. An
    // event with neither is empty after the trim and is left out.
    std::string_view trimmed = i18n::trim_white_space(line);
    if (!trimmed.empty()) events.push_back(first_chars(trimmed, kMaxEventChars));
    pos = end + 8;
  }
  return events;
}

}  // namespace korvik::diagnose
