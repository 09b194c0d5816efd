// The pump of one joined circuit: binary messages between the relay socket and the link
// session, the relay's pings answered, and the circuit's end made visible to the session.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "link/relay/socket.h"
#include "link/surface_provider.h"
#include "platform/async/channel_mpsc.h"
#include "platform/crypto/bytes.h"

namespace korvik::link_relay {

inline constexpr std::size_t kCircuitOutbound = 64;
inline constexpr std::size_t kCircuitInbound = 1'024;

// What the pump hands the session: one binary message, or why the circuit failed.
struct CircuitItem {
  std::variant<crypto::Bytes, link::CircuitError> value;
};

// A link session's side of one circuit.
class CircuitHandle final : public link::CircuitIo {
 public:
  CircuitHandle(async::mpsc::Sender<crypto::Bytes> to_relay,
                async::mpsc::Receiver<CircuitItem> from_relay, Shutdown stop);

  // Dropped once the circuit or the registration loop has ended.
  async::Task<void> send(crypto::Bytes message) override;
  // The next message; none once the circuit ended (or the loop stopped: as soon as the
  // pump sees it, without what is still queued); the error when the circuit failed. A
  // receive abandoned by a select loses nothing.
  async::Task<link::CircuitReceive> recv() override;

 private:
  async::mpsc::Sender<crypto::Bytes> to_relay_;
  async::mpsc::Receiver<CircuitItem> from_relay_;
  Shutdown stop_;
  bool closed_ = false;
};

// Starts the pump on the socket of a ready circuit; must be called inside the runtime.
std::unique_ptr<CircuitHandle> spawn_circuit(RelaySocket socket, Shutdown stop,
                                             const RelayLimits& limits);

async::Task<void> run_circuit(RelaySocket socket, async::mpsc::Receiver<crypto::Bytes> to_relay,
                              async::mpsc::Sender<CircuitItem> from_relay, Shutdown stop,
                              RelayLimits limits);

}  // namespace korvik::link_relay
