/*
 * Builds a new strip on each call and keeps no state of its own. The segment whose value equals
 * current is tinted, and clicks and keys go to the actions settings_service makes from the setting
 * id and that segment's value, so a new choice shows once the strip is built again with the new
 * current.
 */
#include "app/src/widgets/segmented.h"

#include "app/src/services/settings_service.h"
#include "app/src/widgets/theme_colors.h"

namespace korvik::segmented {

ui::Div segmented(std::string name, const std::vector<std::pair<std::string, std::string>>& options,
                  const std::string& current, bool disabled, settings::SettingId id) {
  ui::Div strip = ui::div();
  strip.id(std::move(name))
      .flex()
      .flex_row()
      .flex_none()
      .items_center()
      .h(ui::px(22))
      .p(ui::px(1))
      .gap(ui::px(1))
      .border_1()
      .border_color(theme::border())
      .rounded(ui::px(6))
      .bg(theme::background())
      .text_size(12);
  if (disabled) strip.opacity(0.5f);
  for (size_t i = 0; i < options.size(); ++i) {
    const auto& [value, label] = options[i];
    const bool selected = value == current;
    ui::Div seg = ui::div();
    // The index keeps the ids distinct even if two options share a value.
    seg.id(ui::ElementId("segment", i))
        .flex()
        .items_center()
        .justify_center()
        .h_full()
        .px(ui::px(10))
        .border_1()
        .border_color(ui::transparent_black())
        .rounded(ui::px(4))
        .flex_grow(0);
    if (selected)
      seg.bg(theme::accent_tint()).text_color(theme::accent_text());
    else
      seg.text_color(theme::text());
    // Dimming alone would not stop input: a disabled strip gets no handlers and its segments take
    // no focus.
    if (!disabled) {
      if (!selected) style::hover_surface_raised(seg);
      seg.cursor_pointer().focusable(0);
      style::focus_visible_border(seg)
          .on_click(settings_service::segment_click_action(id, value))
          .on_key_down(settings_service::segment_key_action(id, value));
    }
    seg.child(label);
    strip.child(std::move(seg));
  }
  return strip;
}

}  // namespace korvik::segmented
