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
  // Pixels held elsewhere, `stride` bytes a row (a window's own surface, drawn into in
  // place): never copied or freed here, and valid only as long as their owner says.
  static Image borrowed(uint8_t* pixels, int width, int height, int stride);
  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return stride_; }
  uint8_t* data() { return borrowed_ ? borrowed_ : pixels_.data(); }
  const uint8_t* data() const { return borrowed_ ? borrowed_ : pixels_.data(); }
  bool is_borrowed() const { return borrowed_ != nullptr; }
  // Pixels of its own again, all zero.
  void resize(int width, int height);
  void clear(Rgba color);
  // Straight (not premultiplied) colour at a pixel.
  Rgba pixel(int x, int y) const;
  std::expected<void, std::string> write_png(const std::string& path) const;
  static std::expected<Image, std::string> decode_png(std::span<const uint8_t> bytes);

 private:
  int width_ = 0, height_ = 0, stride_ = 0;
  uint8_t* borrowed_ = nullptr;
  std::vector<uint8_t> pixels_;
};

}  // namespace korvik::ui
