// The 30 px surface tab strip above a slot's visible pane: one tab per pane of the
// slot's stack, with close buttons, then the New Terminal, Split right and Split down
// buttons. Clicks are reported as events for the root view to carry out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/settings/settings.h"
#include "model/workspace/ids.h"
#include "platform/ui/element.h"

namespace korvik::tab_bar {

inline constexpr float kHeight = 30;

struct SurfaceTab {
  PaneId pane;
  std::string title;
};

struct TabStripInput {
  SlotId slot;
  std::vector<SurfaceTab> tabs;  // the stack's panes in stack order
  std::size_t active = 0;        // the visible tab; must index `tabs`
  bool focused_slot = false;     // the slot holds the workspace's focused pane
  bool english = true;
  std::optional<ui::ScrollHandle> scroll;  // tracks the tab row when given
};

struct TabStripEvent {
  enum class Kind : std::uint8_t { FocusPane, ClosePane, NewSurface, SplitRight, SplitDown };
  Kind kind = Kind::FocusPane;
  PaneId pane;  // FocusPane, ClosePane
  SlotId slot;  // the strip's slot, for every kind
  bool operator==(const TabStripEvent&) const = default;
};

using TabStripHandler = std::function<void(const TabStripEvent&, ui::Window&, ui::App&)>;

// Reads the tab title size and "app.hideTabCloseButton" from settings. A close button's
// press and click never reach the tab under it.
ui::AnyElement tab_strip(const TabStripInput& input, const settings::Settings& settings,
                         TabStripHandler on_event);

}  // namespace korvik::tab_bar
