/*
 * Captures one key stroke for a shortcut and offers a side button that clears or restores the
 * binding. A key passes through on_key_down, which refreshes the recording state, asks the two
 * stateless functions in controls what to do, and then applies the answer. Results leave only as
 * events: the stored binding changes when the owner calls set_binding, not when a stroke is
 * recorded. Recording lasts only while the box has focus in an active window.
 */
#include "app/src/widgets/recorder.h"

#include <cctype>

#include "app/src/services/settings_service.h"
#include "app/src/widgets/picker.h"
#include "app/src/widgets/theme_colors.h"
#include "app/src/widgets/tooltip.h"
#include "model/i18n/language.h"
#include "model/i18n/messages.h"
#include "platform/ui/window.h"

namespace korvik {

namespace controls {

// Decides without touching any state. When idle, only a fresh, unmodified Space or Enter starts
// recording; while recording, every key is swallowed, cancels or becomes a stroke.
RecorderKeyAction recorder_key_action(bool recording, const ui::Keystroke& k, bool repeat) {
  using Kind = RecorderKeyAction::Kind;
  const auto& m = k.modifiers;
  const bool none = !m.control && !m.alt && !m.shift && !m.platform;
  if (!recording) {
    if (!repeat && none && (k.key == "space" || k.key == "enter")) return {Kind::Start};
    return {Kind::Pass};
  }
  // Ctrl pressed on the way to Ctrl+K is swallowed, and K then arrives with the control flag set.
  // Ignoring repeats also keeps a held Enter that started the recording from being recorded
  // itself.
  if (repeat || keymap::is_modifier_key(k.key)) return {Kind::Swallow};
  // Only plain Escape cancels; Ctrl+Escape goes on and is judged as a stroke.
  if (k.key == "escape" && none) return {Kind::Cancel};
  std::string key = k.key;
  // The cast matters: std::tolower is undefined for negative values, which bytes of a non-ASCII
  // key name can be where char is signed.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  KeyStroke stroke = KeyStroke::normalize({key, m.control, m.alt, m.shift});
  // The stroke has no field for Super, so that flag goes to the verdict separately.
  const ShortcutVerdict verdict = keymap::verdict(stroke, m.platform);
  return {Kind::Stroke, std::move(stroke), verdict};
}

// While recording, keys are kept from the handlers further out, except Super combinations and
// window manager keys, which travel on.
bool recorder_stops_key(bool recording, const ui::Keystroke& k) {
  if (!recording || k.modifiers.platform) return false;
  const auto& m = k.modifiers;
  return !keymap::is_window_manager_key({k.key, m.control, m.alt, m.shift, m.platform});
}

}  // namespace controls

Recorder::Recorder(bool detect_mode, ui::Context<Recorder>&) : detect(detect_mode) {
  focus_handle.tab_stop(true);
}

ui::Entity<Recorder> Recorder::create(ui::App& app, bool detect) {
  return app.new_entity<Recorder>([&](ui::Context<Recorder>& cx) { return Recorder(detect, cx); });
}

void Recorder::set_binding(std::optional<KeyStroke> b, BindingState state,
                           ui::Context<Recorder>& cx) {
  // Returns early when nothing changed, so the owner can push the same binding again without a
  // redraw.
  if (b == binding && state == binding_state) return;
  binding = std::move(b);
  binding_state = state;
  cx.notify();
}

bool Recorder::live(ui::Window& window) const {
  return recording && focus_handle.is_focused(window) && window.is_active();
}

void Recorder::on_key_down(const ui::KeyDownEvent& e, ui::Window& window,
                           ui::Context<Recorder>& cx) {
  // The flag may be stale if focus or window activation was lost since the last key, so it is
  // refreshed before both decisions below use it.
  recording = live(window);
  if (controls::recorder_stops_key(recording, e.keystroke)) window.stop_propagation();
  auto action = controls::recorder_key_action(recording, e.keystroke, e.is_repeat);
  using Kind = RecorderKeyAction::Kind;
  switch (action.kind) {
    case Kind::Pass:
    case Kind::Swallow:
      return;
    case Kind::Start:
      // Focus is needed as well as the flag, since the next render clears recording if live is
      // false.
      window.focus(focus_handle);
      recording = true;
      // recorder_stops_key ran while recording was still false and let this key through, so it is
      // stopped here.
      window.stop_propagation();
      cx.notify();
      return;
    case Kind::Cancel:
      recording = false;
      cx.notify();
      return;
    case Kind::Stroke:
      // One full stroke ends the recording whether it is accepted or rejected; another try needs a
      // new start.
      recording = false;
      cx.notify();
      // In detect mode, every stroke is reported as recorded, whatever its verdict. Otherwise only
      // LeavesShell is accepted, and other verdicts go out as Rejected with the reason.
      if (action.verdict == ShortcutVerdict::LeavesShell || detect)
        cx.emit(RecorderEvent{RecorderEvent::Recorded{std::move(action.stroke)}});
      else
        cx.emit(RecorderEvent{RecorderEvent::Rejected{action.verdict}});
      return;
  }
}

ui::AnyElement Recorder::render(ui::Window& window, ui::Context<Recorder>& cx) {
  // Drawing also drops a recording whose focus or active window has gone, so the label and colours
  // below show the true state.
  recording = live(window);
  // The language setting resolved as the settings service resolves it.
  const bool english = i18n::ui_is_english(SettingsService::global(cx.app()).language);
  using i18n::MessageId;
  auto msg = [&](MessageId id) { return std::string(i18n::text(english, id)); };
  std::string label;
  ui::Hsla label_color = theme::text_muted();
  if (recording) {
    label = msg(detect ? MessageId::SettingsListening : MessageId::SettingsPressShortcut);
    label_color = theme::accent_text();
  } else if (binding) {
    label = binding->display_text();
    label_color = theme::text();
  } else {
    label = detect ? msg(MessageId::SettingsDetectShortcut) : "\xE2\x80\x94";
  }
  const bool focused = focus_handle.is_focused(window);
  ui::Div box = ui::div();
  box.id("recorder")
      .track_focus(focus_handle)
      .flex()
      .items_center()
      .justify_center()
      .flex_none()
      .w(ui::px(160))
      .h(ui::px(22))
      .px(ui::px(8))
      .rounded(ui::px(6))
      .border_1()
      .text_size(12)
      .cursor_pointer()
      .bg(recording ? theme::accent_tint() : theme::surface_raised())
      .border_color(focused ? theme::accent_text() : theme::border())
      .text_color(label_color);
  if (!focused) style::hover_border_accent(box);
  box.on_click(cx.listener<ui::ClickEvent>([](Recorder& r, const ui::ClickEvent& e, ui::Window& w,
                                              ui::Context<Recorder>& c) {
       // The key handler has already started recording for Space or Enter; a keyboard click taken
       // here would toggle it off again.
       if (e.from_keyboard) return;
       if (r.recording) {
         r.recording = false;
       } else {
         w.focus(r.focus_handle);
         r.recording = true;
       }
       c.notify();
     }))
      .on_mouse_down_out(cx.listener<ui::MouseDownEvent>(
          [](Recorder& r, const ui::MouseDownEvent&, ui::Window&, ui::Context<Recorder>& c) {
            // A press outside the box ends recording without an event. The side button counts as
            // outside, so pressing it does this too.
            if (!r.recording) return;
            r.recording = false;
            c.notify();
          }))
      .on_key_down(
          cx.listener<ui::KeyDownEvent>([](Recorder& r, const ui::KeyDownEvent& e, ui::Window& w,
                                           ui::Context<Recorder>& c) { r.on_key_down(e, w, c); }));
  box.child(
      ui::div().min_w(ui::px(0)).overflow_hidden().whitespace_nowrap().truncate().child(label));

  // With NoDefault, the side button is only dimmed and gets no handlers or focus.
  const bool active = binding_state != BindingState::NoDefault;
  ui::Div side = ui::div();
  side.id("recorder-button")
      .flex()
      .items_center()
      .justify_center()
      .flex_none()
      .w(ui::px(22))
      .h(ui::px(22))
      .rounded(ui::px(6))
      .border_1()
      .border_color(ui::transparent_black())
      .child(ui::svg()
                 .path(binding_state == BindingState::Cleared ? "icons/arrow_left_md.svg"
                                                              : "icons/close_sm.svg")
                 .w(ui::px(12))
                 .h(ui::px(12))
                 .color(theme::text_muted()));
  if (active) {
    const bool clear = binding_state == BindingState::Bound;
    // The choice is fixed when drawn: Bound emits Cleared, and any other active state emits
    // RestoreDefault. The icon changes only after set_binding brings the new state.
    auto fire = [clear](ui::Context<Recorder>& c) {
      if (clear)
        c.emit(RecorderEvent{RecorderEvent::Cleared{}});
      else
        c.emit(RecorderEvent{RecorderEvent::RestoreDefault{}});
    };
    side.cursor_pointer().focusable(0);
    style::hover_surface_raised(style::focus_visible_border(side));
    // Clearing in detect mode is the one active case without a tooltip.
    if (!(clear && detect))
      tooltip::attach(side, msg(clear ? MessageId::SettingsUnbindShortcut
                                      : MessageId::SettingsRestoreShortcut));
    side.on_click(cx.listener<ui::ClickEvent>(
        [fire](Recorder&, const ui::ClickEvent& e, ui::Window&, ui::Context<Recorder>& c) {
          // The key handler below fires for Space and Enter, so taking the keyboard click as well
          // would emit the event twice.
          if (!e.from_keyboard) fire(c);
        }));
    side.on_key_down(cx.listener<ui::KeyDownEvent>(
        [fire](Recorder&, const ui::KeyDownEvent& e, ui::Window& w, ui::Context<Recorder>& c) {
          const auto& k = e.keystroke;
          if ((k.key != "space" && k.key != "enter") || !controls::is_plain(k.modifiers)) return;
          // Repeats are stopped too but do not fire, so holding the key cannot clear the binding
          // and then restore it.
          w.stop_propagation();
          if (!e.is_repeat) fire(c);
        }));
  } else {
    side.opacity(0.5f);
  }
  return ui::div()
      .flex()
      .flex_row()
      .items_center()
      .flex_none()
      .gap(ui::px(12))
      .child(std::move(box))
      .child(std::move(side));
}

}  // namespace korvik
