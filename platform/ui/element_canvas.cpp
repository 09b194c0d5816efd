// Custom elements made of a prepaint and a paint function.
#include "platform/ui/element.h"

#include "platform/ui/window.h"

namespace korvik::ui {

Canvas canvas(Canvas::PrepaintFn prepaint, Canvas::PaintFn paint) {
  return Canvas(std::move(prepaint), std::move(paint));
}
void Canvas::prepaint(Bounds bounds, Window& w, App& app) {
  if (prepaint_) prepaint_(bounds, w, app);
}
void Canvas::paint(Bounds bounds, Window& w, App& app) {
  if (paint_) paint_(bounds, w, app);
}

}  // namespace korvik::ui
