// The main window's root view as far as the application start needs it: a view filled
// with the theme's background that holds the keyboard focus, and the set-up of the
// window right after it opened (appearance, focus, the first-frame callback). The
// workspaces, panes and chrome come with the full root view.
#pragma once

#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/focus.h"
#include "platform/ui/window.h"

namespace korvik {

class RootView {
 public:
  explicit RootView(ui::FocusHandle focus) : focus_(std::move(focus)) {}
  ui::AnyElement render(ui::Window& window, ui::Context<RootView>& cx);
  const ui::FocusHandle& focus_handle() const { return focus_; }
  // Puts the keyboard focus on the top layer (here the view itself).
  void focus_top_layer(ui::Window& window) { window.focus(focus_); }

 private:
  ui::FocusHandle focus_;
};

// Builds the root view inside the window being opened.
ui::Entity<RootView> root_view_new(ui::Window& window, ui::App& app);

namespace root {
// Passes the window's appearance to the settings service, focuses the top layer and
// runs the start-up state's first-frame callback after the window's second frame.
void attach_window_appearance(ui::Window& window, ui::App& app, ui::Entity<RootView> root);
}  // namespace root

}  // namespace korvik
