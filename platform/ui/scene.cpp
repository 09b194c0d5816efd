#include "platform/ui/scene.h"

namespace korvik::ui {

Bounds Primitive::bounds() const {
  Bounds b = std::visit(
      [](const auto& p) -> Bounds {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ShadowPrim>)
          return p.bounds.inset(-p.blur * 2 - 1);
        else
          return p.bounds;
      },
      kind);
  return clip ? b.intersect(*clip) : b;
}

namespace {

bool same(const QuadPrim& a, const QuadPrim& b) {
  return a.bounds == b.bounds && a.background == b.background &&
         a.border_widths == b.border_widths && a.border_color == b.border_color &&
         a.radii == b.radii;
}
bool same(const ShadowPrim& a, const ShadowPrim& b) {
  return a.bounds == b.bounds && a.radii == b.radii && a.color == b.color && a.blur == b.blur;
}
bool same(const GlyphRunPrim& a, const GlyphRunPrim& b) {
  if (a.font != b.font || a.size != b.size || !(a.color == b.color) ||
      a.glyphs.size() != b.glyphs.size())
    return false;
  for (size_t i = 0; i < a.glyphs.size(); ++i)
    if (a.glyphs[i].id != b.glyphs[i].id || !(a.glyphs[i].origin == b.glyphs[i].origin))
      return false;
  return true;
}
bool same(const LinePrim& a, const LinePrim& b) {
  return a.bounds == b.bounds && a.color == b.color && a.wavy == b.wavy;
}
bool same(const SvgPrim& a, const SvgPrim& b) {
  return a.bounds == b.bounds && a.svg == b.svg && a.color == b.color &&
         a.own_colors == b.own_colors;
}
bool same(const ImagePrim& a, const ImagePrim& b) {
  return a.bounds == b.bounds && a.image == b.image && a.radii == b.radii && a.opacity == b.opacity;
}

}  // namespace

bool same_primitive(const Primitive& a, const Primitive& b) {
  if (a.kind.index() != b.kind.index() || a.opacity != b.opacity || a.clip != b.clip) return false;
  return std::visit(
      [&](const auto& pa) {
        using T = std::decay_t<decltype(pa)>;
        return same(pa, std::get<T>(b.kind));
      },
      a.kind);
}

namespace {

void add_rect(Bounds u, std::vector<Bounds>& damage) {
  if (u.empty()) return;
  // Merge with an overlapping rect to keep the list short.
  bool merged = false;
  for (auto& d : damage) {
    if (!d.intersect(u.inset(-2)).empty()) {
      d = d.united(u);
      merged = true;
      break;
    }
  }
  if (!merged) damage.push_back(u);
  // Many scattered changes: one rect around them all costs less than many passes.
  if (damage.size() > 16) {
    Bounds all = damage[0];
    for (const auto& d : damage) all = all.united(d);
    damage.assign(1, all);
  }
}

}  // namespace

void add_damage(std::span<const Primitive> old, std::span<const Primitive> now,
                std::vector<Bounds>& damage) {
  if (old.size() == now.size()) {
    for (size_t i = 0; i < now.size(); ++i)
      if (!same_primitive(now[i], old[i]))
        add_rect(now[i].bounds().united(old[i].bounds()), damage);
    return;
  }
  // Lists of different lengths (a row that gained or lost runs): the common head and tail
  // are drawn alike, so what lies between, old and new, is all that changed. Pixels
  // outside it are covered by the same primitives in the same order as before.
  const size_t shorter = std::min(old.size(), now.size());
  size_t head = 0;
  while (head < shorter && same_primitive(now[head], old[head])) ++head;
  size_t tail = 0;
  while (tail < shorter - head &&
         same_primitive(now[now.size() - 1 - tail], old[old.size() - 1 - tail]))
    ++tail;
  for (size_t i = head; i < old.size() - tail; ++i) add_rect(old[i].bounds(), damage);
  for (size_t i = head; i < now.size() - tail; ++i) add_rect(now[i].bounds(), damage);
}

std::optional<std::vector<Bounds>> Scene::damage_since(const Scene& previous) const {
  std::vector<Bounds> damage;
  add_damage(previous.prims_, prims_, damage);
  return damage;
}

void Scene::replace(size_t begin, size_t end, std::vector<Primitive> with) {
  const size_t common = std::min(end - begin, with.size());
  std::move(with.begin(), with.begin() + static_cast<std::ptrdiff_t>(common),
            prims_.begin() + static_cast<std::ptrdiff_t>(begin));
  const auto at = prims_.begin() + static_cast<std::ptrdiff_t>(begin + common);
  if (with.size() > common)
    prims_.insert(at, std::make_move_iterator(with.begin() + static_cast<std::ptrdiff_t>(common)),
                  std::make_move_iterator(with.end()));
  else
    prims_.erase(at, prims_.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace korvik::ui
