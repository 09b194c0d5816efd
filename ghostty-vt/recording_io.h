// A pane input that keeps what a session writes and the sizes it asks for, for the
// program's own self-checks ("--smoke") and for tests; any thread may write while
// another reads. The self-checks ship in the program, so this lives beside SessionIo
// rather than under testing/.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ghostty-vt/session_io.h"

namespace korvik {

class RecordingIo final : public SessionIo {
 public:
  // A requested size: columns, rows, cell width and cell height in pixels.
  using Size = std::array<std::uint32_t, 4>;

  void write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    writes_.emplace_back(bytes.begin(), bytes.end());
  }
  std::expected<void, ghostty::SessionError> resize(std::uint16_t cols, std::uint16_t rows,
                                                    std::uint32_t cell_width,
                                                    std::uint32_t cell_height) override {
    std::lock_guard lock(mutex_);
    resizes_.push_back({cols, rows, cell_width, cell_height});
    if (fail_resizes_) return std::unexpected(ghostty::SessionError{"resize failed", "peer gone"});
    return {};
  }
  bool has_exited() override { return false; }

  // Every write so far, one entry each.
  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // Every write so far, joined.
  std::string written() const {
    std::lock_guard lock(mutex_);
    return joined();
  }
  // What was written since the last take, joined.
  std::string take() {
    std::lock_guard lock(mutex_);
    std::string all = joined();
    writes_.clear();
    return all;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    writes_.clear();
  }
  std::vector<Size> resizes() const {
    std::lock_guard lock(mutex_);
    return resizes_;
  }
  // While set, a resize is recorded and then fails as a gone peer's would.
  void fail_resizes(bool fail) {
    std::lock_guard lock(mutex_);
    fail_resizes_ = fail;
  }

 private:
  std::string joined() const {
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
  std::vector<Size> resizes_;
  bool fail_resizes_ = false;
};

}  // namespace korvik
