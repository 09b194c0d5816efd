// Maps SDL2 keyboard state to the framework's keys: lower-case key names ("a", "enter",
// "pageup", "f5"), modifier flags and the character a printable key types. Takes plain
// integers so callers need not include SDL. Also the wheel's steps as lines.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ui/input.h"

namespace korvik::ui::sdl {

// The framework's name of an SDL keycode; empty for keys the framework has no name for
// (bare modifier keys among them).
std::string key_name(int32_t keycode);
// SDL's KMOD_* bits as modifier flags. alt_gr (a right Alt or Mode key that typed a
// character) is reported as AltGr, with Ctrl+Alt as well, so that views which know no
// AltGr pass it on to text input; a real Ctrl+Alt is no AltGr.
Modifiers modifiers_from_sdl(uint16_t mod, bool alt_gr);
// Whether the SDL modifier state holds a key that can be AltGr (right Alt or Mode).
bool may_be_alt_gr(uint16_t mod);
// The keystroke of a key-down or key-up. typed is the text SDL's text input delivered
// for this key press, if any; it becomes the key_char, else a printable ASCII key gives
// its own character (upper case with Shift for letters).
Keystroke keystroke_from_sdl(int32_t keycode, uint16_t mod, const std::string& typed = {});

// Lines scrolled by one axis of a wheel event: SDL's precise value and its whole-step
// count. A wheel notch (SDL on X11 reports it as 1.0) is three lines, as on other
// desktops; a fractional, smooth delta from a touchpad keeps its own size.
inline constexpr float kLinesPerNotch = 3;
float wheel_lines(float precise, int32_t steps);

}  // namespace korvik::ui::sdl
