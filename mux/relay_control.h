// The control messages the relay transport exchanges with the relay service, each alone
// in one WebSocket text message. This program sends connect, join and pong; the codec
// writes and reads all ten kinds. Writing is compact with every field; reading takes the
// tag anywhere in an object (or first in an array form), drops unknown members and
// nests at most 127 levels.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "mux/secret_text.h"
#include "platform/codec/strict_json.h"

namespace korvik::mux {

enum class RelayRole { Daemon, Client };

// The JSON field table of each kind: one description serves writer and reader.
#define KORVIK_RELAY_KIND(Type, tag_text)               \
  static constexpr std::string_view tag = tag_text;     \
  static constexpr std::string_view debug_name = #Type; \
  friend bool operator==(const Type&, const Type&) = default

struct RelayControl {
  struct Register {
    std::uint8_t protocol = 5;
    std::string slot;
    SecretText ticket;
    KORVIK_RELAY_KIND(Register, "register");
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("protocol", s.protocol);
      f("slot", s.slot);
      f("ticket", s.ticket);
    }
  };
  struct Registered {
    std::uint32_t lease_seconds = 0;
    KORVIK_RELAY_KIND(Registered, "registered");
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("lease_seconds", s.lease_seconds);
    }
  };
  struct Connect {
    std::uint8_t protocol = 5;
    std::string slot;
    SecretText ticket;
    std::string lane;  // a token per physical link, not a lane name
    std::uint64_t generation = 0;
    KORVIK_RELAY_KIND(Connect, "connect");
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("protocol", s.protocol);
      f("slot", s.slot);
      f("ticket", s.ticket);
      f("lane", s.lane);
      f("generation", s.generation);
    }
  };
  struct Allocated {
    std::string circuit;
    std::string lane;
    std::uint64_t generation = 0;
    SecretText join_ticket;
    KORVIK_RELAY_KIND(Allocated, "allocated");
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("circuit", s.circuit);
      f("lane", s.lane);
      f("generation", s.generation);
      f("join_ticket", s.join_ticket);
    }
  };
  struct Incoming {
    std::string circuit;
    std::string lane;
    std::uint64_t generation = 0;
    SecretText join_ticket;
    KORVIK_RELAY_KIND(Incoming, "incoming");
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("circuit", s.circuit);
      f("lane", s.lane);
      f("generation", s.generation);
      f("join_ticket", s.join_ticket);
    }
  };
  struct Join {
    std::uint8_t protocol = 5;
    std::string slot;
    std::string circuit;
    std::string lane;
    std::uint64_t generation = 0;
    SecretText ticket;
    RelayRole role = RelayRole::Client;
    KORVIK_RELAY_KIND(Join, "join");
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("protocol", s.protocol);
      f("slot", s.slot);
      f("circuit", s.circuit);
      f("lane", s.lane);
      f("generation", s.generation);
      f("ticket", s.ticket);
      f("role", s.role);
    }
  };
  struct Ready {
    std::string circuit;
    std::string lane;
    std::uint64_t generation = 0;
    KORVIK_RELAY_KIND(Ready, "ready");
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("circuit", s.circuit);
      f("lane", s.lane);
      f("generation", s.generation);
    }
  };
  struct Ping {
    std::uint64_t nonce = 0;
    KORVIK_RELAY_KIND(Ping, "ping");
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("nonce", s.nonce);
    }
  };
  struct Pong {
    std::uint64_t nonce = 0;
    KORVIK_RELAY_KIND(Pong, "pong");
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("nonce", s.nonce);
    }
  };
  // A missing "message" reads as "" and a missing "retryable" as false.
  struct Error {
    std::string code;
    std::string message;
    bool retryable = false;
    KORVIK_RELAY_KIND(Error, "error");
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("code", s.code);
      f("message", s.message);
      f("retryable", s.retryable);
    }
  };

  std::variant<Register, Registered, Connect, Allocated, Incoming, Join, Ready, Ping, Pong, Error>
      value;

  void to_json(std::string& out) const;
  std::string to_json_string() const;

  friend bool operator==(const RelayControl&, const RelayControl&) = default;
};

#undef KORVIK_RELAY_KIND

}  // namespace korvik::mux

namespace korvik::mux_wire {

// One message from the text of one WebSocket message; only white space may follow it.
std::expected<mux::RelayControl, codec::ReadError> parse_relay_control(std::string_view bytes);

}  // namespace korvik::mux_wire
