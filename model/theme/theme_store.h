// The process-wide active theme: the current terminal theme and its UI palette behind
// one reader-writer lock, with a change counter so readers that cache colours notice a
// new theme. Only the settings service writes it.
#pragma once

#include <cstdint>

#include "model/theme/colors.h"

namespace korvik::theme {

// A copy of the whole active theme; the first call creates the default one.
ActiveTheme current();
// Replaces the active theme and counts the change.
void set_active(const ActiveTheme& theme);
// How often the active theme was replaced (0 until the first set_active).
std::uint64_t change_count();

}  // namespace korvik::theme
