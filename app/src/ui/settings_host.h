// What the application needs of the settings host so far: telling the settings windows
// apart from the other windows, and closing them all when the application quits.
#pragma once

#include <optional>
#include <typeindex>

#include "platform/ui/app.h"

namespace korvik::settings_host {

// The root view type of a settings window; the settings window registers it.
void set_settings_view_type(std::optional<std::type_index> type);
bool is_settings_window(const ui::App& app, uint64_t window);
// Closes every open window whose root view is a settings window.
void close_all_windows(ui::App& app);

}  // namespace korvik::settings_host
