// The small stream scanners that output processing runs over every chunk before the
// engine parses it. Each keeps its state across chunks, so a sequence split over two
// chunks is seen as if it had arrived whole.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ghostty-vt/kitty_tracker.h"

namespace korvik::ghostty {

// The end of the longest run from `p` that leaves a scanner in its ground state as it
// was: ASCII bytes other than ESC, and whole well-formed UTF-8 characters (a C1 control
// is never part of one). With `esc_ends` false ESC is taken into the run as well. `wide`
// lets it check 32 bytes at a time where the CPU has AVX2 (false checks sixteen).
const std::uint8_t* quiet_run(const std::uint8_t* p, const std::uint8_t* end, bool esc_ends,
                              bool wide = true);

// The bytes of the escape sequence or UTF-8 character still open at the end of the
// output seen so far, so a replay can end with them and the live bytes that follow
// continue it.
struct PendingSequence {
  static constexpr std::size_t kMaxCapture = 0xFFFFF;

  // The engine parser's states; the four whose bytes are string data come last.
  enum class State : std::uint8_t {
    Ground,
    Escape,
    EscapeIntermediate,
    CsiEntry,
    CsiIntermediate,
    CsiParam,
    CsiIgnore,
    DcsEntry,
    DcsParam,
    DcsIntermediate,
    DcsPassthrough,
    DcsIgnore,
    OscString,
    String,  // SOS, PM or APC
  };

  std::vector<std::uint8_t> capture;
  bool overflow = false;
  State state = State::Ground;
  std::uint8_t utf8_left = 0;
  std::uint8_t next_lo = 0x80;
  std::uint8_t next_hi = 0xBF;
  std::uint8_t string_utf8 = 0;  // continuation bytes still expected inside a string
  // A 0xC2 inside a sequence: with a byte 0x80-0x9F after it, a C1 control written in
  // UTF-8, which the engine drops.
  bool sequence_c2 = false;

  void scan(std::span<const std::uint8_t> bytes);
  void step(std::uint8_t b);
  bool ground() const { return state == State::Ground && utf8_left == 0; }
  // What bulk steps over quiet runs and plain CSI sequences leave behind: `tail` is
  // what the last of them leaves captured.
  void settle_bulk(std::span<const std::uint8_t> tail, bool took_csi);

  bool operator==(const PendingSequence&) const = default;

 private:
  void empty();
  void append(std::uint8_t b);
  void advance(std::uint8_t b);
  bool in_string() const { return state >= State::DcsPassthrough; }
  // Inside an escape, CSI or DCS sequence before its string.
  bool in_sequence() const { return state != State::Ground && !in_string(); }
};

// Recognises the control sequences whose effect the engine does not expose: DECSCUSR
// (whether the program chose a cursor shape) and the sequences that may change the mouse
// modes. It follows the engine's parser states, strings included, so bytes inside an OSC,
// DCS or APC string are data here as they are to the engine.
struct ControlScanner {
  bool cursor_shape_set = false;

  // Scans a chunk; true when it held a sequence that may have changed the mouse modes.
  bool scan(std::span<const std::uint8_t> bytes);
  bool step(std::uint8_t b);
  bool ground() const { return state_ == State::Ground && utf8_left_ == 0; }

  bool operator==(const ControlScanner& o) const;

 private:
  enum class State : std::uint8_t {
    Ground,
    Escape,
    EscapeIntermediate,
    Csi,
    Ignore,
    Dcs,  // DCS before its final byte
    String,
    OscString,
  };
  void start_csi();
  void c1(std::uint8_t b);
  void sequence_byte(std::uint8_t b, bool& mouse);
  void finish(std::uint8_t final_byte, bool& mouse);
  void drop_utf8() {
    utf8_left_ = 0;
    utf8_lo_ = 0x80;
    utf8_hi_ = 0xbf;
  }

  State state_ = State::Ground;
  std::uint8_t utf8_left_ = 0;
  std::uint8_t utf8_lo_ = 0x80;
  std::uint8_t utf8_hi_ = 0xbf;
  std::uint8_t string_utf8_ = 0;
  bool sequence_c2_ = false;    // as PendingSequence::sequence_c2
  std::uint8_t dcs_phase_ = 0;  // 0 first byte, 1 parameters, 2 intermediates
  bool private_marker_ = false;
  bool other_marker_ = false;
  std::uint8_t intermediate_ = 0;
  bool many_intermediates_ = false;
  bool colon_ = false;  // among the parameters the engine keeps: the sequence is ignored
  std::uint32_t value_ = 0;
  bool has_digit_ = false;
  std::uint16_t params_ = 0;
  std::uint32_t first_ = 0;
  bool first_given_ = false;
  bool mouse_param_ = false;
};

// Runs the three scanners over a chunk in one pass, stepping over quiet runs in bulk
// while all three are in their ground states. The result is the same as each scanner's
// own `scan` over the chunk; true when the control scanner's would be. `wide` lets the
// bulk steps use 32-byte vectors where the CPU has them (false runs the 16-byte steps).
bool scan_output(KittyTracker& tracker, PendingSequence& pending, ControlScanner& controls,
                 std::span<const std::uint8_t> bytes, bool wide = true);

}  // namespace korvik::ghostty
