// The relay transport: one relay route and slot, one control WebSocket over which the
// relay is asked for circuits, and one circuit socket per physical link. On "relay+do"
// routes the circuits carry relay batches. The bearer credential is read afresh for the
// control socket and for every allocation; the join ticket opens its circuit.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "mux/relay/relay_config.h"
#include "mux/transport.h"
#include "platform/net/url.h"

namespace korvik::mux {

class RelayTransport final : public TransportProvider {
 public:
  // Opens the control socket of `route` (one reopen when the relay refuses the
  // credential). Must run inside the runtime.
  static async::Task<std::expected<std::shared_ptr<RelayTransport>, TransportError>> open_control(
      net::Url route, RelayTransportConfig config);

  std::string label() const override;
  std::vector<std::uint8_t> capabilities() const override;
  std::string peer() const override;
  async::Task<std::string> describe() override;
  async::Task<std::expected<std::unique_ptr<PhysicalLink>, TransportError>> open(
      std::uint64_t generation, Lane lane) override {
    return connect(generation, lane);
  }
  // Allocates a circuit over the control socket, joins it and hands it out as a link.
  async::Task<std::expected<std::unique_ptr<PhysicalLink>, TransportError>> connect(
      std::uint64_t generation, Lane lane);
  async::Task<std::expected<void, TransportError>> close() override;

  struct Inner;

 private:
  explicit RelayTransport(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// Opens a fresh relay transport for each reconnect of a connection.
class RelayTransportFactory final : public TransportFactory {
 public:
  RelayTransportFactory(net::Url route, RelayTransportConfig config)
      : route_(std::move(route)), config_(std::move(config)) {}
  async::Task<std::expected<std::shared_ptr<TransportProvider>, TransportError>> open() override;

 private:
  net::Url route_;
  RelayTransportConfig config_;
};

}  // namespace korvik::mux
