/*
 * Fills, reads, encodes and decodes 32-bit premultiplied pixels, kept in the image's own vector or
 * in memory that belongs to someone else. Both kinds are reached through data() and walked by
 * stride, so the drawing code does not care which it has. PNG work goes through short-lived cairo
 * surfaces laid over the same pixels.
 */
#include "platform/ui/image.h"

#include <cairo.h>

#include <algorithm>
#include <cstring>

namespace korvik::ui {

Image::Image(int width, int height) { resize(width, height); }

// The stride is taken as given, since rows held elsewhere may end in padding.
Image Image::borrowed(uint8_t* pixels, int width, int height, int stride) {
  Image img;
  img.width_ = std::max(0, width);
  img.height_ = std::max(0, height);
  img.stride_ = stride;
  img.borrowed_ = pixels;
  return img;
}

// Lets go of borrowed memory without touching it; from here data() points into pixels_.
void Image::resize(int width, int height) {
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  stride_ = width_ * 4;
  borrowed_ = nullptr;
  pixels_.assign(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4, 0);
}

void Image::clear(Rgba c) {
  // Alpha is rounded first and the channels are scaled by the rounded value, so none exceeds it:
  // alpha 0.5 gives 128, and a full red then also 128.
  const uint32_t a = static_cast<uint32_t>(std::clamp(c.a, 0.f, 1.f) * 255 + 0.5f);
  auto ch = [&](float v) {
    return static_cast<uint32_t>(std::clamp(v, 0.f, 1.f) * static_cast<float>(a) + 0.5f);
  };
  const uint32_t px = (a << 24) | (ch(c.r) << 16) | (ch(c.g) << 8) | ch(c.b);
  for (int y = 0; y < height_; ++y) {
    // Steps by stride but fills just width_ pixels, leaving a borrowed row's padding alone.
    auto* p = reinterpret_cast<uint32_t*>(data() + static_cast<size_t>(y) * stride_);
    std::fill(p, p + width_, px);
  }
}

Rgba Image::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {0, 0, 0, 0};
  uint32_t px;
  std::memcpy(&px, data() + static_cast<size_t>(y) * stride_ + static_cast<size_t>(x) * 4, 4);
  const float a = static_cast<float>(px >> 24) / 255.f;
  // Nothing can be divided out of a zero alpha, so the colour is given as transparent black.
  if (a == 0) return {0, 0, 0, 0};
  auto ch = [&](int shift) { return static_cast<float>((px >> shift) & 0xff) / 255.f / a; };
  return {ch(16), ch(8), ch(0), a};
}

std::expected<void, std::string> Image::write_png(const std::string& path) const {
  // The surface wraps the pixels without a copy; the cast is for cairo's signature, as encoding
  // just reads them.
  cairo_surface_t* s = cairo_image_surface_create_for_data(
      const_cast<uint8_t*>(data()), CAIRO_FORMAT_ARGB32, width_, height_, stride());
  cairo_status_t st = cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS)
    return std::unexpected(std::string("png: ") + cairo_status_to_string(st));
  return {};
}

std::expected<Image, std::string> Image::decode_png(std::span<const uint8_t> bytes) {
  struct Reader {
    std::span<const uint8_t> data;
    size_t pos = 0;
  } reader{bytes};
  auto read = [](void* closure, unsigned char* out, unsigned int len) -> cairo_status_t {
    auto* r = static_cast<Reader*>(closure);
    // Input that ends early is an error, so a cut-off file yields no partial image.
    if (r->pos + len > r->data.size()) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, r->data.data() + r->pos, len);
    r->pos += len;
    return CAIRO_STATUS_SUCCESS;
  };
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(read, &reader);
  // cairo reports failure through an error surface, not a null one, so the status must be read
  // before the surface is released.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    std::string msg = cairo_status_to_string(cairo_surface_status(s));
    cairo_surface_destroy(s);
    return std::unexpected("png: " + msg);
  }
  cairo_surface_flush(s);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  Image img(w, h);
  // Painting into our own surface turns whatever format cairo decoded, such as RGB24 without
  // alpha, into ARGB32 at our stride.
  cairo_surface_t* dst =
      cairo_image_surface_create_for_data(img.data(), CAIRO_FORMAT_ARGB32, w, h, img.stride());
  cairo_t* cr = cairo_create(dst);
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(dst);
  cairo_surface_destroy(s);
  return img;
}

}  // namespace korvik::ui
