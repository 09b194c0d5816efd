// What one mouse-wheel event does to a terminal pane: whole lines out of fractional
// deltas (the partial line is kept for the next event), and at most a screenful a time.
#pragma once

#include <cstdint>
#include <string>

namespace korvik::scroll {

struct ScrollRequest {
  enum class Kind : std::uint8_t { None, Lines, Keys };
  Kind kind = Kind::None;
  std::int32_t lines = 0;   // Lines: positive towards older rows
  std::uint32_t count = 0;  // Keys: how often the key is sent
  std::string key;          // Keys: "up" or "down"
  friend bool operator==(const ScrollRequest&, const ScrollRequest&) = default;
};

// Whole lines of delta + remainder; the rest stays in remainder. A change of direction
// drops the partial line; a delta that is 0, infinite or not a number gives 0.
std::int32_t wheel_lines(double& remainder, double delta);
ScrollRequest clamp_scroll_request(ScrollRequest request, std::uint16_t rows);

}  // namespace korvik::scroll
