/*
 * Follows terminal output byte by byte to find kitty graphics commands and keeps the raw bytes of
 * an image transmission still waiting for more chunks. The state machine gathers one command at a
 * time; at its terminator the command is parsed and joins the pending chunks, ends the
 * transmission or changes nothing. A reader can then take the pending chunks plus a command
 * received in part. Running out of room for them sets a flag that makes that reader fail, while
 * scanning goes on.
 */
#include "ghostty-vt/kitty_tracker.h"

#include <charconv>
#include <string_view>

namespace korvik::ghostty {

namespace {

constexpr std::uint8_t kEsc = 0x1b;
constexpr std::uint8_t kSt8 = 0x9c;
constexpr std::uint8_t kApc8 = 0x9f;

bool cancels(std::uint8_t b) { return b == 0x18 || b == 0x1a; }

}  // namespace

void KittyTracker::step_ground(std::uint8_t b) {
  if (b == kEsc) {
    state_ = State::AfterEsc;
  } else if (b == kApc8) {
    state_ = State::AfterApc;
    apc_8bit_ = true;
  } else if (b >= 0xC2 && b <= 0xF4) {
    // UTF-8 characters are followed so that their later bytes are not taken for C1 controls: in C3
    // 9F the second byte would otherwise open an APC.
    state_ = State::Utf8;
    utf8_left_ = b <= 0xDF ? 1 : b <= 0xEF ? 2 : 3;
    utf8_lo_ = 0x80;
    utf8_hi_ = 0xBF;
  } else {
    state_ = State::Ground;
  }
}

void KittyTracker::scan(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) step(b);
}

void KittyTracker::step(std::uint8_t b) {
  switch (state_) {
    case State::Ground:
      step_ground(b);
      break;
    case State::Utf8:
      if (b >= utf8_lo_ && b <= utf8_hi_) {
        if (--utf8_left_ == 0) state_ = State::Ground;
      } else {
        utf8_left_ = 0;
        step_ground(b);
      }
      break;
    case State::AfterEscC2:
      // 0xC2 with 0x80 to 0x9F is a C1 control written as UTF-8 and leaves the escape open: ESC C2
      // 85 _ still begins an APC.
      if (b >= 0x80 && b <= 0x9F) {
        state_ = State::AfterEsc;
        break;
      }
      step_ground(b);  // the 0xC2 ended the escape sequence
      break;
    case State::AfterEsc:
      if (b == kEsc) break;
      if (b == 0xC2) {
        state_ = State::AfterEscC2;
      } else if (b == '_') {
        state_ = State::AfterApc;
        apc_8bit_ = false;
      } else if (b == 'c') {
        pending_.clear();
        tracking_ = false;
        overflowed_ = false;
        state_ = State::Ground;
      } else {
        state_ = State::Ground;
      }
      break;
    case State::AfterApc:
      if (b == 'G') {
        const std::uint64_t used = pending_.size();
        // Room left for this command so that it and the pending chunks stay within kLimit
        // together; with 10 bytes left, an eleventh marks it truncated.
        allowance_ = (tracking_ && !overflowed_) ? (used >= kLimit ? 0 : kLimit - used) : kLimit;
        command_.clear();
        truncated_ = false;
        prev_esc_ = false;
        // The introducer was consumed by earlier states, so it is rebuilt in the form it arrived
        // in, two or three bytes.
        const std::uint8_t intro7[] = {kEsc, '_', 'G'};
        const std::uint8_t intro8[] = {kApc8, 'G'};
        const std::span<const std::uint8_t> intro = apc_8bit_
                                                        ? std::span<const std::uint8_t>(intro8)
                                                        : std::span<const std::uint8_t>(intro7);
        for (std::uint8_t ib : intro) {
          if (command_.size() < allowance_)
            command_.push_back(ib);
          else
            truncated_ = true;
        }
        state_ = State::Collecting;
      } else if (b == kEsc) {
        state_ = State::Skipping;
        prev_esc_ = true;
      } else if (b == kSt8) {
        state_ = State::Ground;
      } else {
        state_ = State::Skipping;
        prev_esc_ = false;
      }
      break;
    case State::Collecting: {
      if (cancels(b)) {
        command_.clear();
        state_ = State::Ground;
        break;
      }
      if (command_.size() < allowance_)
        command_.push_back(b);
      else
        truncated_ = true;
      // The terminator has been stored by now, so an untruncated command is complete. prev_esc_ is
      // updated after this test because it must describe the byte before.
      const bool ends = b == kSt8 || (b == '\\' && prev_esc_);
      prev_esc_ = b == kEsc;
      if (ends) {
        finish_command();
        command_.clear();
        state_ = State::Ground;
      }
      break;
    }
    case State::Skipping:
      if (cancels(b) || b == kSt8 || (b == '\\' && prev_esc_)) {
        state_ = State::Ground;
      } else {
        prev_esc_ = b == kEsc;
      }
      break;
  }
}

void KittyTracker::finish_command() {
  const std::string_view cmd(reinterpret_cast<const char*>(command_.data()), command_.size());
  std::size_t start = 0;
  if (cmd.size() >= 3 && cmd.substr(0, 3) == "\x1b_G")
    start = 3;
  else if (cmd.size() >= 2 && static_cast<std::uint8_t>(cmd[0]) == kApc8 && cmd[1] == 'G')
    start = 2;
  bool decided = false;
  const auto semi = start ? cmd.find(';', start) : std::string_view::npos;
  if (start && semi != std::string_view::npos) {
    const std::string_view control = cmd.substr(start, semi - start);
    // Defaults of the kitty protocol: transmit, no more chunks, direct data. Later chunks may
    // carry just m, and the default action makes them count.
    char action = 't';
    std::uint32_t more = 0;
    bool direct = true;
    bool valid = true;
    std::size_t pos = 0;
    while (pos <= control.size()) {
      auto comma = control.find(',', pos);
      if (comma == std::string_view::npos) comma = control.size();
      const std::string_view item = control.substr(pos, comma - pos);
      pos = comma + 1;
      const auto eq = item.find('=');
      // Keys are one letter, so '=' must be at index 1: "a=T,f=24,m=1" gives action T and more 1,
      // and f is passed over.
      if (eq != 1) continue;
      const char key = item[0];
      const std::string_view value = item.substr(2);
      if (key == 'a') {
        if (value.empty()) {
          valid = false;
          break;
        }
        action = value[0];
      } else if (key == 'm') {
        std::uint32_t m = 0;
        const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), m);
        if (value.empty() || ec != std::errc{} || p != value.data() + value.size()) {
          valid = false;
          break;
        }
        more = m;
      } else if (key == 't') {
        direct = value == "d";
      }
    }
    if (valid) {
      decided = true;
      if (action == 't' || action == 'T') {
        if (more != 0 && direct) {
          if (!tracking_) {
            pending_.clear();
            overflowed_ = false;
          }
          tracking_ = true;
          // A chunk is kept whole or not at all. After an overflow later chunks are dropped too,
          // until a last chunk or a reset ends the transmission.
          if (!overflowed_ && !truncated_ && pending_.size() + command_.size() <= kLimit) {
            pending_.insert(pending_.end(), command_.begin(), command_.end());
          } else {
            pending_.clear();
            overflowed_ = true;
          }
        } else {
          pending_.clear();
          tracking_ = false;
          overflowed_ = false;
        }
      }
    }
  }
  // A cut command whose control data gave no verdict may be one of several chunks; assuming an
  // overflow makes pending_parts fail instead of returning an incomplete transmission.
  if (!decided && truncated_) {
    pending_.clear();
    tracking_ = true;
    overflowed_ = true;
  }
}

VtResult<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>
KittyTracker::pending_parts(std::uint64_t budget) const {
  if (overflowed_) return std::unexpected(VtError::out_of_space());
  std::vector<std::uint8_t> collected;
  switch (state_) {
    // Before 'G' arrives command_ holds nothing of the sequence, so its opening bytes are derived
    // from the state.
    case State::AfterEsc:
      collected = {kEsc};
      break;
    case State::AfterApc:
      if (apc_8bit_)
        collected = {kApc8};
      else
        collected = {kEsc, '_'};
      break;
    case State::Collecting:
      if (truncated_) return std::unexpected(VtError::out_of_space());
      collected = command_;
      break;
    default:
      break;
  }
  std::vector<std::uint8_t> pending = tracking_ ? pending_ : std::vector<std::uint8_t>{};
  const std::uint64_t total = pending.size() + collected.size();
  // Both parts together must fit the limit and the budget, or the call fails; neither is
  // shortened. The pair keeps arrival order, complete chunks before the unfinished sequence.
  if (total > kLimit || total > budget) return std::unexpected(VtError::out_of_space());
  return std::pair{std::move(pending), std::move(collected)};
}

}  // namespace korvik::ghostty
