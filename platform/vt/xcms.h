// X's device-independent colour forms, as Xlib's XParseColor reads them for
// a screen that states no colour profile (xterm hands them to it).
#pragma once

#include <optional>
#include <string_view>

#include "platform/vt/style.h"

namespace korvik::vt {

// "rgbi:", "CIEXYZ:", "CIEuvY:", "CIExyY:", "CIELab:", "CIELuv:" or "TekHVC:"
// and three numbers split by '/'; none for another form or a value out of
// its range. Colours outside the screen's gamut are clipped to it.
std::optional<Rgb> parse_device_independent(std::string_view text);

}  // namespace korvik::vt
