// The fonts the views hand to the text system: the UI and icon font descriptions, the
// terminal font with its fallbacks, the installed-family test, the monospace families
// the terminal font setting offers, and the font files carried in the program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/text_system.h"

namespace korvik::theme {

// The Windows UI fonts do not exist here: the UI uses the sans the program carries, and
// for a glyph it lacks the embedded monospace font, which covers more symbols (arrows,
// key signs), before the system's fonts.
inline constexpr std::string_view kUiFamily = "Roboto";
inline constexpr std::string_view kUiFallback = "JetBrains Mono";
inline constexpr std::string_view kIconFamily = "Segoe Fluent Icons";
inline constexpr std::string_view kIconFallback = "Segoe MDL2 Assets";

// The family with exactly one fallback, weight 400, normal style.
ui::Font ui_font(std::string_view family, std::string_view fallback);

}  // namespace korvik::theme

namespace korvik::fonts {

inline constexpr std::string_view kDefaultTerminalFamily = "JetBrains Mono";
// Common Linux families in place of the Windows ones (Cascadia Mono, Consolas, Segoe UI,
// its emoji and its symbols); a glyph none of them has comes from fontconfig.
inline constexpr std::string_view kTerminalFallbacks[] = {
    "DejaVu Sans Mono", "Noto Sans Mono", "DejaVu Sans", "Noto Color Emoji", "Noto Sans Symbols 2"};

// The configured family when installed (exact, case-sensitive), else JetBrains Mono;
// always the five terminal fallbacks.
ui::Font terminal_font(const std::optional<std::string>& configured, ui::TextSystem& text_system);
bool is_installed(std::string_view family, ui::TextSystem& text_system);
// Installed families whose "i" and "M" are equally wide, sorted and unique. Resolves
// every family: for building the settings card, not for frames.
std::vector<std::string> monospace_families(ui::TextSystem& text_system);
// JetBrains Mono Regular, Bold, Italic, Bold Italic, Space Grotesk Bold, Roboto Medium,
// borrowed from the program's data.
std::vector<std::span<const std::uint8_t>> embedded_fonts();
// Registers the embedded fonts; a failure is logged as a warning and the start goes on.
bool register_embedded_fonts(ui::TextSystem& text_system);

}  // namespace korvik::fonts
