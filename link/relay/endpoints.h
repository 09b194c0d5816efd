// The small pure pieces under the relay connections: the relay error with its retry rule
// and log reason, the relay and circuit URLs, short ids for log lines, the retry
// schedule, the renewal delay and the relay client's time limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/net/url.h"
#include "platform/net/websocket.h"

namespace korvik::link_relay {

// Why a relay connection, registration or circuit failed. Keeps no text of the network,
// TLS or WebSocket failure underneath.
struct RelayError {
  // A refusal: the relay's error code, or "http-" and the upgrade's HTTP status.
  struct Rejected {
    bool retryable = false;
    std::string code;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  struct Timeout {
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  // One of the fixed texts below.
  struct Invalid {
    std::string message;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  // A failed ticket mint.
  struct Other {
    bool retryable = false;
    std::string message;
    friend bool operator==(const Other&, const Other&) = default;
  };
  using Value = std::variant<Rejected, Closed, Timeout, Invalid, Other>;
  Value value;

  static RelayError rejected(bool retryable, std::string code) {
    return {Rejected{retryable, std::move(code)}};
  }
  static RelayError closed() { return {Closed{}}; }
  static RelayError timeout() { return {Timeout{}}; }
  static RelayError invalid(std::string_view message) { return {Invalid{std::string(message)}}; }
  static RelayError other(bool retryable, std::string message) {
    return {Other{retryable, std::move(message)}};
  }

  // An upgrade answered with another status is Rejected (retryable for 429 and 5xx), a
  // URL the client refused is Invalid "relay URL is invalid", anything else Closed.
  static RelayError from_websocket_error(net::WsError error);

  // Rejected: its flag, never for the four final relay codes; Closed and Timeout: yes;
  // Invalid: no; Other: its flag.
  bool is_retryable() const;
  // For log lines: the code, "closed", "timeout", "url" or the message.
  std::string reason() const;

  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const RelayError&, const RelayError&) = default;
};

namespace messages {
inline constexpr std::string_view kUrlInvalid = "relay URL is invalid";
inline constexpr std::string_view kSchemeUnsupported = "relay URL scheme is unsupported";
inline constexpr std::string_view kUnencrypted = "relay URL would send the ticket unencrypted";
inline constexpr std::string_view kNotRegistered = "relay did not answer register with registered";
inline constexpr std::string_view kInvalidControl = "invalid relay control message";
inline constexpr std::string_view kBinaryBeforeReady =
    "relay sent binary data before the circuit was ready";
inline constexpr std::string_view kBadTicketHeader = "ticket is not a valid header";
}  // namespace messages

// The relay client's time limits; tests shorten them.
struct RelayLimits {
  std::chrono::milliseconds connect{10'000};  // TCP, TLS and upgrade together
  std::chrono::milliseconds answer{10'000};   // "registered" after register, "ready" after join
  std::chrono::milliseconds retire{5'000};    // a replaced registration serves this much longer
  std::chrono::milliseconds close{1'000};     // sending our Close frame
};

// The service's relay URL as a "ws" or "wss" URL: schemes ws/http/relay+ws and
// wss/https/relay+wss (any case), "ws" only for this machine, "/v1/relay" for an empty
// path, no query or fragment.
std::expected<net::Url, RelayError> normalize_url(std::string_view text);

// A circuit's URL: "/v1/circuits/<id>" for a registration URL under "/v1/slots/", else
// the registration URL itself.
net::Url circuit_url(const net::Url& registration, std::string_view circuit);

// The first 8 characters (code points) of an id, for log lines.
std::string short_id(std::string_view id);

// The wait before renewing: the ticket's lifetime (expiry less the issue time, or less
// now without claims; 0 when not later) gives max(lifetime - 20 s, lifetime / 2, 1 s).
std::chrono::duration<double> renew_after(std::optional<std::uint64_t> issued_at,
                                          std::uint64_t expires_at, std::uint64_t now);

// The retry schedule: 100, 200, 400 and 800 ms, then a pause of 2^cycle seconds (at most
// 30 s), and round again.
class RelayBackoff {
 public:
  std::chrono::nanoseconds next_delay();
  void reset();

 private:
  std::chrono::nanoseconds delay_ = std::chrono::milliseconds(100);
  std::uint32_t step_ = 0;
  std::uint32_t cycle_ = 0;
};

// The process-wide TLS set-up, once, before the first relay connection.
void ensure_tls_provider();

}  // namespace korvik::link_relay
