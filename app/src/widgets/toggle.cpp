/*
 * Builds the switch as a rounded track with a round knob, and wires it to the settings service
 * unless it is disabled.
 */
#include "app/src/widgets/toggle.h"

#include "app/src/services/settings_service.h"
#include "app/src/widgets/theme_colors.h"

namespace korvik::toggle {

ui::Div toggle(std::string name, bool on, bool disabled, settings::SettingId id) {
  ui::Div track = ui::div();
  track.id(std::move(name))
      .flex()
      .flex_none()
      .items_center()
      .w(ui::px(32))
      .h(ui::px(18))
      .px(ui::px(1))
      .border_1()
      .border_color(ui::transparent_black())
      .rounded(ui::px(9999))
      .bg(on ? theme::accent() : theme::border());
  // The knob is the track's single child, so end alignment alone moves it to the right.
  if (on) track.justify_end();
  track.child(ui::div().w(ui::px(14)).h(ui::px(14)).rounded(ui::px(9999)).bg(theme::text_strong()));
  // Returning here leaves a disabled switch without focus, pointer cursor or handlers.
  if (disabled) {
    track.opacity(0.5f);
    return track;
  }
  track.cursor_pointer().focusable(0);
  style::focus_visible_border(track)
      .on_click(settings_service::toggle_click_action(id, on))
      .on_key_down(settings_service::toggle_key_action(id, on));
  return track;
}

}  // namespace korvik::toggle
