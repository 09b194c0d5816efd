// What the service multiplexer needs of a secure connection: send one frame, receive the
// next frame meant for the services, watch the generation, shut the connection down.
// Every failure inside the connection comes back as ServiceError::Client.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "mux/service_errors.h"
#include "mux/session.h"

namespace korvik::mux {

class MuxConnection;

class ServiceTransport {
 public:
  virtual ~ServiceTransport() = default;
  virtual async::Task<std::expected<void, ServiceError>> send(
      std::optional<std::uint64_t> generation, Lane lane, std::uint64_t stream_id,
      std::vector<std::uint8_t> payload, std::uint16_t flags) = 0;
  // nullopt at the end of the inbound traffic. May be abandoned; nothing is lost.
  virtual async::Task<std::expected<std::optional<InboundFrame>, ServiceError>> recv() = 0;
  // The current generation counts as seen.
  virtual async::watch::Receiver<std::uint64_t> watch_state() = 0;
  virtual async::Task<std::expected<void, ServiceError>> shutdown() = 0;
};

// Over a connection: its receive loop, and the daemon's session close as the end of the
// inbound traffic.
std::shared_ptr<ServiceTransport> connection_service_transport(MuxConnection connection);

}  // namespace korvik::mux
