// The pages of the detail pane, rebuilt on every render of the settings view, and the
// small blocks they share (the page column, the card body, the note line).
#pragma once

#include <string>

#include "app/src/settings/settings_view.h"
#include "platform/ui/element.h"

namespace korvik::settings {

// The page of the view's selected section.
ui::AnyElement window_render(SettingsView& view, ui::Context<SettingsView>& cx);
// The generic page of App and Sidebar: the title and one card of the section's rows.
ui::AnyElement rows_page(SettingsSection section, SettingsView& view,
                         ui::Context<SettingsView>& cx);

ui::Div section_page();
ui::Div card_body();
// A muted 11 px note that wraps.
ui::Div section_block(std::string text);

// The catalogue keys of one section, in catalogue order.
std::vector<std::string_view> section_keys(SettingsSection section);

}  // namespace korvik::settings
