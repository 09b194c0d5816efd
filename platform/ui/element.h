// The element tree: views render a fresh tree each frame; elements request layout,
// prepaint (bounds known: hitboxes, scroll, overlays) and paint (display list,
// listeners). Builders in the style div().flex().gap(px(4)).child(...).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/ui/entity.h"
#include "platform/ui/focus.h"
#include "platform/ui/geometry.h"
#include "platform/ui/input.h"
#include "platform/ui/layout.h"
#include "platform/ui/platform.h"
#include "platform/ui/style.h"

namespace korvik::ui {

class App;
class Window;
class Image;
class AnyElement;

// An element's id: a name, or a name with an index (rows of a list).
struct ElementId {
  std::string name;
  std::optional<size_t> index;
  ElementId() = default;
  ElementId(const char* n) : name(n) {}
  ElementId(std::string n) : name(std::move(n)) {}
  ElementId(std::string n, size_t i) : name(std::move(n)), index(i) {}
  std::string text() const { return index ? name + "-" + std::to_string(*index) : name; }
  friend bool operator==(const ElementId&, const ElementId&) = default;
};

enum class DispatchPhase : uint8_t { Capture, Bubble };

class Element {
 public:
  virtual ~Element() = default;
  virtual LayoutId request_layout(Window& window, App& app) = 0;
  virtual void prepaint(Bounds bounds, Window& window, App& app) = 0;
  virtual void paint(Bounds bounds, Window& window, App& app) = 0;
};

// A view: an entity type with AnyElement render(Window&, Context<T>&).
class AnyView {
 public:
  AnyView() = default;
  template <typename V>
  AnyView(const Entity<V>& view);  // NOLINT: views convert implicitly
  AnyElement render(Window& window, App& app) const;
  EntityId id() const { return id_; }
  explicit operator bool() const { return static_cast<bool>(render_); }

 private:
  std::function<AnyElement(Window&, App&)> render_;
  EntityId id_ = 0;
};

class AnyElement {
 public:
  AnyElement() = default;
  explicit AnyElement(std::unique_ptr<Element> e) : element_(std::move(e)) {}
  // Builders return references into a temporary, so an element is always moved in:
  // it is consumed when it becomes a child.
  template <typename E>
    requires std::is_base_of_v<Element, std::decay_t<E>>
  AnyElement(E&& e) : element_(std::make_unique<std::decay_t<E>>(std::move(e))) {}  // NOLINT
  AnyElement(const char* text);                                                     // NOLINT
  AnyElement(std::string text);                                                     // NOLINT
  AnyElement(AnyView view);                                                         // NOLINT
  template <typename V>
  AnyElement(const Entity<V>& view) : AnyElement(AnyView(view)) {}  // NOLINT

  LayoutId request_layout(Window& window, App& app);
  void prepaint(Window& window, App& app);
  void paint(Window& window, App& app);
  // Layout and paint at an origin with a given available size (tooltips, overlays).
  void draw_at(Point origin, Size available, Window& window, App& app);
  explicit operator bool() const { return element_ != nullptr; }
  LayoutId layout_id() const { return layout_; }
  const Bounds& bounds() const { return bounds_; }
  Element* get() const { return element_.get(); }

 private:
  std::unique_ptr<Element> element_;
  LayoutId layout_ = 0;
  Bounds bounds_;
};

template <typename V>
AnyView::AnyView(const Entity<V>& view) : id_(view.id()) {
  render_ = [view](Window& window, App& app) -> AnyElement {
    return view.update(app,
                       [&](V& v, Context<V>& cx) -> AnyElement { return v.render(window, cx); });
  };
}

// Scroll position shared between a scrolling element and whoever steers it.
class ScrollHandle {
 public:
  struct State {
    Point offset;  // how far the content is scrolled (positive down/right)
    Bounds bounds;
    Size content_size;
    std::vector<Bounds> child_bounds;  // relative to the content's origin
    std::optional<size_t> scroll_to;
  };
  ScrollHandle() : state_(std::make_shared<State>()) {}
  Point offset() const { return state_->offset; }
  void set_offset(Point p) { state_->offset = p; }
  Bounds bounds() const { return state_->bounds; }
  Size content_size() const { return state_->content_size; }
  Point max_offset() const;
  // Scrolls so that child i is fully visible at the next frame.
  void scroll_to_item(size_t index) { state_->scroll_to = index; }
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

using MouseDownFn = std::function<void(const MouseDownEvent&, Window&, App&)>;
using MouseUpFn = std::function<void(const MouseUpEvent&, Window&, App&)>;
using MouseMoveFn = std::function<void(const MouseMoveEvent&, Window&, App&)>;
using ScrollWheelFn = std::function<void(const ScrollWheelEvent&, Window&, App&)>;
using ClickFn = std::function<void(const ClickEvent&, Window&, App&)>;
using KeyDownFn = std::function<void(const KeyDownEvent&, Window&, App&)>;
using KeyUpFn = std::function<void(const KeyUpEvent&, Window&, App&)>;
using HoverFn = std::function<void(bool hovered, Window&, App&)>;
using TooltipFn = std::function<AnyView(Window&, App&)>;

// The general container: flex layout, styles with state refinements, children and
// input listeners.
class Div : public Element, public Styled<Div> {
 public:
  Div();
  Div(Div&&) noexcept;
  Div& operator=(Div&&) noexcept;
  ~Div() override;

  template <typename F>
  void apply_edit(F&& f) {
    f(style_);
  }

  Div& id(ElementId id);
  Div& child(AnyElement child);
  Div& children(std::vector<AnyElement> children);
  Div& when(bool condition, const std::function<void(Div&)>& f) {
    if (condition) f(*this);
    return *this;
  }
  // Names a group whose hover descendants can follow with group_hover.
  Div& group(std::string name);
  Div& hover(const Refine& f);
  Div& group_hover(std::string group, const Refine& f);
  Div& focus(const Refine& f);   // while the tracked handle has focus
  Div& active(const Refine& f);  // while pressed
  Div& track_focus(const FocusHandle& handle);
  Div& tab_index(int index);
  // Takes keyboard focus through a handle the window keeps for this element from frame
  // to frame (for stateless builders), a tab stop with this tab index.
  Div& focusable(int tab_index = 0);
  Div& key_context(std::string context);
  Div& track_scroll(const ScrollHandle& handle);
  // Blocks the mouse for hitboxes under this one.
  Div& occlude();
  // Declares the element a caption area of an undecorated window (drag, or a caption
  // button the platform carries out).
  Div& window_control_area(CaptionArea kind);
  Div& tooltip(TooltipFn build);

  Div& on_mouse_down(MouseButton button, MouseDownFn f);
  Div& capture_mouse_down(MouseButton button, MouseDownFn f);
  Div& on_mouse_up(MouseButton button, MouseUpFn f);
  Div& on_mouse_down_out(MouseDownFn f);  // a press anywhere outside
  Div& on_mouse_up_out(MouseButton button, MouseUpFn f);
  Div& on_mouse_move(MouseMoveFn f);      // over the element
  Div& on_any_mouse_move(MouseMoveFn f);  // anywhere in the window
  Div& on_any_mouse_up(MouseButton button, MouseUpFn f);
  Div& on_scroll_wheel(ScrollWheelFn f);
  Div& on_click(ClickFn f);
  Div& on_hover(HoverFn f);
  Div& on_key_down(KeyDownFn f);
  Div& capture_key_down(KeyDownFn f);
  Div& on_key_up(KeyUpFn f);

  LayoutId request_layout(Window& window, App& app) override;
  void prepaint(Bounds bounds, Window& window, App& app) override;
  void paint(Bounds bounds, Window& window, App& app) override;

  const Style& style() const { return style_; }

 private:
  struct Listeners;
  bool needs_hitbox() const;
  Style resolved_style(Window& window, bool for_paint) const;

  Style style_;
  std::optional<ElementId> id_;
  std::vector<AnyElement> children_;
  std::unique_ptr<Listeners> listeners_;
  std::optional<size_t> hitbox_;
  uint64_t global_id_ = 0;
  Bounds content_bounds_;
};

Div div();

// A run of text; its style comes from the enclosing elements. Highlights restyle
// byte ranges (colour, background, underline, weight).
struct TextHighlight {
  size_t start = 0, end = 0;
  std::function<void(TextStyle&)> style;
};

class Text : public Element {
 public:
  explicit Text(std::string text, std::vector<TextHighlight> highlights = {});
  LayoutId request_layout(Window& window, App& app) override;
  void prepaint(Bounds bounds, Window& window, App& app) override;
  void paint(Bounds bounds, Window& window, App& app) override;
  struct State;

 private:
  std::shared_ptr<State> state_;
};

Text styled_text(std::string text, std::vector<TextHighlight> highlights);

// A childless element sized by its style alone (icons, images, canvases).
template <typename Self>
class StyledLeaf : public Element, public Styled<Self> {
 public:
  template <typename F>
  void apply_edit(F&& f) {
    f(style_);
  }
  LayoutId request_layout(Window& window, App& app) override;
  void prepaint(Bounds, Window&, App&) override {}

 protected:
  Style style_;
};

// An SVG icon from the asset source, tinted with the text colour.
class Svg : public StyledLeaf<Svg> {
 public:
  Svg& path(std::string asset_path);
  Svg& color(Hsla c);
  // Drawn in the document's own colours instead of tinted (a logo, a picture).
  Svg& own_colors();
  void paint(Bounds bounds, Window& window, App& app) override;

 private:
  std::string path_;
  std::optional<Hsla> color_;
  bool own_colors_ = false;
};
Svg svg();

// A raster image (PNG from the asset source, or one in memory).
class Img : public StyledLeaf<Img> {
 public:
  explicit Img(std::string asset_path);
  explicit Img(std::shared_ptr<const Image> image);
  void paint(Bounds bounds, Window& window, App& app) override;

 private:
  std::string path_;
  std::shared_ptr<const Image> image_;
};
Img img(std::string asset_path);
Img img(std::shared_ptr<const Image> image);

enum class Corner : uint8_t { TopLeft, TopRight, BottomLeft, BottomRight };

// Lays its children out at a point of the window (or where it stands), taking no
// room in its parent, and keeps them inside the window.
class Anchored : public Element {
 public:
  Anchored& position(Point p) {
    position_ = p;
    return *this;
  }
  Anchored& anchor(Corner c) {
    anchor_ = c;
    return *this;
  }
  // Moves the placed box by delta (after the anchor corner is applied).
  Anchored& offset(Point delta) {
    shift_ = delta;
    return *this;
  }
  Anchored& snap_to_window_with_margin(float margin) {
    margin_ = margin;
    return *this;
  }
  Anchored& child(AnyElement c) {
    children_.push_back(std::move(c));
    return *this;
  }
  LayoutId request_layout(Window& window, App& app) override;
  void prepaint(Bounds bounds, Window& window, App& app) override;
  void paint(Bounds bounds, Window& window, App& app) override;

 private:
  std::optional<Point> position_;
  Corner anchor_ = Corner::TopLeft;
  float margin_ = 0;
  std::vector<AnyElement> children_;
  Point shift_;
  Point offset_;
};
Anchored anchored();

// Paints its child after the rest of the window (overlays); higher priority on top.
class Deferred : public Element {
 public:
  explicit Deferred(AnyElement child) : child_(std::move(child)) {}
  Deferred& with_priority(int p) {
    priority_ = p;
    return *this;
  }
  LayoutId request_layout(Window& window, App& app) override;
  void prepaint(Bounds bounds, Window& window, App& app) override;
  void paint(Bounds, Window&, App&) override {}

 private:
  AnyElement child_;
  int priority_ = 0;
};
Deferred deferred(AnyElement child);

// A custom element made of two functions: prepaint with the bounds, then paint.
class Canvas : public StyledLeaf<Canvas> {
 public:
  using PrepaintFn = std::function<void(Bounds, Window&, App&)>;
  using PaintFn = std::function<void(Bounds, Window&, App&)>;
  Canvas(PrepaintFn prepaint, PaintFn paint)
      : prepaint_(std::move(prepaint)), paint_(std::move(paint)) {}
  void prepaint(Bounds bounds, Window& window, App& app) override;
  void paint(Bounds bounds, Window& window, App& app) override;

 private:
  PrepaintFn prepaint_;
  PaintFn paint_;
};
Canvas canvas(Canvas::PrepaintFn prepaint, Canvas::PaintFn paint);

}  // namespace korvik::ui
