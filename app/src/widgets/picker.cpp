/*
 * Runs the drop-down as a small state machine in which highlighted is both the open flag and the
 * keyboard position. The owner pushes options, value and disabled state in, which emits nothing. A
 * click or key opens the list, and a choice by either route ends in choose, the one place that
 * emits PickerEvent. Rendering rebuilds the menu from this state, and its callbacks come back
 * through a weak handle.
 */
#include "app/src/widgets/picker.h"

#include "app/src/widgets/menu_list.h"
#include "app/src/widgets/theme_colors.h"
#include "model/controls/value_text.h"
#include "platform/ui/window.h"

namespace korvik {

namespace controls {
bool is_plain_arrow_key(const ui::Keystroke& k) {
  return (k.key == "up" || k.key == "down" || k.key == "left" || k.key == "right") &&
         is_plain(k.modifiers);
}
}  // namespace controls

Picker::Picker(std::vector<PickerOption> opts, std::string v, ui::Context<Picker>&)
    : value(std::move(v)), options(std::move(opts)) {
  focus_handle.tab_stop(true);
}

ui::Entity<Picker> Picker::create(ui::App& app, std::vector<PickerOption> options,
                                  std::string value) {
  return app.new_entity<Picker>(
      [&](ui::Context<Picker>& cx) { return Picker(std::move(options), std::move(value), cx); });
}

void Picker::set_value(const std::string& v, ui::Context<Picker>& cx) {
  // An unchanged value causes no notify, so the owner can push its state repeatedly without
  // forcing redraws.
  if (v == value) return;
  value = v;
  cx.notify();
}

void Picker::set_options(std::vector<PickerOption> opts, ui::Context<Picker>& cx) {
  if (opts == options) return;
  options = std::move(opts);
  cx.notify();
}

// Either change of the disabled flag also closes the list; new options or a new value leave it
// open.
void Picker::sync(std::vector<PickerOption> opts, const std::string& v, bool disabled_now,
                  ui::Context<Picker>& cx) {
  set_options(std::move(opts), cx);
  set_value(v, cx);
  if (disabled != disabled_now) {
    disabled = disabled_now;
    highlighted.reset();
    cx.notify();
  }
}

std::string Picker::displayed_label() const {
  for (const auto& o : options)
    if (o.value == value) return o.label;
  // A value that matches no option is shown as it is, so a setting whose option has gone stays
  // visible.
  return value;
}

void Picker::open_list(ui::Context<Picker>& cx) {
  if (disabled || options.empty()) return;
  // Starts on the current value's row, or on the first row when no option has it: with values a,
  // b, c, the value b gives 1 and x gives 0.
  size_t i = 0;
  for (size_t k = 0; k < options.size(); ++k)
    if (options[k].value == value) {
      i = k;
      break;
    }
  highlighted = i;
  scroll_handle.set_offset({0, 0});
  scroll_handle.scroll_to_item(i);
  cx.notify();
}

void Picker::close_list(ui::Context<Picker>& cx) {
  // A row click runs choose and then this through the menu's close callback; by then the list is
  // closed and no second notify is needed.
  if (!highlighted) return;
  highlighted.reset();
  cx.notify();
}

void Picker::choose(size_t index, ui::Context<Picker>& cx) {
  highlighted.reset();
  // The index can be stale if set_options shortened the list while it was open. With index 4 and
  // three options left, the list closes, the value stays and no event is sent.
  if (index < options.size()) {
    value = options[index].value;
    cx.emit(PickerEvent{value});
  }
  cx.notify();
}

void Picker::on_key_down(const ui::KeyDownEvent& e, ui::Window& window, ui::Context<Picker>& cx) {
  // Once past this test, highlighted splits the keys: a closed picker takes only plain Space and
  // Enter and lets the others travel on.
  if (disabled || !focus_handle.is_focused(window)) return;
  const auto& k = e.keystroke;
  const bool plain = controls::is_plain(k.modifiers);
  const bool activate = plain && (k.key == "space" || k.key == "enter");
  if (!highlighted) {
    if (!activate) return;
    window.stop_propagation();
    // Repeats are stopped but not acted on. Otherwise holding Enter would open the list and at
    // once choose the highlighted row.
    if (!e.is_repeat) open_list(cx);
    return;
  }
  if (plain && (k.key == "up" || k.key == "down")) {
    window.stop_propagation();
    highlighted = controls::step_index(*highlighted, k.key == "up" ? -1 : 1, options.size());
    scroll_handle.scroll_to_item(*highlighted);
    cx.notify();
  } else if (activate) {
    window.stop_propagation();
    if (!e.is_repeat) choose(*highlighted, cx);
  } else if (plain && k.key == "escape") {
    window.stop_propagation();
    highlighted.reset();
    cx.notify();
  } else if (k.key == "tab") {
    // Propagation is not stopped here, unlike for Escape, so Tab closes the list and can still
    // move the focus.
    highlighted.reset();
    cx.notify();
  }
}

// Stops the press even when the list has already closed, which is why it does not return early as
// close_list does.
void Picker::close_on_button_press(ui::Window& window, ui::Context<Picker>& cx) {
  highlighted.reset();
  cx.notify();
  window.stop_propagation();
}

ui::AnyElement Picker::render(ui::Window& window, ui::Context<Picker>& cx) {
  const bool focused = !disabled && focus_handle.is_focused(window);
  ui::Div button = ui::div();
  button.id("picker")
      .flex()
      .flex_row()
      .items_center()
      .gap(ui::px(6))
      .h(ui::px(22))
      .px(ui::px(8))
      .rounded(ui::px(6))
      .border_1()
      .border_color(focused ? theme::accent_text() : theme::border())
      .bg(theme::surface_raised())
      .text_size(12)
      .text_color(theme::text());
  // A disabled button tracks no focus and gets no key or click handlers, so it can't be opened
  // from here.
  if (disabled) {
    button.opacity(0.5f);
  } else {
    if (!focused) style::hover_border_accent(button);
    button.cursor_pointer().track_focus(focus_handle);
    button.on_key_down(
        cx.listener<ui::KeyDownEvent>([](Picker& p, const ui::KeyDownEvent& e, ui::Window& w,
                                         ui::Context<Picker>& c) { p.on_key_down(e, w, c); }));
    if (highlighted) {
      // Decided by the state this frame was drawn with: the list's own outside-press
      // handler may close it first, and the press must still not reopen it.
      for (auto b : {ui::MouseButton::Left, ui::MouseButton::Right, ui::MouseButton::Middle})
        button.capture_mouse_down(
            b, cx.listener<ui::MouseDownEvent>(
                   [](Picker& p, const ui::MouseDownEvent&, ui::Window& w, ui::Context<Picker>& c) {
                     p.close_on_button_press(w, c);
                   }));
    }
    button.on_click(cx.listener<ui::ClickEvent>(
        [](Picker& p, const ui::ClickEvent& e, ui::Window&, ui::Context<Picker>& c) {
          // Space and Enter are already handled by on_key_down. Acting on the keyboard click too
          // would reopen the list just after Enter had chosen a row.
          if (!e.from_keyboard) p.open_list(c);
        }));
  }
  button.child(ui::div().min_w(ui::px(0)).overflow_hidden().whitespace_nowrap().truncate().child(
      displayed_label()));
  button.child(ui::svg()
                   .path("icons/chevron_down.svg")
                   .w(ui::px(10))
                   .h(ui::px(10))
                   .flex_none()
                   .color(theme::text_muted()));
  ui::Div root = ui::div();
  root.relative_pos().flex_none().child(std::move(button));
  if (highlighted) {
    std::vector<menu::MenuItem> items;
    // The menu callbacks hold a weak handle, so an open list does not keep the picker alive.
    auto weak = cx.weak_entity();
    for (size_t i = 0; i < options.size(); ++i)
      items.push_back({options[i].label, std::nullopt,
                       [weak, i](ui::Window&, ui::App& app) {
                         weak.update(app,
                                     [&](Picker& p, ui::Context<Picker>& c) { p.choose(i, c); });
                       },
                       std::nullopt, false, false});
    auto close = [weak](ui::Window&, ui::App& app) {
      weak.update(app, [](Picker& p, ui::Context<Picker>& c) { p.close_list(c); });
    };
    // Positioned against the root at its full height, then moved down by 4: under the 22 px
    // button, the list starts 26 px from the button's top.
    root.child(ui::div()
                   .absolute()
                   .top(ui::relative(1))
                   .left(ui::px(0))
                   .child(menu::menu_list(std::move(items), close,
                                          {menu::MenuPlacement::Anchored{ui::Corner::TopLeft, 4}},
                                          highlighted, scroll_handle)));
  }
  return root;
}

}  // namespace korvik
