#include "app/src/ui/root.h"

#include <memory>

#include "app/src/startup.h"
#include "app/src/ui/controls/theme_colors.h"
#include "app/src/ui/settings_service.h"

namespace korvik {

ui::AnyElement RootView::render(ui::Window&, ui::Context<RootView>&) {
  return ui::div().id("root").size_full().bg(theme::background()).track_focus(focus_);
}

ui::Entity<RootView> root_view_new(ui::Window&, ui::App& app) {
  return app.new_entity<RootView>(
      [](ui::Context<RootView>&) { return RootView(ui::FocusHandle()); });
}

namespace root {

void attach_window_appearance(ui::Window& window, ui::App& app, ui::Entity<RootView> view) {
  if (app.has_global<SharedSettings>()) settings_service::on_window_appearance(window);
  view.update(app, [&](RootView& r, ui::Context<RootView>&) { r.focus_top_layer(window); });
  // The first frame may come before the window is shown; the second one is on screen.
  window.on_next_frame([](ui::Window& w, ui::App&) {
    w.on_next_frame([](ui::Window&, ui::App&) { startup::on_first_frame(); });
    w.refresh();
  });
}

}  // namespace root
}  // namespace korvik
