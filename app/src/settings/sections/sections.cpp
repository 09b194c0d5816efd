/*
 * Forwards the settings view's calls to the code of each section and adds no logic of its own.
 * Every function passes its arguments straight through to the account, terminal_cards, shortcuts
 * or reset namespace, so a change in behaviour belongs there and not here.
 */
#include "app/src/settings/sections/sections.h"

#include "app/src/settings/sections/account_reset.h"

namespace korvik {
namespace settings_sections {

// The flag is accepted but ignored: ShortcutList::create reads the language from the Services
// global.
std::pair<ui::Entity<ShortcutList>, ui::Subscription> new_shortcut_list(
    ui::Context<SettingsView>& cx, bool) {
  return shortcuts::new_shortcut_list(cx);
}

// The flag is ignored here too, since the terminal code looks up the language itself for the
// placeholder.
std::pair<ui::Entity<TextField>, std::vector<ui::Subscription>> new_command_field(
    ui::Context<SettingsView>& cx, bool) {
  return terminal_cards::new_command_field(cx);
}

void sync_command_field(SettingsView& view, ui::Context<SettingsView>& cx) {
  terminal_cards::sync_command_field(view, cx);
}

void refresh_shells(SettingsView& view, ui::Context<SettingsView>& cx) {
  terminal_cards::refresh_shells(view, cx);
}

void check_command_line(SettingsView& view, bool force, ui::Context<SettingsView>& cx) {
  terminal_cards::check_command_line(view, force, cx);
}

ui::AnyElement render_account(SettingsView& view, ui::Context<SettingsView>& cx) {
  return account::render_section(view, cx);
}

ui::AnyElement render_terminal(SettingsView& view, ui::Context<SettingsView>& cx) {
  return terminal_cards::render_section(view, cx);
}

ui::AnyElement render_shortcuts(SettingsView& view, ui::Context<SettingsView>& cx) {
  return shortcuts::render_section(view, cx);
}

ui::AnyElement render_reset(SettingsView& view, ui::Context<SettingsView>& cx) {
  return reset::render_section(view, cx);
}

}  // namespace settings_sections
}  // namespace korvik
