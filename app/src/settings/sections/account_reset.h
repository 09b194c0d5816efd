// The Account and Reset sections of the settings view.
#pragma once

#include <string_view>

#include "platform/ui/app.h"
#include "platform/ui/element.h"

namespace korvik {

class SettingsView;

namespace account {
// The service's account-deletion page, opened in the browser.
inline constexpr std::string_view kDeleteAccountUrl = "https://korvik.app/privacy#delete-account";
// Opens the page when it passes the safe-link check.
bool open_delete_account_page(ui::App& app);
ui::AnyElement render_section(SettingsView& view, ui::Context<SettingsView>& cx);
}  // namespace account

namespace reset {
// Every setting and shortcut back to its default, the shell choice to automatic.
void reset_all(SettingsView& view, ui::Context<SettingsView>& cx);
ui::AnyElement render_section(SettingsView& view, ui::Context<SettingsView>& cx);
}  // namespace reset

}  // namespace korvik
