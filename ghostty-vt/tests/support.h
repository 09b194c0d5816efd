// Small fixtures shared by the binding tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ghostty-vt/terminal.h"

namespace korvik::ghostty::testing {

// The callbacks are moved into create, so a test observes them through variables that its lambdas
// capture by reference.
inline Terminal make_terminal(std::uint16_t cols = 20, std::uint16_t rows = 5,
                              std::uint64_t scrollback = 1'000'000,
                              TerminalCallbacks callbacks = {}) {
  auto t = Terminal::create(cols, rows, scrollback, std::move(callbacks));
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

// Borrows the characters of s without copying, so they must outlive the span.
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Copies byte for byte, embedded zeros included.
inline std::string text_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

}  // namespace korvik::ghostty::testing
