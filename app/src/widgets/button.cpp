/*
 * Builds a styled flex box around the label, with colours chosen by the secondary flag and the
 * pointer feedback left out when disabled.
 */
#include "app/src/widgets/button.h"

#include "app/src/widgets/theme_colors.h"

namespace korvik::button {

ui::Div button(ui::ElementId id, std::string label, bool secondary, bool disabled) {
  ui::Div b = ui::div();
  b.id(std::move(id))
      .flex()
      .flex_none()
      .items_center()
      .justify_center()
      .px(ui::px(10))
      .py(ui::px(4))
      .border_1()
      .rounded(ui::px(7));
  if (secondary)
    b.bg(theme::surface_raised()).border_color(theme::border()).text_color(theme::text());
  else
    b.bg(theme::accent_tint())
        .border_color(theme::accent_border())
        .text_color(theme::accent_text())
        .font_weight(600);
  // Here disabled affects only the look: half opacity, without the pointer cursor or the hover
  // border.
  if (disabled)
    b.opacity(0.5f);
  else
    style::hover_border_accent(b.cursor_pointer());
  b.child(std::move(label));
  return b;
}

}  // namespace korvik::button
