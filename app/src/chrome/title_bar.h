// The window's own caption: the square icon button, the three caption buttons, the
// settings window's title bar, and the main window's 40 px title bar. Builders take
// what they show as plain values and report clicks as actions, so the root view owns
// every change of state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/keymap/keymap.h"
#include "platform/ui/element.h"

namespace korvik::titlebar {

// The caption buttons' glyphs as UTF-8, code points of the Segoe icon fonts; Linux has
// no such font, so `caption_button` draws these four as line figures.
inline constexpr std::string_view kMinimizeGlyph = "\xEE\xA4\xA1";  // U+E921
inline constexpr std::string_view kMaximizeGlyph = "\xEE\xA4\xA2";  // U+E922
inline constexpr std::string_view kRestoreGlyph = "\xEE\xA4\xA3";   // U+E923
inline constexpr std::string_view kCloseGlyph = "\xEE\xA2\xBB";     // U+E8BB

inline constexpr float kHeight = 40;

// A size x size button with a 14 px icon that brightens while the button is hovered;
// id is also its hover group. The caller adds the click handler.
ui::Div icon_button(std::string id, std::string icon, float size, std::string tooltip);
// A 46 px, full-height caption button declared as the window's `area`. The four glyphs
// above are drawn as 10 px line figures in the glyph colour (the icon font is not
// installed here); any other text is drawn in the icon font.
ui::Div caption_button(std::string_view glyph, ui::CaptionArea area, bool close_style);
// The settings window's bar: its title and a close button, the whole bar a drag area.
ui::Div dialog_titlebar(std::string title);

}  // namespace korvik::titlebar

namespace korvik::chrome {

// The icon's colour and its colour while the button is hovered.
struct IconColors {
  ui::Hsla normal;
  ui::Hsla hovered;
};

// A width x height button that is its own hover group `id`, holding one icon of
// icon_size px in text_muted (or `colors`) that turns text_strong while the button is
// hovered. Pointer cursor, no fill; the caller adds handlers, tooltip and mouse blocking.
ui::Div hover_icon_button(std::string id, std::string icon, ui::Size size, float icon_size,
                          float radius, std::optional<IconColors> colors = std::nullopt);

// A full-width row of the given height on the surface colour with a 1 px bottom border,
// children centred vertically: the title bars and the tab strips.
ui::Div surface_bar(float height);

struct TitleBarInput {
  std::string title;  // the active workspace's title
  bool can_go_back = false;
  bool can_go_forward = false;
  bool new_menu_open = false;
  bool maximized = false;
  bool english = true;
};

enum class TitleBarAction : std::uint8_t {
  ToggleSidebar,
  NewWorkspace,   // the split button's main part
  ToggleNewMenu,  // a click on the chevron
  CloseNewMenu,   // a press on the chevron while the menu is open, a press outside it
  FocusBack,
  FocusForward,
  ToggleSettings,
  MenuNewWorkspace,  // the options menu's rows
  MenuNewSurface,
};

using TitleBarHandler = std::function<void(TitleBarAction, ui::Window&, ui::App&)>;

// The main window's title bar, with the options menu while input.new_menu_open is set.
// The keymap gives the shortcuts of the tooltip and the menu rows.
ui::AnyElement title_bar(const TitleBarInput& input, const Keymap& keymap,
                         TitleBarHandler on_action);

}  // namespace korvik::chrome
