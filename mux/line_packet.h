// Mux line packets: the newline-terminated JSON lines of the "mux-control" service can be
// far larger than one frame, so each line is cut into packets of at most one frame
// payload ("QRNL", line id, chunk index, chunk count, then up to 49,132 data bytes) and
// the packets of incoming lines are joined again.
//
// The reassembler keeps no delivery receipts: the caller drops a packet's delivery once
// push() has stored it, which releases its byte-budget charge. Memory is bounded by the
// reassembler's own caps: 256 pending lines and 67,108,866 buffered bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "mux/lane.h"

namespace korvik::mux {

inline constexpr std::size_t LINE_PACKET_HEADER_LEN = 20;
inline constexpr std::size_t LINE_CHUNK_BYTES = 49132;
inline constexpr std::uint64_t OUTGOING_LINE_LIMIT = 16'777'217;
inline constexpr std::uint64_t CLIENT_MAX_LINE_BYTES = 33'554'433;
inline constexpr std::size_t MAX_PENDING_LINES = 256;
inline constexpr std::uint64_t MAX_BUFFERED_LINE_BYTES = 67'108'866;
inline constexpr std::uint32_t MAX_LINE_CHUNKS = 683;

// An immutable byte buffer shared without copying.
using SharedBuffer = std::shared_ptr<const std::vector<std::uint8_t>>;

// A slice of a shared buffer that keeps the buffer alive.
struct SharedSlice {
  SharedBuffer owner;
  std::size_t offset = 0;
  std::size_t size = 0;
  std::span<const std::uint8_t> bytes() const {
    return owner ? std::span<const std::uint8_t>(owner->data() + offset, size)
                 : std::span<const std::uint8_t>();
  }
};

struct MuxLineError {
  enum class Kind { InvalidPacket, TooLarge, TooManyIncomplete };
  Kind kind = Kind::InvalidPacket;
  std::uint64_t size = 0;  // the byte count of TooLarge

  std::string text() const;
  std::string debug() const;
  friend bool operator==(const MuxLineError&, const MuxLineError&) = default;
};

struct LineIncomplete {};
struct LineComplete {
  std::vector<std::uint8_t> line;
  Lane lane = Lane::Interactive;
};
using LinePush = std::variant<LineIncomplete, LineComplete>;

class MuxLineReassembler {
 public:
  explicit MuxLineReassembler(std::uint64_t max_line_bytes = CLIENT_MAX_LINE_BYTES)
      : max_line_bytes_(max_line_bytes) {}

  // Stores one packet that arrived on `lane`; hands out the line once its last chunk is
  // in. A failure drops the packet and leaves any pending line as it was.
  std::expected<LinePush, MuxLineError> push(SharedBuffer packet, Lane lane);

  std::uint64_t buffered_bytes() const { return buffered_bytes_; }
  std::size_t pending_lines() const { return pending_.size(); }
  std::uint64_t max_line_bytes() const { return max_line_bytes_; }

 private:
  struct PendingLine {
    Lane lane = Lane::Interactive;
    std::vector<SharedSlice> parts;
    std::vector<bool> filled;
    std::uint32_t received = 0;
    std::uint64_t bytes = 0;
  };

  std::unordered_map<std::uint64_t, PendingLine> pending_;
  std::uint64_t buffered_bytes_ = 0;
  std::uint64_t max_line_bytes_;
};

}  // namespace korvik::mux

namespace korvik::mux_client {

// The line's length, one less when it ends in a newline.
std::size_t line_len_without_newline(std::span<const std::uint8_t> line);

// One packet: "QRNL", line id, index, count (big-endian), then the data.
mux::SharedBuffer encode_line_packet(std::uint64_t line_id, std::uint32_t index,
                                     std::uint32_t count, std::span<const std::uint8_t> data);

std::expected<std::vector<mux::SharedBuffer>, mux::MuxLineError> encode_line_packets_with_limit(
    std::uint64_t line_id, std::span<const std::uint8_t> line, std::uint64_t limit);

// With the outgoing limit of 16 MiB + 1 bytes.
std::expected<std::vector<mux::SharedBuffer>, mux::MuxLineError> encode_line_packets(
    std::uint64_t line_id, std::span<const std::uint8_t> line);

}  // namespace korvik::mux_client
