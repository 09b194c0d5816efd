// Stepper: the value with its unit and a minus/plus box. Clicks and Up/Down move the
// value one step by the step rule and report it; the owner syncs it back.
#pragma once

#include "model/controls/value_text.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"

namespace korvik {

struct StepperEvent {
  float value;
};

class Stepper {
 public:
  Stepper(float value, float min, float max, float step, ui::Context<Stepper>& cx);
  static ui::Entity<Stepper> create(ui::App& app, float value, float min, float max, float step);
  void sync(float value, bool disabled, ui::Context<Stepper>& cx);
  void step_by(int delta, ui::Context<Stepper>& cx);
  void on_key_down(const ui::KeyDownEvent& e, ui::Window& window, ui::Context<Stepper>& cx);
  ui::AnyElement render(ui::Window& window, ui::Context<Stepper>& cx);

  ui::FocusHandle focus_handle;
  float value, min, max, step;
  ValueUnit unit = ValueUnit::Points;
  bool disabled = false;
};

}  // namespace korvik
