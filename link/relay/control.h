// The relay's control messages on the phone link's sockets: one JSON object per text
// WebSocket message, tagged by "type". Binary messages (a circuit's Noise messages) are
// not controls.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "platform/codec/strict_json.h"

namespace korvik::link_relay {

struct Control {
  struct Register {
    std::uint8_t protocol = 5;
    std::string slot;
    std::string ticket;
    friend bool operator==(const Register&, const Register&) = default;
  };
  struct Registered {
    std::uint32_t lease_seconds = 0;
    friend bool operator==(const Registered&, const Registered&) = default;
  };
  struct Incoming {
    std::string circuit;
    std::string lane;
    std::uint64_t generation = 0;
    std::string join_ticket;
    friend bool operator==(const Incoming&, const Incoming&) = default;
  };
  struct Join {
    std::uint8_t protocol = 5;
    std::string slot;
    std::string circuit;
    std::string lane;
    std::uint64_t generation = 0;
    std::string ticket;
    std::string role;
    friend bool operator==(const Join&, const Join&) = default;
  };
  struct Ready {
    std::string circuit;
    std::string lane;
    std::uint64_t generation = 0;
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Ping {
    std::uint64_t nonce = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct Pong {
    std::uint64_t nonce = 0;
    friend bool operator==(const Pong&, const Pong&) = default;
  };
  struct Error {
    std::string code;
    std::string message;  // empty when absent
    bool retryable = false;
    friend bool operator==(const Error&, const Error&) = default;
  };
  // Any other "type": nothing of the message is kept.
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  using Value =
      std::variant<Register, Registered, Incoming, Join, Ready, Ping, Pong, Error, Unknown>;
  Value value;

  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const Control&, const Control&) = default;
};

// The version of the relay protocol written in every register and join.
inline constexpr std::uint8_t kRelayProtocol = 5;

namespace control_codec {

// Compact JSON, "type" first and then the fields in declaration order.
std::string encode(const Control& control);

// Object form or array form (tag first, then the fields by position); unknown members
// are skipped, a known one twice fails, nesting stops at 127 levels. The error's text is
// for diagnosis only: callers replace it with a fixed text of their own.
std::expected<Control, codec::ReadError> decode(std::string_view text);

}  // namespace control_codec

}  // namespace korvik::link_relay
