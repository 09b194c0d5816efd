// A test phone for the phone link: a Noise XX initiator with its own static key that
// writes phone frames, reads host frames and puts the parts of "terminal.view.frame"
// frames back together into a screen. It reads frames with its own JSON handling, not
// with the desktop's codec, so a fault in either is not mirrored in the other.
//
// It talks over any link::CircuitIo: memory_circuit() gives both ends of an in-memory
// circuit; a relay test hands it the phone's side of a relayed circuit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/surface_provider.h"
#include "platform/async/task.h"
#include "platform/crypto/bytes.h"
#include "platform/crypto/noise/handshake_state.h"

namespace korvik::testing {

using PhoneJson = nlohmann::ordered_json;

struct MemoryCircuit {
  std::unique_ptr<link::CircuitIo> host;
  std::unique_ptr<link::CircuitIo> phone;
};
// Both ends of one in-memory circuit; dropping an end ends the other's recv.
MemoryCircuit memory_circuit();

class PhoneCircuit;
// The phone's end of a circuit through the test relay. A thread moves what the relay
// delivers into a channel, so a receive that a select abandons loses nothing.
std::unique_ptr<link::CircuitIo> relayed_circuit(std::shared_ptr<PhoneCircuit> phone);

// A cell's style: null for the default, else the style object without "id", held once
// for all the cells of its frame (a copy per cell made the phone slower than the host).
class PhoneStyle {
 public:
  PhoneStyle() = default;
  PhoneStyle(std::nullptr_t) {}
  PhoneStyle(PhoneJson style)
      : value_(style.is_null() ? nullptr : std::make_shared<const PhoneJson>(std::move(style))) {}
  bool is_null() const { return !value_; }
  std::string dump() const { return value_ ? value_->dump() : "null"; }
  bool operator==(const PhoneStyle& o) const {
    return value_ == o.value_ || (value_ && o.value_ && *value_ == *o.value_);
  }

 private:
  std::shared_ptr<const PhoneJson> value_;
};

// One cell as the phone draws it.
struct PhoneCell {
  std::string text;  // empty: blank
  PhoneStyle style;
  int width = 1;         // 2 for a wide cell; the next cell is then covered
  bool covered = false;  // second column of a wide cell
  bool operator==(const PhoneCell&) const = default;
};
using PhoneRow = std::vector<PhoneCell>;

inline constexpr int kPhoneHistory = 20'000;  // history rows the phone keeps

// The phone's copy of one terminal view, built from whole frames.
class PhoneScreen {
 public:
  // Takes one "terminal.view.frame"; a frame is applied once all its parts are in.
  void take(const PhoneJson& frame);

  int cols = 0;
  int rows = 0;
  bool alt = false;
  PhoneJson cursor;
  PhoneJson palette;
  std::vector<PhoneRow> screen;
  std::deque<PhoneRow> history;  // oldest first, as far as the phone knows it
  std::uint64_t revision = 0;    // of the last frame applied
  std::string last_kind;
  int frames_applied = 0;
  std::vector<std::string> errors;  // what did not fit the rules

  // Row y as text, trailing blanks cut (for quick checks).
  std::string row_text(int y) const;

 private:
  void apply(const std::vector<PhoneJson>& parts);
  void place_line(PhoneRow& row, const PhoneJson& line, const std::map<int, PhoneStyle>& styles,
                  int& column);

  std::uint64_t pending_revision_ = 0;
  std::string pending_terminal_;
  std::map<int, PhoneJson> pending_;
  int pending_count_ = 0;
};

class TestPhone {
 public:
  struct Options {
    std::string prologue = "korvik-link/1";
    std::string first_payload;  // a payload in handshake message 1 (the host refuses it)
  };

  TestPhone(std::unique_ptr<link::CircuitIo> circuit, const crypto::Bytes32& static_private,
            Options options);
  TestPhone(std::unique_ptr<link::CircuitIo> circuit, const crypto::Bytes32& static_private);
  ~TestPhone();

  static crypto::Bytes32 random_key();
  static crypto::Bytes32 public_key_of(const crypto::Bytes32& static_private);
  crypto::Bytes32 public_key() const;

  // Runs the three handshake messages; false when the host answered nothing usable.
  async::Task<bool> handshake(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Encrypts a frame for sending later (to replay, reorder or tamper with it).
  crypto::Bytes seal(std::string_view frame);
  async::Task<void> send_raw(crypto::Bytes message);
  async::Task<void> send(std::string_view frame);
  async::Task<void> send_json(const PhoneJson& frame);

  // The next host frame; none on a time-out, at the end of the circuit or for a message
  // that does not decrypt or is not a JSON object. View frames also go to screen().
  async::Task<std::optional<PhoneJson>> recv(
      std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Frames until one of this type (the others are kept in skipped()).
  async::Task<std::optional<PhoneJson>> recv_type(
      std::string_view type, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Whether the host ended the circuit within the time (frames read meanwhile are kept).
  async::Task<bool> ended(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Gives up the circuit.
  void hang_up();

  PhoneScreen& screen() { return screen_; }
  std::vector<PhoneJson>& skipped() { return skipped_; }

 private:
  std::unique_ptr<link::CircuitIo> circuit_;
  crypto::Bytes32 key_;
  Options options_;
  std::optional<crypto::noise::TransportState> transport_;
  PhoneScreen screen_;
  std::vector<PhoneJson> skipped_;
  bool circuit_ended_ = false;
};

}  // namespace korvik::testing
