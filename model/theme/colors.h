// Colour maths (luminance, contrast, mixing, raising a colour to a contrast ratio) and
// the UI palette derived from the terminal theme, the accent and the sidebar settings,
// so that every theme, built-in or the user's, gives a readable interface.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "model/theme/terminal_theme.h"

namespace korvik {

// The UI colours of the active theme, in the order the views know them.
struct UiPalette {
  RgbColor background;
  RgbColor surface;
  RgbColor surface_raised;
  RgbColor border_subtle;
  RgbColor border;
  RgbColor text;
  RgbColor text_strong;
  RgbColor text_muted;
  RgbColor accent;
  RgbColor accent_tint;
  RgbColor accent_border;
  RgbColor accent_text;
  RgbColor warning;
  RgbColor success;
  RgbColor danger;
  RgbColor warning_text;
  RgbColor success_text;
  RgbColor danger_text;
  RgbColor text_bright;
  RgbColor text_faint;
  RgbColor sidebar_selected;
  RgbColor sidebar_hover;
  RgbColor sidebar_background;
  RgbColor sidebar_text;
  RgbColor sidebar_text_muted;
  RgbColor row_hover;
  RgbColor accent_selection;
  RgbColor sidebar_selected_text;
  RgbColor sidebar_accent;
  RgbColor sidebar_text_alt;
  RgbColor sidebar_border_subtle;
  RgbColor sidebar_border;
  bool dark = true;

  bool operator==(const UiPalette&) const = default;
};

// The value the process-wide active theme holds: a terminal theme and its palette. The
// shared copy with its lock and change counter belongs to the UI styling layer.
struct ActiveTheme {
  TerminalTheme theme;
  UiPalette palette;

  bool operator==(const ActiveTheme&) const = default;
};

// The built-in accent, #60A5FA.
inline constexpr RgbColor kBrandAccent = RgbColor::hex(0x60A5FA);

}  // namespace korvik

namespace korvik::colors {

// Relative luminance of the red, green and blue bytes (alpha ignored), 32-bit float.
float luminance(RgbColor c);
// Contrast ratio 1.0-21.0.
float contrast(RgbColor a, RgbColor b);
// Luma of the raw bytes, 0-1.
float luma(RgbColor c);
// Each channel a + (b - a) * f, rounded half away from zero; a's alpha.
RgbColor mix(RgbColor a, RgbColor b, float f);

RgbColor best_extreme(RgbColor c);
RgbColor away_extreme(RgbColor c, RgbColor against);
// The least move of c toward black or white (in 1/255 steps) that reaches `ratio`
// against `against`; c itself when it already does.
RgbColor raise_contrast(RgbColor c, RgbColor against, float ratio);
RgbColor accent_on(RgbColor accent, RgbColor against);
std::pair<RgbColor, RgbColor> hover_pair(RgbColor c, RgbColor toward);

// Sidebar background modes of "sidebarAppearance.background"; other values act as custom.
inline constexpr std::uint8_t kSidebarTheme = 0;
inline constexpr std::uint8_t kSidebarTerminal = 1;
inline constexpr std::uint8_t kSidebarCustom = 2;

UiPalette derive_ui_palette(const TerminalTheme& theme, RgbColor accent, std::uint8_t sidebar_mode,
                            RgbColor tint);

// (text, muted text) readable over the sidebar's hover fill.
std::pair<RgbColor, RgbColor> hover_text_pair(const UiPalette& palette);

struct RowTint {
  float factor = 0;
  RgbColor color;
};
// (text, muted text) readable on one sidebar row, optionally tinted by a workspace colour.
std::pair<RgbColor, RgbColor> row_text_pair(const UiPalette& palette, std::optional<RowTint> tint,
                                            bool selected);

// How a registry value of the accent colour is typed (only the tests give one on Linux,
// which has no registry).
enum class RegistryValueType { Dword, DwordBigEndian, Other };
// The accent colour from the bytes of a DWM "AccentColor" value: 0x00BBGGRR.
std::optional<RgbColor> accent_from_registry_value(RegistryValueType type,
                                                   std::span<const std::uint8_t> bytes);

}  // namespace korvik::colors

namespace korvik {

// The desktop's accent colour from the registry (HKCU Software\Microsoft\Windows\DWM,
// "AccentColor"): always none on Linux, which has no registry.
std::optional<RgbColor> dwm_accent_color();

}  // namespace korvik
