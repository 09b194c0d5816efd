/*
 * Turns wheel deltas into whole lines, carrying the fraction in the caller's remainder, and limits
 * a request to the pane's height.
 */
#include "model/scroll/scroll.h"

#include <algorithm>
#include <cmath>

namespace korvik::scroll {

std::int32_t wheel_lines(double& remainder, double delta) {
  if (delta == 0 || !std::isfinite(delta)) return 0;
  if (remainder != 0 && std::signbit(remainder) != std::signbit(delta)) remainder = 0;
  const double total = delta + remainder;
  // The nudge makes 2.9999999 count as 3.
  double whole = std::trunc(total + std::copysign(0.000001, total));
  // With 0.5 kept, a delta of 0.6 gives 1 line and leaves about 0.1.
  remainder = total - whole;
  // Capping first keeps the cast to 32 bits in range.
  if (std::abs(whole) > 1000) {
    whole = std::copysign(1000.0, whole);
    remainder = 0;
  }
  return static_cast<std::int32_t>(whole);
}

ScrollRequest clamp_scroll_request(ScrollRequest request, std::uint16_t rows) {
  // With 24 rows, -100 lines become -24; 0 rows still allow 1.
  const std::int32_t limit = rows >= 2 ? rows : 1;
  switch (request.kind) {
    case ScrollRequest::Kind::Lines:
      request.lines = std::clamp(request.lines, -limit, limit);
      break;
    case ScrollRequest::Kind::Keys:
      request.count = std::min(request.count, static_cast<std::uint32_t>(limit));
      break;
    case ScrollRequest::Kind::None:
      break;
  }
  return request;
}

}  // namespace korvik::scroll
