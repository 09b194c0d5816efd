#include "platform/ui/window.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/text_system.h"

// A window's frames: when the next one falls due, and drawing it from the root view.

namespace korvik::ui {

bool App::draw_windows() {
  bool drew = false;
  const Duration t = now();
  for (size_t i = 0; i < windows_.size(); ++i) {
    Window& w = *windows_[i];
    if (w.wants_frame() && w.next_frame_at() <= t) drew |= w.draw();
  }
  return drew;
}

bool App::draw_pending_frames() {
  bool drew = false;
  for (size_t i = 0; i < windows_.size(); ++i)
    if (windows_[i]->wants_frame()) drew |= windows_[i]->draw();
  return drew;
}

std::optional<Duration> App::next_frame_deadline() const {
  std::optional<Duration> first;
  for (const auto& w : windows_)
    if (w->wants_frame()) first = std::min(first.value_or(Duration::max()), w->next_frame_at());
  return first;
}

// ---- frame pacing (the rules are frame_pacer.h's)

void Window::mark_view_output(EntityId view, OutputKind kind) {
  auto add = [view](std::vector<EntityId>& list) {
    if (std::find(list.begin(), list.end(), view) == list.end()) list.push_back(view);
  };
  add(output_views_);
  if (kind == OutputKind::Trickle) add(prompt_views_);
  note_change(kind == OutputKind::Trickle ? FrameDue::NextRefresh : FrameDue::Paced, true);
}

void Window::mark_dirty(FrameDue due) { note_change(due, false); }

void Window::note_change(FrameDue due, bool output) {
  pacer_.note_change(due, app_.now());
  if (!output) listeners_stale_ = true;
  if (!dirty_) {
    dirty_ = true;
    platform_->request_frame();
  }
}

void Window::on_next_frame(std::function<void(Window&, App&)> f) {
  next_frame_.push_back(std::move(f));
  platform_->request_frame();
}

bool Window::wants_frame() const {
  return dirty_ || !next_frame_.empty() || viewport_size() != last_size_ ||
         scale_factor() != last_scale_;
}

Duration Window::next_frame_at() const {
  return pacer_.next_frame_at(app_.now(), platform_->refresh_interval());
}

bool Window::prompt_frame_due(Duration now) const {
  return dirty_ && pacer_.prompt_frame_due(now, platform_->refresh_interval());
}

void Window::compute_absolute(LayoutId id, Point parent) {
  const Point at = parent + layout_.box(id).bounds.origin;
  absolute_[id] = at;
  for (LayoutId c : layout_.children(id)) compute_absolute(c, at);
}

bool Window::draw() {
  if (drawing_) return false;
  const Duration started = app_.now();
  auto callbacks = std::move(next_frame_);
  next_frame_.clear();
  for (auto& f : callbacks) {
    app_.begin_update();
    f(*this, app_);
    app_.end_update();
  }
  const Size size = viewport_size();
  const float scale = scale_factor();
  const bool resized = size != last_size_ || scale != last_scale_;
  if (resized) dirty_ = true;
  if (!dirty_) return !callbacks.empty();
  // Ahead of a flood's pacing for a prompt change: the flood's changes stay pending for
  // its own frame, and this frame leaves the flood's timing alone.
  const bool early =
      pacer_.begin_frame(started, app_.now(), platform_->refresh_interval(), resized);
  // Output alone (a terminal's new text) leaves every element as the last frame built
  // it, and its elements read what changed when they prepaint: that tree is prepainted
  // and painted again, without rendering, building and laying out the whole window.
  // A tree not kept goes when this frame has been shown, not on the way to it.
  AnyElement last = std::move(kept_root_), root;
  const bool keep = last && !resized && callbacks.empty() && !listeners_stale_;
  if (keep) root = std::move(last);
  dirty_ = false;
  listeners_stale_ = false;
  drawing_ = true;

  // Output of views alone: those views prepaint and paint again into the kept frame;
  // the rest of it, its listeners and hitboxes included, stays as it was.
  // Output that comes while this frame is drawn is the next frame's.
  // A frame drawn early repaints the views whose prompt changed; the flood's views stay
  // for the flood's own frame, since a flooding view shows its last state again in an
  // early one, and its end would be lost with them.
  std::vector<EntityId> changed;
  if (early) {
    changed = std::move(prompt_views_);
    std::erase_if(output_views_, [&](EntityId id) {
      return std::find(changed.begin(), changed.end(), id) != changed.end();
    });
  } else {
    changed = std::exchange(output_views_, {});
  }
  prompt_views_.clear();
  std::vector<Bounds> repaint_damage;
  const bool repainted = keep && views_valid_ && repaint_output_views(changed, repaint_damage);
  bool keepable = static_cast<bool>(root);
  if (!repainted) keepable = paint_tree(root, keep, size);
  drawing_ = false;
  if (pacer_.end_paint()) dirty_ = true;

  const int dw = static_cast<int>(std::ceil(size.width * scale)),
            dh = static_cast<int>(std::ceil(size.height * scale));
  // Straight into the window system's pixels where it offers them: a frame after a
  // resize is then drawn once and not copied again to be shown.
  Image* target = &frame_;
  bool fresh = false;
  if (auto offered = platform_->frame_target(dw, dh)) {
    target = offered->image;
    fresh = offered->fresh;
    if (frame_.width() != 0) frame_ = Image();
  } else if (frame_.width() != dw || frame_.height() != dh) {
    frame_.resize(dw, dh);
  }
  if (target != (drawn_into_ ? drawn_into_ : &frame_)) fresh = true;
  drawn_into_ = target == &frame_ ? nullptr : target;
  std::optional<std::vector<Bounds>> damage;
  // A new clear colour shows wherever nothing is drawn, so it changes the whole frame.
  if (!resized && !fresh && clear_color == last_clear_color_)
    damage = repainted ? std::move(repaint_damage) : scene_.damage_since(previous_scene_);
  last_clear_color_ = clear_color;
  last_damage_ = renderer_->draw(scene_, *target, scale, clear_color, damage);
  last_size_ = size;
  last_scale_ = scale;
  if (!last_damage_.empty()) {
    platform_->present(*target, last_damage_);
    pacer_.frame_shown(started, app_.now(), platform_->refresh_interval());
  }
  platform_->set_cursor(cursor_.value_or(CursorStyle::Arrow));
  platform_->set_text_input_enabled(input_handler_ != nullptr);
  if (input_handler_) {
    // Tells the system where the caret is, for its candidate window.
    if (auto sel = input_handler_->selected_text_range())
      if (auto area = input_handler_->bounds_for_range(sel->range)) platform_->set_ime_area(*area);
  }
  if (keepable && !listeners_stale_) kept_root_ = std::move(root);
  // The records point into the kept tree.
  views_valid_ = static_cast<bool>(kept_root_);
  if (!views_valid_) views_.clear();
  return true;
}

bool Window::paint_tree(AnyElement& root, bool keep, Size size) {
  // A kept tree asks for the states it asked for last time; some only while building.
  if (!keep) {
    previous_states_ = std::move(states_);
    states_.clear();
    layout_.clear();
  }
  previous_element_bounds_ = std::move(element_bounds_);
  element_bounds_.clear();
  hitboxes_.clear();
  groups_.clear();
  masks_.clear();
  opacities_ = {1.f};
  mouse_listeners_.clear();
  nodes_.clear();
  nodes_.push_back({});
  node_stack_ = {0};
  deferred_.clear();
  caption_areas_.clear();
  cursor_.reset();
  cursor_hitbox_ = -1;
  input_handler_.reset();
  tab_stops_.clear();
  views_.clear();
  view_stack_.clear();
  registered_ = {};
  std::swap(previous_scene_, scene_);
  scene_.clear();
  text_styles_ = {TextStyle{}};
  offsets_ = {Point{}};
  ids_.resize(1);
  counters_ = {0};

  if (!keep && root_) root = root_.render(*this, app_);
  // Whether the next frame may keep this tree: not when elements were laid out or drawn
  // outside of it (overlays, a tooltip), since those give their content up as they draw.
  bool keepable = static_cast<bool>(root);
  if (root) {
    if (!keep) {
      LayoutId rid = root.request_layout(*this, app_);
      layout_.compute(rid, size);
      absolute_.assign(layout_.size(), {});
      compute_absolute(rid, {0, 0});
    }
    const size_t laid_out = layout_.size();
    root.prepaint(*this, app_);
    // Overlays: prepaint after the tree so their hitboxes lie on top.
    std::vector<DeferredDraw> overlays;
    while (!deferred_.empty()) {
      auto batch = std::move(deferred_);
      deferred_.clear();
      std::stable_sort(batch.begin(), batch.end(),
                       [](auto& a, auto& b) { return a.priority < b.priority; });
      for (auto& d : batch) {
        offsets_.push_back(d.offset);
        d.element.prepaint(*this, app_);
        offsets_.pop_back();
        overlays.push_back(std::move(d));
      }
    }
    update_hover();
    root.paint(*this, app_);
    for (auto& d : overlays) {
      offsets_.push_back(d.offset);
      d.element.paint(*this, app_);
      offsets_.pop_back();
    }
    keepable = overlays.empty() && !tooltip_ && layout_.size() == laid_out;
    if (tooltip_) {
      auto [build, at] = std::move(*tooltip_);
      tooltip_.reset();
      AnyElement tip(build(*this, app_));
      LayoutId tid = tip.request_layout(*this, app_);
      Bounds b = layout_detached(tid, size, {0, 0});
      const float margin = 8;
      Point origin{at.x, at.y + 20};
      if (origin.x + b.size.width > size.width - margin)
        origin.x = size.width - margin - b.size.width;
      if (origin.y + b.size.height > size.height - margin) origin.y = at.y - 8 - b.size.height;
      origin.x = std::max(margin, origin.x);
      origin.y = std::max(margin, origin.y);
      offsets_.push_back(origin);
      tip.prepaint(*this, app_);
      tip.paint(*this, app_);
      offsets_.pop_back();
    }
  }
  return keepable;
}

// ---- views kept from the last frame

namespace {
// The primitives of a view prepainted but not painted in its frame.
constexpr size_t kNotPainted = static_cast<size_t>(-1);
}  // namespace

Window::Context Window::context() const {
  return {offsets_.back(),  content_mask(), opacities_.back(),  ids_.back(),
          counters_.back(), groups_,        text_styles_.back()};
}

void Window::enter(const Context& c) {
  offsets_.push_back(c.offset);
  if (c.mask) masks_.push_back(*c.mask);
  opacities_.push_back(c.opacity);
  ids_.push_back(c.id);
  counters_.push_back(c.counter);
  groups_ = c.groups;
  text_styles_.push_back(c.text_style);
}

void Window::leave(const Context& c) {
  offsets_.pop_back();
  if (c.mask) masks_.pop_back();
  opacities_.pop_back();
  ids_.pop_back();
  counters_.pop_back();
  groups_.clear();
  text_styles_.pop_back();
}

size_t Window::begin_view_prepaint(EntityId view, AnyElement& rendered) {
  PaintedView v;
  v.view = view;
  v.rendered = &rendered;
  v.parent = view_stack_.empty() ? -1 : static_cast<int>(view_stack_.back());
  if (v.parent >= 0) views_[static_cast<size_t>(v.parent)].leaf = false;
  v.prepaint = context();
  v.prepaint_begin = registered_;
  v.prims_begin = v.prims_end = kNotPainted;
  views_.push_back(std::move(v));
  view_stack_.push_back(views_.size() - 1);
  return views_.size() - 1;
}

void Window::end_view_prepaint(size_t record) {
  views_[record].prepaint_end = registered_;
  view_stack_.pop_back();
}

void Window::begin_view_paint(size_t record) {
  if (record >= views_.size()) return;
  PaintedView& v = views_[record];
  v.paint = context();
  v.paint_begin = registered_;
  v.prims_begin = scene_.size();
}

void Window::end_view_paint(size_t record) {
  if (record >= views_.size()) return;
  views_[record].paint_end = registered_;
  views_[record].prims_end = scene_.size();
}

bool Window::repaint_output_views(const std::vector<EntityId>& changed,
                                  std::vector<Bounds>& damage) {
  auto is_changed = [&](EntityId id) {
    return std::find(changed.begin(), changed.end(), id) != changed.end();
  };
  // The root view and views of which this window keeps no record (drawn some other way,
  // or not shown) paint the whole tree again, as do views inside views that changed.
  std::vector<size_t> live;
  for (EntityId id : changed) {
    if (root_ && root_.id() == id) return false;
    bool found = false;
    for (size_t r = 0; r < views_.size(); ++r) {
      const PaintedView& v = views_[r];
      if (v.view != id) continue;
      found = true;
      if (!v.leaf || v.prims_begin == kNotPainted) return false;
      for (int p = v.parent; p >= 0; p = views_[static_cast<size_t>(p)].parent)
        if (is_changed(views_[static_cast<size_t>(p)].view)) return false;
      live.push_back(r);
    }
    if (!found) return false;
  }
  std::sort(live.begin(), live.end());
  const size_t laid_out = layout_.size();
  replaying_ = true;
  replay_failed_ = false;
  for (size_t r : live) {
    const PaintedView& v = views_[r];
    enter(v.prepaint);
    registered_ = v.prepaint_begin;
    v.rendered->prepaint(*this, app_);
    leave(v.prepaint);
    if (!(registered_ == v.prepaint_end)) replay_failed_ = true;
  }
  // Hitboxes are as they were, so is the hover.
  std::vector<std::vector<Primitive>> painted;
  for (size_t r : live) {
    if (replay_failed_) break;
    const PaintedView& v = views_[r];
    Scene own;
    std::swap(scene_, own);
    enter(v.paint);
    node_stack_ = {0};
    registered_ = v.paint_begin;
    v.rendered->paint(*this, app_);
    leave(v.paint);
    std::swap(scene_, own);
    painted.push_back(own.take());
    if (!(registered_ == v.paint_end)) replay_failed_ = true;
  }
  replaying_ = false;
  node_stack_ = {0};
  if (replay_failed_ || layout_.size() != laid_out) return false;
  // From the last view to the first, so the ranges still to replace stay where they were.
  for (size_t i = live.size(); i-- > 0;) {
    PaintedView& v = views_[live[i]];
    const std::span<const Primitive> old(scene_.primitives().data() + v.prims_begin,
                                         v.prims_end - v.prims_begin);
    add_damage(old, painted[i], damage);
    const auto grew =
        static_cast<std::ptrdiff_t>(painted[i].size()) - static_cast<std::ptrdiff_t>(old.size());
    scene_.replace(v.prims_begin, v.prims_end, std::move(painted[i]));
    v.prims_end = static_cast<size_t>(static_cast<std::ptrdiff_t>(v.prims_end) + grew);
    for (size_t j = live[i] + 1; j < views_.size(); ++j) {
      views_[j].prims_begin =
          static_cast<size_t>(static_cast<std::ptrdiff_t>(views_[j].prims_begin) + grew);
      views_[j].prims_end =
          static_cast<size_t>(static_cast<std::ptrdiff_t>(views_[j].prims_end) + grew);
    }
    for (int p = v.parent; p >= 0; p = views_[static_cast<size_t>(p)].parent) {
      auto& end = views_[static_cast<size_t>(p)].prims_end;
      end = static_cast<size_t>(static_cast<std::ptrdiff_t>(end) + grew);
    }
  }
  return true;
}

// ---- painting

void Window::push_content_mask(Bounds mask) {
  if (!masks_.empty()) mask = mask.intersect(masks_.back());
  masks_.push_back(mask);
}

void Window::paint_quad(const QuadPrim& quad) {
  scene_.push({quad, content_mask(), opacities_.back()});
}
void Window::paint_shadow(const ShadowPrim& shadow) {
  scene_.push({shadow, content_mask(), opacities_.back()});
}

void Window::paint_line(const ShapedLine& line, Point origin, float line_height) {
  paint_line(line, origin, line_height, Hsla{-1, 0, 0, 0});
}

void Window::paint_line(const ShapedLine& line, Point origin, float line_height, Hsla color) {
  const bool override_color = color.h >= 0;
  const float baseline = origin.y + (line_height - (line.ascent + line.descent)) / 2 + line.ascent;
  const auto mask = content_mask();
  const float opacity = opacities_.back();
  for (const auto& d : line.decorations)
    if (d.background && d.x1 > d.x0)
      scene_.push({QuadPrim{{{origin.x + d.x0, origin.y}, {d.x1 - d.x0, line_height}},
                            *d.background,
                            {},
                            {},
                            {}},
                   mask, opacity});
  const Bounds ink{{origin.x - line.font_size * 0.3f, baseline - line.ascent - 2},
                   {line.width + line.font_size * 0.6f, line.ascent + line.descent + 4}};
  for (const auto& run : line.runs) {
    size_t di = 0;
    GlyphRunPrim prim;
    auto flush = [&] {
      if (prim.glyphs.empty()) return;
      prim.bounds = ink;
      scene_.push({std::move(prim), mask, opacity});
      prim = GlyphRunPrim{};
    };
    for (const auto& g : run.glyphs) {
      while (di + 1 < line.decorations.size() && g.index >= line.decorations[di].end) ++di;
      const Hsla c = override_color
                         ? color
                         : (line.decorations.empty() ? black() : line.decorations[di].color);
      if (!prim.glyphs.empty() && !(prim.color == c)) flush();
      if (prim.glyphs.empty()) {
        prim.font = run.font, prim.size = line.font_size, prim.color = c;
        prim.glyphs.reserve(run.glyphs.size());  // one allocation, not one per doubling
      }
      prim.glyphs.push_back({g.id, {origin.x + g.x, baseline + g.y}});
    }
    flush();
  }
  for (const auto& d : line.decorations) {
    if (d.x1 <= d.x0) continue;
    const Hsla base = override_color ? color : d.color;
    if (d.underline) {
      const float t = d.underline->thickness;
      const float h = d.underline->wavy ? t * 3 : t;
      scene_.push({LinePrim{{{origin.x + d.x0,
                              baseline + std::max(1.f, line.underline_position) - (h - t) / 2},
                             {d.x1 - d.x0, h}},
                            d.underline->color.value_or(base),
                            d.underline->wavy},
                   mask, opacity});
    }
    if (d.strikethrough) {
      const float t = d.strikethrough->thickness;
      scene_.push(
          {LinePrim{{{origin.x + d.x0, baseline - line.ascent * 0.3f - t / 2}, {d.x1 - d.x0, t}},
                    d.strikethrough->color.value_or(base),
                    false},
           mask, opacity});
    }
  }
}

void Window::paint_svg(Bounds bounds, std::shared_ptr<const SvgDocument> svg, Hsla color,
                       bool own_colors) {
  scene_.push(
      {SvgPrim{bounds, std::move(svg), color, own_colors}, content_mask(), opacities_.back()});
}

void Window::paint_image(Bounds bounds, std::shared_ptr<const Image> image, Corners radii) {
  scene_.push({ImagePrim{bounds, std::move(image), radii, 1}, content_mask(), opacities_.back()});
}

void Window::show_tooltip(std::function<AnyView(Window&, App&)> build, Point point) {
  ++registered_.other;
  if (replaying_) return;
  tooltip_ = std::make_pair(std::move(build), point);
}

Bounds Window::layout_detached(LayoutId root, Size available, Point origin) {
  LayoutStyle wrapper;
  wrapper.position = Position::Absolute;
  LayoutId holder = layout_.add(wrapper, std::vector<LayoutId>{root});
  layout_.compute(holder, available);
  absolute_.resize(layout_.size());
  compute_absolute(holder, origin);
  return {absolute_[root], layout_.box(root).bounds.size};
}

void Window::defer_draw(AnyElement element, Point offset, int priority) {
  ++registered_.other;
  if (replaying_) return;
  deferred_.push_back({std::move(element), offset, priority, deferred_.size()});
}

}  // namespace korvik::ui
