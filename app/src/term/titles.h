// The window title a focused pane gives the window: the terminal's title, or in
// accessible mode the text of the cursor's row, followed by the product name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvik::titles {

inline constexpr std::string_view kProductName = "Korvik";
inline constexpr std::size_t kTitleCharacters = 80;

std::string window_title(const std::optional<std::string>& terminal_title,
                         std::string_view cursor_row_text, bool accessible);
// "KORVIK_A11Y_TITLE" trimmed is exactly "1"; read once per process.
bool a11y_title_forced();
// The rule above for one value of the variable.
bool a11y_flag_value(const std::optional<std::string>& value);

}  // namespace korvik::titles
