// The two ways a slot splits and the four ways the focus moves between slots.
#pragma once

#include <cstdint>

namespace korvik {

// Right: side by side, the first child on the left. Down: stacked, the first on top.
enum class SplitDirection : std::uint8_t { Right = 0, Down = 1 };

enum class FocusDirection : std::uint8_t { Left = 0, Right = 1, Up = 2, Down = 3 };

}  // namespace korvik
