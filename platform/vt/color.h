// The default 256-colour palette and X11-style colour specs (OSC 4/10/11/12).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/vt/style.h"

namespace korvik::vt {

using Palette = std::array<Rgb, 256>;

// xterm's palette: 16 ANSI colours, the 6x6x6 cube, 24 greys.
const Palette& default_palette();

// "#rgb", "#rrggbb", "#rrrgggbbb", "#rrrrggggbbbb", "rgb:r/g/b" (1-4 hex
// digits each), the device-independent forms (xcms.h) or a common X11
// colour name, each as X gives it on a screen of 8 bits a channel.
std::optional<Rgb> parse_color(std::string_view spec);

// "rgb:rrrr/gggg/bbbb", the form colour queries are answered in.
std::string format_color(Rgb c);

}  // namespace korvik::vt
