/*
 * Tells settings windows apart by comparing a window's root view type with the single registered
 * type.
 */
#include "app/src/ui/settings_host.h"

#include <vector>

#include "platform/ui/window.h"

namespace korvik::settings_host {

namespace {
std::optional<std::type_index>& settings_view_type() {
  static std::optional<std::type_index> type;
  return type;
}
}  // namespace

void set_settings_view_type(std::optional<std::type_index> type) { settings_view_type() = type; }

bool is_settings_window(const ui::App& app, uint64_t window) {
  const auto& type = settings_view_type();
  // With no type registered no window matches, so close_all_windows closes nothing.
  return type && app.root_view_type(window) == *type;
}

void close_all_windows(ui::App& app) {
  // Ids are collected first so that no window closes while the list is being walked.
  std::vector<uint64_t> ids;
  for (ui::Window* w : app.windows())
    if (is_settings_window(app, w->id())) ids.push_back(w->id());
  for (uint64_t id : ids) app.close_window(id);
}

}  // namespace korvik::settings_host
