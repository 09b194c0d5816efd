/*
 * Moves a value by whole steps. The two buttons and the Up and Down keys meet in step_by, which
 * stores the new value, emits StepperEvent and asks for a redraw; sync takes the owner's value
 * without an event. Each render compares value with min and max again to decide which button can
 * still be clicked.
 */
#include "app/src/widgets/stepper.h"

#include "app/src/widgets/picker.h"
#include "app/src/widgets/theme_colors.h"
#include "platform/ui/window.h"

namespace korvik {

Stepper::Stepper(float v, float lo, float hi, float st, ui::Context<Stepper>&)
    : value(v), min(lo), max(hi), step(st) {
  focus_handle.tab_stop(true);
}

ui::Entity<Stepper> Stepper::create(ui::App& app, float value, float min, float max, float step) {
  return app.new_entity<Stepper>(
      [&](ui::Context<Stepper>& cx) { return Stepper(value, min, max, step, cx); });
}

// Stores the value as given, with no step rounding, and redraws only for a real change.
void Stepper::sync(float v, bool disabled_now, ui::Context<Stepper>& cx) {
  if (!(value == v)) {
    value = v;
    cx.notify();
  }
  if (disabled != disabled_now) {
    disabled = disabled_now;
    cx.notify();
  }
}

void Stepper::step_by(int delta, ui::Context<Stepper>& cx) {
  // Worked out in double before rounding: from 12 with a step of 0.5, a delta of -1 hands 11.5 to
  // round_to_step. If rounding brings back the current value, nothing is emitted.
  const double v = static_cast<double>(value) + delta * static_cast<double>(step);
  const float next = controls::round_to_step(v, min, max, step);
  if (next == value) return;
  value = next;
  cx.emit(StepperEvent{next});
  cx.notify();
}

void Stepper::on_key_down(const ui::KeyDownEvent& e, ui::Window& window, ui::Context<Stepper>& cx) {
  if (disabled || !focus_handle.is_focused(window) || !controls::is_plain(e.keystroke.modifiers))
    return;
  const std::string& key = e.keystroke.key;
  if (key != "up" && key != "down") return;
  // Stopped before the step, so the key is used up even when the value stays the same and does not
  // act on an outer element too.
  window.stop_propagation();
  step_by(key == "up" ? 1 : -1, cx);
}

ui::AnyElement Stepper::render(ui::Window& window, ui::Context<Stepper>& cx) {
  const bool focused = !disabled && focus_handle.is_focused(window);
  auto button = [&](const char* id, const char* label, int delta, bool able) {
    ui::Div b = ui::div();
    b.id(id)
        .flex()
        .items_center()
        .justify_center()
        .w(ui::px(20))
        .h_full()
        .text_color(theme::text());
    b.child(label);
    // Returns before the dimming below, because the whole row is already dimmed when disabled; a
    // second 0.5 would leave a button at its limit at 0.25.
    if (disabled) return b;
    if (!able) {
      b.opacity(0.5f);
      return b;
    }
    b.cursor_pointer();
    style::hover_border_subtle(b).on_click(
        cx.listener<ui::ClickEvent>([delta](Stepper& s, const ui::ClickEvent&, ui::Window&,
                                            ui::Context<Stepper>& c) { s.step_by(delta, c); }));
    return b;
  };
  ui::Div box = ui::div();
  box.flex()
      .flex_row()
      .flex_none()
      .h(ui::px(22))
      .border_1()
      .rounded(ui::px(6))
      .border_color(focused ? theme::accent_text() : theme::border())
      .bg(theme::surface_raised())
      .overflow_hidden()
      .child(button("stepper-down", "\xE2\x88\x92", -1, value > min))
      .child(ui::div().w(ui::px(1)).h_full().bg(theme::border()))
      .child(button("stepper-up", "+", 1, value < max));
  ui::Div row = ui::div();
  row.id("stepper").flex().flex_row().flex_none().items_center().gap(ui::px(8));
  if (disabled) {
    row.opacity(0.5f);
  } else {
    // The row holds the focus and hears the keys, while the border of the box inside it shows that
    // focus.
    row.track_focus(focus_handle)
        .on_key_down(
            cx.listener<ui::KeyDownEvent>([](Stepper& s, const ui::KeyDownEvent& e, ui::Window& w,
                                             ui::Context<Stepper>& c) { s.on_key_down(e, w, c); }));
  }
  // The unit is no constructor argument: it stays Points unless the owner sets the field.
  row.child(ui::div()
                .text_size(12)
                .text_color(theme::text_muted())
                .child(controls::format_with_unit(value, unit)));
  row.child(std::move(box));
  return row;
}

}  // namespace korvik
