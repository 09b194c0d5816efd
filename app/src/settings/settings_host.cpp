#include "app/src/settings/settings_host.h"

#include <vector>

#include "app/src/widgets/layer_frame.h"
#include "app/src/widgets/theme_colors.h"
#include "model/i18n/messages.h"
#include "model/text/utf8_text.h"
#include "platform/os/environment.h"
#include "platform/ui/window.h"

namespace korvik {

ui::AnyElement SettingsView::render(ui::Window&, ui::Context<SettingsView>&) {
  return ui::div().id("settings-view").track_focus(focus_).flex_1();
}

SettingsHost SettingsHost::create(ui::Entity<AccountService> account, ui::App& app) {
  auto view = app.new_entity<SettingsView>(
      [&](ui::Context<SettingsView>&) { return SettingsView(std::move(account)); });
  return SettingsHost(std::move(view),
                      settings_host::is_panel_mode(os::get_env("KORVIK_SETTINGS_HOST")));
}

void SettingsHost::open(SettingsSection, ui::Window& window, ui::App& app) {
  // The panel shows inside the main window; the settings window is not built yet, so
  // outside panel mode nothing opens.
  if (!panel_mode_) return;
  panel_open_ = true;
  window.focus(view_.read(app).focus_handle());
}

void SettingsHost::close(ui::App& app) {
  panel_open_ = false;
  if (window_ && app.window(*window_)) app.close_window(*window_);
  window_.reset();
}

ui::AnyElement SettingsHost::render_panel(const ui::Entity<SettingsView>& view, bool english) {
  ui::Div panel = ui::div();
  return layers::below_title_bar(panel.id("settings-panel"))
      .flex()
      .flex_col()
      .bg(theme::background())
      .occlude()
      .child(ui::div()
                 .flex()
                 .flex_row()
                 .p(ui::px(12))
                 .text_color(theme::text_strong())
                 .child(std::string(i18n::text(english, i18n::MessageId::Settings))))
      .child(view);
}

}  // namespace korvik

namespace korvik::settings_host {

bool is_panel_mode(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string_view v = i18n::trim_white_space(*value);
  if (v.size() != 5) return false;
  for (size_t i = 0; i < 5; ++i)
    if (static_cast<char>(v[i] | 0x20) != "panel"[i]) return false;
  return true;
}

namespace {
std::optional<std::type_index>& settings_view_type() {
  static std::optional<std::type_index> type;
  return type;
}
}  // namespace

void set_settings_view_type(std::optional<std::type_index> type) { settings_view_type() = type; }

bool is_settings_window(const ui::App& app, uint64_t window) {
  const auto& type = settings_view_type();
  return type && app.root_view_type(window) == *type;
}

void close_all_windows(ui::App& app) {
  std::vector<uint64_t> ids;
  for (ui::Window* w : app.windows())
    if (is_settings_window(app, w->id())) ids.push_back(w->id());
  for (uint64_t id : ids) app.close_window(id);
}

}  // namespace korvik::settings_host
