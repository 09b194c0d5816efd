// Display facts for programs that open no window (the diagnostics): SDL's displays and
// the X server's keyboard layouts, each read on the calling thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/os/monitors.h"

namespace korvik::ui::sdl {

// The displays as SdlPlatform::publish_monitors records them (primary first); none when
// no driver that shows windows can start. Starts SDL's video once per process.
std::vector<os::MonitorRecord> query_displays();

// The comma lists of the X server's XKB layouts and their variants (the root window's
// _XKB_RULES_NAMES), none without an X display or the property.
struct XkbNames {
  std::string layouts;
  std::string variants;
};
std::optional<XkbNames> x11_xkb_names();

}  // namespace korvik::ui::sdl
