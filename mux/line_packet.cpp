/*
 * Cuts lines into numbered packets and joins incoming packets back into lines. The encoders work
 * out the chunk count first, since every packet carries it, then copy each slice of the line
 * behind a 20-byte header. On the way in, push() checks a packet, files it under its line id and
 * keeps the packet buffer itself; the bytes are copied once, when the last chunk arrives. Chunks
 * may come in any order, but all those of one line must agree on lane and count.
 */
#include "mux/line_packet.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "mux/big_endian.h"

namespace korvik::mux {

namespace {

// encode_line_packet writes the same four bytes from its own literal, so the two must change
// together.
constexpr std::uint8_t line_magic[4] = {'Q', 'R', 'N', 'L'};

// Sticks at the maximum instead of wrapping, so an overflowing sum still fails the cap it is
// compared with.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Rounds up: 49,132 bytes need one chunk, 49,133 need two.
std::uint64_t chunks_for(std::uint64_t bytes) {
  return (bytes + LINE_CHUNK_BYTES - 1) / LINE_CHUNK_BYTES;
}

MuxLineError invalid_packet() { return {MuxLineError::Kind::InvalidPacket, 0}; }

}  // namespace

std::string MuxLineError::text() const {
  switch (kind) {
    case Kind::InvalidPacket:
      return "invalid mux line packet";
    case Kind::TooLarge:
      return fmt::format("mux line is too large: {}", size);
    case Kind::TooManyIncomplete:
      return "too many incomplete mux lines";
  }
  return "invalid mux line packet";
}

std::string MuxLineError::debug() const {
  switch (kind) {
    case Kind::InvalidPacket:
      return "InvalidPacket";
    case Kind::TooLarge:
      return fmt::format("TooLarge({})", size);
    case Kind::TooManyIncomplete:
      return "TooManyIncomplete";
  }
  return "InvalidPacket";
}

std::expected<LinePush, MuxLineError> MuxLineReassembler::push(SharedBuffer packet, Lane lane) {
  if (!packet || packet->size() < LINE_PACKET_HEADER_LEN ||
      std::memcmp(packet->data(), line_magic, 4) != 0)
    return std::unexpected(invalid_packet());
  const std::uint8_t* p = packet->data();
  const std::uint64_t line_id = read_be(p + 4, 8);
  const auto index = static_cast<std::uint32_t>(read_be(p + 12, 4));
  const auto count = static_cast<std::uint32_t>(read_be(p + 16, 4));
  // The count sizes two vectors below, so it is bounded before anything is allocated. A count of
  // zero fails too, because no index is below it.
  if (index >= count || count > MAX_LINE_CHUNKS || count > chunks_for(max_line_bytes_))
    return std::unexpected(invalid_packet());

  auto it = pending_.find(line_id);
  if (it == pending_.end()) {
    // Only a new line id meets this cap; chunks of lines already pending are still taken when the
    // table is full.
    if (pending_.size() >= MAX_PENDING_LINES)
      return std::unexpected(MuxLineError{MuxLineError::Kind::TooManyIncomplete, 0});
    PendingLine fresh;
    fresh.lane = lane;
    fresh.parts.resize(count);
    fresh.filled.assign(count, false);
    it = pending_.emplace(line_id, std::move(fresh)).first;
  }
  PendingLine& line = it->second;
  // The size test must precede filled[index]: the index was checked only against this packet's own
  // count, not the one the line began with. A repeated chunk is refused, not overwritten.
  if (line.lane != lane || line.parts.size() != count || line.filled[index])
    return std::unexpected(invalid_packet());

  const std::size_t data_len = packet->size() - LINE_PACKET_HEADER_LEN;
  const std::uint64_t new_size = saturating_add(line.bytes, data_len);
  // Both limits count data bytes without headers, and are tested before the totals change.
  if (new_size > max_line_bytes_ ||
      saturating_add(buffered_bytes_, data_len) > MAX_BUFFERED_LINE_BYTES)
    return std::unexpected(MuxLineError{MuxLineError::Kind::TooLarge, new_size});

  line.bytes = new_size;
  line.received += 1;
  buffered_bytes_ += data_len;
  // The slice takes over the packet reference, so the data stays in place until the line is
  // joined.
  line.parts[index] = SharedSlice{std::move(packet), LINE_PACKET_HEADER_LEN, data_len};
  line.filled[index] = true;
  if (line.received < count) return LineIncomplete{};

  PendingLine done = std::move(it->second);
  pending_.erase(it);
  buffered_bytes_ -= std::min(buffered_bytes_, done.bytes);
  LineComplete complete;
  complete.lane = done.lane;
  // One allocation of the final size, filled by appending (no zeroing pass first).
  complete.line.reserve(static_cast<std::size_t>(done.bytes));
  for (const SharedSlice& part : done.parts) {
    const auto bytes = part.bytes();
    complete.line.insert(complete.line.end(), bytes.begin(), bytes.end());
  }
  done.parts.clear();
  // The last byte of the limit is reserved for a newline: a line of exactly max_line_bytes_ passes
  // only if it ends in one. The entry has already left pending_, so a refusal here discards the
  // whole line.
  if (mux_client::line_len_without_newline(complete.line) > max_line_bytes_ - 1)
    return std::unexpected(MuxLineError{MuxLineError::Kind::TooLarge, complete.line.size()});
  return complete;
}

}  // namespace korvik::mux

namespace korvik::mux_client {

using mux::LINE_CHUNK_BYTES;
using mux::LINE_PACKET_HEADER_LEN;

std::size_t line_len_without_newline(std::span<const std::uint8_t> line) {
  if (!line.empty() && line.back() == '\n') return line.size() - 1;
  return line.size();
}

mux::SharedBuffer encode_line_packet(std::uint64_t line_id, std::uint32_t index,
                                     std::uint32_t count, std::span<const std::uint8_t> data) {
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(LINE_PACKET_HEADER_LEN + data.size());
  std::uint8_t* p = buffer->data();
  std::memcpy(p, "QRNL", 4);
  mux::write_be(p + 4, line_id, 8);
  mux::write_be(p + 12, index, 4);
  mux::write_be(p + 16, count, 4);
  if (!data.empty()) std::memcpy(p + LINE_PACKET_HEADER_LEN, data.data(), data.size());
  return buffer;
}

std::expected<std::vector<mux::SharedBuffer>, mux::MuxLineError> encode_line_packets_with_limit(
    std::uint64_t line_id, std::span<const std::uint8_t> line, std::uint64_t limit) {
  const mux::MuxLineError too_large{mux::MuxLineError::Kind::TooLarge, line.size()};
  // Testing for a zero limit first keeps limit - 1 from wrapping.
  if (!line.empty() && (limit == 0 || line_len_without_newline(line) > limit - 1))
    return std::unexpected(too_large);
  // Counting an empty line as one byte gives it one packet, with a header and no data.
  const std::uint64_t count =
      (std::max<std::uint64_t>(line.size(), 1) + LINE_CHUNK_BYTES - 1) / LINE_CHUNK_BYTES;
  if (count > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(too_large);
  std::vector<mux::SharedBuffer> packets;
  packets.reserve(static_cast<std::size_t>(count));
  if (line.empty()) {
    packets.push_back(encode_line_packet(line_id, 0, 1, {}));
    return packets;
  }
  std::uint32_t index = 0;
  for (std::size_t at = 0; at < line.size(); at += LINE_CHUNK_BYTES, ++index) {
    const std::size_t n = std::min(LINE_CHUNK_BYTES, line.size() - at);
    packets.push_back(
        encode_line_packet(line_id, index, static_cast<std::uint32_t>(count), line.subspan(at, n)));
  }
  return packets;
}

std::expected<std::vector<mux::SharedBuffer>, mux::MuxLineError> encode_line_packets(
    std::uint64_t line_id, std::span<const std::uint8_t> line) {
  return encode_line_packets_with_limit(line_id, line, mux::OUTGOING_LINE_LIMIT);
}

}  // namespace korvik::mux_client
