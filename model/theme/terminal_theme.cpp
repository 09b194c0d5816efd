/*
 * Each channel takes two digits, zero-padded, so 10 becomes "0a".
 */
#include "model/theme/terminal_theme.h"

#include <fmt/format.h>

namespace korvik {

std::string RgbColor::to_hex() const {
  return fmt::format("#{:02x}{:02x}{:02x}", red, green, blue);
}

}  // namespace korvik
