/*
 * Checks the colour arithmetic, the palette derived from a terminal theme, the text colours for
 * sidebar rows, the sources of the accent and the choice of theme from the settings. The palette
 * tests hand derive_ui_palette a theme, an accent, a sidebar mode and a sidebar tint, then compare
 * the result with fixed hex values, with minimum contrast ratios, or with the same mix and
 * raise_contrast steps redone in the test. Those two functions are tested first, so a fault in
 * them shows up there as well as in the palettes that build on them.
 */
#include "model/theme/colors.h"

#include <gtest/gtest.h>

#include "model/tests/settings_test_support.h"
#include "model/theme/theme_composition.h"
#include "model/theme/theme_file.h"
#include "model/theme/themes.h"

namespace korvik::colors {
namespace {

RgbColor hex(std::uint32_t rgb) { return RgbColor::hex(rgb); }

// Looks the name up in the catalog built from an empty argument and dereferences the result
// unchecked, so the name must be one that this catalog holds. The theme is returned by value
// because the catalog is a temporary that ends with the statement.
TerminalTheme theme_named(std::string_view name) {
  return *themes::find(theme_file::catalog({}), name);
}

TEST(ColourMaths, ContrastMixAndExtremes) {
  // The ratio is (lighter + 0.05) / (darker + 0.05) in relative luminance, so white on black gives
  // 1.05 / 0.05 = 21, the highest value there is.
  EXPECT_NEAR(contrast(kOpaqueWhite, kOpaqueBlack), 21.0f, 0.01f);
  EXPECT_FLOAT_EQ(contrast(hex(0x336699), hex(0x336699)), 1.0f);
  EXPECT_EQ(mix(hex(0x000000), hex(0xFFFFFF), 0.5f), hex(0x808080));  // 127.5 rounds away from zero
  // A weight of 0 must give back the first colour whole, including its alpha of 0.5, although the
  // second colour is opaque.
  EXPECT_EQ(mix(hex(0x102030).with_alpha(0.5f), kOpaqueWhite, 0.0f),
            hex(0x102030).with_alpha(0.5f));
  EXPECT_EQ(best_extreme(hex(0x0B0716)), kOpaqueWhite);
  EXPECT_EQ(best_extreme(hex(0xEFF1F5)), kOpaqueBlack);
  // Equal colours give no direction to move away in, so the result falls back to the extreme with
  // the better contrast.
  EXPECT_EQ(away_extreme(hex(0x777777), hex(0x777777)), best_extreme(hex(0x777777)));
  // White is expected although black contrasts more with 0x888888 (about 5.9 against 3.5): the
  // first colour is the lighter of the two, and white widens the gap to 0x111111.
  EXPECT_EQ(away_extreme(hex(0x888888), hex(0x111111)), kOpaqueWhite);
}

TEST(ColourMaths, RaiseReachesTheRatioWithTheLeastMove) {
  const RgbColor bg = hex(0x202020);
  // The start colour has a contrast of only about 1.2 with the background, so it has to move. Its
  // alpha of 0.4 must come through unchanged.
  auto raised = raise_contrast(hex(0x303030).with_alpha(0.4f), bg, 4.5f);
  EXPECT_GE(contrast(raised, bg), 4.5f);
  EXPECT_EQ(raised.alpha, 0.4f);
  // One step less toward white falls short.
  int k = 0;
  // Finds the step k, in 255ths toward white, that reproduces the raised colour. This relies on
  // the result being exactly one of those mixes; the alpha is set to 1 for the comparison because
  // the mixes start from the opaque colour.
  while (mix(hex(0x303030), kOpaqueWhite, static_cast<float>(k) / 255.0f) !=
         raised.with_alpha(1.0f))
    ++k;
  EXPECT_LT(contrast(mix(hex(0x303030), kOpaqueWhite, static_cast<float>(k - 1) / 255.0f), bg),
            4.5f);
  // Already enough: unchanged; unreachable: the better extreme with the colour's alpha.
  EXPECT_EQ(raise_contrast(kOpaqueWhite, kOpaqueBlack, 4.5f), kOpaqueWhite);
  // No pair of colours reaches 30. Against 0x777777 black gives about 4.7 and white about 4.5, so
  // black is the better extreme.
  EXPECT_EQ(raise_contrast(hex(0x777777).with_alpha(0.3f), hex(0x777777), 30.0f),
            kOpaqueBlack.with_alpha(0.3f));
}

TEST(UiPalette, BuiltinDefaultDarkTheme) {
  auto p = derive_ui_palette(themes::builtin_default(), kBrandAccent, kSidebarTheme, hex(0x100B1D));
  // Carries the field's name next to both colours, so a failure in the loop says which field is
  // off.
  struct Expect {
    const char* field;
    RgbColor got;
    std::uint32_t want;
  };
  // The first entry has to name Expect, because bare braces give the loop no element type to
  // deduce.
  for (const auto& e : {Expect{"background", p.background, 0x0B0716},
                        {"surface", p.surface, 0x100B1D},
                        {"surface_raised", p.surface_raised, 0x171128},
                        {"border_subtle", p.border_subtle, 0x211A37},
                        {"border", p.border, 0x2A2145},
                        {"text", p.text, 0xCDC7E0},
                        {"text_strong", p.text_strong, 0xE6E2F2},
                        {"text_muted", p.text_muted, 0x8A83A6},
                        {"text_bright", p.text_bright, 0xF1F5FF},
                        {"text_faint", p.text_faint, 0x5B5478},
                        {"sidebar_background", p.sidebar_background, 0x100B1D},
                        {"sidebar_text", p.sidebar_text, 0xE6E2F2},
                        {"sidebar_text_muted", p.sidebar_text_muted, 0x8A83A6},
                        {"sidebar_selected", p.sidebar_selected, 0x1A1430},
                        {"sidebar_hover", p.sidebar_hover, 0x161026},
                        {"row_hover", p.row_hover, 0x161026},
                        {"accent_text", p.accent_text, 0x93C5FD},
                        {"sidebar_accent", p.sidebar_accent, 0x93C5FD},
                        {"sidebar_selected_text", p.sidebar_selected_text, 0xF1F5FF},
                        {"sidebar_text_alt", p.sidebar_text_alt, 0xCDC7E0},
                        {"warning_text", p.warning_text, 0xE8C468},
                        {"success_text", p.success_text, 0x6FD49A},
                        {"danger_text", p.danger_text, 0xE88A8A},
                        {"sidebar_border", p.sidebar_border, 0x2A2145}}) {
    EXPECT_EQ(e.got, hex(e.want)) << e.field << " is " << e.got.to_hex();
  }
  // The accent fills keep the accent's channels and differ in alpha alone, which the 24-bit values
  // in the table can't express.
  EXPECT_EQ(p.accent_tint, kBrandAccent.with_alpha(0.12f));
  EXPECT_EQ(p.accent_border, kBrandAccent.with_alpha(0.45f));
  EXPECT_EQ(p.accent_selection, kBrandAccent.with_alpha(0.3f));
  EXPECT_TRUE(p.dark);
}

TEST(UiPalette, CatppuccinLatte) {
  auto p = derive_ui_palette(theme_named("Catppuccin Latte"), kBrandAccent, kSidebarTheme,
                             hex(0x100B1D));
  EXPECT_EQ(p.text, hex(0x4C4F69)) << p.text.to_hex();
  EXPECT_EQ(p.text_strong, hex(0x252733)) << p.text_strong.to_hex();
  // On a light theme the steps go darker: 0xEB, 0xE4, 0xDA and 0xD2 in the red channel, where the
  // dark default goes lighter from 0x10 to 0x2A.
  EXPECT_EQ(p.surface, hex(0xEBEDF1)) << p.surface.to_hex();
  EXPECT_EQ(p.surface_raised, hex(0xE4E6EB)) << p.surface_raised.to_hex();
  EXPECT_EQ(p.border_subtle, hex(0xDADDE3)) << p.border_subtle.to_hex();
  EXPECT_EQ(p.border, hex(0xD2D4DC)) << p.border.to_hex();
  // The dark tint 0x100B1D is passed here too, but in this mode the sidebar follows the light
  // theme instead.
  EXPECT_EQ(p.sidebar_background, hex(0xE8EAEE)) << p.sidebar_background.to_hex();
  EXPECT_FALSE(p.dark);
  // Readable everywhere on a light theme.
  EXPECT_GE(contrast(p.accent_text, p.background), 4.5f);
  EXPECT_GE(contrast(p.warning_text, p.background), 4.5f);
  EXPECT_GE(contrast(p.sidebar_selected_text, p.sidebar_selected), 4.5f);
  // Muted text is held to the lower ratio of 3.0, body text to 4.5.
  EXPECT_GE(contrast(p.text_muted, p.background), 3.0f);
}

TEST(UiPalette, ComputedCases) {
  TerminalTheme same;
  // Text and background start out identical, a ratio of 1, so the text is readable only if the
  // derivation raises it.
  same.background = same.foreground = hex(0x404040);
  auto p = derive_ui_palette(same, kBrandAccent, kSidebarTheme, hex(0x100B1D));
  EXPECT_GE(contrast(p.text, p.background), 4.5f);
  EXPECT_GT(p.text.red, 0x40);  // moved toward white, the background's better extreme

  // The default background with another foreground: computed rows, fixed sidebar.
  TerminalTheme other = themes::builtin_default();
  other.foreground = hex(0xFFFFFF);
  p = derive_ui_palette(other, kBrandAccent, kSidebarTheme, hex(0x100B1D));
  EXPECT_EQ(p.text, hex(0xFFFFFF));
  // 0xE6E2F2 is what the unchanged default theme yields, so a different value shows that
  // text_strong was computed from the new foreground.
  EXPECT_NE(p.text_strong, hex(0xE6E2F2));
  EXPECT_EQ(p.sidebar_background, hex(0x100B1D));

  // Terminal mode: the sidebar is the background, text_strong raised against it.
  auto nord = theme_named("Nord");
  p = derive_ui_palette(nord, kBrandAccent, kSidebarTerminal, hex(0x100B1D));
  EXPECT_EQ(p.sidebar_background, p.background);
  EXPECT_EQ(p.sidebar_text, raise_contrast(p.text_strong, p.background, 4.5f));
  EXPECT_EQ(p.sidebar_border, p.border);

  // Custom white tint on a dark theme: the sides differ.
  p = derive_ui_palette(themes::builtin_default(), kBrandAccent, kSidebarCustom, kOpaqueWhite);
  EXPECT_EQ(p.sidebar_background, kOpaqueWhite);
  // Going 85% from white to black gives 0x26 per channel, already far above 4.5 on white, so the
  // raise leaves it alone.
  EXPECT_EQ(p.sidebar_text,
            raise_contrast(mix(kOpaqueWhite, kOpaqueBlack, 0.85f), kOpaqueWhite, 4.5f));
  // The border is mixed from the sidebar text checked just above. The mix lands near 0xD9, only
  // about 1.4 against white, so here the raise to 1.5 does change the colour.
  EXPECT_EQ(p.sidebar_border,
            raise_contrast(mix(kOpaqueWhite, p.sidebar_text, 0.17687075f), kOpaqueWhite, 1.5f));
  EXPECT_GE(contrast(p.sidebar_border_subtle, kOpaqueWhite), 1.5f);
  EXPECT_GE(contrast(p.sidebar_text_alt, kOpaqueWhite), 4.5f);
  // Any other mode value acts as custom.
  EXPECT_EQ(derive_ui_palette(themes::builtin_default(), kBrandAccent, 7, kOpaqueWhite), p);
}

TEST(UiPalette, SidebarTextPairs) {
  auto p = derive_ui_palette(themes::builtin_default(), kBrandAccent, kSidebarTheme, hex(0x100B1D));
  // Without a tint the selected row takes its colours straight from the palette.
  auto [text, muted] = row_text_pair(p, std::nullopt, true);
  EXPECT_EQ(text, p.sidebar_selected_text);
  EXPECT_EQ(muted, p.sidebar_text_muted);
  auto [tinted, tinted_muted] = row_text_pair(p, RowTint{0.9f, hex(0xFFFF00)}, false);
  // Rebuilds the fill the text sits on: 90% yellow over 0x100B1D is about 0xE7E703. The palette's
  // own light sidebar text would vanish on it, so the pair has to adapt.
  RgbColor fill = mix(p.sidebar_background, hex(0xFFFF00), 0.9f);
  EXPECT_GE(contrast(tinted, fill), 4.5f);
  EXPECT_GE(contrast(tinted_muted, fill), 3.0f);
  auto [hover, hover_muted] = hover_text_pair(p);
  EXPECT_EQ(hover, p.sidebar_text);
  EXPECT_GE(contrast(hover_muted, p.sidebar_hover), 3.0f);
}

TEST(AccentColour, RegistryValuesAndSources) {
  // Read as a little-endian number these bytes are 0xFF4A2B1C, with red in the lowest byte, so the
  // colour is 0x1C2B4A and the top byte is dropped.
  const std::uint8_t bytes[] = {0x1C, 0x2B, 0x4A, 0xFF};
  EXPECT_EQ(accent_from_registry_value(RegistryValueType::Dword, bytes), hex(0x1C2B4A));
  // The same number stored high byte first has to give the same colour.
  const std::uint8_t big[] = {0xFF, 0x4A, 0x2B, 0x1C};
  EXPECT_EQ(accent_from_registry_value(RegistryValueType::DwordBigEndian, big), hex(0x1C2B4A));
  EXPECT_FALSE(accent_from_registry_value(RegistryValueType::Other, bytes));
  // A value shorter than four bytes is refused even when its type is right.
  EXPECT_FALSE(accent_from_registry_value(RegistryValueType::Dword, std::span(bytes, 3)));

  using settings::AccentColor;
  EXPECT_EQ(theme::accent_for({AccentColor::Kind::Brand, {}}), kBrandAccent);
  EXPECT_EQ(theme::accent_for({AccentColor::Kind::Custom, hex(0x123456)}), hex(0x123456));
  // No Windows accent on this machine: the brand colour.
  EXPECT_EQ(theme::accent_for({AccentColor::Kind::System, {}}),
            dwm_accent_color().value_or(kBrandAccent));
}

TEST(ActiveTheme, DefaultAndComposed) {
  auto active = theme::default_active_theme();
  EXPECT_EQ(active.theme, themes::builtin_default());
  EXPECT_EQ(active.palette,
            derive_ui_palette(active.theme, kBrandAccent, kSidebarTheme, hex(0x100B1D)));

  settings::Settings s;
  s.appearance = settings::Appearance::System;
  auto catalog = theme_file::catalog({});
  // The last argument says whether the system is dark, and Appearance::System follows it.
  EXPECT_EQ(theme::compose(s, catalog, false).theme.name, "Catppuccin Latte");
  EXPECT_EQ(theme::compose(s, catalog, true).theme.name, "Korvik");
  // A fixed appearance ignores the system: dark is passed below, yet the light theme is chosen.
  s.appearance = settings::Appearance::Light;
  EXPECT_EQ(theme::compose(s, catalog, true).theme.name, "Catppuccin Latte");
}

}  // namespace
}  // namespace korvik::colors
