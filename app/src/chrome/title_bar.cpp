/*
 * Builds the main window's bar, the dialog bar and the button and row pieces they share with other
 * chrome. In the main bar the ordinary buttons turn a click into a TitleBarAction for one shared
 * handler, whereas the caption buttons only declare a window area and get no click handler here.
 * The open menu, the maximized flag and the history flags come in with the input and are merely
 * drawn, so a change shows when the bar is built again. The parsed caption figures are the one
 * thing kept between calls.
 */
#include "app/src/chrome/title_bar.h"

#include <map>
#include <memory>
#include <utility>

#include "app/src/chrome/menus.h"
#include "app/src/widgets/fonts.h"
#include "app/src/widgets/menu_list.h"
#include "app/src/widgets/theme_colors.h"
#include "app/src/widgets/tooltip.h"
#include "model/i18n/messages.h"
#include "platform/ui/svg.h"
#include "platform/ui/window.h"

namespace korvik::titlebar {
namespace {

using ui::px;

// 10 x 10 line figures standing in for the caption glyphs; drawn as a mask in the
// glyph colour, so hover colours apply as they would to the glyph.
std::shared_ptr<const ui::SvgDocument> caption_figure(std::string_view glyph) {
  // The half-unit coordinates put a one-unit stroke exactly on a pixel row when the figure is
  // drawn at 10 px: the minimize line at y 5.5 covers 5 to 6. On whole coordinates it would be
  // smeared over two rows.
  static const std::map<std::string_view, std::string_view> kFigures = {
      {kMinimizeGlyph, R"(<path d="M0 5.5H10" stroke="#000"/>)"},
      {kMaximizeGlyph, R"(<rect x="0.5" y="0.5" width="9" height="9" fill="none" stroke="#000"/>)"},
      {kRestoreGlyph, R"(<rect x="0.5" y="2.5" width="7" height="7" fill="none" stroke="#000"/>)"
                      R"(<path d="M2.5 2.5V0.5H9.5V7.5H7.5" fill="none" stroke="#000"/>)"},
      {kCloseGlyph, R"(<path d="M0.5 0.5L9.5 9.5M9.5 0.5L0.5 9.5" stroke="#000"/>)"},
  };
  // Parsed on first use and kept for the life of the process. The map has no lock, so callers must
  // not run at the same time on several threads.
  static std::map<std::string_view, std::shared_ptr<const ui::SvgDocument>> parsed;
  auto figure = kFigures.find(glyph);
  if (figure == kFigures.end()) return nullptr;
  // The lookup creates an empty entry when there is none. If parsing fails the entry stays null,
  // the caller falls back to text, and the next call tries again.
  auto& doc = parsed[figure->first];
  if (!doc) {
    const std::string text =
        std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10">)") +
        std::string(figure->second) + "</svg>";
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (auto d = ui::SvgDocument::parse(bytes)) doc = *d;
  }
  return doc;
}

}  // namespace

// Adds the mouse blocking and tooltip that hover_icon_button leaves to its caller. The blocking
// matters because these buttons lie on a bar that is itself a drag area.
ui::Div icon_button(std::string id, std::string icon, float size, std::string tooltip) {
  ui::Div button = chrome::hover_icon_button(std::move(id), std::move(icon), {size, size}, 14, 6);
  button.occlude();
  tooltip::attach(button, std::move(tooltip));
  return button;
}

// No click handler is set: the button's purpose reaches the window through `area` alone.
// close_style changes only the hover colours, so a close button needs both arguments to agree.
ui::Div caption_button(std::string_view glyph, ui::CaptionArea area, bool close_style) {
  ui::Div button = ui::div();
  button.flex()
      .flex_none()
      .items_center()
      .justify_center()
      .w(px(46))
      .h_full()
      .window_control_area(area)
      .font(theme::ui_font(theme::kIconFamily, theme::kIconFallback))
      .text_size(10)
      .text_color(theme::text());
  if (close_style)
    style::hover_close_button(button);
  else
    style::hover_surface_raised(button);
  if (auto figure = caption_figure(glyph)) {
    // A canvas takes two callbacks, and only the second one, which paints, has work to do. Its
    // copy of the shared pointer keeps the figure alive for as long as the element exists.
    button.child(ui::canvas([](ui::Bounds, ui::Window&, ui::App&) {},
                            [figure](ui::Bounds b, ui::Window& w, ui::App&) {
                              // The text colour is read while painting and not while building, so
                              // the figure follows the button's hover style.
                              w.paint_svg(b, figure, w.text_style().color);
                            })
                     .w(px(10))
                     .h(px(10))
                     .flex_none());
  } else {
    button.child(std::string(glyph));
  }
  return button;
}

ui::Div dialog_titlebar(std::string title) {
  // The title takes all the free width and may shrink to nothing, which keeps the close button at
  // the right edge and cuts a long title instead of pushing the button out.
  ui::Div bar = chrome::surface_bar(titlebar::kHeight);
  bar.window_control_area(ui::CaptionArea::Drag)
      .child(ui::div()
                 .flex_1()
                 .min_w(px(0))
                 .overflow_hidden()
                 .whitespace_nowrap()
                 .truncate()
                 .pl(px(12))
                 .text_size(13)
                 .font_weight(600)
                 .text_color(theme::text_strong())
                 .child(std::move(title)))
      .child(caption_button(kCloseGlyph, ui::CaptionArea::Close, true));
  return bar;
}

}  // namespace korvik::titlebar

namespace korvik::chrome {
namespace {

using i18n::MessageId;
using ui::px;

// The returned callback owns a share of the handler and a copy of the action, so it stays usable
// after title_bar has returned.
ui::ClickFn emit(const std::shared_ptr<TitleBarHandler>& handler, TitleBarAction action) {
  return [handler, action](const ui::ClickEvent&, ui::Window& w, ui::App& app) {
    (*handler)(action, w, app);
  };
}

std::string msg(bool english, MessageId id) { return std::string(i18n::text(english, id)); }

}  // namespace

// flex_none keeps the bar at its given height when the column around it runs short of space.
ui::Div surface_bar(float height) {
  ui::Div bar = ui::div();
  bar.flex()
      .flex_row()
      .items_center()
      .flex_none()
      .w_full()
      .h(px(height))
      .bg(theme::surface())
      .border_b(1)
      .border_color(theme::border_subtle());
  return bar;
}

// The colour sits on a box around the icon that listens to the group `id`, and the button declares
// that same group. The icon therefore changes colour when the pointer is anywhere on the button,
// not just over the icon; both places must use the same id.
ui::Div hover_icon_button(std::string id, std::string icon, ui::Size size, float icon_size,
                          float radius, std::optional<IconColors> colors) {
  const IconColors c = colors.value_or(IconColors{theme::text_muted(), theme::text_strong()});
  ui::Div icon_box = ui::div();
  icon_box.flex().flex_none().text_color(c.normal);
  style::group_hover(icon_box, id, c.hovered);
  icon_box.child(ui::svg().path(std::move(icon)).w(px(icon_size)).h(px(icon_size)).flex_none());
  ui::Div button = ui::div();
  button.id(id)
      .group(id)
      .flex()
      .flex_none()
      .items_center()
      .justify_center()
      .w(px(size.width))
      .h(px(size.height))
      .rounded(px(radius))
      .cursor_pointer()
      .child(std::move(icon_box));
  return button;
}

ui::AnyElement title_bar(const TitleBarInput& input, const Keymap& keymap,
                         TitleBarHandler on_action) {
  auto handler = std::make_shared<TitleBarHandler>(std::move(on_action));
  const bool en = input.english;

  ui::Div sidebar = titlebar::icon_button("titlebar-sidebar", "icons/window_sidebar.svg", 20,
                                          msg(en, MessageId::ShowHideSidebar));
  sidebar.on_click(emit(handler, TitleBarAction::ToggleSidebar));

  std::string new_tip = msg(en, MessageId::NewWorkspace);
  // The shortcut is added only when the keymap binds the action, so a binding shown as Ctrl+T
  // appends " (Ctrl+T)" and an unbound action leaves the plain text.
  if (auto stroke = keymap.binding(Action::NewTab)) new_tip += " (" + stroke->display_text() + ")";
  ui::Div new_button = hover_icon_button("titlebar-new", "icons/add_plus.svg", {20, 20}, 14, 6);
  new_button.occlude().on_click(emit(handler, TitleBarAction::NewWorkspace));
  // The split button's halves show no tooltip over the menu its chevron opened.
  if (!input.new_menu_open) tooltip::attach(new_button, std::move(new_tip));

  ui::Div options =
      hover_icon_button("titlebar-new-options", "icons/chevron_down.svg", {12, 20}, 10, 4);
  options.occlude().on_click(emit(handler, TitleBarAction::ToggleNewMenu));
  if (!input.new_menu_open) tooltip::attach(options, msg(en, MessageId::NewWorkspaceOptions));
  if (input.new_menu_open) {
    // A press on the chevron closes the open menu and is stopped, so the click that
    // follows does not open it again.
    auto close_on_press = [handler](const ui::MouseDownEvent&, ui::Window& w, ui::App& app) {
      (*handler)(TitleBarAction::CloseNewMenu, w, app);
      w.stop_propagation();
    };
    // capture_mouse_down takes one button at a time, so each of the three is registered with its
    // own copy of the callback.
    for (auto button : {ui::MouseButton::Left, ui::MouseButton::Right, ui::MouseButton::Middle})
      options.capture_mouse_down(button, close_on_press);
  }

  // The relative position makes this box the reference for the menu below, whose top of 1 means
  // the full height of the box, so the menu hangs from the lower edge of the two halves.
  ui::Div split = ui::div();
  split.relative_pos()
      .flex()
      .flex_row()
      .items_center()
      .flex_none()
      .child(std::move(new_button))
      .child(std::move(options));
  if (input.new_menu_open) {
    // Menu rows expect a callback without a click event, so emit cannot serve them; this is its
    // counterpart for the menu.
    auto act = [handler](TitleBarAction a) -> menu::Action {
      return [handler, a](ui::Window& w, ui::App& app) { (*handler)(a, w, app); };
    };
    // The menu exists in the tree only while the flag is set. Its rows report their own actions
    // and its dismissal reports CloseNewMenu; the receiver has to clear the flag for the menu to
    // go away.
    split.child(ui::div()
                    .absolute()
                    .top(ui::relative(1))
                    .left(px(0))
                    .child(menu::menu_list(
                        new_workspace_menu_items(keymap, en, act(TitleBarAction::MenuNewWorkspace),
                                                 act(TitleBarAction::MenuNewSurface)),
                        act(TitleBarAction::CloseNewMenu),
                        {menu::MenuPlacement::Anchored{ui::Corner::TopLeft, 4}})));
  }

  ui::Div back = titlebar::icon_button("titlebar-back", "icons/arrow_left_md.svg", 20,
                                       msg(en, MessageId::FocusBack));
  back.on_click(emit(handler, TitleBarAction::FocusBack));
  // This only dims the button. The click is still reported, so the receiver must accept FocusBack
  // when there is nothing to go back to, and likewise FocusForward below.
  if (!input.can_go_back) back.opacity(0.4f);
  ui::Div forward = titlebar::icon_button("titlebar-forward", "icons/arrow_right_md.svg", 20,
                                          msg(en, MessageId::FocusForward));
  forward.on_click(emit(handler, TitleBarAction::FocusForward));
  if (!input.can_go_forward) forward.opacity(0.4f);

  ui::Div left = ui::div();
  left.flex()
      .flex_row()
      .items_center()
      .flex_none()
      .gap(px(6))
      .pl(px(8))
      .child(std::move(sidebar))
      .child(std::move(split))
      .child(std::move(back))
      .child(std::move(forward));

  // The only part of the bar that may grow or shrink: the groups on both sides have fixed sizes,
  // so a narrow window cuts the title first.
  ui::Div title = ui::div();
  title.id("titlebar-title")
      .flex()
      .flex_row()
      .items_center()
      .flex_1()
      .min_w(px(0))
      .gap(px(6))
      .ml(px(10))
      .child(ui::div()
                 .flex()
                 .flex_none()
                 .text_color(theme::text_muted())
                 .child(ui::svg().path("icons/folder.svg").w(px(16)).h(px(16)).flex_none()))
      .child(ui::div()
                 .min_w(px(0))
                 .overflow_hidden()
                 .whitespace_nowrap()
                 .truncate()
                 .text_size(13)
                 .font_weight(600)
                 .text_color(theme::text_strong())
                 .child(input.title));

  ui::Div settings_button = titlebar::icon_button("titlebar-settings", "icons/settings.svg", 24,
                                                  msg(en, MessageId::Settings));
  settings_button.on_click(emit(handler, TitleBarAction::ToggleSettings));
  ui::Div right = ui::div();
  right.flex().flex_row().items_center().flex_none().gap(px(8)).pr(px(8)).child(
      std::move(settings_button));

  // The maximized flag swaps only the figure. The area is Maximize in both states, so restoring
  // the window relies on that same area.
  ui::Div captions = ui::div();
  captions.flex()
      .flex_row()
      .flex_none()
      .h_full()
      .child(titlebar::caption_button(titlebar::kMinimizeGlyph, ui::CaptionArea::Minimize, false))
      .child(titlebar::caption_button(
          input.maximized ? titlebar::kRestoreGlyph : titlebar::kMaximizeGlyph,
          ui::CaptionArea::Maximize, false))
      .child(titlebar::caption_button(titlebar::kCloseGlyph, ui::CaptionArea::Close, true));

  ui::Div bar = chrome::surface_bar(titlebar::kHeight);
  // The whole bar is a drag area, including the title text, which sets no area or blocking of its
  // own.
  bar.id("titlebar")
      .window_control_area(ui::CaptionArea::Drag)
      .child(std::move(left))
      .child(std::move(title))
      .child(std::move(right))
      .child(std::move(captions));
  return bar;
}

}  // namespace korvik::chrome
