// The session frame: the unit the multiplexer exchanges with a daemon over a secure link,
// one per Noise record. A fixed 60-byte big-endian header ties it to a session, a
// connection generation, a lane, a per-lane sequence and acknowledgement and a service
// stream; at most 48 KiB of payload follow. Both conversions enforce the shape rules,
// so every frame we encode passes the peer's decode.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "mux/errors.h"
#include "mux/lane.h"

namespace korvik::mux {

inline constexpr std::size_t FRAME_HEADER_LEN = 60;
inline constexpr std::size_t MAX_FRAME_PAYLOAD = 49152;
inline constexpr std::uint8_t PROTOCOL_VERSION = 5;

inline constexpr std::uint16_t FLAG_ACK = 0x0001;
inline constexpr std::uint16_t FLAG_OPEN = 0x0002;
inline constexpr std::uint16_t FLAG_FIN = 0x0004;
inline constexpr std::uint16_t FLAG_RESET = 0x0008;
inline constexpr std::uint16_t FLAG_ACK_ONLY = 0x0010;
inline constexpr std::uint16_t FLAG_REPLAY = 0x0020;
inline constexpr std::uint16_t FLAG_SESSION_CLOSE = 0x0040;
inline constexpr std::uint16_t FLAG_HEARTBEAT_PROBE = 0x0080;
inline constexpr std::uint16_t FLAG_HEARTBEAT_ANSWER = 0x0100;
// OPEN, FIN, RESET and ACK_ONLY.
inline constexpr std::uint16_t STREAM_FLAGS = 0x001e;
inline constexpr std::uint16_t UNKNOWN_FLAGS = 0xfe00;

using SessionId = std::array<std::uint8_t, 16>;

struct MuxFrame {
  SessionId session_id{};
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  std::uint64_t acknowledgement = 0;
  std::uint64_t stream_id = 0;
  std::uint16_t flags = 0;
  Lane lane = Lane::Interactive;
  std::vector<std::uint8_t> payload;

  std::expected<std::vector<std::uint8_t>, FrameError> encode() const;
  // Exactly one frame, no trailing bytes; the payload is copied.
  static std::expected<MuxFrame, FrameError> decode(std::span<const std::uint8_t> bytes);
  // Every check of decode, the payload left empty: for readers that only route the
  // frame, or that take the payload from bytes they own.
  static std::expected<MuxFrame, FrameError> decode_header(std::span<const std::uint8_t> bytes);

  friend bool operator==(const MuxFrame&, const MuxFrame&) = default;
};

// 32 lower-case hexadecimal digits, two per byte, in byte order.
std::string session_id_text(const SessionId& id);

}  // namespace korvik::mux

namespace korvik::mux_frame {

// The heartbeat rule alone: InvalidHeartbeat when a heartbeat flag is set and the frame
// is not a bare probe or answer on control-lane stream 0.
std::expected<void, mux::FrameError> check_heartbeat(mux::Lane lane, std::uint16_t flags,
                                                     std::uint64_t stream_id,
                                                     std::size_t payload_length);

}  // namespace korvik::mux_frame
