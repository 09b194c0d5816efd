/*
 * Records rectangles in registration order and answers pointer queries from the back of the lists,
 * so the latest one wins. update_hover() leaves the hovered indices behind, and is_hovered() and
 * set_cursor_style() answer from that list, so they reflect its last run. While replaying_ is set
 * nothing is appended: each hitbox is compared with the kept one at the same running index, and a
 * mismatch sets replay_failed_.
 */
#include "platform/ui/window.h"

#include <algorithm>

// What lies under the pointer: hitboxes, hover, the title bar's caption areas, the cursor.

namespace korvik::ui {

void Window::set_caption_area(Bounds area, CaptionArea kind) {
  if (auto m = content_mask()) area = area.intersect(*m);
  ++registered_.captions;
  if (replaying_) return;
  caption_areas_.push_back({area, kind, hitboxes_.size()});
}

std::optional<CaptionArea> Window::caption_area_at(Point p) const {
  for (auto it = caption_areas_.rbegin(); it != caption_areas_.rend(); ++it) {
    if (!it->bounds.contains(p)) continue;
    // Hitboxes registered before the area lie beneath it and cannot hide it: with hitboxes_before
    // at 3, the scan starts at index 3.
    for (size_t i = it->hitboxes_before; i < hitboxes_.size(); ++i)
      if (hitboxes_[i].occlude && hitboxes_[i].bounds.contains(p)) return std::nullopt;
    return it->kind;
  }
  return std::nullopt;
}

size_t Window::insert_hitbox(Bounds bounds, bool occlude) {
  if (auto m = content_mask()) bounds = bounds.intersect(*m);
  const size_t index = registered_.hitboxes++;
  if (!replaying_) {
    hitboxes_.push_back({bounds, occlude});
    return index;
  }
  // A repainted view finds its hitboxes where they were, or the frame paints afresh.
  if (index >= hitboxes_.size()) {
    replay_failed_ = true;
    return 0;
  }
  const Hitbox& kept = hitboxes_[index];
  if (!(kept.bounds == bounds) || kept.occlude != occlude) replay_failed_ = true;
  return index;
}

void Window::update_hover() {
  hovered_.clear();
  // The test runs before the decrement, so the unsigned index goes from size - 1 down to 0 and an
  // empty list is skipped.
  for (size_t i = hitboxes_.size(); i-- > 0;) {
    if (!hitboxes_[i].bounds.contains(mouse_position_)) continue;
    hovered_.push_back(i);
    if (hitboxes_[i].occlude) break;
  }
}

bool Window::is_hovered(size_t hitbox) const {
  return std::find(hovered_.begin(), hovered_.end(), hitbox) != hovered_.end();
}

std::optional<size_t> Window::group_hitbox(const std::string& name) const {
  for (auto it = groups_.rbegin(); it != groups_.rend(); ++it)
    if (it->first == name) return it->second;
  return std::nullopt;
}

void Window::set_cursor_style(CursorStyle style, size_t hitbox) {
  if (replaying_) return;  // the kept hitboxes and hover give the kept cursor
  // A later call for the same hitbox replaces the style, but one beneath the current holder does
  // not.
  if (is_hovered(hitbox) && static_cast<int>(hitbox) >= cursor_hitbox_) {
    cursor_ = style;
    cursor_hitbox_ = static_cast<int>(hitbox);
  }
}

}  // namespace korvik::ui
