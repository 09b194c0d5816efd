// Logical-pixel geometry shared by layout, painting and input.
#pragma once

#include <algorithm>
#include <cmath>

namespace korvik::ui {

struct Point {
  float x = 0;
  float y = 0;
  friend Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
  friend Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
  friend bool operator==(Point, Point) = default;
};

struct Size {
  float width = 0;
  float height = 0;
  friend bool operator==(Size, Size) = default;
};

// A box held as origin and size; right and bottom are derived, so moving the origin moves the
// whole box.
struct Bounds {
  Point origin;
  Size size;

  float left() const { return origin.x; }
  float top() const { return origin.y; }
  float right() const { return origin.x + size.width; }
  float bottom() const { return origin.y + size.height; }
  Point center() const { return {origin.x + size.width / 2, origin.y + size.height / 2}; }
  // Half-open: the left and top edges belong to the box, the right and bottom ones do not, so a
  // point on the edge two neighbours share hits just one of them, and a box of no size contains
  // nothing.
  bool contains(Point p) const {
    return p.x >= left() && p.x < right() && p.y >= top() && p.y < bottom();
  }
  bool empty() const { return size.width <= 0 || size.height <= 0; }
  // Boxes that do not meet give a size of 0 rather than a negative one: spans 0..10 and 20..30
  // give left 20 and width 0.
  Bounds intersect(const Bounds& o) const {
    float l = std::max(left(), o.left()), t = std::max(top(), o.top());
    float r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
    return {{l, t}, {std::max(0.f, r - l), std::max(0.f, b - t)}};
  }
  // An empty box is left out, else its origin would stretch the result towards it.
  Bounds united(const Bounds& o) const {
    if (empty()) return o;
    if (o.empty()) return *this;
    float l = std::min(left(), o.left()), t = std::min(top(), o.top());
    float r = std::max(right(), o.right()), b = std::max(bottom(), o.bottom());
    return {{l, t}, {r - l, b - t}};
  }
  // The size stops at 0 but the origin still moves by the full d; a negative d grows the box.
  Bounds inset(float d) const {
    return {{origin.x + d, origin.y + d},
            {std::max(0.f, size.width - 2 * d), std::max(0.f, size.height - 2 * d)}};
  }
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

template <typename T>
struct Edges {
  T top{};
  T right{};
  T bottom{};
  T left{};
  static Edges all(T v) { return {v, v, v, v}; }
  friend bool operator==(const Edges&, const Edges&) = default;
};

struct Corners {
  float top_left = 0;
  float top_right = 0;
  float bottom_right = 0;
  float bottom_left = 0;
  static Corners all(float v) { return {v, v, v, v}; }
  // Square corners, all radii 0 or less, give false.
  bool any() const { return top_left > 0 || top_right > 0 || bottom_right > 0 || bottom_left > 0; }
  friend bool operator==(const Corners&, const Corners&) = default;
};

}  // namespace korvik::ui
