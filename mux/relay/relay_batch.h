// The relay batch: on "relay+do" routes one binary WebSocket message carries 1 to 32 link
// frames ("QRNB", version 1, the count, two zero bytes, then per frame a 32-bit
// big-endian length and its bytes), at most 1 MiB in all. Decoded frames are views into
// the received message, which stays alive as long as any of them does.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <vector>

#include "mux/errors.h"
#include "mux/line_packet.h"

namespace korvik::mux {

inline constexpr std::size_t RELAY_BATCH_HEADER_LEN = 8;
inline constexpr std::size_t RELAY_BATCH_MAX_FRAMES = 32;
inline constexpr std::uint64_t RELAY_BATCH_MAX_BYTES = 1'048'576;

// Exactly the encoded size, written in one buffer; empty frames are accepted.
std::expected<std::vector<std::uint8_t>, LinkError> relay_batch_encode(
    std::span<const std::span<const std::uint8_t>> frames);

// Every frame must hold 1 to `frame_limit` bytes; nothing is handed out from a batch
// that fails.
std::expected<std::deque<SharedSlice>, LinkError> relay_batch_decode(SharedBuffer batch,
                                                                     std::uint64_t frame_limit);

// What one frame adds to a batch: its 4-byte length and its bytes.
constexpr std::uint64_t relay_batch_entry_size(std::uint64_t frame_len) { return 4 + frame_len; }

}  // namespace korvik::mux
