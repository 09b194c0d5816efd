// Turns a mouse action into a report in the encoding the program selected
// (X10, UTF-8, SGR, urxvt, SGR with pixel positions) and filters it by the
// tracking mode (X10 presses only, press/release, drag, any motion).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvik::vt {

struct MouseEncoderState {
  uint8_t tracking = 0;  // 0 none, 1 X10, 2 normal, 3 button, 4 any
  uint8_t format = 0;    // 0 X10, 1 UTF-8, 2 SGR, 3 urxvt, 4 SGR pixels
  uint32_t screen_w = 0, screen_h = 0, cell_w = 1, cell_h = 1;
  bool any_pressed = false;
  bool track_cell = true;
  std::optional<std::pair<uint32_t, uint32_t>> last_cell;
};

struct MouseEvent {
  int action = 0;  // 0 press, 1 release, 2 motion
  int button = 0;  // 0 none, 1-11 xterm buttons
  uint16_t mods = 0;
  float x = 0, y = 0;
};

// Empty when the event is not reported.
std::string encode_mouse(MouseEncoderState& s, const MouseEvent& e);

}  // namespace korvik::vt
