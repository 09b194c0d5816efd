/*
 * Builds the rows of two popup menus and works out where the colour menu goes. The row builders
 * turn the keymap, settings and callbacks into MenuItem lists in display order. color_menu joins
 * the steps for the colour menu: it builds the rows first, since their number gives the height
 * estimate from which color_menu_placement finds the position, then hands both to the shared menu
 * list. The functions share no state; what a row needs later travels inside its callback.
 */
#include "app/src/chrome/menus.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "model/i18n/messages.h"
#include "model/settings/settings_search.h"
#include "model/settings/workspace_colors.h"

namespace korvik::chrome {
namespace {

using i18n::MessageId;

std::optional<std::string> stroke_text(const Keymap& keymap, Action action) {
  if (auto stroke = keymap.binding(action)) return stroke->display_text();
  return std::nullopt;
}

// The menu list's measures: 220 px plus its borders, 13 px text at line height 1.4 and
// 5 px row padding, 4 px list padding and the borders.
constexpr float kListWidth = 222;
// 13 × 1.4 = 18.2 for the text, plus 5 above and 5 below, makes 28.2.
constexpr float kRowHeight = 28.2f;
constexpr float kListChrome = 10;
constexpr float kMargin = 8;

// std::max keeps a NaN first argument, because comparisons with NaN are false, so the clamps below
// need this replacement to end on a real number.
float or_value(float v, float fallback) { return std::isnan(v) ? fallback : v; }

}  // namespace

std::vector<menu::MenuItem> new_workspace_menu_items(const Keymap& keymap, bool english,
                                                     menu::Action new_workspace,
                                                     menu::Action new_surface) {
  std::vector<menu::MenuItem> items;
  items.push_back({std::string(i18n::text(english, MessageId::NewWorkspace)),
                   stroke_text(keymap, Action::NewTab), std::move(new_workspace), std::nullopt,
                   false, false});
  items.push_back({std::string(i18n::text(english, MessageId::NewTerminalTab)),
                   stroke_text(keymap, Action::NewSurface), std::move(new_surface), std::nullopt,
                   false, false});
  return items;
}

std::vector<menu::MenuItem> color_menu_items(const ColorMenuInput& input,
                                             const settings::Settings& settings,
                                             ColorChoice choose) {
  auto shared = std::make_shared<ColorChoice>(std::move(choose));
  const bool en = input.english;
  std::vector<menu::MenuItem> items;
  items.push_back({std::string(i18n::text(en, MessageId::SettingsWorkspaceColor)), std::nullopt,
                   [](ui::Window&, ui::App&) {}, std::nullopt, false, true});
  if (input.current)
    items.push_back({std::string(i18n::text(en, MessageId::SettingsClearColor)), std::nullopt,
                     [shared](ui::Window& w, ui::App& app) { (*shared)(std::nullopt, w, app); },
                     std::nullopt, false, false});
  std::optional<std::string_view> current;
  if (input.current) current = *input.current;
  auto [entries, given] = colors::workspace_palette_marked(settings, current);
  (void)given;
  for (const auto& entry : entries) {
    std::string label(entry.name);
    if (const SettingsRow* row = settings_search::row_entry("palette" + label))
      label = std::string(i18n::text(en, row->title));
    // The callback passes the palette name, not the translated label, so the choice does not
    // depend on the language shown.
    items.push_back({std::move(label), std::nullopt,
                     [shared, name = std::string(entry.name)](ui::Window& w, ui::App& app) {
                       (*shared)(name, w, app);
                     },
                     entry.color, entry.selected, false});
  }
  return items;
}

menu::MenuPlacement::AtPoint color_menu_placement(std::size_t rows, ui::Size viewport,
                                                  ui::Point press) {
  const float width = viewport.width, height = viewport.height;
  const float list_height = kRowHeight * static_cast<float>(rows) + kListChrome;
  // For 10 rows the list is 292 high; in an 800 by 600 window the bounds are 570 and 300, so a
  // press at 700, 100 puts the menu at 570, 100.
  const float x_bound = width - kMargin - kListWidth;
  const float y_bound = height - kMargin - list_height;
  const float x = std::isnan(press.x) ? x_bound : std::min(press.x, x_bound);
  const float y = std::isnan(press.y) ? y_bound : std::min(press.y, y_bound);
  menu::MenuPlacement::AtPoint at;
  // The margin is applied last, so it wins when the list does not fit: a width of 200 gives a
  // bound of -30, and x becomes 8.
  at.position = {std::max(or_value(x, kMargin), kMargin), std::max(or_value(y, kMargin), kMargin)};
  at.max_height = or_value(std::max(kRowHeight, height - 2 * kMargin), kRowHeight);
  return at;
}

ui::AnyElement color_menu(const ColorMenuInput& input, const settings::Settings& settings,
                          ColorChoice choose, menu::Action close) {
  auto items = color_menu_items(input, settings, std::move(choose));
  // The count has to be read before the next statement moves the rows away.
  const auto placement = color_menu_placement(items.size(), input.viewport, input.press);
  return menu::menu_list(std::move(items), std::move(close), {placement});
}

}  // namespace korvik::chrome
