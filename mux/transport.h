// What a connection opens its physical links through: an open transport
// (the relay, or a loopback one in tests) and the factory that opens a fresh
// one for a reconnect.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "mux/errors.h"
#include "mux/lane.h"
#include "mux/physical_link.h"
#include "platform/async/task.h"

namespace korvik::mux {

class TransportProvider {
 public:
  virtual ~TransportProvider() = default;
  virtual std::string label() const = 0;
  // Bit 0 of the first byte: it can carry more than one physical link.
  virtual std::vector<std::uint8_t> capabilities() const = 0;
  virtual std::string peer() const = 0;
  // The self-description the connection shows in its status; cannot fail.
  virtual async::Task<std::string> describe() = 0;
  virtual async::Task<std::expected<std::unique_ptr<PhysicalLink>, TransportError>> open(
      std::uint64_t generation, Lane lane) = 0;
  virtual async::Task<std::expected<void, TransportError>> close() = 0;
};

class TransportFactory {
 public:
  virtual ~TransportFactory() = default;
  // How long an open may take, given the attempt time-out.
  virtual Duration open_timeout(Duration attempt_timeout) const { return attempt_timeout; }
  virtual async::Task<std::expected<std::shared_ptr<TransportProvider>, TransportError>> open() = 0;
};

}  // namespace korvik::mux
