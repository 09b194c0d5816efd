// A window: its root view, the frame cycle (render, layout, prepaint, paint, draw),
// hitboxes, focus, key and mouse dispatch with capture and bubble phases, the
// text-input handler and the display list. The platform window under it is the
// seam to SDL2 or the headless test window.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/focus.h"
#include "platform/ui/frame_pacer.h"
#include "platform/ui/image.h"
#include "platform/ui/input_handler.h"
#include "platform/ui/layout.h"
#include "platform/ui/platform.h"
#include "platform/ui/renderer.h"
#include "platform/ui/scene.h"
#include "platform/ui/style.h"

namespace korvik::ui {

class Window;

struct WindowHandle {
  uint64_t id = 0;
  // Runs f(Window&, App&) if the window is still open.
  template <typename F>
  bool update(App& app, F&& f) const {
    Window* w = app.window(id);
    if (!w) return false;
    app.begin_update();
    f(*w, app);
    app.end_update();
    return true;
  }
};

class Window {
 public:
  Window(App& app, uint64_t id, std::unique_ptr<PlatformWindow> platform_window);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  void set_root(std::function<AnyView(Window&, App&)> build_root);

  uint64_t id() const { return id_; }
  WindowHandle handle() const { return {id_}; }
  App& app() { return app_; }
  PlatformWindow& platform_window() { return *platform_; }

  // ---- window state
  Size viewport_size() const { return platform_->content_size(); }
  float scale_factor() const { return platform_->scale_factor(); }
  Bounds bounds() const { return platform_->bounds(); }
  std::optional<Size> display_size() const { return platform_->display_size(); }
  Appearance appearance() const { return platform_->appearance(); }
  bool is_active() const { return platform_->is_active(); }
  bool is_maximized() const { return platform_->is_maximized(); }
  Bounds restore_bounds() const { return platform_->restore_bounds(); }
  void set_title(const std::string& title);
  const std::string& title() const { return title_; }
  void activate() { platform_->activate(); }
  void minimize() { platform_->minimize(); }
  void toggle_maximize() { platform_->toggle_maximize(); }
  // Asks the close handlers; closes unless one says no. Returns whether it closed.
  bool request_close();
  Subscription observe_bounds(std::function<void(Window&, App&)> f);
  Subscription observe_appearance(std::function<void(Window&, App&)> f);
  Subscription observe_active(std::function<void(Window&, App&)> f);
  Subscription on_close_request(std::function<bool(Window&, App&)> f);
  // Caption areas of an undecorated window, registered while laying out hitboxes. An
  // area answers the hit test only where no mouse-blocking hitbox inserted after it
  // (a button in a drag bar, a menu above it) covers the point.
  void set_caption_area(Bounds area, CaptionArea kind);
  std::optional<CaptionArea> caption_area_at(Point p) const;

  // ---- frames (when one is drawn: frame_pacer.h and FRAMES.md)
  // A change that may alter what any element draws or registers; NextRefresh draws it at
  // the next refresh even in a flood (a prompt change).
  void mark_dirty(FrameDue due = FrameDue::Paced);
  // Output of one view (see App::notify_output): it leaves the elements' listeners and
  // input handlers as the last frame registered them, so keys may be dispatched before
  // it is drawn, and a frame that only such output asked for prepaints and paints only
  // these views again and keeps the rest as the last frame painted it. A trickle is a
  // prompt change.
  void mark_view_output(EntityId view, OutputKind kind);
  bool is_dirty() const { return dirty_; }
  void refresh() { mark_dirty(); }
  void on_next_frame(std::function<void(Window&, App&)> f);
  void request_animation_frame() { mark_dirty(); }
  // Renders, lays out, paints and draws if anything asked for it, paced or not.
  bool draw();
  // Whether draw() has anything to do: a change, a resize or next-frame callbacks.
  bool wants_frame() const;
  // When the app's loop may draw the next frame (ui::next_frame_at).
  Duration next_frame_at() const;
  // A prompt change waits and its frame is due: long work gives the loop a turn for it.
  bool prompt_frame_due(Duration now) const;
  // True while drawing a frame a prompt change brought ahead of a flood's pacing: a
  // part that floods may show its last state again; the flood's own frame still comes.
  bool drawing_early() const { return pacer_.state().drawing_early; }
  const Scene& scene() const { return scene_; }
  const Image& frame() const { return drawn_into_ ? *drawn_into_ : frame_; }
  Hsla clear_color = white();
  // The device rects the last draw repainted.
  const std::vector<Bounds>& last_damage() const { return last_damage_; }

  // ---- focus
  void focus(const FocusHandle& handle);
  void blur();
  std::optional<FocusId> focused() const { return focused_; }
  bool is_focused(FocusId id) const { return focused_ && *focused_ == id; }
  bool contains_focused(FocusId id) const;
  void focus_next();
  void focus_prev();
  Subscription on_focus_in(const FocusHandle& handle, std::function<void(Window&, App&)> f);
  Subscription on_focus_out(const FocusHandle& handle, std::function<void(Window&, App&)> f);
  Subscription on_focus_lost(std::function<void(Window&, App&)> f);

  // ---- input
  // Returns whether a listener took the event (stopped its propagation).
  bool dispatch_event(const InputEvent& event);
  void stop_propagation() { propagate_ = false; }
  bool propagating() const { return propagate_; }
  Point mouse_position() const { return mouse_position_; }
  Modifiers modifiers() const { return modifiers_; }
  InputHandler* input_handler() const { return input_handler_.get(); }
  // The key contexts from the root to the focused element.
  std::vector<std::string> key_context_stack() const;
  const std::optional<CursorStyle>& cursor_style() const { return cursor_; }

  // ---- for elements: layout
  LayoutId request_layout(const LayoutStyle& style, std::span<const LayoutId> children);
  // `key` names everything the measure depends on (see LayoutEngine::add_leaf).
  LayoutId request_measured_layout(const LayoutStyle& style, MeasureFn measure,
                                   std::string key = {});
  Bounds layout_bounds(LayoutId id) const;
  Size layout_content_size(LayoutId id) const { return layout_.box(id).content_size; }
  Point element_offset() const { return offsets_.back(); }
  void push_element_offset(Point delta) { offsets_.push_back(offsets_.back() + delta); }
  void pop_element_offset() { offsets_.pop_back(); }
  const TextStyle& text_style() const { return text_styles_.back(); }
  void push_text_style(const std::vector<std::function<void(TextStyle&)>>& edits);
  void pop_text_style() { text_styles_.pop_back(); }
  // Global ids of elements follow the path of ids from the root.
  uint64_t push_id(const ElementId& id);
  // Elements without an id are told apart by their place among their siblings.
  uint64_t push_anonymous_id();
  // Re-enters an id worked out while laying out (prepaint and paint).
  void push_global_id(uint64_t id) {
    ids_.push_back(id);
    counters_.push_back(0);
  }
  void pop_id() {
    ids_.pop_back();
    counters_.pop_back();
  }
  uint64_t current_global_id() const { return ids_.back(); }
  template <typename T>
  std::shared_ptr<T> element_state(uint64_t global_id);
  // Where elements with ids were laid out, by id text, in the last frame.
  void record_element(const ElementId& id, Bounds bounds);
  std::optional<Bounds> element_bounds(const std::string& id_text) const;

  // ---- for elements: hit testing and painting
  size_t insert_hitbox(Bounds bounds, bool occlude);
  bool is_hovered(size_t hitbox) const;
  Bounds hitbox_bounds(size_t hitbox) const { return hitboxes_[hitbox].bounds; }
  void push_group(const std::string& name, size_t hitbox) { groups_.push_back({name, hitbox}); }
  void pop_group() { groups_.pop_back(); }
  std::optional<size_t> group_hitbox(const std::string& name) const;
  void push_content_mask(Bounds mask);
  void pop_content_mask() { masks_.pop_back(); }
  std::optional<Bounds> content_mask() const {
    return masks_.empty() ? std::nullopt : std::optional(masks_.back());
  }
  void push_opacity(float o) { opacities_.push_back(opacities_.back() * o); }
  void pop_opacity() { opacities_.pop_back(); }
  void paint_quad(const QuadPrim& quad);
  void paint_shadow(const ShadowPrim& shadow);
  void paint_line(const ShapedLine& line, Point origin, float line_height);
  void paint_line(const ShapedLine& line, Point origin, float line_height, Hsla color);
  // Tinted with `color` (the document gives only the shape), or in its own colours.
  void paint_svg(Bounds bounds, std::shared_ptr<const SvgDocument> svg, Hsla color,
                 bool own_colors = false);
  void paint_image(Bounds bounds, std::shared_ptr<const Image> image, Corners radii);
  void set_cursor_style(CursorStyle style, size_t hitbox);
  void defer_draw(AnyElement element, Point offset, int priority);
  // Shows a tooltip near point above everything else in this frame.
  void show_tooltip(std::function<AnyView(Window&, App&)> build, Point point);
  // Lays out an element created after layout (tooltips) on its own.
  Bounds layout_detached(LayoutId root, Size available, Point origin);
  // Loaded through the app's asset source, cached.
  std::shared_ptr<const SvgDocument> load_svg(const std::string& path);
  std::shared_ptr<const Image> load_image(const std::string& path);

  // ---- for elements: listeners (registered while painting, cleared each frame)
  template <typename E>
  void on_mouse_event(std::function<void(const E&, DispatchPhase, Window&, App&)> f);
  void on_key_event(std::function<void(const KeyDownEvent&, DispatchPhase, Window&, App&)> f);
  void on_key_up_event(std::function<void(const KeyUpEvent&, DispatchPhase, Window&, App&)> f);
  void push_dispatch_node(const std::optional<FocusHandle>& focus, const std::string& key_context);
  void pop_dispatch_node();
  // Registers the text-input handler while handle has focus.
  void handle_input(const FocusHandle& handle, std::shared_ptr<InputHandler> handler);
  // The element pressed by the pointer and not yet released (for clicks and :active).
  std::optional<uint64_t> pressed_element() const { return pressed_; }
  void set_pressed_element(std::optional<uint64_t> gid) { pressed_ = gid; }

  // ---- for view elements: what a view registered and painted, by the element
  // that holds what it rendered; a record's index goes from its prepaint to its paint.
  size_t begin_view_prepaint(EntityId view, AnyElement& rendered);
  void end_view_prepaint(size_t record);
  void begin_view_paint(size_t record);
  void end_view_paint(size_t record);

 private:
  struct Hitbox {
    Bounds bounds;
    bool occlude;
  };
  struct MouseListener {
    std::type_index type;
    std::function<void(const void*, DispatchPhase, Window&, App&)> fn;
  };
  struct DispatchNode {
    int parent = -1;
    std::optional<FocusHandle> focus;
    std::string key_context;
    std::vector<std::function<void(const KeyDownEvent&, DispatchPhase, Window&, App&)>> key_down;
    std::vector<std::function<void(const KeyUpEvent&, DispatchPhase, Window&, App&)>> key_up;
  };
  struct FocusListener {
    std::shared_ptr<bool> alive;
    std::optional<FocusId> id;  // none: focus lost
    bool in;
    std::function<void(Window&, App&)> fn;
  };
  struct DeferredDraw {
    AnyElement element;
    Point offset;
    int priority;
    size_t order;
  };
  template <typename F>
  struct Callbacks {
    std::vector<std::pair<std::shared_ptr<bool>, F>> list;
    Subscription add(F f) {
      auto alive = std::make_shared<bool>(true);
      list.push_back({alive, std::move(f)});
      return Subscription(alive);
    }
    template <typename... A>
    void call(A&... args) {
      auto copy = list;
      for (auto& [alive, f] : copy)
        if (*alive) f(args...);
      std::erase_if(list, [](auto& e) { return !*e.first; });
    }
  };

  void update_hover();
  void focus_step(int step);
  std::vector<int> focus_path() const;
  std::vector<int> path_to_node(int node) const;
  void fire_focus_changes(const std::vector<FocusId>& before);
  std::vector<FocusId> focused_chain() const;
  void dispatch_mouse(std::type_index type, const void* event);
  template <typename E, typename Lists>
  bool dispatch_key(const E& e, Lists lists);
  bool dispatch_key_down(const KeyDownEvent& e);
  bool dispatch_key_up(const KeyUpEvent& e);
  void note_change(FrameDue due, bool output);
  void compute_absolute(LayoutId id, Point parent);
  // What the element stacks hold where a view's element starts.
  struct Context {
    Point offset;
    std::optional<Bounds> mask;
    float opacity = 1;
    uint64_t id = 0;
    uint32_t counter = 0;
    std::vector<std::pair<std::string, size_t>> groups;
    TextStyle text_style;
  };
  // Counts of what elements registered this frame, in order.
  struct Registered {
    size_t hitboxes = 0, captions = 0, mouse = 0, keys = 0, nodes = 0, inputs = 0, other = 0;
    friend bool operator==(const Registered&, const Registered&) = default;
  };
  struct PaintedView {
    EntityId view = 0;
    AnyElement* rendered = nullptr;
    int parent = -1;   // the enclosing view's record
    bool leaf = true;  // no view inside it
    Context prepaint, paint;
    Registered prepaint_begin, prepaint_end, paint_begin, paint_end;
    size_t prims_begin = 0, prims_end = 0;
  };
  Context context() const;
  void enter(const Context& c);
  void leave(const Context& c);
  // Prepaints and paints only the views whose output changed, into the kept frame's
  // registrations and primitives; false, leaving those as they were, where a view
  // registers other than last time (then the whole tree paints again).
  bool repaint_output_views(const std::vector<EntityId>& changed, std::vector<Bounds>& damage);
  // Prepaints and paints the whole tree (built afresh unless kept); whether the next
  // frame may keep it.
  bool paint_tree(AnyElement& root, bool keep, Size size);

  App& app_;
  uint64_t id_;
  std::unique_ptr<PlatformWindow> platform_;
  std::function<AnyView(Window&, App&)> build_root_;
  AnyView root_;
  std::string title_;
  bool dirty_ = true;
  FramePacer pacer_;
  bool listeners_stale_ = false;  // a change since the last frame may alter its listeners
  // Views whose output alone changed since the last frame.
  std::vector<EntityId> output_views_;
  std::vector<EntityId> prompt_views_;  // of those, the ones whose output was a trickle
  std::vector<PaintedView> views_;      // of the kept tree, in prepaint order
  std::vector<size_t> view_stack_;
  bool views_valid_ = false;
  // While repainting views of a kept frame: registrations are counted, not made.
  bool replaying_ = false;
  bool replay_failed_ = false;
  Registered registered_;
  bool drawing_ = false;
  std::vector<std::function<void(Window&, App&)>> next_frame_;
  std::unique_ptr<Renderer> renderer_;
  Image frame_;
  // The window system's pixels the last frame went into; null when it went into frame_.
  Image* drawn_into_ = nullptr;
  Scene scene_, previous_scene_;
  std::vector<Bounds> last_damage_;
  float last_scale_ = 0;
  Hsla last_clear_color_{-1, 0, 0, 0};
  Size last_size_;

  LayoutEngine layout_;
  std::vector<Point> absolute_;
  std::vector<Point> offsets_{Point{}};
  std::vector<TextStyle> text_styles_;
  std::vector<uint64_t> ids_{1469598103934665603ull};
  std::vector<uint32_t> counters_{0};
  std::unordered_map<uint64_t, std::shared_ptr<void>> states_, previous_states_;
  std::unordered_map<std::string, Bounds> element_bounds_, previous_element_bounds_;

  std::vector<Hitbox> hitboxes_;
  std::vector<size_t> hovered_;  // hitboxes under the pointer, topmost first
  std::vector<std::pair<std::string, size_t>> groups_;
  std::vector<Bounds> masks_;
  std::vector<float> opacities_{1.f};
  std::vector<MouseListener> mouse_listeners_;
  std::vector<DispatchNode> nodes_;
  std::vector<int> node_stack_;
  std::vector<DeferredDraw> deferred_;
  std::optional<std::pair<std::function<AnyView(Window&, App&)>, Point>> tooltip_;
  struct CaptionAreaEntry {
    Bounds bounds;
    CaptionArea kind;
    size_t hitboxes_before;  // hitboxes inserted before the area; later ones lie above it
  };
  std::vector<CaptionAreaEntry> caption_areas_;
  std::optional<CursorStyle> cursor_;
  int cursor_hitbox_ = -1;
  std::shared_ptr<InputHandler> input_handler_;

  std::optional<FocusId> focused_;
  std::vector<FocusHandle> tab_stops_;
  std::vector<FocusListener> focus_listeners_;
  bool propagate_ = true;
  Point mouse_position_{-1, -1};
  Modifiers modifiers_;
  std::optional<uint64_t> pressed_;

  std::unordered_map<std::string, std::shared_ptr<const SvgDocument>> svgs_;
  std::unordered_map<std::string, std::shared_ptr<const Image>> images_;

  Callbacks<std::function<void(Window&, App&)>> bounds_observers_, appearance_observers_,
      active_observers_;
  Callbacks<std::function<bool(Window&, App&)>> close_handlers_;
  // The last frame's element tree, for a frame that only output asked for; last, so it
  // goes before the window's other parts.
  AnyElement kept_root_;
};

template <typename T>
std::shared_ptr<T> Window::element_state(uint64_t global_id) {
  // One element may keep states of several kinds (hover, scroll, focus).
  const uint64_t key = global_id ^ std::hash<std::type_index>{}(std::type_index(typeid(T)));
  auto& slot = states_[key];
  if (!slot) {
    if (auto it = previous_states_.find(key); it != previous_states_.end())
      slot = it->second;
    else
      slot = std::make_shared<T>();
  }
  return std::static_pointer_cast<T>(slot);
}

template <typename E>
void Window::on_mouse_event(std::function<void(const E&, DispatchPhase, Window&, App&)> f) {
  ++registered_.mouse;
  if (replaying_) return;
  mouse_listeners_.push_back(
      {std::type_index(typeid(E)),
       [f = std::move(f)](const void* e, DispatchPhase ph, Window& w, App& a) {
         f(*static_cast<const E*>(e), ph, w, a);
       }});
}

// Where the app finds icons and images by path.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  virtual std::optional<std::vector<uint8_t>> load(const std::string& path) = 0;
  virtual std::vector<std::string> list(const std::string& prefix) = 0;
};
void set_asset_source(App& app, std::shared_ptr<AssetSource> source);
AssetSource* asset_source(App& app);
// An asset source over a folder of files.
std::shared_ptr<AssetSource> directory_asset_source(std::string root);

}  // namespace korvik::ui
