// The popup menu list of the window's menus and the picker: a bordered column of rows
// drawn above everything else, closed by a click on an enabled row or by a press
// outside it, both through one close callback.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/theme/terminal_theme.h"
#include "platform/ui/element.h"

namespace korvik::menu {

using Action = std::function<void(ui::Window&, ui::App&)>;

struct MenuItem {
  std::string label;
  std::optional<std::string> detail;  // right-hand secondary text
  Action action;
  std::optional<RgbColor> swatch;  // a check column and a round swatch before the label
  bool checked = false;
  bool disabled = false;
};

struct MenuPlacement {
  // The list's corner at where the menu element stands, moved down by offset_y.
  struct Anchored {
    ui::Corner corner = ui::Corner::TopLeft;
    float offset_y = 0;
  };
  // The list's top-left at position, at most max_height high, scrolling beyond.
  struct AtPoint {
    float max_height = 0;
    ui::Point position;
  };
  std::variant<Anchored, AtPoint> where;
};

// highlighted and scroll serve the picker: the highlighted row has the hover fill, and
// with a scroll handle the list is at most 280 px high and scrolls through it.
ui::AnyElement menu_list(std::vector<MenuItem> items, Action on_close, MenuPlacement placement,
                         std::optional<size_t> highlighted = std::nullopt,
                         std::optional<ui::ScrollHandle> scroll = std::nullopt);

}  // namespace korvik::menu
