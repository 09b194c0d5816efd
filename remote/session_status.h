// What the rest of the program sees of a remote session: its connection phase, the
// status the manager publishes, why it stopped reconnecting, and which terminal of the
// Mac a pane shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "model/i18n/message_id.h"

namespace korvik::remote {

struct ConnectionPhase {
  struct Disconnected {
    bool operator==(const Disconnected&) const = default;
  };
  struct Connecting {
    std::uint32_t attempt = 1;
    bool operator==(const Connecting&) const = default;
  };
  struct Connected {
    bool operator==(const Connected&) const = default;
  };
  struct Reconnecting {
    std::uint32_t attempt = 1;
    std::uint64_t retry_at_ms = 0;  // session clock
    bool operator==(const Reconnecting&) const = default;
  };
  struct Offline {
    bool operator==(const Offline&) const = default;
  };
  struct Ended {
    bool operator==(const Ended&) const = default;
  };
  std::variant<Disconnected, Connecting, Connected, Reconnecting, Offline, Ended> value;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  bool operator==(const ConnectionPhase&) const = default;
};

// Why a session stops reconnecting.
struct TrustError {
  // The Mac's words asking this PC to request access again.
  struct NeedsPairing {
    std::string text;
    bool operator==(const NeedsPairing&) const = default;
  };
  // The Mac presented another key than the one pinned in its link.
  struct FingerprintMismatch {
    std::string expected;
    std::string got;
    bool operator==(const FingerprintMismatch&) const = default;
  };
  std::variant<NeedsPairing, FingerprintMismatch> value;
  bool operator==(const TrustError&) const = default;
};

struct SessionStatus {
  ConnectionPhase phase;
  std::optional<i18n::MessageId> shown;  // absent once connected
  std::optional<std::string> reason;     // the last connection failure
  std::optional<TrustError> error;
  std::optional<std::string> save_error;    // recording an enrollment failed
  std::optional<std::string> attach_error;  // opening or attaching a terminal failed
  bool finished = false;
  bool operator==(const SessionStatus&) const = default;
};

// Which terminal of the Mac a pane shows.
struct TerminalTarget {
  struct First {
    bool operator==(const First&) const = default;
  };
  struct Terminal {
    std::string id;
    bool operator==(const Terminal&) const = default;
  };
  struct New {
    bool operator==(const New&) const = default;
  };
  std::variant<First, Terminal, New> value;
  bool operator==(const TerminalTarget&) const = default;
};

}  // namespace korvik::remote
