/*
 * Reads theme texts and merges built-in and user entries into one sorted list. parse cuts the text
 * into lines and apply_line collects the valid values in a Parsed, where an empty optional means
 * "not set". The gaps are filled only after the last line, so keys may come in any order. catalog
 * does not parse anything; it works on names and passes the texts along.
 */
#include "model/theme/theme_file.h"

#include <algorithm>
#include <charconv>

#include "assets/builtin_themes.h"
#include "model/text/unicode_text.h"
#include "model/text/utf8_text.h"
#include "model/theme/themes.h"
#include "platform/codec/hex.h"

namespace korvik::theme_file {

namespace {

// Digits only with one optional leading '+'.
std::optional<unsigned long long> parse_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for 64 bits is refused here instead of wrapping round to a valid index.
  // Leading zeros are fine: "+07" gives 7.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Parsed {
  std::optional<RgbColor> background, foreground, cursor_color, cursor_text, selection_background,
      selection_foreground;
  std::array<std::optional<RgbColor>, 16> palette;
};

void apply_line(std::string_view line, Parsed& parsed) {
  // Only the first '=' splits the line: "palette = 3=#ff0000" gives the key "palette" and the
  // value "3=#ff0000", which is split once more below.
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return;
  auto key = i18n::trim_white_space(line.substr(0, eq));
  auto value = i18n::trim_white_space(line.substr(eq + 1));

  if (key == "palette") {
    auto eq2 = value.find('=');
    if (eq2 == std::string_view::npos) return;
    auto index = parse_index(i18n::trim_white_space(value.substr(0, eq2)));
    auto colour = parse_color(value.substr(eq2 + 1));
    // A bad index or colour leaves the entry as it was, so an earlier valid line for the same
    // index still counts.
    if (index && *index < 16 && colour) parsed.palette[*index] = *colour;
    return;
  }
  std::optional<RgbColor>* slot = nullptr;
  if (key == "background")
    slot = &parsed.background;
  else if (key == "foreground")
    slot = &parsed.foreground;
  else if (key == "cursor-color")
    slot = &parsed.cursor_color;
  else if (key == "cursor-text")
    slot = &parsed.cursor_text;
  else if (key == "selection-background")
    slot = &parsed.selection_background;
  else if (key == "selection-foreground")
    slot = &parsed.selection_foreground;
  if (slot == nullptr) return;
  if (auto colour = parse_color(value)) *slot = *colour;
}

}  // namespace

std::optional<RgbColor> parse_color(std::string_view text) {
  text = i18n::trim_white_space(text);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  // The short three-digit form, such as "#fff", is refused.
  if (text.size() != 6) return std::nullopt;
  int digits[6];
  for (std::size_t i = 0; i < 6; ++i) {
    digits[i] = codec::hex_digit_value(text[i]);
    if (digits[i] < 0) return std::nullopt;
  }
  // Two digits make one channel: "ff" is 15 * 16 + 15 = 255.
  return RgbColor::opaque(static_cast<std::uint8_t>(digits[0] * 16 + digits[1]),
                          static_cast<std::uint8_t>(digits[2] * 16 + digits[3]),
                          static_cast<std::uint8_t>(digits[4] * 16 + digits[5]));
}

TerminalTheme parse(std::string_view name, std::string_view text, const TerminalTheme* base) {
  // Byte order marks go before the lines are cut, as they would otherwise be part of the first
  // line.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());

  Parsed parsed;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a newline nl is npos, and substr then takes the whole rest, so an unterminated last
    // line is read too.
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);
    line = i18n::trim_white_space(line);
    // A '#' opens a comment only at the start of a line. After a value it belongs to the value, so
    // "background = #102030 # dark" holds no valid colour and is skipped.
    if (line.empty() || line.front() == '#') continue;
    apply_line(line, parsed);
  }

  TerminalTheme theme;
  theme.name = std::string(name);
  theme.background = parsed.background.value_or(base ? base->background : kOpaqueBlack);
  theme.foreground = parsed.foreground.value_or(base ? base->foreground : kOpaqueBlack);
  for (std::size_t i = 0; i < 16; ++i)
    theme.palette[i] = parsed.palette[i].value_or(base ? base->palette[i] : kOpaqueBlack);
  // The cursor and selection colours fall back to this theme's own foreground and background, not
  // to the base's, so those two must be final by now.
  theme.cursor_color = parsed.cursor_color.value_or(theme.foreground);
  theme.cursor_text = parsed.cursor_text.value_or(theme.background);
  theme.selection_background = parsed.selection_background.value_or(theme.foreground);
  theme.selection_foreground = parsed.selection_foreground.value_or(theme.background);
  return theme;
}

ThemeCatalog catalog(const std::vector<ThemeEntry>& user_themes) {
  // Each entry with its lower-cased name, so a user theme costs one pass of compares.
  std::vector<std::pair<std::string, ThemeEntry>> merged;
  auto builtins = assets::builtin_themes();
  merged.reserve(builtins.size() + user_themes.size());
  for (const auto& builtin : builtins)
    merged.emplace_back(unicode_text::to_lower(builtin.name),
                        ThemeEntry{std::string(builtin.name), std::string(builtin.text)});
  for (const auto& user : user_themes) {
    auto lowered = unicode_text::to_lower(user.name);
    // Removes built-ins and earlier user themes alike, so of two user themes that differ only in
    // case the later one in the list stays.
    std::erase_if(merged, [&](const auto& e) { return e.first == lowered; });
    merged.emplace_back(std::move(lowered), user);
  }
  // Must order as themes::name_less does, here on the names lowered above. Only built-ins can
  // still tie on the lowered name, because each user theme has removed its namesakes.
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.name < b.second.name;
  });
  ThemeCatalog entries;
  entries.reserve(merged.size());
  for (auto& e : merged) entries.push_back(std::move(e.second));
  return entries;
}

}  // namespace korvik::theme_file
