// What a remote session sends to the pane that shows one of its terminals.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace korvik {

struct RemotePaneEvent {
  struct Reset {
    std::uint16_t cols, rows;
  };
  // The bytes that rebuild the remote screen at attach; never merged with output.
  struct Replay {
    std::vector<std::uint8_t> bytes;
  };
  struct Output {
    std::vector<std::uint8_t> bytes;
  };
  struct Status {};
  struct Retarget {
    std::string target;
  };
  struct Ended {};
  std::variant<Reset, Replay, Output, Status, Retarget, Ended> value;
};

}  // namespace korvik
