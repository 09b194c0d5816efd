/*
 * Translates raw SDL key codes, modifier bits and wheel deltas into the framework's own values,
 * holding no state between calls. A key event enters through keystroke_from_sdl, which takes the
 * name from key_name and the flags from modifiers_from_sdl, then picks the character from the
 * typed text or, failing that, from the keycode.
 */
#include "platform/ui/sdl/sdl_keys.h"

#include <SDL2/SDL_keyboard.h>

#include <array>
#include <utility>

#include "platform/codec/utf8.h"

namespace korvik::ui::sdl {

namespace {
struct NamedKey {
  SDL_Keycode code;
  const char* name;
};
// Searched before the numeric ranges in key_name. Space needs its entry because the printable
// range starts above 0x20.
constexpr std::array kNamedKeys{
    NamedKey{SDLK_RETURN, "enter"},
    NamedKey{SDLK_KP_ENTER, "enter"},
    NamedKey{SDLK_RETURN2, "enter"},
    NamedKey{SDLK_TAB, "tab"},
    NamedKey{SDLK_ESCAPE, "escape"},
    NamedKey{SDLK_BACKSPACE, "backspace"},
    NamedKey{SDLK_DELETE, "delete"},
    NamedKey{SDLK_INSERT, "insert"},
    NamedKey{SDLK_HOME, "home"},
    NamedKey{SDLK_END, "end"},
    NamedKey{SDLK_PAGEUP, "pageup"},
    NamedKey{SDLK_PAGEDOWN, "pagedown"},
    NamedKey{SDLK_UP, "up"},
    NamedKey{SDLK_DOWN, "down"},
    NamedKey{SDLK_LEFT, "left"},
    NamedKey{SDLK_RIGHT, "right"},
    NamedKey{SDLK_SPACE, "space"},
    NamedKey{SDLK_MENU, "menu"},
    NamedKey{SDLK_APPLICATION, "menu"},
    NamedKey{SDLK_PRINTSCREEN, "printscreen"},
    NamedKey{SDLK_PAUSE, "pause"},
    NamedKey{SDLK_SCROLLLOCK, "scrolllock"},
    NamedKey{SDLK_KP_DIVIDE, "/"},
    NamedKey{SDLK_KP_MULTIPLY, "*"},
    NamedKey{SDLK_KP_MINUS, "-"},
    NamedKey{SDLK_KP_PLUS, "+"},
    NamedKey{SDLK_KP_PERIOD, "."},
    NamedKey{SDLK_KP_EQUALS, "="},
    NamedKey{SDLK_KP_0, "0"},
    NamedKey{SDLK_KP_1, "1"},
    NamedKey{SDLK_KP_2, "2"},
    NamedKey{SDLK_KP_3, "3"},
    NamedKey{SDLK_KP_4, "4"},
    NamedKey{SDLK_KP_5, "5"},
    NamedKey{SDLK_KP_6, "6"},
    NamedKey{SDLK_KP_7, "7"},
    NamedKey{SDLK_KP_8, "8"},
    NamedKey{SDLK_KP_9, "9"},
};
}  // namespace

std::string key_name(int32_t keycode) {
  for (const auto& k : kNamedKeys)
    if (k.code == keycode) return k.name;
  if (keycode >= SDLK_F1 && keycode <= SDLK_F12) return "f" + std::to_string(keycode - SDLK_F1 + 1);
  // F13 does not follow F12 in SDL's numbering, so each run counts from its own base: SDLK_F13 + 2
  // gives "f15".
  if (keycode >= SDLK_F13 && keycode <= SDLK_F24)
    return "f" + std::to_string(keycode - SDLK_F13 + 13);
  // Printable ASCII keycodes are the characters themselves (unshifted, lower case).
  if (keycode > 0x20 && keycode < 0x7f) {
    char c = static_cast<char>(keycode);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::string(1, c);
  }
  // Other layouts' character keys carry their Unicode code point.
  if (keycode >= 0xa0 && !(keycode & SDLK_SCANCODE_MASK)) {
    // Keys without a character carry the SDLK_SCANCODE_MASK bit and skip this branch; 0xe9 has no
    // such bit and is encoded as U+00E9.
    std::string out;
    codec::append_utf8(out, static_cast<char32_t>(keycode));
    return out;
  }
  // SdlPlatform::key_event takes an empty name as a modifier change and sends no key event.
  return {};
}

bool may_be_alt_gr(uint16_t mod) { return (mod & (KMOD_RALT | KMOD_MODE)) != 0; }

Modifiers modifiers_from_sdl(uint16_t mod, bool alt_gr) {
  Modifiers m;
  m.control = (mod & KMOD_CTRL) != 0 || alt_gr;
  m.alt = (mod & KMOD_ALT) != 0 || alt_gr;
  m.shift = (mod & KMOD_SHIFT) != 0;
  m.platform = (mod & KMOD_GUI) != 0;
  m.alt_gr = alt_gr;
  return m;
}

Keystroke keystroke_from_sdl(int32_t keycode, uint16_t mod, const std::string& typed) {
  Keystroke k;
  k.key = key_name(keycode);
  // Right Alt without text stays plain Alt. A key-up brings no text, so it never reports AltGr.
  k.modifiers = modifiers_from_sdl(mod, !typed.empty() && may_be_alt_gr(mod));
  if (!typed.empty()) {
    k.key_char = typed;
  } else if (keycode == SDLK_SPACE) {
    k.key_char = " ";
  } else if (keycode > 0x20 && keycode < 0x7f) {
    // Shift affects letters only: Shift+1 without text gives "1".
    char c = static_cast<char>(keycode);
    if (k.modifiers.shift && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    k.key_char = std::string(1, c);
  }
  return k;
}

float wheel_lines(float precise, int32_t steps) {
  // A notch of -2 with -2 steps gives -6 lines; 0.4 with 0 steps stays 0.4.
  return precise == static_cast<float>(steps) ? precise * kLinesPerNotch : precise;
}

}  // namespace korvik::ui::sdl
