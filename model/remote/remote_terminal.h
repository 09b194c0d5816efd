// An attached terminal of a paired Mac as a remote pane sees it: the sink that takes the
// pane's input and size changes. The remote session implements it over its connection.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace korvik {

class RemoteTerminal {
 public:
  virtual ~RemoteTerminal() = default;
  // Errors such as "the remote terminal is not connected".
  virtual std::expected<void, std::string> send_input(std::span<const std::uint8_t> bytes) = 0;
  // Errors such as "resize needs a non-empty grid".
  virtual std::expected<void, std::string> resize(std::uint16_t cols, std::uint16_t rows) = 0;
};

}  // namespace korvik
