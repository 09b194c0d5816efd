// Picker: the drop-down choice of the settings views. A button shows the chosen
// option's label; the open list is the shared popup menu list. Keyboard: Space or
// Enter opens and chooses, Up and Down move, Escape and Tab close.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/input.h"

namespace korvik {

struct PickerOption {
  std::string label;
  std::string value;
  friend bool operator==(const PickerOption&, const PickerOption&) = default;
};

// The user chose the option with this value (also when it was already chosen).
struct PickerEvent {
  std::string value;
};

class Picker {
 public:
  Picker(std::vector<PickerOption> options, std::string value, ui::Context<Picker>& cx);
  static ui::Entity<Picker> create(ui::App& app, std::vector<PickerOption> options,
                                   std::string value);

  void set_value(const std::string& value, ui::Context<Picker>& cx);
  void set_options(std::vector<PickerOption> options, ui::Context<Picker>& cx);
  void sync(std::vector<PickerOption> options, const std::string& value, bool disabled,
            ui::Context<Picker>& cx);

  void open_list(ui::Context<Picker>& cx);
  void close_list(ui::Context<Picker>& cx);
  void choose(size_t index, ui::Context<Picker>& cx);
  void on_key_down(const ui::KeyDownEvent& e, ui::Window& window, ui::Context<Picker>& cx);
  void close_on_button_press(ui::Window& window, ui::Context<Picker>& cx);
  std::string displayed_label() const;

  ui::AnyElement render(ui::Window& window, ui::Context<Picker>& cx);

  std::string value;
  std::optional<size_t> highlighted;  // none: closed
  std::vector<PickerOption> options;
  ui::FocusHandle focus_handle;
  ui::ScrollHandle scroll_handle;
  bool disabled = false;
};

namespace controls {
// Up, Down, Left or Right with none of Ctrl, Alt, Shift or Super.
bool is_plain_arrow_key(const ui::Keystroke& k);
// None of Ctrl, Alt, Shift or Super held (the function flag is ignored).
inline bool is_plain(const ui::Modifiers& m) {
  return !m.control && !m.alt && !m.shift && !m.platform;
}
}  // namespace controls

}  // namespace korvik
