/*
 * Converts a theme's colours to the terminal library's RGB form, dropping alpha; the active
 * variant works on a copy from the store, so a later theme change leaves colours already returned
 * as they are.
 */
#include "model/theme/terminal_colors.h"

#include "model/theme/theme_store.h"

namespace korvik::theme {
namespace {

GhosttyColorRgb rgb(const RgbColor& c) { return {c.red, c.green, c.blue}; }

}  // namespace

ghostty::TerminalColors terminal_colors(const TerminalTheme& theme) {
  ghostty::TerminalColors colors{
      rgb(theme.foreground), rgb(theme.background), rgb(theme.cursor_color), {}};
  for (std::size_t i = 0; i < theme.palette.size(); ++i) colors.palette[i] = rgb(theme.palette[i]);
  return colors;
}

ghostty::TerminalColors active_terminal_colors() { return terminal_colors(current().theme); }

}  // namespace korvik::theme
