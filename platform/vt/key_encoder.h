// Turns a key event into the bytes a program expects: legacy xterm
// sequences, modifyOtherKeys-style CSI u when the program asked for it
// (CSI > 4 ; n m), and the kitty keyboard protocol when it pushed flags.
#pragma once

#include <cstdint>
#include <string>

namespace korvik::vt {

class Terminal;

struct KeyEvent {
  int action = 1;  // 0 release, 1 press, 2 repeat
  uint32_t key = 0;
  uint16_t mods = 0;  // shift 1, ctrl 2, alt 4, super 8
  uint16_t consumed = 0;
  bool composing = false;
  uint32_t unshifted = 0;
  std::string text;
};

struct KeyEncoderOptions {
  bool cursor_keys = false;  // DECCKM
  bool keypad = false;       // DECKPAM
  uint8_t kitty_flags = 0;
  uint8_t modify_other = 0;
  bool lnm = false;
  bool backarrow_bs = false;  // DECBKM: Backspace sends BS, ctrl-Backspace DEL
  bool alt_esc = true;
  static KeyEncoderOptions from(const Terminal& t);
};

std::string encode_key(const KeyEncoderOptions& o, const KeyEvent& e);

}  // namespace korvik::vt
