// A colour and a parsed terminal theme: the colours a terminal draws with (background,
// foreground, cursor, selection and the 16 palette entries).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace korvik {

struct RgbColor {
  float alpha = 1.0f;  // 0.0-1.0; every colour parsed from text is opaque
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  static constexpr RgbColor opaque(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {1.0f, r, g, b};
  }
  // 0xRRGGBB, opaque.
  static constexpr RgbColor hex(std::uint32_t rgb) {
    return opaque(static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                  static_cast<std::uint8_t>(rgb));
  }
  constexpr RgbColor with_alpha(float a) const { return {a, red, green, blue}; }
  constexpr bool same_rgb(const RgbColor& o) const {
    return red == o.red && green == o.green && blue == o.blue;
  }

  // "#rrggbb", lower case; alpha is not written.
  std::string to_hex() const;

  bool operator==(const RgbColor&) const = default;
};

inline constexpr RgbColor kOpaqueBlack = RgbColor::opaque(0, 0, 0);
inline constexpr RgbColor kOpaqueWhite = RgbColor::opaque(255, 255, 255);

struct TerminalTheme {
  std::string name;
  RgbColor background;
  RgbColor foreground;
  RgbColor cursor_color;
  RgbColor cursor_text;
  RgbColor selection_background;
  RgbColor selection_foreground;
  std::array<RgbColor, 16> palette{};

  bool operator==(const TerminalTheme&) const = default;
};

}  // namespace korvik
