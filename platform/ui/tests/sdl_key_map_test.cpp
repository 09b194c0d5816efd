// SDL2 keys and modifier bits to the framework's key names, modifiers and typed
// characters, and the desktop appearance rules, as tables.
#include <SDL2/SDL_keyboard.h>
#include <gtest/gtest.h>

#include "platform/ui/sdl/desktop_appearance.h"
#include "platform/ui/sdl/sdl_keys.h"

namespace korvik::ui::sdl {
namespace {

struct KeyCase {
  int32_t keycode;
  uint16_t mod;
  std::string typed;
  std::string key;
  Modifiers modifiers;
  std::string key_char;
};

Modifiers mods(bool control, bool alt, bool shift, bool platform) {
  return {control, alt, shift, platform, false, false};
}
const Modifiers kAltGr{true, true, false, false, false, true};

TEST(SdlKeyMap, KeysAndModifiersTable) {
  const KeyCase cases[] = {
      {SDLK_a, KMOD_NONE, "", "a", {}, "a"},
      {SDLK_a, KMOD_LSHIFT, "", "a", mods(false, false, true, false), "A"},
      {SDLK_c, KMOD_LCTRL | KMOD_LSHIFT, "", "c", mods(true, false, true, false), "C"},
      {SDLK_RETURN, KMOD_NONE, "", "enter", {}, ""},
      {SDLK_KP_ENTER, KMOD_NONE, "", "enter", {}, ""},
      {SDLK_TAB, KMOD_RSHIFT, "", "tab", mods(false, false, true, false), ""},
      {SDLK_ESCAPE, KMOD_NONE, "", "escape", {}, ""},
      {SDLK_BACKSPACE, KMOD_LCTRL, "", "backspace", mods(true, false, false, false), ""},
      {SDLK_PAGEUP, KMOD_NONE, "", "pageup", {}, ""},
      {SDLK_PAGEDOWN, KMOD_NONE, "", "pagedown", {}, ""},
      {SDLK_LEFT, KMOD_LALT, "", "left", mods(false, true, false, false), ""},
      {SDLK_HOME, KMOD_NONE, "", "home", {}, ""},
      {SDLK_DELETE, KMOD_NONE, "", "delete", {}, ""},
      {SDLK_INSERT, KMOD_LSHIFT, "", "insert", mods(false, false, true, false), ""},
      {SDLK_SPACE, KMOD_NONE, "", "space", {}, " "},
      {SDLK_F1, KMOD_NONE, "", "f1", {}, ""},
      {SDLK_F12, KMOD_NONE, "", "f12", {}, ""},
      {SDLK_F13, KMOD_NONE, "", "f13", {}, ""},
      {SDLK_F24, KMOD_NONE, "", "f24", {}, ""},
      {SDLK_1, KMOD_LGUI, "", "1", mods(false, false, false, true), "1"},
      {SDLK_MINUS, KMOD_NONE, "", "-", {}, "-"},
      {SDLK_KP_5, KMOD_NONE, "", "5", {}, ""},
      // A non-ASCII key of another layout carries its character.
      {0xe9, KMOD_NONE, "é", "é", {}, "é"},
      // Right Alt or Mode that typed a character is AltGr, with the text it typed.
      {SDLK_q, KMOD_RALT, "@", "q", kAltGr, "@"},
      {SDLK_e, KMOD_MODE, "€", "e", kAltGr, "€"},
      // Right Alt that typed nothing stays a plain Alt; Ctrl+Alt is no AltGr.
      {SDLK_f, KMOD_RALT, "", "f", mods(false, true, false, false), "f"},
      {SDLK_a, KMOD_LCTRL | KMOD_LALT, "", "a", mods(true, true, false, false), "a"},
      // Caps and Num Lock are no modifiers.
      {SDLK_b, KMOD_CAPS | KMOD_NUM, "", "b", {}, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " mod " + std::to_string(c.mod));
    const Keystroke k = keystroke_from_sdl(c.keycode, c.mod, c.typed);
    EXPECT_EQ(k.key, c.key);
    EXPECT_EQ(k.modifiers, c.modifiers);
    EXPECT_EQ(k.key_char, c.key_char);
  }
}

TEST(SdlKeyMap, BareModifierKeysHaveNoName) {
  for (int32_t code :
       {SDLK_LSHIFT, SDLK_RCTRL, SDLK_LALT, SDLK_RALT, SDLK_LGUI, SDLK_CAPSLOCK, SDLK_MODE})
    EXPECT_EQ(key_name(code), "") << code;
}

TEST(DesktopAppearance, GtkThemeAndPortalValues) {
  EXPECT_EQ(appearance_from_gtk_theme(std::nullopt), Appearance::Light);
  EXPECT_EQ(appearance_from_gtk_theme("Adwaita"), Appearance::Light);
  EXPECT_EQ(appearance_from_gtk_theme("Adwaita:dark"), Appearance::Dark);
  EXPECT_EQ(appearance_from_gtk_theme("Adwaita:darker"), Appearance::Light);
  EXPECT_EQ(appearance_from_color_scheme(1), Appearance::Dark);
  EXPECT_EQ(appearance_from_color_scheme(2), Appearance::Light);
  EXPECT_EQ(appearance_from_color_scheme(0), std::nullopt);
  EXPECT_EQ(appearance_from_color_scheme(7), std::nullopt);
}

// A notch is three lines either way; a touchpad's fractional deltas keep their size.
TEST(SdlWheel, NotchesAreThreeLinesAndSmoothDeltasKeepTheirSize) {
  const struct {
    float precise;
    int32_t steps;
    float lines;
  } cases[] = {{1, 1, 3}, {-1, -1, -3},      {2, 2, 6},
               {0, 0, 0}, {0.25f, 0, 0.25f}, {-1.5f, -1, -1.5f}};
  for (const auto& c : cases) EXPECT_EQ(wheel_lines(c.precise, c.steps), c.lines) << c.precise;
}

}  // namespace
}  // namespace korvik::ui::sdl
