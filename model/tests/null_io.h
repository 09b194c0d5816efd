// A pane input that takes everything and goes nowhere, for terminals fed by a test.
#pragma once

#include "ghostty-vt/session_io.h"

namespace korvik::test_io {

class NullIo final : public SessionIo {
 public:
  void write(std::span<const std::uint8_t>) override {}
  std::expected<void, ghostty::SessionError> resize(std::uint16_t, std::uint16_t, std::uint32_t,
                                                    std::uint32_t) override {
    return {};
  }
  bool has_exited() override { return false; }
};

}  // namespace korvik::test_io
