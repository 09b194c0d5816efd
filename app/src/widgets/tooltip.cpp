/*
 * Draws the tooltip box and supplies the hook that creates it: attach hands its string to text,
 * whose closure keeps it for the views it makes.
 */
#include "app/src/widgets/tooltip.h"

#include "app/src/widgets/fonts.h"
#include "app/src/widgets/theme_colors.h"

namespace korvik {

ui::AnyElement Tooltip::render(ui::Window&, ui::Context<Tooltip>&) {
  return ui::div()
      .px(ui::px(8))
      .py(ui::px(4))
      .bg(theme::surface_raised())
      .border_1()
      .border_color(theme::border())
      .rounded(ui::px(6))
      .font(theme::ui_font(theme::kUiFamily, theme::kUiFallback))
      .text_size(11)
      .text_color(theme::text())
      .child(*text_);
}

namespace tooltip {

ui::TooltipFn text(std::string text) {
  // The string is moved once into shared storage, so each showing copies a pointer and not the
  // characters.
  auto shared = std::make_shared<const std::string>(std::move(text));
  return [shared](ui::Window&, ui::App& app) -> ui::AnyView {
    return app.new_entity<Tooltip>([&](ui::Context<Tooltip>&) { return Tooltip(shared); });
  };
}

ui::Div& attach(ui::Div& element, std::string t) { return element.tooltip(text(std::move(t))); }

}  // namespace tooltip
}  // namespace korvik
