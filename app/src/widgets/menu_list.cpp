/*
 * Turns menu items into one floating element, built anew on each call. The items are consumed:
 * labels, details and actions move into the rows. Row clicks and presses outside the list end in
 * the same shared close callback, and the placement decides both where the box is anchored and
 * whether its height is capped.
 */
#include "app/src/widgets/menu_list.h"

#include <memory>

#include "app/src/widgets/fonts.h"
#include "app/src/widgets/theme_colors.h"

namespace korvik::menu {

ui::AnyElement menu_list(std::vector<MenuItem> items, Action on_close, MenuPlacement placement,
                         std::optional<size_t> highlighted,
                         std::optional<ui::ScrollHandle> scroll) {
  // Shared because the outside-press handler and the enabled rows outlive this call and need the
  // same callback.
  auto close = std::make_shared<Action>(std::move(on_close));
  ui::Div list = ui::div();
  list.id("menu-list")
      .flex()
      .flex_col()
      .min_w(ui::px(220))
      .pt(ui::px(4))
      .pb(ui::px(4))
      .bg(theme::surface_raised())
      .border_1()
      .border_color(theme::border())
      .rounded(ui::px(8))
      .font(theme::ui_font(theme::kUiFamily, theme::kUiFallback))
      .text_size(13)
      .occlude()
      .on_mouse_down_out([close](const ui::MouseDownEvent&, ui::Window& w, ui::App& app) {
        // Calling an empty std::function throws, so callers may pass no close callback, and rows
        // no action.
        if (*close) (*close)(w, app);
      });
  if (auto* at = std::get_if<MenuPlacement::AtPoint>(&placement.where))
    list.max_h(ui::px(at->max_height)).overflow_y_scroll();
  // Set after the AtPoint cap, so a caller that gives both has 280 px applied last.
  if (scroll) list.max_h(ui::px(280)).overflow_y_scroll().track_scroll(*scroll);
  for (size_t i = 0; i < items.size(); ++i) {
    MenuItem& item = items[i];
    ui::Div row = ui::div();
    row.id(ui::ElementId("menu-item", i))
        .flex_none()
        .flex()
        .flex_row()
        .items_center()
        .gap(ui::px(24))
        .mx(ui::px(4))
        .px(ui::px(8))
        .py(ui::px(5))
        .rounded(ui::px(4));
    // A disabled row gets no hover fill or click handler: clicking it neither acts nor closes the
    // list.
    if (!item.disabled) {
      row.cursor_pointer();
      if (highlighted && *highlighted == i) row.bg(theme::row_hover());
      style::hover_row(row);
      auto action = std::make_shared<Action>(std::move(item.action));
      row.on_click([action, close](const ui::ClickEvent&, ui::Window& w, ui::App& app) {
        // The action runs before the close callback, so it still sees the owner's state as it was
        // with the menu open.
        if (*action) (*action)(w, app);
        if (*close) (*close)(w, app);
      });
    }
    ui::Div body = ui::div();
    // The zero minimum width lets the body shrink and its label truncate, while the detail beside
    // it keeps its full width.
    body.flex_1().min_w(ui::px(0)).flex().flex_row().items_center().gap(ui::px(6));
    // Without a swatch there is no check column either, so checked alone draws nothing. With one,
    // the column stays 12 px wide when unchecked, which keeps the labels aligned.
    if (item.swatch) {
      body.child(ui::div()
                     .w(ui::px(12))
                     .flex_none()
                     .text_size(11)
                     .text_color(theme::text_strong())
                     .child(item.checked ? "\xE2\x9C\x93" : ""));
      body.child(ui::div()
                     .w(ui::px(12))
                     .h(ui::px(12))
                     .flex_none()
                     .rounded(ui::px(9999))
                     .bg(theme::to_hsla(*item.swatch)));
    }
    body.child(ui::div()
                   .min_w(ui::px(0))
                   .overflow_hidden()
                   .whitespace_nowrap()
                   .truncate()
                   .text_color(item.disabled ? theme::text_muted() : theme::text_strong())
                   .child(std::move(item.label)));
    row.child(std::move(body));
    if (item.detail)
      row.child(ui::div()
                    .flex_none()
                    .text_size(11)
                    .text_color(theme::text_muted())
                    .child(std::move(*item.detail)));
    list.child(std::move(row));
  }
  ui::Anchored box = ui::anchored();
  box.snap_to_window_with_margin(8);
  if (auto* a = std::get_if<MenuPlacement::Anchored>(&placement.where))
    box.anchor(a->corner).offset({0, a->offset_y});
  else if (auto* p = std::get_if<MenuPlacement::AtPoint>(&placement.where))
    box.anchor(ui::Corner::TopLeft).position(p->position);
  box.child(std::move(list));
  // Deferred drawing puts the list above elements that come later in the tree.
  return ui::deferred(std::move(box)).with_priority(1);
}

}  // namespace korvik::menu
