// The lane a mux-control request line travels on, chosen from its command so that short
// control traffic never waits behind bulk transfers and keystroke-sized commands keep the
// interactive lane to themselves. The tunnel lane is never chosen.
#pragma once

#include <string_view>

#include "mux/lane.h"

namespace korvik::mux_client {

// Control for a line that is no envelope or names no command.
mux::Lane command_lane(std::string_view line);

}  // namespace korvik::mux_client
