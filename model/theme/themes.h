// Choosing themes from the catalogue, and the small helpers of the theme gallery.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "model/theme/terminal_theme.h"
#include "model/theme/theme_file.h"

namespace korvik::themes {

// "Korvik", parsed with no base: the base of every other theme and the last fallback.
TerminalTheme builtin_default();

// The first entry named `name` ignoring case, parsed over the built-in default; the
// result keeps the entry's own spelling of the name.
std::optional<TerminalTheme> find(const ThemeCatalog& catalog, std::string_view name);

// The theme for the appearance: the named light or dark theme, else "Catppuccin Latte"
// or "Korvik", else the built-in default. Never fails.
TerminalTheme resolve(const ThemeCatalog& catalog, std::string_view light_name,
                      std::string_view dark_name, bool dark);

// Every entry parsed over the built-in default, in catalogue order.
std::vector<TerminalTheme> parse_all(const ThemeCatalog& catalog);

// Ascending indices of the names containing the trimmed, lower-cased query.
std::vector<std::size_t> search(const std::vector<std::string_view>& names, std::string_view query);

bool name_eq_ignore_case(std::string_view a, std::string_view b);
// Catalogue order: lower-cased names byte by byte, then the exact names.
bool name_less(std::string_view a, std::string_view b);

// The gallery grid for an available width: (columns, card width).
std::pair<std::size_t, float> gallery_columns(float width);

struct RowExtent {
  float top = 0;
  float height = 0;
};
// The rows (first, one past the last) that intersect the viewport widened by `margin`.
std::pair<std::size_t, std::size_t> visible_range(const std::vector<RowExtent>& rows, float start,
                                                  float end, float offset, float margin);

}  // namespace korvik::themes
