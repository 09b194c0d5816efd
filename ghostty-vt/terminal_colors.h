// The colours a terminal draws with by default: foreground, background, cursor and the
// 16 palette entries. The caller of a session hands them over (a pane takes them from
// the active theme), so the binding reads no theme of its own.
#pragma once

#include <array>

#include "platform/vt/ghostty_vt.h"

namespace korvik::ghostty {

struct TerminalColors {
  GhosttyColorRgb foreground{};
  GhosttyColorRgb background{};
  GhosttyColorRgb cursor{};
  std::array<GhosttyColorRgb, 16> palette{};
};

}  // namespace korvik::ghostty
