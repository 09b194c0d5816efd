// Slider: a 130 px track with a knob and the value with its unit. Drags, presses and
// Left/Right change the value by the step rule and report it; the owner pushes the
// setting's value back with sync.
#pragma once

#include <optional>

#include "model/controls/value_text.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"

namespace korvik {

struct SliderEvent {
  float value;
};

class Slider {
 public:
  Slider(float value, float min, float max, float step, ValueUnit unit, ui::Context<Slider>& cx);
  static ui::Entity<Slider> create(ui::App& app, float value, float min, float max, float step,
                                   ValueUnit unit);
  void sync(float value, bool disabled, ui::Context<Slider>& cx);

  void on_key_down(const ui::KeyDownEvent& e, ui::Window& window, ui::Context<Slider>& cx);
  void on_mouse_down(ui::Point p, ui::Context<Slider>& cx);
  void on_mouse_move(const ui::MouseMoveEvent& e, ui::Context<Slider>& cx);
  void on_mouse_up() { dragging = false; }

  ui::AnyElement render(ui::Window& window, ui::Context<Slider>& cx);

  ui::FocusHandle focus_handle;
  float value, min, max, step;
  std::optional<ui::Bounds> track_bounds;
  ValueUnit unit;
  bool disabled = false;
  bool dragging = false;

 private:
  void apply(float v, ui::Context<Slider>& cx);
  void apply_pointer(float x, ui::Context<Slider>& cx);
};

}  // namespace korvik
