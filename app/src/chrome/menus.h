// The main window's two popup menus over the shared menu list: the new-workspace
// options below the title bar's split button, and the workspace colour menu at the
// point of the right-button press on a sidebar card.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/src/widgets/menu_list.h"
#include "model/keymap/keymap.h"
#include "model/settings/settings.h"
#include "platform/ui/element.h"

namespace korvik::chrome {

// "New Workspace" and "New Tab (Terminal)", each with its bound stroke as detail.
std::vector<menu::MenuItem> new_workspace_menu_items(const Keymap& keymap, bool english,
                                                     menu::Action new_workspace,
                                                     menu::Action new_surface);

struct ColorMenuInput {
  // The workspace's colour name; none when it has none or the workspace is gone.
  std::optional<std::string> current;
  ui::Point press;  // window position of the press that opened the menu
  ui::Size viewport;
  bool english = true;
};

// A chosen colour name, or none for "Clear Color".
using ColorChoice = std::function<void(std::optional<std::string> color, ui::Window&, ui::App&)>;

// The header, "Clear Color" when a colour is set, and one row per palette colour.
std::vector<menu::MenuItem> color_menu_items(const ColorMenuInput& input,
                                             const settings::Settings& settings,
                                             ColorChoice choose);
// Top-left at the press, pushed inside the window's 8 px margin by the list's estimated
// size, at most the window's height less 16 px.
menu::MenuPlacement::AtPoint color_menu_placement(std::size_t rows, ui::Size viewport,
                                                  ui::Point press);
ui::AnyElement color_menu(const ColorMenuInput& input, const settings::Settings& settings,
                          ColorChoice choose, menu::Action close);

}  // namespace korvik::chrome
