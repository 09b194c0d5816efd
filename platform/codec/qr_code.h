// A QR code's module grid from libqrencode: error correction level M, byte mode with
// case kept, the smallest version that holds the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace korvik::codec {

struct QrGrid {
  std::size_t width = 0;   // modules per side
  std::vector<bool> dark;  // row by row, width * width

  bool at(std::size_t x, std::size_t y) const { return dark[y * width + x]; }
};

// None when the text does not fit a QR code or the encoder fails.
std::optional<QrGrid> encode_qr(std::string_view text);

}  // namespace korvik::codec
