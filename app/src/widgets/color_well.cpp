/*
 * A colour button that opens a panel with a hex field and preset swatches. The panel is drawn
 * while is_open is set; open() loads the current colour into the field, and a valid submit or a
 * swatch click stores the new colour, emits ColorWellEvent and closes the panel. Colours set by
 * the owner through set_color() only redraw and emit nothing. The hex field is created on the
 * first open and reused afterwards.
 */
#include "app/src/widgets/color_well.h"

#include <cctype>

#include "app/src/widgets/picker.h"
#include "app/src/widgets/theme_colors.h"
#include "model/controls/value_text.h"
#include "model/theme/theme_store.h"
#include "platform/ui/window.h"

namespace korvik {

namespace {
// Read from the theme at the time of the call: a well given no colour stores that accent as its
// own value and does not follow the theme until set_color() runs again.
RgbColor palette_accent() { return theme::current().palette.accent; }
// Alpha counts too, so the same red, green and blue at another opacity is a different colour.
bool same_color(const RgbColor& a, const RgbColor& b) {
  return a.red == b.red && a.green == b.green && a.blue == b.blue && a.alpha == b.alpha;
}
}  // namespace

ColorWell::ColorWell(std::optional<RgbColor> c, std::vector<RgbColor> p, ui::Context<ColorWell>&)
    : presets(std::move(p)), color(c.value_or(palette_accent())) {
  focus_handle.tab_stop(true);
}

ui::Entity<ColorWell> ColorWell::create(ui::App& app, std::optional<RgbColor> color,
                                        std::vector<RgbColor> presets) {
  return app.new_entity<ColorWell>(
      [&](ui::Context<ColorWell>& cx) { return ColorWell(color, std::move(presets), cx); });
}

void ColorWell::set_color(std::optional<RgbColor> c, bool disabled_now,
                          ui::Context<ColorWell>& cx) {
  const RgbColor next = c.value_or(palette_accent());
  if (!same_color(next, color)) {
    color = next;
    cx.notify();
  }
  // A change of the disabled state in either direction also closes the panel; an unchanged state
  // leaves an open panel alone.
  if (disabled != disabled_now) {
    disabled = disabled_now;
    is_open = false;
    cx.notify();
  }
}

void ColorWell::open(ui::Window& window, ui::Context<ColorWell>& cx) {
  if (disabled) return;
  if (!hex_field) {
    auto field = TextField::create(cx.app(), "#RRGGBB");
    subscriptions.clear();
    // The callback keeps the window's id, not a reference, because it outlives this call; the
    // window is looked up for each event and the event is dropped when it is gone.
    const uint64_t wid = window.id();
    subscriptions.push_back(cx.subscribe<TextFieldEvent>(
        field, [wid](ColorWell& w, ui::Entity<TextField>, const TextFieldEvent& e,
                     ui::Context<ColorWell>& c) {
          if (ui::Window* win = c.app().window(wid)) w.on_field_event(e, *win, c);
        }));
    subscriptions.push_back(
        cx.observe(field, [](ColorWell& w, ui::Entity<TextField>, ui::Context<ColorWell>& c) {
          w.on_field_changed(c);
        }));
    hex_field = field;
  }
  std::string text = colors::hex_rgb(color);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Runs on every open, so text left from a cancelled edit and its invalid mark do not come back.
  hex_field->update(cx.app(), [&](TextField& f, ui::Context<TextField>& fc) {
    f.set_text(text, fc);
    f.set_invalid(false, fc);
    window.focus(f.focus_handle());
  });
  is_open = true;
  cx.notify();
}

void ColorWell::close(ui::Window& window, ui::Context<ColorWell>& cx) {
  // Makes a second close harmless, since one mouse press can reach more than one of the closing
  // handlers.
  if (!is_open) return;
  is_open = false;
  // Focus returns to the well only when the field holds it; otherwise closing would take it from
  // whatever has it now.
  if (hex_field && hex_field->read(cx.app()).focus_handle().is_focused(window))
    window.focus(focus_handle);
  cx.notify();
}

void ColorWell::on_field_event(TextFieldEvent e, ui::Window& window, ui::Context<ColorWell>& cx) {
  switch (e) {
    case TextFieldEvent::Submit: {
      auto parsed = controls::parse_hex_color(hex_field->read(cx.app()).edit().text());
      // Text that does not parse keeps the panel open and the colour unchanged, and only marks the
      // field.
      if (!parsed) {
        hex_field->update(
            cx.app(), [](TextField& f, ui::Context<TextField>& fc) { f.set_invalid(true, fc); });
        return;
      }
      color = *parsed;
      cx.emit(ColorWellEvent{color});
      close(window, cx);
      return;
    }
    case TextFieldEvent::Cancel:
    case TextFieldEvent::FocusPrevious:
      close(window, cx);
      return;
    case TextFieldEvent::FocusNext:
      // Closing first moves focus from the field to the well, so focus_next() continues from the
      // well's place in the tab order. Going backwards needs no further step, as the well itself
      // is the target.
      close(window, cx);
      window.focus_next();
      return;
    case TextFieldEvent::Blurred:
      return;
  }
}

void ColorWell::on_field_changed(ui::Context<ColorWell>& cx) {
  if (!hex_field) return;
  // Typing can only clear the invalid mark; setting it is left to Submit, so a half-typed value is
  // not flagged. The update is deferred to run after the field's notification has been handled.
  if (controls::parse_hex_color(hex_field->read(cx.app()).edit().text()))
    cx.defer([](ColorWell& w, ui::Context<ColorWell>& c) {
      if (w.hex_field)
        w.hex_field->update(
            c.app(), [](TextField& f, ui::Context<TextField>& fc) { f.set_invalid(false, fc); });
    });
}

void ColorWell::on_swatch_click(RgbColor preset, ui::Window& window, ui::Context<ColorWell>& cx) {
  color = preset;
  cx.emit(ColorWellEvent{preset});
  close(window, cx);
}

ui::AnyElement ColorWell::render(ui::Window& window, ui::Context<ColorWell>& cx) {
  const bool focused = !disabled && focus_handle.is_focused(window);
  ui::Div well = ui::div();
  well.id("color-well")
      .flex_none()
      .w(ui::px(38))
      .h(ui::px(22))
      .p(ui::px(3))
      .rounded(ui::px(6))
      .border_1()
      .border_color(focused ? theme::accent_text() : theme::border())
      .bg(theme::surface_raised())
      .child(ui::div().size_full().rounded(ui::px(3)).bg(theme::to_hsla(color)));
  if (disabled) {
    well.opacity(0.5f);
  } else {
    well.track_focus(focus_handle).cursor_pointer();
    if (!focused) style::hover_border_accent(well);
    // While the panel is open, a press on the well closes it in the capture phase and stops there;
    // otherwise the click handler below could open it again at once.
    if (is_open)
      for (auto b : {ui::MouseButton::Left, ui::MouseButton::Right, ui::MouseButton::Middle})
        well.capture_mouse_down(
            b, cx.listener<ui::MouseDownEvent>([](ColorWell& w, const ui::MouseDownEvent&,
                                                  ui::Window& win, ui::Context<ColorWell>& c) {
              w.close(win, c);
              win.stop_propagation();
            }));
    well.on_click(cx.listener<ui::ClickEvent>(
        [](ColorWell& w, const ui::ClickEvent& e, ui::Window& win, ui::Context<ColorWell>& c) {
          // Keyboard clicks are left to the key handler below, so that one key press does not open
          // the panel by two routes.
          if (!e.from_keyboard) w.open(win, c);
        }));
    well.on_key_down(cx.listener<ui::KeyDownEvent>(
        [](ColorWell& w, const ui::KeyDownEvent& e, ui::Window& win, ui::Context<ColorWell>& c) {
          // The is_open test leaves Space and Enter to the hex field while the panel is shown.
          if (w.disabled || w.is_open || !w.focus_handle.is_focused(win) ||
              !controls::is_plain(e.keystroke.modifiers))
            return;
          if (e.keystroke.key != "space" && e.keystroke.key != "enter") return;
          win.stop_propagation();
          // A held key is still consumed on repeats but opens the panel only on the first press.
          if (!e.is_repeat) w.open(win, c);
        }));
  }
  ui::Div root = ui::div();
  root.relative_pos().flex_none().child(std::move(well));
  if (is_open && hex_field) {
    ui::Div panel = ui::div();
    panel.flex()
        .flex_col()
        .p(ui::px(10))
        .gap(ui::px(10))
        .bg(theme::surface_raised())
        .border_1()
        .border_color(theme::border())
        .rounded(ui::px(8))
        .occlude()
        .on_mouse_down_out(cx.listener<ui::MouseDownEvent>(
            [](ColorWell& w, const ui::MouseDownEvent&, ui::Window& win,
               ui::Context<ColorWell>& c) { w.close(win, c); }))
        .child(ui::div().w(ui::px(124)).child(*hex_field));
    if (!presets.empty()) {
      ui::Div grid = ui::div();
      grid.flex().flex_col().gap(ui::px(6));
      // Eight swatches to a row: 20 presets give rows of 8, 8 and 4, with the min stopping the
      // last row at index 19. The index runs over all presets, which keeps the swatch ids distinct
      // across rows.
      for (size_t start = 0; start < presets.size(); start += 8) {
        ui::Div row = ui::div();
        row.flex().flex_row().gap(ui::px(6));
        for (size_t i = start; i < std::min(presets.size(), start + 8); ++i) {
          const RgbColor preset = presets[i];
          ui::Div swatch = ui::div();
          swatch.id(ui::ElementId("swatch", i))
              .w(ui::px(18))
              .h(ui::px(18))
              .rounded(ui::px(4))
              .border_1()
              .border_color(same_color(preset, color) ? theme::accent_text()
                                                      : theme::border_subtle())
              .bg(theme::to_hsla(preset))
              .cursor_pointer();
          style::hover_border_strong(swatch).on_click(cx.listener<ui::ClickEvent>(
              [preset](ColorWell& w, const ui::ClickEvent&, ui::Window& win,
                       ui::Context<ColorWell>& c) { w.on_swatch_click(preset, win, c); }));
          row.child(std::move(swatch));
        }
        grid.child(std::move(row));
      }
      panel.child(std::move(grid));
    }
    // The panel is a sibling of the well, placed at the full height of their shared parent and
    // offset 4 px further down. Its deferred drawing puts it above elements that come later in the
    // window.
    root.child(
        ui::div()
            .absolute()
            .top(ui::relative(1))
            .left(ui::px(0))
            .child(ui::deferred(ui::anchored().offset({0, 4}).snap_to_window_with_margin(8).child(
                                    std::move(panel)))
                       .with_priority(1)));
  }
  return root;
}

}  // namespace korvik
