/*
 * Converts a session frame between its struct and the wire form, a 60-byte big-endian header
 * followed by the payload. Both directions pass the lane, flags, stream id and payload length
 * through one shape check, which ends in the heartbeat rule that other code can call alone. Full
 * decoding is the header decoding plus a payload copy, so a refused frame costs no payload
 * allocation. Header offsets are written out in both directions and must change together.
 */
#include "mux/frame.h"

#include <cstring>

#include "mux/big_endian.h"

namespace korvik::mux {

namespace {

constexpr std::array<std::uint8_t, 4> frame_magic{'Q', 'R', 'N', 'R'};

bool breaks_session_close(Lane lane, std::uint16_t flags, std::uint64_t stream_id,
                          std::size_t length) {
  if ((flags & FLAG_SESSION_CLOSE) == 0) return false;
  // The close must also be an acknowledgement: on control-lane stream 0 without payload, flags
  // 0x0041 pass and 0x0040 fail.
  return (flags & STREAM_FLAGS) != 0 || lane != Lane::Control || stream_id != 0 ||
         (flags & FLAG_ACK) == 0 || length != 0;
}

// The shape rules both conversions share, in their order.
std::expected<void, FrameError> check_shape(Lane lane, std::uint16_t flags, std::uint64_t stream_id,
                                            std::size_t length) {
  // Comes first, so an ACK_ONLY close with a payload is reported as FrameAckHasPayload.
  if ((flags & FLAG_ACK_ONLY) != 0 && length != 0) return std::unexpected(FrameAckHasPayload{});
  if (breaks_session_close(lane, flags, stream_id, length))
    return std::unexpected(FrameInvalidSessionClose{});
  return mux_frame::check_heartbeat(lane, flags, stream_id, length);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, FrameError> MuxFrame::encode() const {
  // This cap also keeps the size within the four-byte length field.
  if (payload.size() > MAX_FRAME_PAYLOAD)
    return std::unexpected(FramePayloadTooLarge{payload.size()});
  if (auto shape = check_shape(lane, flags, stream_id, payload.size()); !shape)
    return std::unexpected(shape.error());
  // The payload is appended, not written over zeros.
  std::vector<std::uint8_t> out;
  // Room for the whole frame, so the append below does not reallocate.
  out.reserve(FRAME_HEADER_LEN + payload.size());
  out.resize(FRAME_HEADER_LEN);
  std::uint8_t* p = out.data();
  std::memcpy(p, frame_magic.data(), 4);
  p[4] = PROTOCOL_VERSION;
  p[5] = lane_number(lane);
  write_be(p + 6, flags, 2);
  std::memcpy(p + 8, session_id.data(), 16);
  write_be(p + 24, generation, 8);
  write_be(p + 32, sequence, 8);
  write_be(p + 40, acknowledgement, 8);
  write_be(p + 48, stream_id, 8);
  write_be(p + 56, payload.size(), 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::expected<MuxFrame, FrameError> MuxFrame::decode_header(std::span<const std::uint8_t> bytes) {
  // The fixed offsets read below reach byte 59, so nothing is read before this test.
  if (bytes.size() < FRAME_HEADER_LEN)
    return std::unexpected(FrameTruncated{FRAME_HEADER_LEN, bytes.size()});
  const std::uint8_t* p = bytes.data();
  if (std::memcmp(p, frame_magic.data(), 4) != 0) return std::unexpected(FrameBadMagic{});
  if (p[4] != PROTOCOL_VERSION) return std::unexpected(FrameUnsupportedVersion{p[4]});
  const auto lane = lane_from_number(p[5]);
  if (!lane) return std::unexpected(FrameUnknownLane{p[5]});
  const auto flags = static_cast<std::uint16_t>(read_be(p + 6, 2));
  if ((flags & UNKNOWN_FLAGS) != 0)
    return std::unexpected(FrameUnknownFlags{static_cast<std::uint16_t>(flags & UNKNOWN_FLAGS)});
  const auto length = static_cast<std::size_t>(read_be(p + 56, 4));
  if (length > MAX_FRAME_PAYLOAD) return std::unexpected(FramePayloadTooLarge{length});
  // An exact match: a length of 10 needs 70 bytes, and both 69 and 71 fail.
  if (bytes.size() != FRAME_HEADER_LEN + length)
    return std::unexpected(FrameLengthMismatch{FRAME_HEADER_LEN + length, bytes.size()});
  const std::uint64_t stream_id = read_be(p + 48, 8);
  if (auto shape = check_shape(*lane, flags, stream_id, length); !shape)
    return std::unexpected(shape.error());
  MuxFrame frame;
  std::memcpy(frame.session_id.data(), p + 8, 16);
  frame.generation = read_be(p + 24, 8);
  frame.sequence = read_be(p + 32, 8);
  frame.acknowledgement = read_be(p + 40, 8);
  frame.stream_id = stream_id;
  frame.flags = flags;
  frame.lane = *lane;
  return frame;
}

std::expected<MuxFrame, FrameError> MuxFrame::decode(std::span<const std::uint8_t> bytes) {
  auto frame = decode_header(bytes);
  // The exact size check has passed, so the range starts within the buffer and is empty for a bare
  // header.
  if (frame) frame->payload.assign(bytes.begin() + FRAME_HEADER_LEN, bytes.end());
  return frame;
}

std::string session_id_text(const SessionId& id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : id) {
    // High half first: 0xa5 gives a5.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace korvik::mux

namespace korvik::mux_frame {

std::expected<void, mux::FrameError> check_heartbeat(mux::Lane lane, std::uint16_t flags,
                                                     std::uint64_t stream_id,
                                                     std::size_t payload_length) {
  constexpr std::uint16_t both = mux::FLAG_HEARTBEAT_PROBE | mux::FLAG_HEARTBEAT_ANSWER;
  if ((flags & both) == 0) return {};
  // Probe and answer exclude each other, but ACK is not in STREAM_FLAGS and may come along: flags
  // 0x0081 pass and 0x0180 fail.
  if ((flags & mux::STREAM_FLAGS) != 0 || (flags & both) == both ||
      (flags & mux::FLAG_SESSION_CLOSE) != 0 || lane != mux::Lane::Control || stream_id != 0 ||
      payload_length != 0)
    return std::unexpected(mux::FrameInvalidHeartbeat{});
  return {};
}

}  // namespace korvik::mux_frame
