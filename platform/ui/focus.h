// Focus handles: an element tracks one to take keyboard focus; tab stops with a tab
// index make it reachable by Tab and Shift+Tab.
#pragma once

#include <cstdint>
#include <memory>

namespace korvik::ui {

class Window;
using FocusId = uint64_t;

class FocusHandle {
 public:
  struct State {
    FocusId id = 0;
    int tab_index = 0;
    bool tab_stop = false;
  };
  FocusHandle();
  FocusId id() const { return state_->id; }
  FocusHandle& tab_index(int index) {
    state_->tab_index = index;
    state_->tab_stop = true;
    return *this;
  }
  FocusHandle& tab_stop(bool stop) {
    state_->tab_stop = stop;
    return *this;
  }
  int get_tab_index() const { return state_->tab_index; }
  bool is_tab_stop() const { return state_->tab_stop; }
  void focus(Window& window) const;
  bool is_focused(const Window& window) const;
  // True when this handle or an element inside the one tracking it has focus.
  bool contains_focused(const Window& window) const;
  friend bool operator==(const FocusHandle& a, const FocusHandle& b) { return a.id() == b.id(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvik::ui
