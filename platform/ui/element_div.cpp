// The general container: layout, state styles, hitboxes, listeners, scrolling.
#include <algorithm>
#include <cmath>

#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/press_focus.h"
#include "platform/ui/window.h"

namespace korvik::ui {

// Builds a container whose setters gather styles and callbacks in Listeners, which the three
// passes then read. request_layout has to run first, as it sets the global id and the layout id
// that prepaint and paint reuse. prepaint inserts the hitbox, settles the scroll offset and moves
// the children by it; paint then draws the box and registers copies of the callbacks with the
// window, most of them tested against that hitbox. Hover state, and scroll state without a tracked
// handle, is kept by the window under the global id, so listeners and later frames find it again.
struct Div::Listeners {
  std::vector<std::pair<MouseButton, MouseDownFn>> mouse_down, capture_mouse_down;
  std::vector<std::pair<MouseButton, MouseUpFn>> mouse_up, mouse_up_out, any_mouse_up;
  std::vector<MouseDownFn> mouse_down_out;
  std::vector<MouseMoveFn> mouse_move, any_mouse_move;
  std::vector<ScrollWheelFn> scroll;
  std::vector<ClickFn> click;
  std::vector<HoverFn> hover;
  std::vector<KeyDownFn> key_down, capture_key_down;
  std::vector<KeyUpFn> key_up;
  StyleRefinement hover_style, focus_style, active_style;
  std::vector<std::pair<std::string, StyleRefinement>> group_hover;
  std::string group;
  std::optional<FocusHandle> focus;
  std::optional<int> own_focus_tab_index;
  std::string key_context;
  std::optional<ScrollHandle> scroll_handle;
  bool occlude = false;
  std::optional<CaptionArea> caption_area;
  TooltipFn tooltip;
  LayoutId layout = 0;
};

namespace {
// What paint saw last time under this global id: since is when hovered last flipped, and timer is
// the pending repaint that lets a tooltip appear.
struct HoverState {
  bool hovered = false;
  Duration since{0};
  Timer timer;
};
}  // namespace

Div::Div() : listeners_(std::make_unique<Listeners>()) {}
// A moved-from Div has lost its Listeners, so calling a setter or a pass on it would dereference
// null.
Div::Div(Div&&) noexcept = default;
Div& Div::operator=(Div&&) noexcept = default;
Div::~Div() = default;
Div div() { return Div(); }

Div& Div::id(ElementId id) {
  id_ = std::move(id);
  return *this;
}
Div& Div::child(AnyElement c) {
  children_.push_back(std::move(c));
  return *this;
}
Div& Div::children(std::vector<AnyElement> cs) {
  for (auto& c : cs) children_.push_back(std::move(c));
  return *this;
}
Div& Div::group(std::string name) {
  listeners_->group = std::move(name);
  return *this;
}
// f edits the same hover_style on each call, so a second call builds on the first; focus and
// active work alike, while group_hover starts a fresh refinement and adds it to a list.
Div& Div::hover(const Refine& f) {
  f(listeners_->hover_style);
  return *this;
}
Div& Div::group_hover(std::string group, const Refine& f) {
  StyleRefinement r;
  f(r);
  listeners_->group_hover.emplace_back(std::move(group), std::move(r));
  return *this;
}
Div& Div::focus(const Refine& f) {
  f(listeners_->focus_style);
  return *this;
}
Div& Div::active(const Refine& f) {
  f(listeners_->active_style);
  return *this;
}
Div& Div::track_focus(const FocusHandle& handle) {
  listeners_->focus = handle;
  return *this;
}
// Acts on the handle that track_focus stored, so it has to come after that call; with no handle
// the index is dropped.
Div& Div::tab_index(int index) {
  if (listeners_->focus) listeners_->focus->tab_index(index);
  return *this;
}
// Stores the index only. The handle is fetched in request_layout, once the global id is known, and
// one given to track_focus takes precedence over it.
Div& Div::focusable(int tab_index) {
  listeners_->own_focus_tab_index = tab_index;
  return *this;
}
Div& Div::key_context(std::string context) {
  listeners_->key_context = std::move(context);
  return *this;
}
Div& Div::track_scroll(const ScrollHandle& handle) {
  listeners_->scroll_handle = handle;
  return *this;
}
Div& Div::occlude() {
  listeners_->occlude = true;
  return *this;
}
Div& Div::window_control_area(CaptionArea kind) {
  listeners_->caption_area = kind;
  return *this;
}
Div& Div::tooltip(TooltipFn build) {
  listeners_->tooltip = std::move(build);
  return *this;
}
Div& Div::on_mouse_down(MouseButton b, MouseDownFn f) {
  listeners_->mouse_down.emplace_back(b, std::move(f));
  return *this;
}
Div& Div::capture_mouse_down(MouseButton b, MouseDownFn f) {
  listeners_->capture_mouse_down.emplace_back(b, std::move(f));
  return *this;
}
Div& Div::on_mouse_up(MouseButton b, MouseUpFn f) {
  listeners_->mouse_up.emplace_back(b, std::move(f));
  return *this;
}
Div& Div::on_mouse_down_out(MouseDownFn f) {
  listeners_->mouse_down_out.push_back(std::move(f));
  return *this;
}
Div& Div::on_mouse_up_out(MouseButton b, MouseUpFn f) {
  listeners_->mouse_up_out.emplace_back(b, std::move(f));
  return *this;
}
Div& Div::on_mouse_move(MouseMoveFn f) {
  listeners_->mouse_move.push_back(std::move(f));
  return *this;
}
Div& Div::on_any_mouse_move(MouseMoveFn f) {
  listeners_->any_mouse_move.push_back(std::move(f));
  return *this;
}
Div& Div::on_any_mouse_up(MouseButton b, MouseUpFn f) {
  listeners_->any_mouse_up.emplace_back(b, std::move(f));
  return *this;
}
Div& Div::on_scroll_wheel(ScrollWheelFn f) {
  listeners_->scroll.push_back(std::move(f));
  return *this;
}
Div& Div::on_click(ClickFn f) {
  listeners_->click.push_back(std::move(f));
  return *this;
}
Div& Div::on_hover(HoverFn f) {
  listeners_->hover.push_back(std::move(f));
  return *this;
}
Div& Div::on_key_down(KeyDownFn f) {
  listeners_->key_down.push_back(std::move(f));
  return *this;
}
Div& Div::capture_key_down(KeyDownFn f) {
  listeners_->capture_key_down.push_back(std::move(f));
  return *this;
}
Div& Div::on_key_up(KeyUpFn f) {
  listeners_->key_up.push_back(std::move(f));
  return *this;
}

// Without a hitbox paint skips its whole mouse, hover and cursor block, so a new feature handled
// there needs a term here too. group_hover is absent because it tests the hitbox of the group, not
// this one.
bool Div::needs_hitbox() const {
  const auto& l = *listeners_;
  return !l.mouse_down.empty() || !l.capture_mouse_down.empty() || !l.mouse_up.empty() ||
         !l.mouse_up_out.empty() || !l.any_mouse_up.empty() || !l.mouse_down_out.empty() ||
         !l.mouse_move.empty() || !l.any_mouse_move.empty() || !l.scroll.empty() ||
         !l.click.empty() || !l.hover.empty() || !l.hover_style.empty() ||
         !l.active_style.empty() || !l.group.empty() || l.focus || l.occlude || l.tooltip ||
         style_.cursor || style_.layout.overflow_x == Overflow::Scroll ||
         style_.layout.overflow_y == Overflow::Scroll;
}

// Applies the refinements in a fixed order, focus, hover, group hover, active, so where two set
// the same thing the later one wins. Layout passes for_paint as false and gets focus only, since
// this frame's hitboxes do not exist yet; hover and active styles therefore cannot change the size
// of the box.
Style Div::resolved_style(Window& w, bool for_paint) const {
  Style s = style_;
  const auto& l = *listeners_;
  if (l.focus && l.focus->is_focused(w)) l.focus_style.apply_to(s);
  if (!for_paint) return s;
  if (hitbox_ && w.is_hovered(*hitbox_)) l.hover_style.apply_to(s);
  for (const auto& [group, r] : l.group_hover)
    if (auto g = w.group_hitbox(group); g && w.is_hovered(*g)) r.apply_to(s);
  // The press must have begun on this element and the pointer must still be over it, so dragging
  // off drops the active look. The pressed element is set by the listener that paint adds for divs
  // with a click callback.
  if (w.pressed_element() && *w.pressed_element() == global_id_ && hitbox_ &&
      w.is_hovered(*hitbox_))
    l.active_style.apply_to(s);
  return s;
}

LayoutId Div::request_layout(Window& w, App& app) {
  // Stays pushed while the children request their layout; the value is kept because prepaint and
  // paint enter the same id again with push_global_id.
  global_id_ = id_ ? w.push_id(*id_) : w.push_anonymous_id();
  // Element state is looked up by global id, so this cannot happen earlier. From here on the div
  // is treated just like one that was given a handle.
  if (listeners_->own_focus_tab_index && !listeners_->focus) {
    listeners_->focus = *w.element_state<FocusHandle>(global_id_);
    listeners_->focus->tab_index(*listeners_->own_focus_tab_index);
  }
  Style s = resolved_style(w, false);
  // Text children read the window's text style while they are measured, so it has to surround
  // their request_layout. paint pushes the style again with hover and active applied.
  w.push_text_style(s.text);
  std::vector<LayoutId> kids;
  kids.reserve(children_.size());
  for (auto& c : children_) kids.push_back(c.request_layout(w, app));
  w.pop_text_style();
  w.pop_id();
  listeners_->layout = w.request_layout(s.layout, kids);
  return listeners_->layout;
}

void Div::prepaint(Bounds bounds, Window& w, App& app) {
  // Returns before anything is pushed, which keeps the window's stacks balanced, and leaves out
  // the children as well; paint does the same.
  if (style_.layout.display == Display::None) return;
  w.push_global_id(global_id_);
  if (id_) w.record_element(*id_, bounds);
  // Cleared first, so a div that no longer needs a hitbox does not go on using an index from an
  // earlier prepaint.
  hitbox_.reset();
  if (needs_hitbox()) hitbox_ = w.insert_hitbox(bounds, listeners_->occlude);
  if (listeners_->caption_area) w.set_caption_area(bounds, *listeners_->caption_area);
  const auto& lay = style_.layout;
  const bool clip = lay.overflow_x != Overflow::Visible || lay.overflow_y != Overflow::Visible;
  // Pushed after the div's own hitbox and before the scroll offset: the clip is the fixed box, and
  // only the children move beneath it.
  if (clip) w.push_content_mask(bounds);
  const bool scrolls = lay.overflow_x == Overflow::Scroll || lay.overflow_y == Overflow::Scroll;
  bool pushed_offset = false;
  if (scrolls) {
    // A tracked handle shares its state with whoever holds it, which is how scroll_to gets in.
    // paint has to pick the state by the same rule.
    std::shared_ptr<ScrollHandle::State> st =
        listeners_->scroll_handle ? listeners_->scroll_handle->state()
                                  : w.element_state<ScrollHandle::State>(global_id_);
    st->bounds = bounds;
    Size content = w.layout_content_size(listeners_->layout);
    // Borders are added so that the content can be compared with bounds. Content 480 high with
    // borders of 1 counts as 482, and in a box 300 high it can scroll by 182.
    content.width += lay.border.left + lay.border.right;
    content.height += lay.border.top + lay.border.bottom;
    st->content_size = {std::max(content.width, bounds.size.width),
                        std::max(content.height, bounds.size.height)};
    st->child_bounds.clear();
    for (auto& c : children_) {
      // Made relative to the div's origin and read before its own scroll offset is pushed, so
      // these positions stay the same while the content scrolls and compare directly with offset.
      Bounds cb = w.layout_bounds(c.layout_id());
      st->child_bounds.push_back({cb.origin - bounds.origin, cb.size});
    }
    // Scrolls just far enough to show the child. In a view 300 high at offset 0, a child from 280
    // to 340 gives 340 - 300 = 40; one already in view changes nothing. An index past the last
    // child is ignored.
    if (st->scroll_to && *st->scroll_to < st->child_bounds.size()) {
      const Bounds& cb = st->child_bounds[*st->scroll_to];
      if (cb.top() < st->offset.y)
        st->offset.y = cb.top();
      else if (cb.bottom() > st->offset.y + bounds.size.height)
        st->offset.y = cb.bottom() - bounds.size.height;
      if (cb.left() < st->offset.x)
        st->offset.x = cb.left();
      else if (cb.right() > st->offset.x + bounds.size.width)
        st->offset.x = cb.right() - bounds.size.width;
    }
    // Cleared even when the index was out of range, so a request lasts for one prepaint and does
    // not undo later wheel scrolling.
    st->scroll_to.reset();
    const float mx = lay.overflow_x == Overflow::Scroll
                         ? std::max(0.f, st->content_size.width - bounds.size.width)
                         : 0;
    const float my = lay.overflow_y == Overflow::Scroll
                         ? std::max(0.f, st->content_size.height - bounds.size.height)
                         : 0;
    // Clamped on every prepaint, since the content may have shrunk or the box grown after the
    // offset was set. An axis that does not scroll has limit 0 and goes back to 0.
    st->offset = {std::clamp(st->offset.x, 0.f, mx), std::clamp(st->offset.y, 0.f, my)};
    // Negated because the offset counts how far the view moved into the content: 40 down means the
    // children shift 40 up.
    w.push_element_offset({-st->offset.x, -st->offset.y});
    pushed_offset = true;
  }
  for (auto& c : children_) c.prepaint(w, app);
  if (pushed_offset) w.pop_element_offset();
  if (clip) w.pop_content_mask();
  w.pop_id();
}

// Draws shadows, then the background and border, then the children, so each lies over the one
// before. The div registers its own listeners before the children register theirs, so registration
// runs from the outside in.
void Div::paint(Bounds bounds, Window& w, App& app) {
  if (style_.layout.display == Display::None) return;
  w.push_global_id(global_id_);
  // Resolved once and used to the end, so the tests that decide on pushing opacity or a mask give
  // the same answer when it is time to pop.
  Style s = resolved_style(w, true);
  auto& l = *listeners_;
  const uint64_t gid = global_id_;
  if (s.opacity != 1) w.push_opacity(s.opacity);

  for (const auto& sh : s.shadows) {
    // Spread grows the shadow on both sides: a box 100 wide with spread 4 and no offset gets a
    // shadow that starts 4 further left and is 108 wide.
    Bounds b{{bounds.origin.x + sh.offset.x - sh.spread, bounds.origin.y + sh.offset.y - sh.spread},
             {bounds.size.width + 2 * sh.spread, bounds.size.height + 2 * sh.spread}};
    w.paint_shadow({b, s.radii, sh.color, sh.blur});
  }
  const auto& bw = s.layout.border;
  const bool has_border =
      (bw.top > 0 || bw.right > 0 || bw.bottom > 0 || bw.left > 0) && s.border_color.a > 0;
  if ((s.background && s.background->a > 0) || has_border)
    w.paint_quad({bounds, s.background.value_or(transparent_black()),
                  has_border ? bw : Edges<float>{}, s.border_color, s.radii});

  if (hitbox_) {
    // The listeners capture this index and copies of the callbacks, not the Div itself, so they do
    // not depend on the element still existing when an event arrives.
    const size_t hb = *hitbox_;
    for (auto& [button, f] : l.mouse_down)
      w.on_mouse_event<MouseDownEvent>([hb, button = button, f = f](const MouseDownEvent& e,
                                                                    DispatchPhase ph, Window& win,
                                                                    App& a) {
        if (ph == DispatchPhase::Bubble && e.button == button && win.is_hovered(hb)) f(e, win, a);
      });
    for (auto& [button, f] : l.capture_mouse_down)
      w.on_mouse_event<MouseDownEvent>([hb, button = button, f = f](const MouseDownEvent& e,
                                                                    DispatchPhase ph, Window& win,
                                                                    App& a) {
        if (ph == DispatchPhase::Capture && e.button == button && win.is_hovered(hb)) f(e, win, a);
      });
    for (auto& [button, f] : l.mouse_up)
      w.on_mouse_event<MouseUpEvent>([hb, button = button, f = f](const MouseUpEvent& e,
                                                                  DispatchPhase ph, Window& win,
                                                                  App& a) {
        if (ph == DispatchPhase::Bubble && e.button == button && win.is_hovered(hb)) f(e, win, a);
      });
    for (auto& [button, f] : l.mouse_up_out)
      w.on_mouse_event<MouseUpEvent>([hb, button = button, f = f](const MouseUpEvent& e,
                                                                  DispatchPhase ph, Window& win,
                                                                  App& a) {
        // Tested in the capture phase, so a bubble listener elsewhere that stops the event cannot
        // hide the release from this one.
        if (ph == DispatchPhase::Capture && e.button == button && !win.is_hovered(hb)) f(e, win, a);
      });
    for (auto& [button, f] : l.any_mouse_up)
      w.on_mouse_event<MouseUpEvent>(
          [button = button, f = f](const MouseUpEvent& e, DispatchPhase ph, Window& win, App& a) {
            // Has no hover test, so a drag that started here still learns of its release when the
            // pointer has left the box; any_mouse_move leaves it out in the same way.
            if (ph == DispatchPhase::Bubble && e.button == button) f(e, win, a);
          });
    for (auto& f : l.mouse_down_out)
      w.on_mouse_event<MouseDownEvent>(
          [hb, f = f](const MouseDownEvent& e, DispatchPhase ph, Window& win, App& a) {
            // Any button counts here, unlike the other press callbacks, and the capture phase
            // reports the outside press before bubble listeners act on it.
            if (ph == DispatchPhase::Capture && !win.is_hovered(hb)) f(e, win, a);
          });
    for (auto& f : l.mouse_move)
      w.on_mouse_event<MouseMoveEvent>(
          [hb, f = f](const MouseMoveEvent& e, DispatchPhase ph, Window& win, App& a) {
            if (ph == DispatchPhase::Bubble && win.is_hovered(hb)) f(e, win, a);
          });
    for (auto& f : l.any_mouse_move)
      w.on_mouse_event<MouseMoveEvent>(
          [f = f](const MouseMoveEvent& e, DispatchPhase ph, Window& win, App& a) {
            if (ph == DispatchPhase::Bubble) f(e, win, a);
          });
    for (auto& f : l.scroll)
      w.on_mouse_event<ScrollWheelEvent>(
          [hb, f = f](const ScrollWheelEvent& e, DispatchPhase ph, Window& win, App& a) {
            if (ph == DispatchPhase::Bubble && win.is_hovered(hb)) f(e, win, a);
          });
    const auto& lay = s.layout;
    if (lay.overflow_x == Overflow::Scroll || lay.overflow_y == Overflow::Scroll) {
      std::shared_ptr<ScrollHandle::State> st =
          l.scroll_handle ? l.scroll_handle->state() : w.element_state<ScrollHandle::State>(gid);
      const bool sx = lay.overflow_x == Overflow::Scroll, sy = lay.overflow_y == Overflow::Scroll;
      // Used to turn wheel steps given in lines into pixels. It is read before s.text is pushed,
      // so it is the inherited line height.
      const float line = w.text_style().line_height.resolve(w.text_style().size);
      w.on_mouse_event<ScrollWheelEvent>(
          [hb, st, sx, sy, line](const ScrollWheelEvent& e, DispatchPhase ph, Window& win, App&) {
            if (ph != DispatchPhase::Bubble || !win.is_hovered(hb)) return;
            Point d = e.delta.pixels(line);
            // Shift turns a plain vertical wheel into a horizontal one: {0, 30} becomes {30, 0}. A
            // delta that already has a horizontal part is left alone.
            if (e.modifiers.shift && d.x == 0) std::swap(d.x, d.y);
            const float mx = std::max(0.f, st->content_size.width - st->bounds.size.width);
            const float my = std::max(0.f, st->content_size.height - st->bounds.size.height);
            // The delta is subtracted, so at offset 40 a d.y of -30 leads to 70, limited to my.
            // The limits come from the sizes prepaint stored, read when the event arrives.
            Point next{sx ? std::clamp(st->offset.x - d.x, 0.f, mx) : st->offset.x,
                       sy ? std::clamp(st->offset.y - d.y, 0.f, my) : st->offset.y};
            // Without movement the event is not stopped, so an outer scrolling div can take over
            // once this one has reached its end.
            if (next == st->offset) return;
            st->offset = next;
            win.mark_dirty();
            win.stop_propagation();
          });
    }
    // A click is a left press and a left release on the same element. The global id links the two
    // and not the hitbox index, because prepaint inserts hitboxes anew and a repaint may fall
    // between press and release.
    if (!l.click.empty()) {
      w.on_mouse_event<MouseDownEvent>(
          [hb, gid](const MouseDownEvent& e, DispatchPhase ph, Window& win, App&) {
            if (ph == DispatchPhase::Bubble && e.button == MouseButton::Left && win.is_hovered(hb))
              win.set_pressed_element(gid);
          });
      auto clicks = l.click;
      w.on_mouse_event<MouseUpEvent>(
          [hb, gid, clicks](const MouseUpEvent& e, DispatchPhase ph, Window& win, App& a) {
            if (ph != DispatchPhase::Bubble || e.button != MouseButton::Left || !win.is_hovered(hb))
              return;
            if (win.pressed_element() != gid) return;
            ClickEvent c{e.position, e.modifiers, e.click_count, e.button, false};
            for (auto& f : clicks) f(c, win, a);
          });
    }
    if (l.focus) {
      FocusHandle fh = *l.focus;
      w.on_mouse_event<MouseDownEvent>(
          [hb, fh](const MouseDownEvent&, DispatchPhase ph, Window& win, App&) {
            // The press bubbles outwards: the innermost element that takes the focus
            // keeps it (a text field inside a view that tracks its own focus).
            if (ph == DispatchPhase::Bubble && win.is_hovered(hb) && !press_focus::requested())
              win.focus(fh);
          });
    }
    const bool hovered = w.is_hovered(hb);
    if (!l.hover.empty() || l.tooltip) {
      auto st = w.element_state<HoverState>(gid);
      // Hover is noticed by comparing with the last paint, so the callbacks run on entering and
      // leaving only. A change restarts the tooltip delay and cancels a repaint still pending from
      // the previous state.
      if (hovered != st->hovered) {
        st->hovered = hovered;
        st->since = app.now();
        st->timer.cancel();
        auto hovers = l.hover;
        // Deferred so that callbacks do not run in the middle of painting. The window is looked up
        // by id again because it may be gone by then.
        app.defer([hovers, hovered, wid = w.id()](App& a) {
          if (Window* win = a.window(wid))
            for (auto& f : hovers) f(hovered, *win, a);
        });
      }
      if (hovered && l.tooltip) {
        const Duration delay = std::chrono::milliseconds(500);
        const Duration shown = app.now() - st->since;
        // After 200 ms of hover a timer is set for the other 300 ms; it marks the window dirty,
        // and the repaint comes back here to find the delay over. The active() test keeps paints
        // in between from starting a second timer.
        if (shown >= delay) {
          w.show_tooltip(l.tooltip, w.mouse_position());
        } else if (!st->timer.active()) {
          st->timer = app.set_timeout(delay - shown, [wid = w.id()](App& a) {
            if (Window* win = a.window(wid)) win->mark_dirty();
          });
        }
      }
    }
    if (s.cursor) w.set_cursor_style(*s.cursor, hb);
  }

  // Key events go through dispatch nodes, not hitboxes, so this stands outside the block above.
  // The node stays pushed until the children are painted, which places their nodes inside it.
  const bool node = l.focus || !l.key_down.empty() || !l.capture_key_down.empty() ||
                    !l.key_up.empty() || !l.key_context.empty();
  if (node) {
    w.push_dispatch_node(l.focus, l.key_context);
    for (auto& f : l.key_down)
      w.on_key_event([f](const KeyDownEvent& e, DispatchPhase ph, Window& win, App& a) {
        if (ph == DispatchPhase::Bubble) f(e, win, a);
      });
    for (auto& f : l.capture_key_down)
      w.on_key_event([f](const KeyDownEvent& e, DispatchPhase ph, Window& win, App& a) {
        if (ph == DispatchPhase::Capture) f(e, win, a);
      });
    for (auto& f : l.key_up)
      w.on_key_up_event([f](const KeyUpEvent& e, DispatchPhase ph, Window& win, App& a) {
        if (ph == DispatchPhase::Bubble) f(e, win, a);
      });
    if (l.focus && !l.click.empty()) {
      // Enter and Space on the focused element make a keyboard click.
      auto clicks = l.click;
      FocusHandle fh = *l.focus;
      Bounds b = bounds;
      w.on_key_event([clicks, fh, b](const KeyDownEvent& e, DispatchPhase ph, Window& win, App& a) {
        // Repeats are dropped so that holding the key down clicks once. The next test also turns
        // away keys with modifiers, leaving combinations such as Ctrl+Enter to other listeners.
        if (ph != DispatchPhase::Bubble || !fh.is_focused(win) || e.is_repeat) return;
        if ((e.keystroke.key != "enter" && e.keystroke.key != "space") ||
            e.keystroke.modifiers.any())
          return;
        // There is no pointer position to report, so the click carries the centre of the box and a
        // count of 1; the last field is true here and false for a mouse click.
        ClickEvent c{b.center(), e.keystroke.modifiers, 1, MouseButton::Left, true};
        for (auto& f : clicks) f(c, win, a);
        win.stop_propagation();
      });
    }
  }

  const bool clip =
      s.layout.overflow_x != Overflow::Visible || s.layout.overflow_y != Overflow::Visible;
  if (clip) w.push_content_mask(bounds);
  // The group is in force only while the children paint, so their group_hover can find this
  // hitbox. The div's own style was resolved before this push.
  const bool grouped = !l.group.empty() && hitbox_;
  if (grouped) w.push_group(l.group, *hitbox_);
  w.push_text_style(s.text);
  for (auto& c : children_) c.paint(w, app);
  w.pop_text_style();
  // Undone in the reverse order of the pushes and under the same conditions; a push added above
  // needs its pop at the matching place.
  if (grouped) w.pop_group();
  if (clip) w.pop_content_mask();
  if (node) w.pop_dispatch_node();
  if (s.opacity != 1) w.pop_opacity();
  w.pop_id();
}

}  // namespace korvik::ui
