// The section bodies the settings view dispatches to (Account, Terminal, Keyboard
// Shortcuts, Reset), the theme gallery of the Themes page, the shortcut list and the
// shell card's operations the view and its host call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/src/settings/sections/shortcuts_section.h"
#include "app/src/settings/sections/terminal_cards.h"
#include "app/src/settings/sections/theme_gallery.h"
#include "app/src/settings/settings_view.h"
#include "app/src/widgets/text_field.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"

namespace korvik {

namespace settings_sections {

// The shortcut list and the view's subscription to its search field's events.
std::pair<ui::Entity<ShortcutList>, ui::Subscription> new_shortcut_list(
    ui::Context<SettingsView>& cx, bool english);
// The custom command line field with the view's observation of it and of its events.
std::pair<ui::Entity<TextField>, std::vector<ui::Subscription>> new_command_field(
    ui::Context<SettingsView>& cx, bool english);
// Puts the stored shell choice's command line into the field.
void sync_command_field(SettingsView& view, ui::Context<SettingsView>& cx);
// A background re-detection of the shells; a check of the command field's line.
void refresh_shells(SettingsView& view, ui::Context<SettingsView>& cx);
void check_command_line(SettingsView& view, bool force, ui::Context<SettingsView>& cx);

ui::AnyElement render_account(SettingsView& view, ui::Context<SettingsView>& cx);
ui::AnyElement render_terminal(SettingsView& view, ui::Context<SettingsView>& cx);
ui::AnyElement render_shortcuts(SettingsView& view, ui::Context<SettingsView>& cx);
ui::AnyElement render_reset(SettingsView& view, ui::Context<SettingsView>& cx);

}  // namespace settings_sections
}  // namespace korvik
