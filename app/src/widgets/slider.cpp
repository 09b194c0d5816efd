/*
 * Turns pointer positions and arrow keys into stepped values. Both ways end in apply, which stores
 * the value, emits SliderEvent and asks for a redraw, while sync stores the owner's value without
 * an event, so a setting pushed back does not echo as a user change. Drawing also feeds input: the
 * canvas in render records track_bounds, which apply_pointer needs to place the pointer, and puts
 * the move and release handlers on the window, so a drag goes on when the pointer leaves the
 * track.
 */
#include "app/src/widgets/slider.h"

#include "app/src/widgets/picker.h"
#include "app/src/widgets/theme_colors.h"
#include "platform/ui/window.h"

namespace korvik {

namespace {
// The knob's left edge travels 130 - 14 = 116 px, which keeps the whole knob inside the track at
// both ends. The 130 must match the track width set in render.
constexpr float kKnob = 14, kTravel = 130 - kKnob;
// Not-a-number compares unequal to everything, itself included.
bool differs(float a, float b) { return !(a == b); }
}  // namespace

Slider::Slider(float v, float lo, float hi, float st, ValueUnit u, ui::Context<Slider>&)
    : value(v), min(lo), max(hi), step(st), unit(u) {
  focus_handle.tab_stop(true);
}

ui::Entity<Slider> Slider::create(ui::App& app, float value, float min, float max, float step,
                                  ValueUnit unit) {
  return app.new_entity<Slider>(
      [&](ui::Context<Slider>& cx) { return Slider(value, min, max, step, unit, cx); });
}

void Slider::sync(float v, bool disabled_now, ui::Context<Slider>& cx) {
  if (differs(value, v)) {
    value = v;
    cx.notify();
  }
  if (disabled != disabled_now) {
    disabled = disabled_now;
    // on_mouse_move tests dragging and not disabled, so a drag has to end here or it would go on
    // changing a slider disabled under the pointer.
    dragging = false;
    cx.notify();
  }
}

void Slider::apply(float v, ui::Context<Slider>& cx) {
  // Pointer moves within one step give the same value and stop here, so the owner hears only of
  // changes.
  if (!differs(v, value)) return;
  value = v;
  cx.emit(SliderEvent{v});
  cx.notify();
}

void Slider::apply_pointer(float x, ui::Context<Slider>& cx) {
  // Until a frame has measured the track there is nothing to relate x to.
  if (!track_bounds) return;
  // The pointer stands for the knob's centre, hence the half knob taken off. On a 130 px track
  // starting at x = 100, a press at 165 gives (165 - 100 - 7) / 116 = 0.5. Beyond the ends the
  // fraction falls below 0 or above 1 and is passed on as it is; a track no wider than the knob
  // gives 0.
  const float travel = track_bounds->size.width - kKnob;
  const float fraction = travel > 0 ? (x - track_bounds->origin.x - kKnob / 2) / travel : 0;
  apply(controls::slider_value_at(fraction, min, max, step), cx);
}

void Slider::on_key_down(const ui::KeyDownEvent& e, ui::Window& window, ui::Context<Slider>& cx) {
  if (disabled || !focus_handle.is_focused(window) || !controls::is_plain(e.keystroke.modifiers))
    return;
  const std::string& key = e.keystroke.key;
  if (key != "right" && key != "left") return;
  window.stop_propagation();
  // Added up in double, so that no float rounding comes in before the result is put on a step.
  const double v = static_cast<double>(value) + (key == "right" ? 1.0 : -1.0) * step;
  apply(controls::round_to_step(v, min, max, step), cx);
}

void Slider::on_mouse_down(ui::Point p, ui::Context<Slider>& cx) {
  if (disabled) return;
  // A press moves the knob at once and also opens a drag, which the window handlers carry on.
  dragging = true;
  apply_pointer(p.x, cx);
}

void Slider::on_mouse_move(const ui::MouseMoveEvent& e, ui::Context<Slider>& cx) {
  if (!dragging) return;
  if (e.pressed_button != ui::MouseButton::Left) {
    dragging = false;  // released outside the window
    return;
  }
  apply_pointer(e.position.x, cx);
}

ui::AnyElement Slider::render(ui::Window& window, ui::Context<Slider>& cx) {
  const float fraction = controls::slider_fraction(value, min, max);
  const bool focused = !disabled && focus_handle.is_focused(window);
  // The callbacks below hold the slider weakly, so handlers left with the window do not keep it
  // alive.
  auto weak = cx.weak_entity();
  ui::Div track = ui::div();
  track.relative_pos().flex_none().w(ui::px(130)).h(ui::px(18));
  if (!disabled)
    track.cursor_pointer().on_mouse_down(
        ui::MouseButton::Left, cx.listener<ui::MouseDownEvent>(
                                   [](Slider& s, const ui::MouseDownEvent& e, ui::Window&,
                                      ui::Context<Slider>& c) { s.on_mouse_down(e.position, c); }));
  track.child(ui::div()
                  .absolute()
                  .left(ui::px(7))
                  .right(ui::px(7))
                  .top(ui::px(7))
                  .h(ui::px(4))
                  .rounded(ui::px(9999))
                  .bg(theme::border()));
  // The fill starts half a knob in and ends under the knob's centre: at fraction 0.5 it runs from
  // 7 to 65, and the knob covers 58 to 72.
  track.child(ui::div()
                  .absolute()
                  .left(ui::px(7))
                  .top(ui::px(7))
                  .w(ui::px(fraction * kTravel))
                  .h(ui::px(4))
                  .rounded(ui::px(9999))
                  .bg(theme::accent()));
  track.child(ui::div()
                  .absolute()
                  .left(ui::px(fraction * kTravel))
                  .top(ui::px(2))
                  .w(ui::px(kKnob))
                  .h(ui::px(kKnob))
                  .rounded(ui::px(9999))
                  .border_1()
                  .border_color(focused ? theme::accent_text() : theme::border())
                  .bg(theme::text_strong()));
  track.child(
      ui::canvas(
          [weak](ui::Bounds b, ui::Window&, ui::App& app) {
            weak.update(app, [&](Slider& s, ui::Context<Slider>&) { s.track_bounds = b; });
          },
          [weak](ui::Bounds, ui::Window& w, ui::App&) {
            w.on_mouse_event<ui::MouseMoveEvent>(
                [weak](const ui::MouseMoveEvent& e, ui::DispatchPhase ph, ui::Window&, ui::App& a) {
                  // Acting in one dispatch phase only keeps a move from being applied twice.
                  if (ph != ui::DispatchPhase::Bubble) return;
                  weak.update(a, [&](Slider& s, ui::Context<Slider>& c) { s.on_mouse_move(e, c); });
                });
            w.on_mouse_event<ui::MouseUpEvent>(
                [weak](const ui::MouseUpEvent& e, ui::DispatchPhase ph, ui::Window&, ui::App& a) {
                  if (ph != ui::DispatchPhase::Bubble || e.button != ui::MouseButton::Left) return;
                  weak.update(a, [](Slider& s, ui::Context<Slider>&) { s.on_mouse_up(); });
                });
          })
          .absolute()
          .inset(ui::px(0)));
  ui::Div row = ui::div();
  row.id("slider").flex().flex_row().flex_none().items_center().gap(ui::px(8));
  if (disabled) {
    row.opacity(0.5f);
  } else {
    row.track_focus(focus_handle)
        .on_key_down(
            cx.listener<ui::KeyDownEvent>([](Slider& s, const ui::KeyDownEvent& e, ui::Window& w,
                                             ui::Context<Slider>& c) { s.on_key_down(e, w, c); }));
  }
  row.child(std::move(track));
  // The fixed width keeps the row from changing size as the number gains or loses digits.
  row.child(ui::div()
                .flex()
                .justify_end()
                .flex_none()
                .w(ui::px(44))
                .text_size(12)
                .font_weight(500)
                .text_color(theme::text())
                .child(controls::format_with_unit(value, unit)));
  return row;
}

}  // namespace korvik
