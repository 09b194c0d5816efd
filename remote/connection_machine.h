// The connection of one remote session to its Mac as a state machine without I/O: the
// manager feeds it one event with the session clock's time and carries out the effects
// it answers with, in their order. It owns the phase, the back-off, the attempt numbers
// and the generation that tells current job results from stale ones.
//
//   auto effects = machine.step(MachineEvent{MachineEvent::Start{}}, now_ms);
//   for (auto& e : effects) ...  // MintTicket {1}, after Show "connecting…"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/core_api/core_err.h"
#include "model/core_api/records.h"
#include "model/i18n/message_id.h"
#include "remote/session_status.h"

namespace korvik::remote {

struct MachineEvent {
  struct Start {};
  struct ConnectSucceeded {
    std::uint32_t generation = 0;
  };
  struct ConnectionFailed {
    std::string error;
    std::uint32_t generation = 0;
  };
  struct TicketReady {
    std::variant<TicketFile, CoreErr> outcome;
    std::uint32_t generation = 0;
  };
  struct RetryDue {};
  struct MacOffline {};
  struct MacOnline {};
  struct LastTerminalEnded {};
  struct Shutdown {};
  std::variant<Start, ConnectSucceeded, ConnectionFailed, TicketReady, RetryDue, MacOffline,
               MacOnline, LastTerminalEnded, Shutdown>
      value;
};

struct MachineEffect {
  struct MintTicket {
    std::uint32_t generation = 0;
    bool operator==(const MintTicket&) const = default;
  };
  struct Connect {
    std::string ticket;  // the path of the minted ticket file
    std::uint32_t generation = 0;
    bool operator==(const Connect&) const = default;
  };
  struct ScheduleRetry {
    std::uint64_t at_ms = 0;
    bool operator==(const ScheduleRetry&) const = default;
  };
  struct Show {
    i18n::MessageId message{};
    bool operator==(const Show&) const = default;
  };
  // Of that generation, or of any when absent.
  struct Disconnect {
    std::optional<std::uint32_t> generation;
    bool operator==(const Disconnect&) const = default;
  };
  std::variant<MintTicket, Connect, ScheduleRetry, Show, Disconnect> value;
  bool operator==(const MachineEffect&) const = default;
};

// A connection that lasts this long forgets the failures before it.
inline constexpr std::uint64_t kForgetFailuresAfterMs = 10'000;

class ConnectionMachine {
 public:
  std::vector<MachineEffect> step(MachineEvent event, std::uint64_t now_ms);
  // A session brought back before its thread ended: a fresh machine that keeps counting
  // generations, so results of the old attempts stay stale.
  static ConnectionMachine revived(const ConnectionMachine& old) {
    ConnectionMachine m;
    m.generation_ = old.generation_;
    return m;
  }

  const ConnectionPhase& phase() const { return phase_; }
  const std::optional<std::string>& last_error() const { return last_error_; }
  std::uint32_t generation() const { return generation_; }
  std::uint32_t failures() const { return failures_; }
  bool ticket_minted() const { return ticket_minted_; }
  bool online() const { return online_; }
  std::optional<std::uint64_t> connected_since() const { return connected_since_; }

 private:
  void begin_attempt(std::uint32_t attempt);
  void fail(std::string error, std::uint64_t now_ms, std::vector<MachineEffect>& effects);

  std::optional<std::uint64_t> connected_since_;
  std::optional<std::string> last_error_;
  ConnectionPhase phase_;
  std::uint32_t generation_ = 0;
  std::uint32_t failures_ = 0;
  bool ticket_minted_ = false;
  bool online_ = true;
};

namespace remote_session {

// 1 s doubled per attempt after the first, at most 30 s; attempt 0 counts as 1.
std::uint64_t reconnect_delay_ms(std::uint32_t attempt);

// The file a session's connect tickets are minted under: "connect-<slug>.ticket" of the
// machine id in lower case, the slug cut to 49 bytes.
std::string connect_ticket_name(std::string_view machine_id);
// Each character but a-z, 0-9, "-", "." and "_" becomes one "-".
std::string slugify(std::string_view text);

}  // namespace remote_session

}  // namespace korvik::remote
