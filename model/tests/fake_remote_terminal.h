// A remote terminal that records what a pane sends it.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "model/remote/remote_terminal.h"

namespace korvik::testing_fakes {

// Both calls record their arguments before they look at the fail flag, so a test can also see what
// a refused call carried.
class FakeRemoteTerminal final : public RemoteTerminal {
 public:
  std::expected<void, RemoteError> send_input(std::span<const std::uint8_t> bytes) override {
    std::lock_guard l(lock);
    // Bytes of successive calls run together here; input_calls tells how many calls brought them.
    input.append(bytes.begin(), bytes.end());
    ++input_calls;
    if (fail) return std::unexpected(RemoteError::closed("the remote terminal is not connected"));
    return {};
  }
  std::expected<void, RemoteError> resize(std::uint16_t cols, std::uint16_t rows) override {
    std::lock_guard l(lock);
    resizes.emplace_back(cols, rows);
    if (fail) return std::unexpected(RemoteError::bad_terminal("resize needs a non-empty grid"));
    return {};
  }

  // Guards the fields below while calls may arrive from another thread.
  std::mutex lock;
  std::string input;
  int input_calls = 0;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes;
  bool fail = false;
};

}  // namespace korvik::testing_fakes
