// A parsed SVG document (librsvg) that the renderer draws at any size.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>

#include "platform/ui/geometry.h"

typedef struct _cairo cairo_t;

namespace korvik::ui {

class SvgDocument {
 public:
  ~SvgDocument();
  static std::expected<std::shared_ptr<SvgDocument>, std::string> parse(
      std::span<const uint8_t> bytes);
  // Draws scaled to fit the rect.
  void render(cairo_t* cr, Bounds rect) const;
  Size intrinsic_size() const { return size_; }

 private:
  SvgDocument() = default;
  void* handle_ = nullptr;  // RsvgHandle
  Size size_;
};

}  // namespace korvik::ui
