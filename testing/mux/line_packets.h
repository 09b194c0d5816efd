// The daemon side's own "QRNL" line packets: lines cut into packets and the big-endian
// header fields read back, written apart from the client's code.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvik::testing::line_packets {

inline std::uint64_t be(const std::string& s, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

inline void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A packet's room for line text: the largest frame payload less its 20-byte header.
inline constexpr std::size_t kPacketText = 49132;

inline std::vector<std::vector<std::uint8_t>> cut_line(std::uint64_t line_id,
                                                       const std::string& line,
                                                       std::size_t chunk = kPacketText) {
  const std::size_t count = std::max<std::size_t>(1, (line.size() + chunk - 1) / chunk);
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::uint8_t> p{'Q', 'R', 'N', 'L'};
    put_be(p, line_id, 8);
    put_be(p, i, 4);
    put_be(p, count, 4);
    auto part = line.substr(i * chunk, chunk);
    p.insert(p.end(), part.begin(), part.end());
    packets.push_back(std::move(p));
  }
  return packets;
}

}  // namespace korvik::testing::line_packets
