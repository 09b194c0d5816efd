/*
 * Measures colours by luminance and contrast, and builds a whole UI palette from a terminal theme,
 * an accent and a sidebar setting. Nearly all readable text colours go through raise_contrast,
 * which moves a colour toward black or white until it reaches a ratio against its background.
 * derive_ui_palette works in order, since later colours are computed from earlier ones: text
 * tiers, sidebar background, sidebar text, then the selected and hover fills. The pair functions
 * afterwards adjust sidebar text to a hovered or tinted row. A few known colours take fixed values
 * in place of computed ones.
 */
#include "model/theme/colors.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>

#include "platform/os/registry.h"

namespace korvik::colors {

namespace {

float linear(std::uint8_t byte) {
  float v = static_cast<float>(byte) / 255.0f;
  // Bytes 0 to 10 take the straight part of the curve (10 / 255 is about 0.0392); from 11 on the
  // power applies.
  return v <= 0.03928f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

std::uint8_t mix_channel(std::uint8_t a, std::uint8_t b, float f) {
  float fa = static_cast<float>(a);
  float v = std::round(fa + (static_cast<float>(b) - fa) * f);
  // The clamp matters for factors outside 0..1, where the result could leave the byte range and
  // the cast would be undefined.
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

RgbColor other_extreme(RgbColor c) { return c == kOpaqueWhite ? kOpaqueBlack : kOpaqueWhite; }

// The built-in default dark theme's hand-tuned values.
constexpr RgbColor kDefaultBackground = RgbColor::hex(0x0B0716);
constexpr RgbColor kDefaultForeground = RgbColor::hex(0xCDC7E0);
constexpr RgbColor kDefaultSidebar = RgbColor::hex(0x100B1D);
constexpr RgbColor kDefaultTextStrong = RgbColor::hex(0xE6E2F2);

constexpr RgbColor kWarning = RgbColor::hex(0xE8C468);
constexpr RgbColor kSuccess = RgbColor::hex(0x6FD49A);
constexpr RgbColor kDanger = RgbColor::hex(0xE88A8A);

// Mix factors of the surface, border and text tiers.
constexpr float kSurface = 0.02721088f;
constexpr float kSurfaceRaised = 0.06802721f;
constexpr float kBorderSubtle = 0.12585033f;
constexpr float kBorder = 0.17687075f;
// The strong factor runs from the text and the bright one from the strong text, both toward black
// or white. The muted and faint factors run from the background toward the text, so the four
// numbers cannot be compared directly.
constexpr float kTextStrong = 0.5109489f;
constexpr float kTextMuted = 0.67176872f;
constexpr float kTextBright = 0.64179105f;
constexpr float kTextFaint = 0.43367347f;

}  // namespace

float luminance(RgbColor c) {
  return 0.2126f * linear(c.red) + 0.7152f * linear(c.green) + 0.0722f * linear(c.blue);
}

float contrast(RgbColor a, RgbColor b) {
  float la = luminance(a), lb = luminance(b);
  // The 0.05 keeps the divisor above zero, and max over min makes the argument order irrelevant.
  // Black and white give 1.05 / 0.05 = 21.
  return (std::max(la, lb) + 0.05f) / (std::min(la, lb) + 0.05f);
}

float luma(RgbColor c) {
  return (0.299f * static_cast<float>(c.red) + 0.587f * static_cast<float>(c.green) +
          0.114f * static_cast<float>(c.blue)) /
         255.0f;
}

RgbColor mix(RgbColor a, RgbColor b, float f) {
  return {a.alpha, mix_channel(a.red, b.red, f), mix_channel(a.green, b.green, f),
          mix_channel(a.blue, b.blue, f)};
}

RgbColor best_extreme(RgbColor c) {
  float l = luminance(c);
  // Compares the contrast of white on c with that of black on c; a tie goes to white. The change
  // comes at a luminance near 0.179, so mid grey #808080 (about 0.216) already gets black.
  return 1.05f / (l + 0.05f) >= (l + 0.05f) / 0.05f ? kOpaqueWhite : kOpaqueBlack;
}

// The extreme on the side of `against` where c already lies, so that moving there widens the gap.
// With equal luminance there is no side, and the better extreme for `against` decides.
RgbColor away_extreme(RgbColor c, RgbColor against) {
  float lc = luminance(c), la = luminance(against);
  if (lc > la) return kOpaqueWhite;
  if (lc < la) return kOpaqueBlack;
  return best_extreme(against);
}

RgbColor raise_contrast(RgbColor c, RgbColor against, float ratio) {
  if (contrast(c, against) >= ratio) return c;
  RgbColor target = away_extreme(c, against);
  // The near side may be too short. For a light colour on #808080, white reaches only 1.05 / 0.266
  // = 3.9, below 4.5, while black reaches 5.3. If neither extreme is enough, the better one is
  // returned with c's alpha.
  if (contrast(target, against) < ratio) {
    target = other_extreme(target);
    if (contrast(target, against) < ratio) return best_extreme(against).with_alpha(c.alpha);
  }
  // Binary search in which lo fails the ratio and hi meets it; both ends were tested above. The
  // test flips only once along the way, even when the mix crosses `against`, because the contrast
  // first falls to about 1 and then rises.
  int lo = 0, hi = 255;
  while (hi - lo > 1) {
    int mid = (lo + hi) / 2;
    if (contrast(mix(c, target, static_cast<float>(mid) / 255.0f), against) >= ratio)
      hi = mid;
    else
      lo = mid;
  }
  return mix(c, target, static_cast<float>(hi) / 255.0f);
}

RgbColor accent_on(RgbColor accent, RgbColor against) {
  RgbColor d = away_extreme(accent, against);
  // The built-in accent moving toward white starts from a fixed colour near its mix: the mix would
  // give red 96 + 159 * 0.3386, about 150, where the fixed value has 147.
  RgbColor start = (accent == kBrandAccent && d == kOpaqueWhite) ? RgbColor::hex(0x93C5FD)
                                                                 : mix(accent, d, 0.33858266f);
  return raise_contrast(start, against, 4.5f);
}

// The first colour is the stronger fill, for a selected row, and the second the weaker one, for
// hover; callers depend on this order.
std::pair<RgbColor, RgbColor> hover_pair(RgbColor c, RgbColor toward) {
  if (c == kDefaultSidebar && toward == kDefaultTextStrong)
    return {RgbColor::hex(0x1A1430), RgbColor::hex(0x161026)};
  return {mix(c, toward, 0.05919003f), mix(c, toward, 0.031152649f)};
}

UiPalette derive_ui_palette(const TerminalTheme& theme, RgbColor accent, std::uint8_t sidebar_mode,
                            RgbColor tint) {
  const RgbColor bg = theme.background;
  const RgbColor fg = theme.foreground;
  UiPalette p;
  p.background = bg;
  // Both colours must match. With only the background equal, the tiers are computed like those of
  // any other theme.
  if (bg == kDefaultBackground && fg == kDefaultForeground) {
    p.surface = RgbColor::hex(0x100B1D);
    p.surface_raised = RgbColor::hex(0x171128);
    p.border_subtle = RgbColor::hex(0x211A37);
    p.border = RgbColor::hex(0x2A2145);
    p.text = RgbColor::hex(0xCDC7E0);
    p.text_strong = RgbColor::hex(0xE6E2F2);
    p.text_muted = RgbColor::hex(0x8A83A6);
    p.text_bright = RgbColor::hex(0xF1F5FF);
    p.text_faint = RgbColor::hex(0x5B5478);
  } else {
    // Must come first: the surfaces, borders and other text tiers below are all mixed from this
    // raised text, not from the theme's own foreground.
    p.text = raise_contrast(fg, bg, 4.5f);
    RgbColor d = away_extreme(p.text, bg);
    p.text_strong = mix(p.text, d, kTextStrong);
    p.surface = mix(bg, p.text, kSurface);
    p.surface_raised = mix(bg, p.text, kSurfaceRaised);
    p.border_subtle = mix(bg, p.text, kBorderSubtle);
    p.border = mix(bg, p.text, kBorder);
    p.text_muted = raise_contrast(mix(bg, p.text, kTextMuted), bg, 3.0f);
    p.text_bright = mix(p.text_strong, d, kTextBright).with_alpha(p.text.alpha);
    p.text_faint = mix(bg, p.text, kTextFaint);
  }

  const bool custom = sidebar_mode != kSidebarTheme && sidebar_mode != kSidebarTerminal;
  if (sidebar_mode == kSidebarTheme) {
    // Looks at the background alone, unlike the test above, so a changed foreground keeps the
    // fixed sidebar colour. Other dark themes get a slightly lighter sidebar and light ones a
    // slightly darker one: white becomes 247 per channel.
    if (bg == kDefaultBackground)
      p.sidebar_background = kDefaultSidebar;
    else
      p.sidebar_background =
          luma(bg) < 0.5f ? mix(bg, kOpaqueWhite, 0.02f) : mix(bg, kOpaqueBlack, 0.03f);
  } else if (sidebar_mode == kSidebarTerminal) {
    p.sidebar_background = bg;
  } else {
    p.sidebar_background = tint;
  }

  const RgbColor sidebar_extreme = best_extreme(p.sidebar_background);
  // True when the sidebar and the main background call for the same extreme. The main text colours
  // then serve as a base; otherwise, as with a light tint beside a dark theme, the base is mixed
  // from the sidebar colour itself.
  const bool same_side = sidebar_extreme == best_extreme(p.background);
  RgbColor text_base =
      same_side ? p.text_strong : mix(p.sidebar_background, sidebar_extreme, 0.85f);
  RgbColor muted_base = same_side ? p.text_muted : mix(p.sidebar_background, sidebar_extreme, 0.5f);
  p.sidebar_text = raise_contrast(text_base, p.sidebar_background, 4.5f);
  p.sidebar_text_muted = raise_contrast(muted_base, p.sidebar_background, 3.0f);

  // Needs sidebar_text to be final. With the default theme and its sidebar, the arguments are
  // exactly the two colours that hover_pair answers with fixed values.
  std::tie(p.sidebar_selected, p.sidebar_hover) = hover_pair(p.sidebar_background, p.sidebar_text);

  if (custom) {
    // A custom tint may be far from the theme's background, so its borders are mixed from the
    // sidebar's own colours and raised to 1.5. The other modes share the main borders.
    p.sidebar_border_subtle = raise_contrast(
        mix(p.sidebar_background, p.sidebar_text, kBorderSubtle), p.sidebar_background, 1.5f);
    p.sidebar_border = raise_contrast(mix(p.sidebar_background, p.sidebar_text, kBorder),
                                      p.sidebar_background, 1.5f);
  } else {
    p.sidebar_border_subtle = p.border_subtle;
    p.sidebar_border = p.border;
  }

  p.accent = accent;
  // These three keep the accent's channels and differ only in alpha, so what they look like
  // depends on what lies beneath.
  p.accent_tint = accent.with_alpha(0.12f);
  p.accent_border = accent.with_alpha(0.45f);
  p.accent_selection = accent.with_alpha(0.3f);
  p.accent_text = accent_on(accent, p.background);
  p.warning = kWarning;
  p.success = kSuccess;
  p.danger = kDanger;
  // The plain status colours above stay the same in every theme; only these text variants follow
  // the background.
  p.warning_text = raise_contrast(kWarning, p.background, 4.5f);
  p.success_text = raise_contrast(kSuccess, p.background, 4.5f);
  p.danger_text = raise_contrast(kDanger, p.background, 4.5f);

  p.row_hover = hover_pair(p.surface, p.text_strong).second;
  // Measured against the selected fill, not the sidebar background, so it has to follow the
  // hover_pair call.
  p.sidebar_selected_text =
      raise_contrast(same_side ? p.text_bright : p.sidebar_text, p.sidebar_selected, 4.5f);
  p.sidebar_accent = accent_on(accent, p.sidebar_background);
  p.sidebar_text_alt =
      raise_contrast(same_side ? p.text : p.sidebar_text, p.sidebar_background, 4.5f);
  p.dark = luma(p.background) < 0.5f;
  return p;
}

std::pair<RgbColor, RgbColor> hover_text_pair(const UiPalette& palette) {
  // Flattens the hover colour over the sidebar by its alpha, because contrast ignores alpha; a
  // fully opaque hover is simply itself.
  RgbColor fill =
      mix(palette.sidebar_background, palette.sidebar_hover, palette.sidebar_hover.alpha);
  return {raise_contrast(palette.sidebar_text, fill, 4.5f),
          raise_contrast(palette.sidebar_text_muted, fill, 3.0f)};
}

std::pair<RgbColor, RgbColor> row_text_pair(const UiPalette& palette, std::optional<RowTint> tint,
                                            bool selected) {
  RgbColor text = selected ? palette.sidebar_selected_text : palette.sidebar_text;
  RgbColor muted = palette.sidebar_text_muted;
  // Without a tint the palette's colours are returned as they are, having been raised when the
  // palette was derived.
  if (!tint) return {text, muted};
  RgbColor fill = mix(palette.sidebar_background, tint->color, tint->factor);
  return {raise_contrast(text, fill, 4.5f), raise_contrast(muted, fill, 3.0f)};
}

std::optional<RgbColor> accent_from_registry_value(RegistryValueType type,
                                                   std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 4) return std::nullopt;
  std::uint32_t value = 0;
  // Both byte orders end in the same number, with red in the lowest byte: #60A5FA is 0x00FAA560,
  // stored as 60 A5 FA 00 in a Dword. The cast on the top byte avoids shifting into the sign bit
  // of an int.
  if (type == RegistryValueType::Dword)
    value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) |
            (static_cast<std::uint32_t>(bytes[3]) << 24);
  else if (type == RegistryValueType::DwordBigEndian)
    value = bytes[3] | (bytes[2] << 8) | (bytes[1] << 16) |
            (static_cast<std::uint32_t>(bytes[0]) << 24);
  else
    return std::nullopt;
  // The top byte is ignored and the colour comes out opaque.
  return RgbColor::opaque(static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                          static_cast<std::uint8_t>(value >> 16));
}

}  // namespace korvik::colors

namespace korvik {

std::optional<RgbColor> dwm_accent_color() {
  auto value = os::registry_dword(os::RegistryHive::CurrentUser,
                                  "Software\\Microsoft\\Windows\\DWM", "AccentColor");
  if (!value) return std::nullopt;
  // Splits the number lowest byte first by shifting, whatever the host's byte order, to match the
  // Dword branch of the parser.
  const std::array<std::uint8_t, 4> bytes = {
      static_cast<std::uint8_t>(*value), static_cast<std::uint8_t>(*value >> 8),
      static_cast<std::uint8_t>(*value >> 16), static_cast<std::uint8_t>(*value >> 24)};
  return colors::accent_from_registry_value(colors::RegistryValueType::Dword, bytes);
}

}  // namespace korvik
