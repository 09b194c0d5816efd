// Recorder: the box through which a shortcut is bound. Space, Enter or a click starts
// recording; the next key combination is reported with its verdict (or, in detect
// mode, always as recorded). The side button unbinds or restores. The owner decides
// and shows the binding with set_binding.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "model/keymap/keymap.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/input.h"

namespace korvik {

struct RecorderEvent {
  struct Recorded {
    KeyStroke stroke;
  };
  struct Rejected {
    ShortcutVerdict verdict;
  };
  struct Cleared {};
  struct RestoreDefault {};
  std::variant<Recorded, Rejected, Cleared, RestoreDefault> kind;
};

struct RecorderKeyAction {
  enum class Kind : std::uint8_t { Pass, Start, Swallow, Cancel, Stroke };
  Kind kind = Kind::Pass;
  KeyStroke stroke;  // Stroke only
  ShortcutVerdict verdict = ShortcutVerdict::NeedsModifier;
};

namespace controls {
RecorderKeyAction recorder_key_action(bool recording, const ui::Keystroke& k, bool repeat);
// Whether the key must not travel further while recording: all but Super combinations
// and Alt+F4 and Alt+Space, which the window manager keeps.
bool recorder_stops_key(bool recording, const ui::Keystroke& k);
}  // namespace controls

class Recorder {
 public:
  Recorder(bool detect, ui::Context<Recorder>& cx);
  static ui::Entity<Recorder> create(ui::App& app, bool detect);
  void set_binding(std::optional<KeyStroke> binding, BindingState binding_state,
                   ui::Context<Recorder>& cx);
  void on_key_down(const ui::KeyDownEvent& e, ui::Window& window, ui::Context<Recorder>& cx);
  ui::AnyElement render(ui::Window& window, ui::Context<Recorder>& cx);

  std::optional<KeyStroke> binding;
  ui::FocusHandle focus_handle;
  bool detect = false;
  bool recording = false;
  BindingState binding_state = BindingState::NoDefault;  // which button it offers

 private:
  bool live(ui::Window& window) const;
};

}  // namespace korvik
