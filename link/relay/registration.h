// Keeping the link slot registered at the relay: one attempt at a time (ticket, connect,
// register), the serving of each live registration (pings, the relay's pings answered,
// circuits announced), the retirement of a replaced one, the join of every announced
// circuit, and the loop that drives them with renewal and retry.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "link/relay/endpoints.h"
#include "link/relay/host_services.h"
#include "link/relay/socket.h"
#include "platform/async/channel_mpsc.h"
#include "platform/async/channel_oneshot.h"
#include "platform/async/runtime.h"

namespace korvik::link_relay {

struct LiveRegistration {
  RelaySocket socket;  // open and registered
  net::Url url;        // the normalised registration URL
  std::uint32_t lease_seconds = 0;
  async::Instant renew_at;
};

struct CircuitAnnouncement {
  net::Url url;  // of the registration that announced it
  std::string circuit;
  std::string lane;
  std::string join_ticket;
  std::uint64_t generation = 0;
};

struct RegistrationEvent {
  struct AttemptDone {
    std::expected<LiveRegistration, RelayError> outcome;
  };
  struct CircuitAnnounced {
    CircuitAnnouncement announcement;
  };
  struct RegistrationLost {
    RelayError error;
    std::uint64_t registration_id = 0;
  };
  std::variant<AttemptDone, CircuitAnnounced, RegistrationLost> value;
};

using EventSender = async::mpsc::UnboundedSender<RegistrationEvent>;
struct StopValue {};
using StopSender = async::oneshot::Sender<StopValue>;
using StopReceiver = async::oneshot::Receiver<StopValue>;

// The keep-alive period of a registration: max(lease, 3) / 3 whole seconds.
std::chrono::seconds ping_period(std::uint32_t lease_seconds);

// Sends exactly one AttemptDone.
async::Task<void> register_attempt(std::string slot, std::shared_ptr<TicketSource> source,
                                   EventSender events, RelayLimits limits);
// Sends at most one RegistrationLost (never after a stop or a shutdown) and a
// CircuitAnnounced per announcement.
async::Task<void> serve_registration(LiveRegistration registration, EventSender events,
                                     Shutdown shutdown, std::uint64_t registration_id,
                                     StopReceiver stop, RelayLimits limits);
// Stops a replaced registration once its successor has served for `limits.retire`.
async::Task<void> delayed_stop(StopSender stop, RelayLimits limits);
// Joins one announced circuit and hands it to the handler; a failure is logged, a
// shutdown abandons it silently.
async::Task<void> join_circuit(std::string slot, CircuitAnnouncement announcement,
                               std::shared_ptr<CircuitHandler> handler, Shutdown shutdown,
                               RelayLimits limits);

// Joins of announced circuits under way at once in one loop; each also ends on its own
// deadline. Beyond it the oldest pending join is dropped (and that logged once).
inline constexpr std::size_t kMaxPendingJoins = 16;

class RegistrationLoop {
 public:
  RegistrationLoop(std::string slot, std::shared_ptr<TicketSource> source,
                   std::shared_ptr<CircuitHandler> handler, Shutdown host_stop,
                   RelayLimits limits = {});

  // Until the host's stop signal changes (success) or a failure that retrying cannot
  // cure: a failed ticket mint, or a final refusal before the first registration. Must
  // run inside the runtime.
  async::Task<std::expected<void, RelayError>> run();

  // Starts one register_attempt; a handle already in `slot` is dropped, which detaches
  // that attempt without cancelling it.
  static void spawn_attempt(const std::string& link_slot,
                            const std::shared_ptr<TicketSource>& source, const EventSender& events,
                            const RelayLimits& limits, async::JoinHandle<void>& slot);

 private:
  struct Current {
    std::uint64_t number = 0;
    StopSender stop;
  };

  std::string slot_;
  std::string short_slot_;
  std::shared_ptr<TicketSource> source_;
  std::shared_ptr<CircuitHandler> handler_;
  Shutdown host_stop_;
  RelayLimits limits_;
  async::JoinHandle<void> attempt_;
};

}  // namespace korvik::link_relay
