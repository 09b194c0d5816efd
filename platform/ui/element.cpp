// Views as elements, AnyElement and the styled-leaf base.
#include "platform/ui/element.h"

#include "platform/ui/window.h"

namespace korvik::ui {

// An AnyView built by default holds no function, and calling it would throw
// std::bad_function_call; test it with operator bool first.
AnyElement AnyView::render(Window& window, App& app) const { return render_(window, app); }

namespace {

// Puts a view into the element tree. The view renders during request_layout, and the resulting
// tree is kept in rendered_ for the prepaint and paint that follow.
class ViewElement final : public Element {
 public:
  explicit ViewElement(AnyView view) : view_(std::move(view)) {}
  LayoutId request_layout(Window& w, App& app) override {
    rendered_ = view_.render(w, app);
    // A view may return an empty AnyElement, whose request_layout would dereference null, so an
    // empty div takes its place.
    if (!rendered_) rendered_ = AnyElement(div());
    return rendered_.request_layout(w, app);
  }
  // The window records what the view registers and paints, so that a frame for another
  // view's output alone can keep it.
  void prepaint(Bounds, Window& w, App& app) override {
    // The value returned here ties the later calls together: end_view_prepaint and both paint
    // calls must get the same record_.
    record_ = w.begin_view_prepaint(view_.id(), rendered_);
    rendered_.prepaint(w, app);
    w.end_view_prepaint(record_);
  }
  void paint(Bounds, Window& w, App& app) override {
    w.begin_view_paint(record_);
    rendered_.paint(w, app);
    w.end_view_paint(record_);
  }

 private:
  AnyView view_;
  AnyElement rendered_;
  size_t record_ = 0;
};

}  // namespace

AnyElement::AnyElement(const char* text) : element_(std::make_unique<Text>(text)) {}
AnyElement::AnyElement(std::string text) : element_(std::make_unique<Text>(std::move(text))) {}
AnyElement::AnyElement(AnyView view) : element_(std::make_unique<ViewElement>(std::move(view))) {}

LayoutId AnyElement::request_layout(Window& window, App& app) {
  layout_ = element_->request_layout(window, app);
  return layout_;
}

void AnyElement::prepaint(Window& window, App& app) {
  // Works only after layout has been computed for layout_. The bounds are kept because paint
  // reuses them.
  bounds_ = window.layout_bounds(layout_);
  element_->prepaint(bounds_, window, app);
}

void AnyElement::paint(Window& window, App& app) { element_->paint(bounds_, window, app); }

void AnyElement::draw_at(Point origin, Size available, Window& window, App& app) {
  LayoutId id = request_layout(window, app);
  // Layout must come before prepaint, which reads the bounds. The offset is needed only around
  // prepaint, since paint uses the bounds stored there.
  window.layout_detached(id, available, {0, 0});
  window.push_element_offset(origin);
  prepaint(window, app);
  window.pop_element_offset();
  paint(window, app);
}

template <typename Self>
LayoutId StyledLeaf<Self>::request_layout(Window& w, App&) {
  return w.request_layout(style_.layout, {});
}
// The template's body is visible only in this source file, so each leaf type needs its
// instantiation here to link.
template class StyledLeaf<Svg>;
template class StyledLeaf<Img>;
template class StyledLeaf<Canvas>;

}  // namespace korvik::ui
