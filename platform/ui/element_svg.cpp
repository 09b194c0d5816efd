// SVG icons, tinted with the text colour unless drawn in their own colours.
#include "platform/ui/element.h"

#include "platform/ui/window.h"

namespace korvik::ui {

Svg svg() { return Svg(); }
Svg& Svg::path(std::string p) {
  path_ = std::move(p);
  return *this;
}
Svg& Svg::color(Hsla c) {
  color_ = c;
  return *this;
}
Svg& Svg::own_colors() {
  own_colors_ = true;
  return *this;
}

void Svg::paint(Bounds bounds, Window& w, App&) {
  auto doc = w.load_svg(path_);
  if (!doc) return;
  TextStyle ts = w.text_style();
  for (const auto& e : style_.text) e(ts);
  w.paint_svg(bounds, doc, color_.value_or(ts.color), own_colors_);
}

}  // namespace korvik::ui
