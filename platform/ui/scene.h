// The display list of one frame: what views painted, in paint order, for a renderer
// to draw. Comparing two lists gives the regions that changed.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "platform/ui/color.h"
#include "platform/ui/geometry.h"
#include "platform/ui/text_system.h"

namespace korvik::ui {

class Image;
class SvgDocument;

struct QuadPrim {
  Bounds bounds;
  Hsla background;
  Edges<float> border_widths;
  Hsla border_color;
  Corners radii;
};

struct ShadowPrim {
  Bounds bounds;
  Corners radii;
  Hsla color;
  float blur = 0;
};

struct GlyphPrim {
  uint32_t id;
  Point origin;  // pen position on the baseline
};
struct GlyphRunPrim {
  FontId font = 0;
  float size = 0;
  Hsla color;
  std::vector<GlyphPrim> glyphs;
  Bounds bounds;  // approximate ink bounds for damage and culling
};

struct LinePrim {  // underline and strikethrough
  Bounds bounds;
  Hsla color;
  bool wavy = false;
};

struct SvgPrim {
  Bounds bounds;
  std::shared_ptr<const SvgDocument> svg;
  Hsla color;               // tint
  bool own_colors = false;  // drawn in the document's colours, untinted
};

struct ImagePrim {
  Bounds bounds;
  std::shared_ptr<const Image> image;
  Corners radii;
  float opacity = 1;
};

struct Primitive {
  std::variant<QuadPrim, ShadowPrim, GlyphRunPrim, LinePrim, SvgPrim, ImagePrim> kind;
  std::optional<Bounds> clip;  // content mask
  float opacity = 1;
  Bounds bounds() const;
};

class Scene {
 public:
  void clear() { prims_.clear(); }
  void push(Primitive p) { prims_.push_back(std::move(p)); }
  const std::vector<Primitive>& primitives() const { return prims_; }
  size_t size() const { return prims_.size(); }
  // Logical rects that differ from the previous frame; nullopt: everything.
  std::optional<std::vector<Bounds>> damage_since(const Scene& previous) const;
  // Puts `with` in the place of the primitives [begin, end).
  void replace(size_t begin, size_t end, std::vector<Primitive> with);
  std::vector<Primitive> take() { return std::move(prims_); }

 private:
  std::vector<Primitive> prims_;
};

bool same_primitive(const Primitive& a, const Primitive& b);
// Adds the logical rects where `now` paints other than `old` did, both painted over the
// same pixels in order, to `damage`.
void add_damage(std::span<const Primitive> old, std::span<const Primitive> now,
                std::vector<Bounds>& damage);

}  // namespace korvik::ui
