// Boxes placed at a point and kept inside the window.
#include "platform/ui/element.h"

#include "platform/ui/window.h"

namespace korvik::ui {

// Puts one corner of a box on a given point, or on its laid-out origin if none is set, then moves
// it to stay inside the window. Layout makes the box absolute; prepaint works out the final place
// and hands it to the children as an element offset.
Anchored anchored() { return Anchored(); }

LayoutId Anchored::request_layout(Window& w, App& app) {
  std::vector<LayoutId> kids;
  for (auto& c : children_) kids.push_back(c.request_layout(w, app));
  LayoutStyle s;
  s.position = Position::Absolute;
  // Kept inside the window, not its container: measured against the window too.
  s.viewport_width = true;
  return w.request_layout(s, kids);
}

void Anchored::prepaint(Bounds bounds, Window& w, App& app) {
  Point at = position_ ? *position_ : bounds.origin;
  const Size sz = bounds.size;
  if (anchor_ == Corner::TopRight || anchor_ == Corner::BottomRight) at.x -= sz.width;
  if (anchor_ == Corner::BottomLeft || anchor_ == Corner::BottomRight) at.y -= sz.height;
  at = at + shift_;
  const Size vp = w.viewport_size();
  // In a window 800 wide with margin 8, a box 200 wide at x 700 moves to 592. The max comes last,
  // so a box too big for the window keeps its top left corner in view.
  if (at.x + sz.width > vp.width - margin_) at.x = vp.width - margin_ - sz.width;
  if (at.y + sz.height > vp.height - margin_) at.y = vp.height - margin_ - sz.height;
  at.x = std::max(margin_, at.x);
  at.y = std::max(margin_, at.y);
  offset_ = at - bounds.origin;
  w.push_element_offset(offset_);
  for (auto& c : children_) c.prepaint(w, app);
  w.pop_element_offset();
}

void Anchored::paint(Bounds, Window& w, App& app) {
  for (auto& c : children_) c.paint(w, app);
}

}  // namespace korvik::ui
