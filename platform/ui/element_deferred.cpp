// Overlays painted after the rest of the window.
#include "platform/ui/element.h"

#include "platform/ui/window.h"

namespace korvik::ui {

Deferred deferred(AnyElement child) { return Deferred(std::move(child)); }

LayoutId Deferred::request_layout(Window& w, App& app) { return child_.request_layout(w, app); }

void Deferred::prepaint(Bounds, Window& w, App&) {
  if (child_) w.defer_draw(std::move(child_), w.element_offset(), priority_);
}

}  // namespace korvik::ui
