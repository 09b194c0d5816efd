/*
 * Builds the parts of a settings card as plain elements without state. Rows draw only their top
 * border, so stacked rows get one divider between neighbours and none below the last; the card
 * hides the first row's divider by overlapping it with its own border.
 */
#include "app/src/widgets/card.h"

#include "app/src/widgets/theme_colors.h"

namespace korvik::card {

ui::Div card() {
  ui::Div c = ui::div();
  // Clipping the overflow keeps row content inside the rounded corners.
  c.flex()
      .flex_col()
      .w_full()
      .rounded(ui::px(13))
      .border_1()
      .border_color(theme::border_subtle())
      .bg(theme::surface())
      .overflow_hidden();
  // Pulls the first row up by 1 px so that its top divider lies on the card's border.
  c.child(ui::div().h(ui::px(0)).mb(ui::px(-1)));
  return c;
}

ui::Div section_title(std::string title) {
  ui::Div t = ui::div();
  t.pl(ui::px(2)).mb(ui::px(-2)).text_size(13).font_weight(600).text_color(theme::text_muted());
  t.child(std::move(title));
  return t;
}

ui::Div row(std::string label, std::optional<std::string> description, ui::AnyElement control,
            bool disabled) {
  ui::Div texts = ui::div();
  // The zero minimum width lets the text column shrink below its content's width, so a long label
  // gives way to the control, which does not shrink.
  texts.flex().flex_col().flex_1().min_w(ui::px(0));
  if (description) texts.gap(ui::px(3));
  if (disabled) texts.opacity(0.5f);
  texts.child(
      ui::div().text_size(13).font_weight(500).text_color(theme::text_strong()).child(label));
  if (description)
    texts.child(ui::div()
                    .text_size(10)
                    .text_color(theme::text_muted())
                    .line_clamp(2)
                    .overflow_hidden()
                    .child(std::move(*description)));
  ui::Div r = ui::div();
  r.flex()
      .flex_row()
      .items_center()
      .gap(ui::px(12))
      .px(ui::px(14))
      .py(ui::px(9))
      .border_t(1)
      .border_color(theme::border_subtle())
      .child(std::move(texts))
      .child(ui::div().flex().flex_none().justify_end().child(std::move(control)));
  return r;
}

}  // namespace korvik::card
