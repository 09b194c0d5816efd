/*
 * Picks a theme by name with fallbacks and computes the gallery's search hits, columns and visible
 * rows. find and parse_all lay each entry over builtin_default, so a sparse theme text still
 * yields a full set of colours. Nothing is cached: builtin_default parses anew on each call, which
 * parse_all does once for its whole loop.
 */
#include "model/theme/themes.h"

#include <algorithm>
#include <cmath>

#include "assets/builtin_themes.h"
#include "model/text/unicode_text.h"
#include "model/text/utf8_text.h"

namespace korvik::themes {

namespace {

constexpr std::string_view kDefaultDark = "Korvik";
constexpr std::string_view kDefaultLight = "Catppuccin Latte";

}  // namespace

TerminalTheme builtin_default() {
  for (const auto& builtin : assets::builtin_themes())
    if (builtin.name == kDefaultDark) return theme_file::parse(kDefaultDark, builtin.text, nullptr);
  // Without that built-in the empty text still gives a complete theme, with every colour opaque
  // black.
  return theme_file::parse(kDefaultDark, "", nullptr);
}

std::optional<TerminalTheme> find(const ThemeCatalog& catalog, std::string_view name) {
  auto lowered = unicode_text::to_lower(name);
  for (const auto& entry : catalog) {
    if (unicode_text::to_lower(entry.name) != lowered) continue;
    // Taken from the built-in assets, not the catalogue, so a user theme that replaces the default
    // entry does not change the base of the others.
    auto base = builtin_default();
    return theme_file::parse(entry.name, entry.text, &base);
  }
  return std::nullopt;
}

TerminalTheme resolve(const ThemeCatalog& catalog, std::string_view light_name,
                      std::string_view dark_name, bool dark) {
  if (auto theme = find(catalog, dark ? dark_name : light_name)) return *theme;
  // Looked up in the catalogue, so a user theme of that name is preferred to the built-in one.
  if (auto theme = find(catalog, dark ? kDefaultDark : kDefaultLight)) return *theme;
  return builtin_default();
}

std::vector<TerminalTheme> parse_all(const ThemeCatalog& catalog) {
  auto base = builtin_default();
  std::vector<TerminalTheme> parsed;
  parsed.reserve(catalog.size());
  for (const auto& entry : catalog)
    parsed.push_back(theme_file::parse(entry.name, entry.text, &base));
  return parsed;
}

std::vector<std::size_t> search(const std::vector<std::string_view>& names,
                                std::string_view query) {
  // Only the query is lowered, so the names must be passed in lower case. An empty query matches
  // every name.
  auto needle = unicode_text::to_lower(i18n::trim_white_space(query));
  std::vector<std::size_t> hits;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i].find(needle) != std::string_view::npos) hits.push_back(i);
  return hits;
}

bool name_eq_ignore_case(std::string_view a, std::string_view b) {
  return unicode_text::to_lower(a) == unicode_text::to_lower(b);
}

bool name_less(std::string_view a, std::string_view b) {
  auto la = unicode_text::to_lower(a), lb = unicode_text::to_lower(b);
  if (la != lb) return la < lb;
  return a < b;
}

std::pair<std::size_t, float> gallery_columns(float width) {
  constexpr float kMinCard = 128.0f, kMaxCard = 220.0f, kGap = 10.0f;
  // Has to come before the cast to an integer below, which is undefined for an infinite or NaN
  // value.
  float w = (std::isfinite(width) && width >= 0.0f) ? width : 0.0f;
  // n cards and their gaps need n * 138 - 10, hence the added gap. A width of 500 gives 510 / 138
  // = 3.7, so 3 columns of (500 - 20) / 3 = 160.
  auto n = static_cast<std::size_t>(std::max(1.0f, std::floor((w + kGap) / (kMinCard + kGap))));
  float card = (w - static_cast<float>(n - 1) * kGap) / static_cast<float>(n);
  // Below 128 the single card is wider than the space; at 260 one column still applies and its
  // card stops at 220.
  return {n, std::clamp(card, kMinCard, kMaxCard)};
}

std::pair<std::size_t, std::size_t> visible_range(const std::vector<RowExtent>& rows, float start,
                                                  float end, float offset, float margin) {
  // Subtracting the offset moves the viewport into the rows' coordinates: 100 to 400 with offset
  // 50 and margin 20 becomes 30 to 370.
  float low = start - offset - margin;
  float high = end - offset + margin;
  auto visible = [&](const RowExtent& r) { return r.top <= high && r.top + r.height >= low; };
  auto first = std::find_if(rows.begin(), rows.end(), visible);
  if (first == rows.end()) return {0, 0};
  // Searching from the back gives the end index directly: if row 4 of 10 is the last visible one,
  // rend - last is 5. Rows in between are included untested, so they should be ordered from top to
  // bottom.
  auto last = std::find_if(rows.rbegin(), rows.rend(), visible);
  return {static_cast<std::size_t>(first - rows.begin()),
          static_cast<std::size_t>(rows.rend() - last)};
}

}  // namespace korvik::themes
