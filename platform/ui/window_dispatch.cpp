#include "platform/ui/window.h"

#include <algorithm>

#include "platform/ui/press_focus.h"

// Input to listeners: the dispatch tree each frame builds, and mouse and key phases.

namespace korvik::ui {

namespace press_focus {
namespace {
bool asked = false;
}  // namespace
void begin_dispatch() { asked = false; }
void note_request() { asked = true; }
bool requested() { return asked; }
}  // namespace press_focus

// ---- listeners and dispatch tree

void Window::on_key_event(
    std::function<void(const KeyDownEvent&, DispatchPhase, Window&, App&)> f) {
  ++registered_.keys;
  if (replaying_) return;
  nodes_[node_stack_.back()].key_down.push_back(std::move(f));
}

void Window::on_key_up_event(
    std::function<void(const KeyUpEvent&, DispatchPhase, Window&, App&)> f) {
  ++registered_.keys;
  if (replaying_) return;
  nodes_[node_stack_.back()].key_up.push_back(std::move(f));
}

void Window::push_dispatch_node(const std::optional<FocusHandle>& focus,
                                const std::string& key_context) {
  ++registered_.nodes;
  if (replaying_) {
    node_stack_.push_back(node_stack_.back());
    return;
  }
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
  if (!is_focused(handle.id())) return;
  ++registered_.inputs;
  if (!replaying_) input_handler_ = std::move(handler);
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

// ---- dispatch

void Window::dispatch_mouse(std::type_index type, const void* event) {
  propagate_ = true;
  press_focus::begin_dispatch();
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
  // Output alone (a flood in another pane) changes none of them, and its frame, which may
  // cost many milliseconds, waits for its own pacing instead of delaying the key.
  const bool keyboard = std::holds_alternative<KeyDownEvent>(event) ||
                        std::holds_alternative<KeyUpEvent>(event) ||
                        std::holds_alternative<TextInputEvent>(event) ||
                        std::holds_alternative<TextEditingEvent>(event);
  if (keyboard && dirty_ && listeners_stale_) draw();
  if (keyboard) pacer_.note_key(app_.now());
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
          // The handler's entity asks for a frame when the text changes what it shows;
          // a terminal only writes it to its shell and draws the echo when it comes.
          handler->replace_text_in_range(std::nullopt, e.text);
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
