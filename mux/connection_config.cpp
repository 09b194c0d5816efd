/*
 * Checks a connection's timing settings, picks the sleep between reconnect attempts and spreads
 * the four lanes over one, three or four links. The functions share no state: each works from its
 * arguments or from the config it is called on. backoff_delay does not test the delay it is given,
 * so the settings have to pass validate first.
 */
#include "mux/connection_config.h"

#include <array>
#include <cmath>

#include "mux/big_endian.h"
#include "platform/crypto/random.h"

namespace korvik::mux {

namespace {
ConnectionError protocol(const char* text) { return ConnectionProtocol{text}; }
}  // namespace

std::expected<void, ConnectionError> ConnectionConfig::validate() const {
  const Duration zero{};
  // Equal initial and maximum delays pass, which allows a constant backoff.
  if (initial_delay <= zero || max_delay < initial_delay || attempt_timeout <= zero)
    return std::unexpected(protocol(
        "reconnect delays and attempt timeout must be positive, with max delay at least initial"));
  if (max_attempts && *max_attempts == 0)
    return std::unexpected(protocol("reconnect maximum attempts must be positive or unlimited"));
  if (max_duration && *max_duration <= zero)
    return std::unexpected(protocol("reconnect maximum duration must be positive or unlimited"));
  if (heartbeat && (heartbeat->interval <= zero || heartbeat->timeout <= zero))
    return std::unexpected(
        protocol("heartbeat interval and timeout must be positive when heartbeats are enabled"));
  return {};
}

Duration ConnectionConfig::backoff_delay(Duration delay) const {
  if (!jitter) return delay;
  std::array<std::uint8_t, 8> raw{};
  // Without a random source the full delay, never a busy retry loop.
  if (!crypto::random_bytes(raw)) return delay;
  // Eight random bytes, read as a 64-bit integer and scaled by 2^-64, give a fraction: 0x80
  // followed by seven zero bytes gives 0.5, so a 4 s delay becomes 2 s.
  double factor = std::ldexp(static_cast<double>(read_be(raw.data(), 8)), -64);
  double seconds = std::chrono::duration<double>(delay).count() * factor;
  auto result = Duration(static_cast<Duration::rep>(std::llround(seconds * 1e9)));
  // Conversion to double can round the fraction up to exactly 1, so the result is capped at the
  // delay.
  return result < delay ? result : delay;
}

std::vector<std::vector<Lane>> lane_plan(LaneLayout layout, std::uint8_t first_capability_byte) {
  using enum Lane;
  // Capability byte 0x02 gives one link under every layout, while 0x03 lets the layout decide.
  if (layout == LaneLayout::SingleLink || (first_capability_byte & 1) == 0)
    return {{Interactive, Control, Bulk, Tunnel}};
  if (layout == LaneLayout::LinkPerLane) return {{Interactive}, {Control}, {Tunnel}, {Bulk}};
  return {{Interactive}, {Control}, {Tunnel, Bulk}};
}

ConnectionPolicy desktop_connection_policy() {
  using namespace std::chrono_literals;
  ConnectionPolicy p;
  // With unlimited attempts, the 30 s max_duration below is what bounds reconnecting.
  p.config.max_attempts = std::nullopt;
  p.config.initial_delay = 250ms;
  p.config.max_delay = 4s;
  p.config.attempt_timeout = 15s;
  p.config.heartbeat = HeartbeatConfig{.interval = 5s, .timeout = 15s};
  p.config.max_duration = 30s;
  p.config.jitter = true;
  p.limits = SessionLimits{.replay_max_frames = 4096,
                           .replay_max_bytes = 16 * 1024 * 1024,
                           .window_max_frames = 64,
                           .window_max_bytes = 256 * 1024,
                           .outbound_queue_frames = 256,
                           .outbound_queue_bytes = 8 * 1024 * 1024};
  p.layout = LaneLayout::ThreeLinks;
  return p;
}

}  // namespace korvik::mux
