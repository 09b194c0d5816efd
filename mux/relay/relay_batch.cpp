/*
 * Packs several link frames into one message and splits such a message again. Encoding checks the
 * count and the total size before it allocates. Decoding walks the message once, checks each
 * length before stepping over it, and returns slices that refer to the one shared buffer instead
 * of copies.
 */
#include "mux/relay/relay_batch.h"

#include <cstring>

#include "mux/big_endian.h"

namespace korvik::mux {

namespace {

constexpr std::uint8_t batch_magic[4] = {'Q', 'R', 'N', 'B'};

LinkError protocol(const char* text) { return LinkProtocol{text}; }

}  // namespace

std::expected<std::vector<std::uint8_t>, LinkError> relay_batch_encode(
    std::span<const std::span<const std::uint8_t>> frames) {
  if (frames.empty() || frames.size() > RELAY_BATCH_MAX_FRAMES)
    return std::unexpected(protocol("relay batch has an invalid frame count"));
  // Frames of 10 and 20 bytes come to 8 + 14 + 24 = 46.
  std::uint64_t size = RELAY_BATCH_HEADER_LEN;
  for (auto frame : frames) {
    // Each step stays far below 2^64 while the sum is capped at 1 MiB.
    size += relay_batch_entry_size(frame.size());
    if (size > RELAY_BATCH_MAX_BYTES)
      return std::unexpected(protocol("relay batch exceeds its carrier limit"));
  }
  // Appended, not written over zeros.
  std::vector<std::uint8_t> out;
  out.reserve(size);
  out.insert(out.end(), batch_magic, batch_magic + 4);
  out.insert(out.end(), {1, static_cast<std::uint8_t>(frames.size()), 0, 0});
  for (auto frame : frames) {
    std::uint8_t length[4];
    // Four bytes are enough, because the size check above keeps every frame below 1 MiB.
    write_be(length, frame.size(), 4);
    out.insert(out.end(), length, length + 4);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

std::expected<std::deque<SharedSlice>, LinkError> relay_batch_decode(SharedBuffer batch,
                                                                     std::uint64_t frame_limit) {
  const std::size_t total = batch ? batch->size() : 0;
  const std::uint8_t* p = total ? batch->data() : nullptr;
  // The length test comes first, so a null or short batch is refused before `p` is read.
  if (total < RELAY_BATCH_HEADER_LEN || std::memcmp(p, batch_magic, 4) != 0 || p[4] != 1 ||
      p[6] != 0 || p[7] != 0)
    return std::unexpected(protocol("relay batch header is invalid"));
  const std::size_t count = p[5];
  if (count == 0 || count > RELAY_BATCH_MAX_FRAMES)
    return std::unexpected(protocol("relay batch has an invalid frame count"));
  std::deque<SharedSlice> frames;
  std::size_t at = RELAY_BATCH_HEADER_LEN;
  for (std::size_t i = 0; i < count; ++i) {
    // `at` never passes `total`, so the subtraction cannot wrap. Comparing what is left also
    // avoids adding an untested length to `at`.
    if (total - at < 4) return std::unexpected(protocol("relay batch is truncated"));
    const std::uint64_t len = read_be(p + at, 4);
    if (len == 0 || len > frame_limit) return std::unexpected(LinkFrameTooLarge{len, frame_limit});
    at += 4;
    if (total - at < len) return std::unexpected(protocol("relay batch frame is truncated"));
    frames.push_back(SharedSlice{batch, at, static_cast<std::size_t>(len)});
    at += len;
  }
  // The count and the lengths must account for the message exactly.
  if (at != total) return std::unexpected(protocol("relay batch has trailing bytes"));
  return frames;
}

}  // namespace korvik::mux
