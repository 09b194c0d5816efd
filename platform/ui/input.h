// Input events as windows deliver them: keys with lower-case names, mouse buttons,
// moves and wheel, and the text-input (IME) stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/ui/geometry.h"

namespace korvik::ui {

struct Modifiers {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool platform = false;  // the Windows / Super / Command key
  bool function = false;
  // AltGr (ISO_Level3_Shift or Mode_switch) typed the key's character; control and alt
  // are then set too, so listeners that know no AltGr pass the key on to text input.
  bool alt_gr = false;
  bool any() const { return control || alt || shift || platform || function; }
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

// A key with its lower-case name ("a", "enter", "tab", "left", "f5", "space") and, for
// printable keys, the character it would type.
struct Keystroke {
  std::string key;
  Modifiers modifiers;
  std::string key_char;
};

struct KeyDownEvent {
  Keystroke keystroke;
  bool is_repeat = false;
};
struct KeyUpEvent {
  Keystroke keystroke;
};
struct ModifiersChangedEvent {
  Modifiers modifiers;
};

enum class MouseButton : uint8_t { Left, Right, Middle, Back, Forward };

struct MouseDownEvent {
  MouseButton button = MouseButton::Left;
  Point position;
  Modifiers modifiers;
  int click_count = 1;
  bool first_mouse = false;
};
struct MouseUpEvent {
  MouseButton button = MouseButton::Left;
  Point position;
  Modifiers modifiers;
  int click_count = 1;
};
struct MouseMoveEvent {
  Point position;
  std::optional<MouseButton> pressed_button;
  Modifiers modifiers;
};
struct MouseExitEvent {
  Point position;
};

// Wheel movement in lines (a notched wheel) or pixels (a touchpad).
struct ScrollDelta {
  enum class Unit : uint8_t { Lines, Pixels };
  Unit unit = Unit::Lines;
  Point delta;
  Point pixels(float line_height) const {
    return unit == Unit::Pixels ? delta : Point{delta.x * line_height, delta.y * line_height};
  }
};
struct ScrollWheelEvent {
  Point position;
  ScrollDelta delta;
  Modifiers modifiers;
};

// Text the system's text input commits or composes (SDL2 text-input and text-editing).
struct TextInputEvent {
  std::string text;
};
struct TextEditingEvent {
  std::string text;  // the composition; empty ends it
  int cursor = 0;    // in code points
};

using InputEvent = std::variant<KeyDownEvent, KeyUpEvent, ModifiersChangedEvent, MouseDownEvent,
                                MouseUpEvent, MouseMoveEvent, MouseExitEvent, ScrollWheelEvent,
                                TextInputEvent, TextEditingEvent>;

// Whether a click was made by a pointer or synthesised from the keyboard (Enter, Space).
struct ClickEvent {
  Point position;
  Modifiers modifiers;
  int click_count = 1;
  MouseButton button = MouseButton::Left;
  bool from_keyboard = false;
};

enum class CursorStyle : uint8_t {
  Arrow,
  IBeam,
  PointingHand,
  ResizeLeftRight,
  ResizeUpDown,
  ResizeColumn,
  ResizeRow,
  Crosshair,
  OperationNotAllowed,
};

}  // namespace korvik::ui
