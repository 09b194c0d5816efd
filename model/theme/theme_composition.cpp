/*
 * Turns settings into an active theme: darkness and accent are settled first, then compose_with
 * resolves the terminal theme and derives the UI palette from it. compose takes the window and,
 * for a system accent, the desktop into account, while default_active_theme depends on neither.
 */
#include "model/theme/theme_composition.h"

#include "model/theme/themes.h"

namespace korvik::theme {

namespace {

ActiveTheme compose_with(const settings::Settings& settings, const ThemeCatalog& catalog, bool dark,
                         RgbColor accent) {
  ActiveTheme active;
  active.theme = themes::resolve(catalog, settings.theme_light, settings.theme_dark, dark);
  // Reads active.theme, so the theme has to be resolved first.
  active.palette = colors::derive_ui_palette(active.theme, accent,
                                             static_cast<std::uint8_t>(settings.sidebar_background),
                                             settings.sidebar_tint_color);
  return active;
}

}  // namespace

RgbColor accent_for(const settings::AccentColor& accent) {
  switch (accent.kind) {
    case settings::AccentColor::Kind::Custom:
      return accent.color.with_alpha(1.0f);
    case settings::AccentColor::Kind::System:
      return dwm_accent_color().value_or(kBrandAccent).with_alpha(1.0f);
    case settings::AccentColor::Kind::Brand:
      // Brand shares the final return with a value outside the enum.
      break;
  }
  return kBrandAccent;
}

bool is_dark(settings::Appearance appearance, bool window_dark) {
  switch (appearance) {
    case settings::Appearance::Dark:
      return true;
    case settings::Appearance::Light:
      return false;
    case settings::Appearance::System:
      break;
  }
  return window_dark;
}

ActiveTheme compose(const settings::Settings& settings, const ThemeCatalog& catalog,
                    bool window_dark) {
  return compose_with(settings, catalog, is_dark(settings.appearance, window_dark),
                      accent_for(settings.accent_color));
}

ActiveTheme default_active_theme() {
  const auto defaults = settings::Settings::defaults();
  // Everything but Light counts as dark here, since there is no window state for System to follow.
  const bool dark = defaults.appearance != settings::Appearance::Light;
  // Does not go through accent_for, which would query the desktop for a System accent; that kind
  // becomes the brand colour instead.
  const RgbColor accent = defaults.accent_color.kind == settings::AccentColor::Kind::Custom
                              ? defaults.accent_color.color.with_alpha(1.0f)
                              : kBrandAccent;
  return compose_with(defaults, theme_file::catalog({}), dark, accent);
}

}  // namespace korvik::theme
