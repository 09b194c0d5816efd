// Watches a pane's output for kitty graphics commands, so that a chunked image
// transmission still in progress, and a command cut off at the end of the output seen
// so far, can be put at the end of a screen replay.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ghostty-vt/vt_error.h"

namespace korvik::ghostty {

class KittyTracker {
 public:
  static constexpr std::uint64_t kLimit = 13'595'480;

  void scan(std::span<const std::uint8_t> bytes);
  void step(std::uint8_t b);
  bool ground() const { return state_ == State::Ground; }
  // (pending transmission, command being collected), or OutOfSpace when they cannot
  // be replayed whole within the limit and the budget.
  VtResult<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> pending_parts(
      std::uint64_t budget) const;

  bool tracking() const { return tracking_; }
  bool overflowed() const { return overflowed_; }
  const std::vector<std::uint8_t>& pending() const { return pending_; }
  bool collecting() const { return state_ == State::Collecting; }
  // The command being collected (empty unless collecting).
  const std::vector<std::uint8_t>& command() const { return command_; }

  bool operator==(const KittyTracker&) const = default;

 private:
  // AfterEscC2: a 0xC2 after ESC, which with a byte 0x80-0x9F is a C1 control written in
  // UTF-8, dropped by the engine.
  enum class State : std::uint8_t {
    Ground,
    Utf8,
    AfterEsc,
    AfterEscC2,
    AfterApc,
    Collecting,
    Skipping
  };

  void step_ground(std::uint8_t b);
  void finish_command();

  std::vector<std::uint8_t> pending_;
  bool tracking_ = false;
  bool overflowed_ = false;

  State state_ = State::Ground;
  std::uint8_t utf8_left_ = 0;
  std::uint8_t utf8_lo_ = 0x80;
  std::uint8_t utf8_hi_ = 0xBF;
  bool apc_8bit_ = false;
  std::vector<std::uint8_t> command_;
  std::uint64_t allowance_ = 0;
  bool truncated_ = false;
  bool prev_esc_ = false;
};

}  // namespace korvik::ghostty
