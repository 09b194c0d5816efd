// Building the active theme (terminal theme plus UI palette) from the settings: the
// steps the settings service runs whenever a theme input changes, and the value the
// process-wide active theme holds before the service first stores one.
#pragma once

#include "model/settings/settings.h"
#include "model/theme/colors.h"
#include "model/theme/theme_file.h"

namespace korvik::theme {

// The accent of "app.accentColor": brand #60A5FA, the custom colour, or for "system"
// the desktop's accent, brand when there is none (always on Linux). Always opaque.
RgbColor accent_for(const settings::AccentColor& accent);
// Dark unless the appearance is light; "system" follows the window.
bool is_dark(settings::Appearance appearance, bool window_dark);

// The resolved theme for the appearance and the palette derived from it.
ActiveTheme compose(const settings::Settings& settings, const ThemeCatalog& catalog,
                    bool window_dark);

// From the default settings and the built-in themes alone; no desktop accent is read.
ActiveTheme default_active_theme();

}  // namespace korvik::theme
