// The colours a new terminal starts with, taken from a theme: what a pane hands its
// session when it creates one.
#pragma once

#include "ghostty-vt/terminal_colors.h"
#include "model/theme/terminal_theme.h"

namespace korvik::theme {

ghostty::TerminalColors terminal_colors(const TerminalTheme& theme);
// The active theme's colours, read at the moment of the call.
ghostty::TerminalColors active_terminal_colors();

}  // namespace korvik::theme
