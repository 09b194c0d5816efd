#include "platform/ui/window.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "platform/ui/svg.h"
#include "platform/ui/text_system.h"

namespace korvik::ui {

namespace {
std::atomic<FocusId> next_focus_id{1};

uint64_t hash_mix(uint64_t h, std::string_view s) {
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return (h ^ 0xff) * 1099511628211ull;
}
}  // namespace

// ---- focus handles

FocusHandle::FocusHandle() : state_(std::make_shared<State>()) { state_->id = next_focus_id++; }
void FocusHandle::focus(Window& window) const { window.focus(*this); }
bool FocusHandle::is_focused(const Window& window) const { return window.is_focused(id()); }
bool FocusHandle::contains_focused(const Window& window) const {
  return window.contains_focused(id());
}

Point ScrollHandle::max_offset() const {
  return {std::max(0.f, state_->content_size.width - state_->bounds.size.width),
          std::max(0.f, state_->content_size.height - state_->bounds.size.height)};
}

// ---- app's window functions

std::expected<WindowHandle, std::string> App::open_window(
    const WindowOptions& options, std::function<AnyView(Window&, App&)> build_root) {
  auto pw = platform_->open_window(options);
  if (!pw) return std::unexpected(platform_->window_error());
  const uint64_t id = next_window_id_++;
  windows_.push_back(std::make_unique<Window>(*this, id, std::move(pw)));
  Window& w = *windows_.back();
  if (!options.title.empty()) w.set_title(options.title);
  begin_update();
  w.set_root(std::move(build_root));
  end_update();
  return WindowHandle{id};
}

std::expected<WindowHandle, std::string> App::open_window(
    const WindowOptions& options, std::type_index root_type,
    std::function<AnyView(Window&, App&)> build_root) {
  // Known before the root is built, so the root's own set-up can ask for it.
  const uint64_t id = next_window_id_;
  root_types_.insert_or_assign(id, root_type);
  auto handle = open_window(options, std::move(build_root));
  if (!handle) root_types_.erase(id);
  return handle;
}

std::optional<std::type_index> App::root_view_type(uint64_t window) const {
  auto it = root_types_.find(window);
  if (it == root_types_.end()) return std::nullopt;
  return it->second;
}

std::vector<Window*> App::windows() const {
  std::vector<Window*> out;
  for (auto& w : windows_) out.push_back(w.get());
  return out;
}

Window* App::window(uint64_t id) const {
  for (auto& w : windows_)
    if (w->id() == id) return w.get();
  return nullptr;
}

void App::close_window(uint64_t id) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](auto& w) { return w->id() == id; });
  if (it == windows_.end()) return;
  auto owned = std::move(*it);
  windows_.erase(it);
  owned->platform_window().close();
  root_types_.erase(id);
  defer([keep = std::shared_ptr<Window>(std::move(owned))](App&) {});
  defer([](App& app) {
    auto hooks = app.window_closed_hooks_;
    for (auto& hook : hooks) hook(app);
  });
}

void App::refresh_windows() {
  for (auto& w : windows_) w->mark_dirty();
}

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

// ---- assets

namespace {
struct AssetGlobal {
  std::shared_ptr<AssetSource> source;
};

class DirectoryAssets final : public AssetSource {
 public:
  explicit DirectoryAssets(std::string root) : root_(std::move(root)) {}
  std::optional<std::vector<uint8_t>> load(const std::string& path) override {
    if (path.find("..") != std::string::npos) return std::nullopt;
    std::ifstream in(root_ + "/" + path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> list(const std::string& prefix) override {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      auto rel = std::filesystem::relative(it->path(), root_).generic_string();
      if (rel.rfind(prefix, 0) == 0) out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string root_;
};
}  // namespace

void set_asset_source(App& app, std::shared_ptr<AssetSource> source) {
  app.set_global(AssetGlobal{std::move(source)});
}
AssetSource* asset_source(App& app) {
  return app.has_global<AssetGlobal>() ? app.global<AssetGlobal>().source.get() : nullptr;
}
std::shared_ptr<AssetSource> directory_asset_source(std::string root) {
  return std::make_shared<DirectoryAssets>(std::move(root));
}

// ---- window

Window::Window(App& app, uint64_t id, std::unique_ptr<PlatformWindow> platform_window)
    : app_(app),
      id_(id),
      platform_(std::move(platform_window)),
      renderer_(make_cairo_renderer(app.text_system_ptr())) {
  PlatformWindowCallbacks cb;
  cb.input = [this](const InputEvent& e) { return dispatch_event(e); };
  cb.resized = [this](Size, float) {
    mark_dirty();
    bounds_observers_.call(*this, app_);
  };
  cb.moved = [this] { bounds_observers_.call(*this, app_); };
  cb.active_changed = [this](bool) {
    mark_dirty();
    active_observers_.call(*this, app_);
  };
  cb.appearance_changed = [this](Appearance) {
    mark_dirty();
    appearance_observers_.call(*this, app_);
  };
  cb.close_requested = [this] { return request_close(); };
  cb.frame_requested = [this] { draw(); };
  cb.caption_hit_test = [this](Point p) { return caption_area_at(p); };
  platform_->set_callbacks(std::move(cb));
}

Window::~Window() = default;

void Window::set_root(std::function<AnyView(Window&, App&)> build_root) {
  build_root_ = std::move(build_root);
  root_ = build_root_(*this, app_);
  mark_dirty();
}

void Window::set_title(const std::string& title) {
  if (title == title_) return;
  title_ = title;
  platform_->set_title(title);
}

bool Window::request_close() {
  bool allow = true;
  auto copy = close_handlers_.list;
  for (auto& [alive, f] : copy)
    if (*alive && !f(*this, app_)) allow = false;
  if (allow) app_.close_window(id_);  // destroyed after the current effects
  return allow;
}

Subscription Window::observe_bounds(std::function<void(Window&, App&)> f) {
  return bounds_observers_.add(std::move(f));
}
Subscription Window::observe_appearance(std::function<void(Window&, App&)> f) {
  return appearance_observers_.add(std::move(f));
}
Subscription Window::observe_active(std::function<void(Window&, App&)> f) {
  return active_observers_.add(std::move(f));
}
Subscription Window::on_close_request(std::function<bool(Window&, App&)> f) {
  return close_handlers_.add(std::move(f));
}
void Window::set_caption_area(Bounds area, CaptionArea kind) {
  if (auto m = content_mask()) area = area.intersect(*m);
  caption_areas_.push_back({area, kind, hitboxes_.size()});
}

std::optional<CaptionArea> Window::caption_area_at(Point p) const {
  for (auto it = caption_areas_.rbegin(); it != caption_areas_.rend(); ++it) {
    if (!it->bounds.contains(p)) continue;
    for (size_t i = it->hitboxes_before; i < hitboxes_.size(); ++i)
      if (hitboxes_[i].occlude && hitboxes_[i].bounds.contains(p)) return std::nullopt;
    return it->kind;
  }
  return std::nullopt;
}

void Window::mark_dirty() {
  last_change_at_ = app_.now();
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

// Frames back to back for longer than this are a flood of output (a cat, a build log):
// drawing then takes at most a tenth of the loop, so the output keeps its pace and the
// screen jumps ahead, instead of at most half.
constexpr Duration kFloodAfter = std::chrono::milliseconds(200);
// One dear frame in a flood must not freeze the screen for ten times its cost: the
// flood's gap stops here, though never below the half of the loop any frame may take.
constexpr Duration kFloodGapCap = std::chrono::milliseconds(250);

bool Window::in_flood() const {
  return last_shown_at_ && drawing_since_ && *last_shown_at_ - *drawing_since_ >= kFloodAfter;
}

Duration Window::frame_gap() const {
  const Duration half = std::max(platform_->refresh_interval(), 2 * last_frame_cost_);
  if (!in_flood()) return half;
  return std::max(half, std::min(10 * last_frame_cost_, kFloodGapCap));
}

Duration Window::next_frame_at() const {
  if (!last_shown_at_) return Duration::zero();
  const Duration due = *last_shown_at_ + frame_gap();
  if (!in_flood()) return due;
  // A flood that went quiet for a refresh is over: its last state shows then, not at the
  // flood's long gap. A quiet loop has time to spare, so half of it may go to drawing.
  const Duration settled = std::max(last_change_at_ + platform_->refresh_interval(),
                                    *last_shown_at_ + 2 * last_frame_cost_);
  return std::min(due, settled);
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
  dirty_ = false;
  drawing_ = true;

  previous_states_ = std::move(states_);
  states_.clear();
  previous_element_bounds_ = std::move(element_bounds_);
  element_bounds_.clear();
  layout_.clear();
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
  std::swap(previous_scene_, scene_);
  scene_.clear();
  text_styles_ = {TextStyle{}};
  offsets_ = {Point{}};
  ids_.resize(1);
  counters_ = {0};

  AnyElement root = root_ ? root_.render(*this, app_) : AnyElement();
  if (root) {
    LayoutId rid = root.request_layout(*this, app_);
    layout_.compute(rid, size);
    absolute_.assign(layout_.size(), {});
    compute_absolute(rid, {0, 0});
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
  drawing_ = false;

  const int dw = static_cast<int>(std::ceil(size.width * scale)),
            dh = static_cast<int>(std::ceil(size.height * scale));
  if (frame_.width() != dw || frame_.height() != dh) frame_.resize(dw, dh);
  std::optional<std::vector<Bounds>> damage;
  // A new clear colour shows wherever nothing is drawn, so it changes the whole frame.
  if (!resized && clear_color == last_clear_color_) damage = scene_.damage_since(previous_scene_);
  last_clear_color_ = clear_color;
  last_damage_ = renderer_->draw(scene_, frame_, scale, clear_color, damage);
  last_size_ = size;
  last_scale_ = scale;
  if (!last_damage_.empty()) {
    platform_->present(frame_, last_damage_);
    // A frame drawn about when it fell due continues the run; one after a pause starts one.
    if (!last_shown_at_ || started - *last_shown_at_ > frame_gap() + platform_->refresh_interval())
      drawing_since_ = started;
    last_shown_at_ = started;
    last_frame_cost_ = app_.now() - started;
  }
  platform_->set_cursor(cursor_.value_or(CursorStyle::Arrow));
  platform_->set_text_input_enabled(input_handler_ != nullptr);
  if (input_handler_) {
    // Tells the system where the caret is, for its candidate window.
    if (auto sel = input_handler_->selected_text_range())
      if (auto area = input_handler_->bounds_for_range(sel->range)) platform_->set_ime_area(*area);
  }
  return true;
}

// ---- layout helpers

LayoutId Window::request_layout(const LayoutStyle& style, std::span<const LayoutId> children) {
  return layout_.add(style, children);
}

LayoutId Window::request_measured_layout(const LayoutStyle& style, MeasureFn measure) {
  return layout_.add_leaf(style, std::move(measure));
}

Bounds Window::layout_bounds(LayoutId id) const {
  return {absolute_[id] + offsets_.back(), layout_.box(id).bounds.size};
}

void Window::push_text_style(const std::vector<std::function<void(TextStyle&)>>& edits) {
  TextStyle t = text_styles_.back();
  for (const auto& e : edits) e(t);
  text_styles_.push_back(std::move(t));
}

uint64_t Window::push_id(const ElementId& id) {
  uint64_t h = hash_mix(ids_.back(), id.name);
  if (id.index) h = hash_mix(h, std::to_string(*id.index));
  ++counters_.back();
  push_global_id(h);
  return h;
}

uint64_t Window::push_anonymous_id() {
  const uint32_t index = counters_.back()++;
  const uint64_t h = hash_mix(hash_mix(ids_.back(), "#"), std::to_string(index));
  push_global_id(h);
  return h;
}

void Window::record_element(const ElementId& id, Bounds bounds) {
  element_bounds_[id.text()] = bounds;
}

std::optional<Bounds> Window::element_bounds(const std::string& id_text) const {
  if (auto it = element_bounds_.find(id_text); it != element_bounds_.end()) return it->second;
  return std::nullopt;
}

// ---- hit testing and painting

size_t Window::insert_hitbox(Bounds bounds, bool occlude) {
  if (auto m = content_mask()) bounds = bounds.intersect(*m);
  hitboxes_.push_back({bounds, occlude});
  return hitboxes_.size() - 1;
}

void Window::update_hover() {
  hovered_.clear();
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

void Window::paint_svg(Bounds bounds, std::shared_ptr<const SvgDocument> svg, Hsla color) {
  scene_.push({SvgPrim{bounds, std::move(svg), color}, content_mask(), opacities_.back()});
}

void Window::paint_image(Bounds bounds, std::shared_ptr<const Image> image, Corners radii) {
  scene_.push({ImagePrim{bounds, std::move(image), radii, 1}, content_mask(), opacities_.back()});
}

void Window::set_cursor_style(CursorStyle style, size_t hitbox) {
  if (is_hovered(hitbox) && static_cast<int>(hitbox) >= cursor_hitbox_) {
    cursor_ = style;
    cursor_hitbox_ = static_cast<int>(hitbox);
  }
}

void Window::show_tooltip(std::function<AnyView(Window&, App&)> build, Point point) {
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
  deferred_.push_back({std::move(element), offset, priority, deferred_.size()});
}

std::shared_ptr<const SvgDocument> Window::load_svg(const std::string& path) {
  if (auto it = svgs_.find(path); it != svgs_.end()) return it->second;
  std::shared_ptr<const SvgDocument> doc;
  if (auto* src = asset_source(app_))
    if (auto bytes = src->load(path))
      if (auto parsed = SvgDocument::parse(*bytes)) doc = *parsed;
  svgs_[path] = doc;
  return doc;
}

std::shared_ptr<const Image> Window::load_image(const std::string& path) {
  if (auto it = images_.find(path); it != images_.end()) return it->second;
  std::shared_ptr<const Image> img;
  if (auto* src = asset_source(app_))
    if (auto bytes = src->load(path))
      if (auto decoded = Image::decode_png(*bytes))
        img = std::make_shared<Image>(std::move(*decoded));
  images_[path] = img;
  return img;
}

// ---- listeners and dispatch tree

void Window::on_key_event(
    std::function<void(const KeyDownEvent&, DispatchPhase, Window&, App&)> f) {
  nodes_[node_stack_.back()].key_down.push_back(std::move(f));
}

void Window::on_key_up_event(
    std::function<void(const KeyUpEvent&, DispatchPhase, Window&, App&)> f) {
  nodes_[node_stack_.back()].key_up.push_back(std::move(f));
}

void Window::push_dispatch_node(const std::optional<FocusHandle>& focus,
                                const std::string& key_context) {
  DispatchNode n;
  n.parent = node_stack_.back();
  n.focus = focus;
  n.key_context = key_context;
  nodes_.push_back(std::move(n));
  node_stack_.push_back(static_cast<int>(nodes_.size() - 1));
  if (focus && focus->is_tab_stop()) tab_stops_.push_back(*focus);
}

void Window::pop_dispatch_node() { node_stack_.pop_back(); }

void Window::handle_input(const FocusHandle& handle, std::shared_ptr<InputHandler> handler) {
  if (is_focused(handle.id())) input_handler_ = std::move(handler);
}

std::vector<int> Window::path_to_node(int node) const {
  std::vector<int> path;
  for (int n = node; n >= 0; n = nodes_[n].parent) path.push_back(n);
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<int> Window::focus_path() const {
  if (focused_)
    for (size_t i = 0; i < nodes_.size(); ++i)
      if (nodes_[i].focus && nodes_[i].focus->id() == *focused_)
        return path_to_node(static_cast<int>(i));
  if (nodes_.empty()) return {};
  // With nothing focused, keys go to the root element (the first node under the window's).
  for (size_t i = 1; i < nodes_.size(); ++i)
    if (nodes_[i].parent == 0) return {0, static_cast<int>(i)};
  return {0};
}

std::vector<FocusId> Window::focused_chain() const {
  std::vector<FocusId> chain;
  if (!focused_) return chain;
  const std::vector<int> path = focus_path();
  // A focused element that was not drawn has no ancestors here.
  if (path.empty() || !nodes_[path.back()].focus || nodes_[path.back()].focus->id() != *focused_)
    return {*focused_};
  for (int n : path)
    if (nodes_[n].focus) chain.push_back(nodes_[n].focus->id());
  return chain;
}

bool Window::contains_focused(FocusId id) const {
  auto chain = focused_chain();
  return std::find(chain.begin(), chain.end(), id) != chain.end();
}

std::vector<std::string> Window::key_context_stack() const {
  std::vector<std::string> out;
  for (int n : focus_path())
    if (!nodes_[n].key_context.empty()) out.push_back(nodes_[n].key_context);
  return out;
}

// ---- focus

void Window::focus(const FocusHandle& handle) {
  if (focused_ && *focused_ == handle.id()) return;
  auto before = focused_chain();
  focused_ = handle.id();
  mark_dirty();
  fire_focus_changes(before);
}

void Window::blur() {
  if (!focused_) return;
  auto before = focused_chain();
  focused_.reset();
  mark_dirty();
  fire_focus_changes(before);
}

void Window::fire_focus_changes(const std::vector<FocusId>& before) {
  auto after = focused_chain();
  auto has = [](const std::vector<FocusId>& v, FocusId id) {
    return std::find(v.begin(), v.end(), id) != v.end();
  };
  std::vector<std::function<void(Window&, App&)>> calls;
  std::erase_if(focus_listeners_, [](const FocusListener& l) { return !*l.alive; });
  for (auto& l : focus_listeners_) {
    if (!l.id) {
      if (!before.empty() && after.empty()) calls.push_back(l.fn);
    } else if (l.in ? (has(after, *l.id) && !has(before, *l.id))
                    : (has(before, *l.id) && !has(after, *l.id))) {
      calls.push_back(l.fn);
    }
  }
  if (calls.empty()) return;
  const uint64_t wid = id_;
  app_.defer([calls = std::move(calls), wid](App& app) {
    for (auto& c : calls)
      if (Window* w = app.window(wid)) c(*w, app);
  });
}

Subscription Window::on_focus_in(const FocusHandle& handle, std::function<void(Window&, App&)> f) {
  auto alive = std::make_shared<bool>(true);
  focus_listeners_.push_back({alive, handle.id(), true, std::move(f)});
  return Subscription(alive);
}

Subscription Window::on_focus_out(const FocusHandle& handle, std::function<void(Window&, App&)> f) {
  auto alive = std::make_shared<bool>(true);
  focus_listeners_.push_back({alive, handle.id(), false, std::move(f)});
  return Subscription(alive);
}

Subscription Window::on_focus_lost(std::function<void(Window&, App&)> f) {
  auto alive = std::make_shared<bool>(true);
  focus_listeners_.push_back({alive, std::nullopt, false, std::move(f)});
  return Subscription(alive);
}

void Window::focus_step(int step) {
  if (tab_stops_.empty()) return;
  auto order = tab_stops_;
  std::stable_sort(order.begin(), order.end(), [](const FocusHandle& a, const FocusHandle& b) {
    return a.get_tab_index() < b.get_tab_index();
  });
  const size_t n = order.size();
  size_t i = 0;
  while (i < n && !(focused_ && order[i].id() == *focused_)) ++i;
  // Nothing focused yet: forward starts at the first stop, backward at the last.
  if (i == n)
    focus(order[step > 0 ? 0 : n - 1]);
  else
    focus(order[(i + n + static_cast<size_t>(step + static_cast<int>(n))) % n]);
}

void Window::focus_next() { focus_step(1); }
void Window::focus_prev() { focus_step(-1); }

// ---- dispatch

void Window::dispatch_mouse(std::type_index type, const void* event) {
  propagate_ = true;
  auto listeners = mouse_listeners_;
  for (auto& l : listeners) {
    if (l.type != type) continue;
    l.fn(event, DispatchPhase::Capture, *this, app_);
    if (!propagate_) return;
  }
  for (auto it = listeners.rbegin(); it != listeners.rend(); ++it) {
    if (it->type != type) continue;
    it->fn(event, DispatchPhase::Bubble, *this, app_);
    if (!propagate_) return;
  }
}

// Capture from the root to the focused node, then bubble back; true when stopped.
template <typename E, typename Lists>
bool Window::dispatch_key(const E& e, Lists lists) {
  propagate_ = true;
  for (auto& list : lists)
    for (auto& f : list) {
      f(e, DispatchPhase::Capture, *this, app_);
      if (!propagate_) return true;
    }
  for (auto it = lists.rbegin(); it != lists.rend(); ++it)
    for (auto& f : *it) {
      f(e, DispatchPhase::Bubble, *this, app_);
      if (!propagate_) return true;
    }
  return false;
}

bool Window::dispatch_key_down(const KeyDownEvent& e) {
  std::vector<decltype(DispatchNode::key_down)> lists;
  for (int n : focus_path()) lists.push_back(nodes_[n].key_down);
  return dispatch_key(e, std::move(lists));
}

bool Window::dispatch_key_up(const KeyUpEvent& e) {
  std::vector<decltype(DispatchNode::key_up)> lists;
  for (int n : focus_path()) lists.push_back(nodes_[n].key_up);
  return dispatch_key(e, std::move(lists));
}

bool Window::dispatch_event(const InputEvent& event) {
  // Keys go where the focus is now: a frame that pacing holds back (one after a focus
  // change among them) is drawn first, so the input handler and key listeners are current.
  const bool keyboard = std::holds_alternative<KeyDownEvent>(event) ||
                        std::holds_alternative<KeyUpEvent>(event) ||
                        std::holds_alternative<TextInputEvent>(event) ||
                        std::holds_alternative<TextEditingEvent>(event);
  if (keyboard && dirty_) draw();
  app_.begin_update();
  struct End {
    App& app;
    ~End() { app.end_update(); }
  } end{app_};
  auto moved_to = [&](Point p) {
    mouse_position_ = p;
    auto before = hovered_;
    update_hover();
    if (before != hovered_) mark_dirty();
  };
  return std::visit(
      [&](const auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, MouseMoveEvent>) {
          modifiers_ = e.modifiers;
          moved_to(e.position);
          dispatch_mouse(typeid(E), &e);
          return !propagate_;
        } else if constexpr (std::is_same_v<E, MouseDownEvent>) {
          modifiers_ = e.modifiers;
          moved_to(e.position);
          dispatch_mouse(typeid(E), &e);
          mark_dirty();
          return !propagate_;
        } else if constexpr (std::is_same_v<E, MouseUpEvent>) {
          modifiers_ = e.modifiers;
          moved_to(e.position);
          dispatch_mouse(typeid(E), &e);
          const bool handled = !propagate_;
          if (pressed_) pressed_.reset(), mark_dirty();
          return handled;
        } else if constexpr (std::is_same_v<E, MouseExitEvent>) {
          moved_to({-1e9f, -1e9f});
          dispatch_mouse(typeid(E), &e);
          return false;
        } else if constexpr (std::is_same_v<E, ScrollWheelEvent>) {
          modifiers_ = e.modifiers;
          moved_to(e.position);
          dispatch_mouse(typeid(E), &e);
          return !propagate_;
        } else if constexpr (std::is_same_v<E, KeyDownEvent>) {
          modifiers_ = e.keystroke.modifiers;
          if (dispatch_key_down(e)) return true;
          const auto& m = e.keystroke.modifiers;
          if (e.keystroke.key == "tab" && !m.control && !m.alt && !m.platform) {
            m.shift ? focus_prev() : focus_next();
            return true;
          }
          return false;
        } else if constexpr (std::is_same_v<E, KeyUpEvent>) {
          modifiers_ = e.keystroke.modifiers;
          return dispatch_key_up(e);
        } else if constexpr (std::is_same_v<E, ModifiersChangedEvent>) {
          modifiers_ = e.modifiers;
          return false;
        } else if constexpr (std::is_same_v<E, TextInputEvent>) {
          if (!input_handler_) return false;
          auto handler = input_handler_;
          handler->replace_text_in_range(std::nullopt, e.text);
          mark_dirty();
          return true;
        } else if constexpr (std::is_same_v<E, TextEditingEvent>) {
          if (!input_handler_) return false;
          auto handler = input_handler_;
          if (e.text.empty()) {
            if (handler->marked_text_range())
              handler->replace_and_mark_text_in_range(std::nullopt, "", std::nullopt);
            handler->unmark_text();
          } else {
            // The cursor arrives in code points; the handler speaks UTF-16.
            size_t byte = 0;
            for (int i = 0; i < e.cursor && byte < e.text.size(); ++i)
              byte = next_char_boundary(e.text, byte);
            const size_t c16 = utf8_to_utf16_offset(e.text, byte);
            handler->replace_and_mark_text_in_range(std::nullopt, e.text, Utf16Range{c16, c16});
          }
          mark_dirty();
          return true;
        }
        return false;
      },
      event);
}

}  // namespace korvik::ui
