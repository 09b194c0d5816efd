// The policy a multiplexer connection is opened with: how it backs off and how
// long it keeps reconnecting, whether it probes the daemon, what the session may
// hold in flight and how the four lanes are spread over physical links. The
// connection keeps its own copy for its whole life, read-only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "mux/errors.h"
#include "mux/lane.h"

namespace korvik::mux {

struct HeartbeatConfig {
  Duration interval{};
  // For sending the probe and for hearing from the daemon, from one start.
  Duration timeout{};
};

struct ConnectionConfig {
  std::optional<std::uint32_t> max_attempts;  // absent: unlimited
  Duration initial_delay{};
  Duration max_delay{};
  Duration attempt_timeout{};
  std::optional<HeartbeatConfig> heartbeat;  // absent: no heartbeat task
  std::optional<Duration> max_duration;      // absent: unlimited
  bool jitter = false;

  // The first rule broken, as ConnectionError::Protocol.
  std::expected<void, ConnectionError> validate() const;
  // The sleep before the next attempt: the delay itself, or with jitter a
  // random fraction of it (never more than the delay).
  Duration backoff_delay(Duration delay) const;
};

// Per-lane limits of the logical session, applied unchanged in every generation.
struct SessionLimits {
  std::uint64_t replay_max_frames = 0;
  std::uint64_t replay_max_bytes = 0;
  std::uint64_t window_max_frames = 0;
  std::uint64_t window_max_bytes = 0;
  std::uint64_t outbound_queue_frames = 0;
  std::uint64_t outbound_queue_bytes = 0;
  friend bool operator==(const SessionLimits&, const SessionLimits&) = default;
};

enum class LaneLayout : std::uint8_t { SingleLink = 0, LinkPerLane = 1, ThreeLinks = 2 };

// One lane list per physical link, each link's primary lane first. A transport
// whose first capability byte lacks bit 0 carries one link only.
std::vector<std::vector<Lane>> lane_plan(LaneLayout layout, std::uint8_t first_capability_byte);

// What the desktop opens every connection to a paired Mac with.
struct ConnectionPolicy {
  ConnectionConfig config;
  SessionLimits limits;
  LaneLayout layout = LaneLayout::SingleLink;
};
ConnectionPolicy desktop_connection_policy();

}  // namespace korvik::mux
