// A premultiplied ARGB32 pixel buffer (cairo's native format): frames the renderer
// draws into and decoded images.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/ui/color.h"

namespace korvik::ui {

class Image {
 public:
  Image() = default;
  Image(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return width_ * 4; }
  uint8_t* data() { return pixels_.data(); }
  const uint8_t* data() const { return pixels_.data(); }
  void resize(int width, int height);
  void clear(Rgba color);
  // Straight (not premultiplied) colour at a pixel.
  Rgba pixel(int x, int y) const;
  std::expected<void, std::string> write_png(const std::string& path) const;
  static std::expected<Image, std::string> decode_png(std::span<const uint8_t> bytes);

 private:
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> pixels_;
};

}  // namespace korvik::ui
