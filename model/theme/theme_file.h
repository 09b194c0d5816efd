// The theme text format and the theme catalogue.
//
// A theme text is one "key = value" per line with "#" comments: "background",
// "foreground", "cursor-color", "cursor-text", "selection-background",
// "selection-foreground" take a colour, "palette" takes "N=#rrggbb" for N 0-15. Parsing
// never fails: lines it does not understand are skipped, the last valid value of a key
// wins, and missing keys fall back to a base theme (or are derived from the background
// and foreground).
//
// The catalogue is the built-in themes plus the user's theme files, as unparsed
// (name, text) pairs sorted by name ignoring case; entries are parsed only on use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/theme/terminal_theme.h"

namespace korvik {

struct ThemeEntry {
  std::string name;
  std::string text;

  bool operator==(const ThemeEntry&) const = default;
};

using ThemeCatalog = std::vector<ThemeEntry>;

}  // namespace korvik

namespace korvik::theme_file {

TerminalTheme parse(std::string_view name, std::string_view text, const TerminalTheme* base);

// Trimmed; any number of leading '#', then exactly six hexadecimal digits.
std::optional<RgbColor> parse_color(std::string_view text);

// The built-in entries with the user themes merged in (a user theme replaces every entry
// of the same name ignoring case), sorted by `themes::name_less`.
ThemeCatalog catalog(const std::vector<ThemeEntry>& user_themes);

}  // namespace korvik::theme_file
