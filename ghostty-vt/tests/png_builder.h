// Builds small PNG files for the decoder tests.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvik::ghostty::testing {

// make_png writes these fields without checking that they agree. Its row length is pixels.size() /
// height, rounded down, so 7 bytes over 2 rows give 3 each and drop the last.
struct PngSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint8_t bit_depth = 8;
  std::uint8_t color_type = 2;             // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  std::vector<std::uint8_t> pixels;        // packed rows without filter bytes
  std::vector<std::uint8_t> palette;       // PLTE
  std::vector<std::uint8_t> transparency;  // tRNS
};

// Most significant byte first, as PNG stores integers: 0x01020304 appends 1, 2, 3, 4.
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

inline void put_chunk(std::vector<std::uint8_t>& out, const char* type,
                      const std::vector<std::uint8_t>& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  // The CRC covers type and data but not the length, so those two are joined first. type needs at
  // least four characters.
  std::vector<std::uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put_u32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

inline std::vector<std::uint8_t> make_png(const PngSpec& spec) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  std::vector<std::uint8_t> ihdr;
  put_u32(ihdr, spec.width);
  put_u32(ihdr, spec.height);
  ihdr.insert(ihdr.end(), {spec.bit_depth, spec.color_type, 0, 0, 0});
  put_chunk(out, "IHDR", ihdr);
  // PNG wants PLTE before tRNS, and both before IDAT.
  if (!spec.palette.empty()) put_chunk(out, "PLTE", spec.palette);
  if (!spec.transparency.empty()) put_chunk(out, "tRNS", spec.transparency);
  const std::size_t row_len = spec.height ? spec.pixels.size() / spec.height : 0;
  std::vector<std::uint8_t> raw;
  for (std::uint32_t y = 0; y < spec.height; ++y) {
    // Filter type 0 means the row bytes follow unchanged.
    raw.push_back(0);
    raw.insert(raw.end(), spec.pixels.begin() + static_cast<std::ptrdiff_t>(y * row_len),
               spec.pixels.begin() + static_cast<std::ptrdiff_t>((y + 1) * row_len));
  }
  // zlen goes in as the buffer's capacity and comes back as the bytes written, so z is cut to it
  // afterwards.
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> z(zlen);
  compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), 9);
  z.resize(zlen);
  put_chunk(out, "IDAT", z);
  put_chunk(out, "IEND", {});
  return out;
}

}  // namespace korvik::ghostty::testing
