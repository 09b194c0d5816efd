// What the relay client takes from the link host: fresh link tickets, a receiver for
// joined circuits, and the clock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "link/surface_provider.h"
#include "platform/async/task.h"

namespace korvik::link_relay {

struct LinkTicket {
  std::string ticket;
  std::string relay_url;  // as the service gave it
  std::uint64_t expires_at_unix = 0;
};

struct TicketError {
  bool retryable = false;
  std::string code;
};

// Mints one link ticket per registration attempt. Shared by the loop's attempts.
class TicketSource {
 public:
  virtual ~TicketSource() = default;
  virtual async::Task<std::expected<LinkTicket, TicketError>> mint() = 0;
};

// Takes over each ready circuit (the link host starts a host session on it). Returns at
// once; called from the join's task.
class CircuitHandler {
 public:
  virtual ~CircuitHandler() = default;
  virtual void on_circuit(std::unique_ptr<link::CircuitIo> circuit) = 0;
};

}  // namespace korvik::link_relay

namespace korvik::link_host {

// Whole Unix seconds of the system clock; 0 before 1970.
std::uint64_t unix_now();

}  // namespace korvik::link_host
