// Draws a display list into a frame. The cairo renderer is the software one; a GPU
// renderer can take its place behind this interface.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/color.h"
#include "platform/ui/image.h"
#include "platform/ui/scene.h"

namespace korvik::ui {

class TextSystem;

class Renderer {
 public:
  virtual ~Renderer() = default;
  // Draws the scene at scale into target, only inside damage (logical rects) when
  // given; returns the device rects it touched.
  virtual std::vector<Bounds> draw(const Scene& scene, Image& target, float scale, Hsla clear_color,
                                   const std::optional<std::vector<Bounds>>& damage) = 0;
};

std::unique_ptr<Renderer> make_cairo_renderer(std::shared_ptr<TextSystem> text_system);

}  // namespace korvik::ui
