// An attached terminal of a paired Mac as a remote pane sees it: the sink that takes the
// pane's input and size changes. The remote session implements it over its connection.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "model/remote/remote_error.h"

namespace korvik {

class RemoteTerminal {
 public:
  virtual ~RemoteTerminal() = default;
  // Closed: "the remote terminal is not connected".
  virtual std::expected<void, RemoteError> send_input(std::span<const std::uint8_t> bytes) = 0;
  // BadTerminal: "resize needs a non-empty grid"; Closed as send_input.
  virtual std::expected<void, RemoteError> resize(std::uint16_t cols, std::uint16_t rows) = 0;
};

}  // namespace korvik
