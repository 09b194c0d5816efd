/*
 * Feeds key and mouse events to the encoders and compares the exact bytes that come out. The table
 * tests fill in options or state by hand and call encode_key or encode_mouse directly. The C API
 * tests write escape sequences to a terminal, copy its modes into the encoder and then encode, in
 * that order. Mouse state carries over from call to call, which is how motion within one cell is
 * dropped.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/vt/ghostty_vt.h"
#include "platform/vt/key_encoder.h"
#include "platform/vt/mouse_encoder.h"

using namespace korvik::vt;

TEST(KeyEncoder, Legacy) {
  struct Case {
    const char* name;
    KeyEncoderOptions opts;
    uint32_t key;
    uint16_t mods;
    std::string text;
    std::string want;
  };
  KeyEncoderOptions plain, ckm, mok2, mok1, bkm;
  ckm.cursor_keys = true;
  bkm.backarrow_bs = true;
  mok2.modify_other = 2;
  mok1.modify_other = 1;
  // Modifiers are sent as one plus their bits: shift gives 2, ctrl 5, both together 6. Thus
  // ctrl+shift+c is `99;6u`, 99 being the letter c. In the plain case ctrl+c is the letter's low
  // five bits, 0x63 to 0x03. The ctrl+space row gives an explicit length because a plain literal
  // would end at its NUL and compare as empty.
  const Case cases[] = {
      {"enter", plain, KVT_KEY_ENTER, 0, "", "\r"},
      {"alt+enter", plain, KVT_KEY_ENTER, KVT_MOD_ALT, "", "\x1b\r"},
      {"up", plain, KVT_KEY_UP, 0, "", "\x1b[A"},
      {"up in cursor-key mode", ckm, KVT_KEY_UP, 0, "", "\x1bOA"},
      {"ctrl+up", ckm, KVT_KEY_UP, KVT_MOD_CTRL, "", "\x1b[1;5A"},
      {"shift+tab", plain, KVT_KEY_TAB, KVT_MOD_SHIFT, "", "\x1b[Z"},
      {"backspace", plain, KVT_KEY_BACKSPACE, 0, "", "\x7f"},
      {"ctrl+backspace", plain, KVT_KEY_BACKSPACE, KVT_MOD_CTRL, "", "\x08"},
      {"backspace with DECBKM", bkm, KVT_KEY_BACKSPACE, 0, "", "\x08"},
      {"ctrl+backspace with DECBKM", bkm, KVT_KEY_BACKSPACE, KVT_MOD_CTRL, "", "\x7f"},
      {"delete", plain, KVT_KEY_DELETE, 0, "", "\x1b[3~"},
      {"shift+pageup", plain, KVT_KEY_PAGE_UP, KVT_MOD_SHIFT, "", "\x1b[5;2~"},
      {"f1", plain, KVT_KEY_F1, 0, "", "\x1bOP"},
      {"ctrl+f5", plain, 125, KVT_MOD_CTRL, "", "\x1b[15;5~"},
      {"f12", plain, 132, 0, "", "\x1b[24~"},
      {"ctrl+c", plain, KVT_KEY_A + 2, KVT_MOD_CTRL, "", "\x03"},
      {"alt+x", plain, KVT_KEY_A + 23, KVT_MOD_ALT, "x", "\x1bx"},
      {"ctrl+[", plain, KVT_KEY_BRACKET_LEFT, KVT_MOD_CTRL, "", "\x1b"},
      {"ctrl+space", plain, KVT_KEY_SPACE, KVT_MOD_CTRL, "", std::string(1, '\0')},
      {"text", plain, KVT_KEY_A, 0, "a", "a"},
      {"ctrl+shift+c with modifyOtherKeys 1", mok1, KVT_KEY_A + 2, KVT_MOD_CTRL | KVT_MOD_SHIFT, "",
       "\x1b[99;6u"},
      {"ctrl+c with modifyOtherKeys 2", mok2, KVT_KEY_A + 2, KVT_MOD_CTRL, "", "\x1b[99;5u"},
      {"ctrl+enter with modifyOtherKeys 2", mok2, KVT_KEY_ENTER, KVT_MOD_CTRL, "", "\x1b[13;5u"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyEvent e;
    e.key = c.key;
    e.mods = c.mods;
    e.text = c.text;
    // Letter keys run in sequence from KVT_KEY_A, so KVT_KEY_A + 2 gives `c`. Other keys keep the
    // event's default.
    if (c.key >= KVT_KEY_A && c.key <= KVT_KEY_A + 25) e.unshifted = 'a' + (c.key - KVT_KEY_A);
    EXPECT_EQ(encode_key(c.opts, e), c.want);
  }
}

TEST(KeyEncoder, Kitty) {
  struct Case {
    const char* name;
    uint8_t flags;
    int action;
    uint32_t key;
    uint16_t mods;
    std::string text;
    std::string want;
  };
  // Actions go in as 0 for release, 1 for press and 2 for repeat, but after the colon a release is
  // sent as 3. The modifier field is then written even with no modifier held, as the 1 in
  // `97;1:3u`. Flag 4 adds the shifted letter, `97:65`, and flag 16 adds the text as a third
  // field.
  const Case cases[] = {
      {"text stays text", 1, 1, KVT_KEY_A, 0, "a", "a"},
      {"ctrl+a disambiguated", 1, 1, KVT_KEY_A, KVT_MOD_CTRL, "", "\x1b[97;5u"},
      {"escape disambiguated", 1, 1, KVT_KEY_ESCAPE, 0, "", "\x1b[27u"},
      {"enter stays CR", 1, 1, KVT_KEY_ENTER, 0, "", "\r"},
      {"shift+enter", 1, 1, KVT_KEY_ENTER, KVT_MOD_SHIFT, "", "\x1b[13;2u"},
      {"release without event flag", 1, 0, KVT_KEY_A, 0, "a", ""},
      {"release with event flag", 1 | 2 | 8, 0, KVT_KEY_A, 0, "", "\x1b[97;1:3u"},
      {"repeat", 2 | 8, 2, KVT_KEY_A, 0, "a", "\x1b[97;1:2u"},
      {"all keys as escapes", 8, 1, KVT_KEY_A, 0, "a", "\x1b[97u"},
      {"associated text", 8 | 16, 1, KVT_KEY_A, KVT_MOD_SHIFT, "A", "\x1b[97;2;65u"},
      {"alternate key", 4 | 8, 1, KVT_KEY_A, KVT_MOD_SHIFT, "A", "\x1b[97:65;2u"},
      {"arrow", 1, 1, KVT_KEY_LEFT, KVT_MOD_ALT, "", "\x1b[1;3D"},
      {"f3", 1, 1, 123, 0, "", "\x1b[13~"},
      {"f13", 1, 1, 133, 0, "", "\x1b[57376u"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyEncoderOptions o;
    o.kitty_flags = c.flags;
    KeyEvent e;
    e.action = c.action;
    e.key = c.key;
    e.mods = c.mods;
    e.text = c.text;
    if (c.key >= KVT_KEY_A && c.key <= KVT_KEY_A + 25) e.unshifted = 'a' + (c.key - KVT_KEY_A);
    // Shift was used up in turning `a` into `A`. Shift+enter has no text, so its shift stays
    // unconsumed. The bytes report shift as modifier 2 in both cases.
    if (c.mods == KVT_MOD_SHIFT && !c.text.empty()) e.consumed = KVT_MOD_SHIFT;
    EXPECT_EQ(encode_key(o, e), c.want);
  }
}

TEST(KeyEncoder, FollowsTerminalModesThroughCApi) {
  GhosttyTerminalOptions o{80, 24, 0};
  KvtTerminal t;
  ASSERT_EQ(kvt_terminal_new(nullptr, &o, &t), KVT_SUCCESS);
  KvtKeyEncoder enc;
  KvtKeyEvent ev;
  ASSERT_EQ(kvt_key_encoder_new(nullptr, &enc), KVT_SUCCESS);
  ASSERT_EQ(kvt_key_event_new(nullptr, &ev), KVT_SUCCESS);
  kvt_key_event_set_action(ev, KVT_KEY_PRESS);
  kvt_key_event_set_key(ev, KVT_KEY_ESCAPE);
  auto encode = [&] {
    uint8_t buf[64];
    size_t n = 0;
    // Modes are copied before each encode, so a change written between two calls shows in the next
    // result.
    kvt_key_encoder_from_terminal(enc, t);
    EXPECT_EQ(kvt_key_encode(enc, ev, buf, sizeof buf, &n), KVT_SUCCESS);
    return std::string(reinterpret_cast<char*>(buf), n);
  };
  EXPECT_EQ(encode(), "\x1b");
  kvt_terminal_write(t, reinterpret_cast<const uint8_t*>("\x1b[>1u"), 5);
  EXPECT_EQ(encode(), "\x1b[27u");
  size_t need = 0;
  // With no room at all, the call still reports the length it needs: ESC, `[`, `2`, `7` and `u`
  // make five bytes.
  EXPECT_EQ(kvt_key_encode(enc, ev, nullptr, 0, &need), KVT_OUT_OF_SPACE);
  EXPECT_EQ(need, 5u);
  kvt_key_event_free(ev);
  kvt_key_encoder_free(enc);
  kvt_terminal_free(t);
}

TEST(MouseEncoder, Formats) {
  struct Case {
    const char* name;
    uint8_t tracking, format;
    int action, button;
    uint16_t mods;
    float x, y;
    std::string want;
  };
  // Positions are pixels, divided by the 8 by 16 cell and counted from one. X10 adds 32: x 16.5 is
  // column 3, sent as 35, `#`. At x 1200.5, column 151 gives 183, two bytes in UTF-8; at x 1900,
  // column 238 would give 270, too large for a byte, so nothing is sent. In SGR, button 3 (code 2)
  // with ctrl (16) gives 18, and motion adds 32.
  const Case cases[] = {
      {"X10 press", 2, 0, 0, 1, 0, 16.5f, 32.5f, "\x1b[M ##"},
      {"X10 release", 2, 0, 1, 1, 0, 16.5f, 32.5f, "\x1b[M###"},
      {"SGR press with ctrl", 2, 2, 0, 3, KVT_MOD_CTRL, 0, 0, "\x1b[<18;1;1M"},
      {"SGR release", 2, 2, 1, 1, 0, 80, 16, "\x1b[<0;11;2m"},
      {"wheel", 2, 2, 0, 5, 0, 0, 0, "\x1b[<65;1;1M"},
      {"urxvt", 2, 3, 0, 1, 0, 8, 16, "\x1b[32;2;2M"},
      {"SGR pixels", 2, 4, 0, 1, 0, 1200.5f, 200.5f, "\x1b[<0;1201;201M"},
      {"UTF-8 wide coordinate", 2, 1, 0, 1, 0, 1200.5f, 0, "\x1b[M \xc2\xb7!"},
      {"X10 beyond 223 columns is not sent", 2, 0, 0, 1, 0, 1900, 0, ""},
      {"motion ignored by normal tracking", 2, 2, 2, 1, 0, 0, 0, ""},
      {"drag in button tracking", 3, 2, 2, 1, 0, 8, 0, "\x1b[<32;2;1M"},
      {"motion without button in any tracking", 4, 2, 2, 0, 0, 8, 0, "\x1b[<35;2;1M"},
      {"X10 mode reports presses only", 1, 0, 1, 1, 0, 0, 0, ""},
      {"no tracking", 0, 2, 0, 1, 0, 0, 0, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MouseEncoderState s;
    s.tracking = c.tracking;
    s.format = c.format;
    // This makes 300 columns, so column 238 is on the screen and its empty result comes from the
    // format's limit.
    s.screen_w = 2400;
    s.screen_h = 600;
    s.cell_w = 8;
    s.cell_h = 16;
    s.any_pressed = c.button != 0;
    MouseEvent e{c.action, c.button, c.mods, c.x, c.y};
    EXPECT_EQ(encode_mouse(s, e), c.want);
  }
}

TEST(MouseEncoder, MotionInTheSameCellIsDropped) {
  MouseEncoderState s;
  s.tracking = 4;
  s.format = 2;
  s.screen_w = 800;
  s.screen_h = 600;
  s.cell_w = 8;
  s.cell_h = 16;
  // Positions 10 and 12 both fall in the cell from 8 to 15, so the second motion is dropped; 20 is
  // in the next cell and is reported. The calls must share `s`, which remembers the last cell.
  MouseEvent e{2, 0, 0, 10, 10};
  EXPECT_FALSE(encode_mouse(s, e).empty());
  e.x = 12;
  EXPECT_TRUE(encode_mouse(s, e).empty());
  e.x = 20;
  EXPECT_FALSE(encode_mouse(s, e).empty());
}

TEST(MouseEncoder, FromTerminalPrecedence) {
  GhosttyTerminalOptions o{300, 40, 0};
  KvtTerminal t;
  ASSERT_EQ(kvt_terminal_new(nullptr, &o, &t), KVT_SUCCESS);
  KvtMouseEncoder enc;
  KvtMouseEvent ev;
  kvt_mouse_encoder_new(nullptr, &enc);
  kvt_mouse_event_new(nullptr, &ev);
  GhosttyMouseEncoderSize size{sizeof(GhosttyMouseEncoderSize), 2400, 600, 8, 16, 0, 0, 0, 0};
  ASSERT_EQ(kvt_mouse_encoder_set(enc, KVT_MOUSE_OPT_SIZE, &size), KVT_SUCCESS);
  kvt_mouse_event_set_action(ev, KVT_MOUSE_PRESS);
  kvt_mouse_event_set_button(ev, KVT_MOUSE_LEFT);
  kvt_mouse_event_set_position(ev, 1200.5f, 200.5f);
  // Modes add up from probe to probe on the one terminal: 1000 stays on throughout, and 1006 is
  // still set when 1016 is reset.
  auto probe = [&](const char* modes) {
    kvt_terminal_write(t, reinterpret_cast<const uint8_t*>(modes), std::strlen(modes));
    kvt_mouse_encoder_from_terminal(enc, t);
    uint8_t buf[64];
    size_t n = 0;
    EXPECT_EQ(kvt_mouse_encode(enc, ev, buf, sizeof buf, &n), KVT_SUCCESS);
    return std::string(reinterpret_cast<char*>(buf), n);
  };
  // Column 151 and row 13, each plus 32, are 0xb7 and `-`, sent as single raw bytes.
  EXPECT_EQ(probe("\x1b[?1000h"), "\x1b[M \xb7-");
  EXPECT_EQ(probe("\x1b[?1006h"), "\x1b[<0;151;13M");
  EXPECT_EQ(probe("\x1b[?1016h"), "\x1b[<0;1201;201M");
  EXPECT_EQ(probe("\x1b[?1016l"), "\x1b[<0;151;13M") << "the other set format takes over";
  kvt_mouse_event_free(ev);
  kvt_mouse_encoder_free(enc);
  kvt_terminal_free(t);
}
