// The section pages the settings view dispatches to: the Account, Terminal, Keyboard
// Shortcuts and Reset renders, the theme gallery of the Themes page and the shortcut
// list. Account, Shortcuts and Reset show their title for now; Terminal also its
// generic rows; the shell card's workers do nothing yet.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/src/settings/settings_view.h"
#include "app/src/widgets/color_well.h"
#include "app/src/widgets/picker.h"
#include "app/src/widgets/text_field.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"

namespace korvik {

// The theme grids of the Themes page with its accent controls.
class ThemeGallery {
 public:
  static ui::Entity<ThemeGallery> create(ui::Context<SettingsView>& view_cx, bool english,
                                         ui::ScrollHandle detail_scroll);

  // Copies the current light and dark theme names into the revert pair.
  void sync_selection(ui::App& app, ui::Context<ThemeGallery>& cx);
  void on_accent_mode_picked(const std::string& value, ui::Context<ThemeGallery>& cx);
  void on_accent_color_picked(RgbColor color, ui::Context<ThemeGallery>& cx);
  ui::AnyElement render(ui::Window& window, ui::Context<ThemeGallery>& cx);

  ui::Entity<TextField> search_field;
  ui::Entity<Picker> accent_picker;
  ui::Entity<ColorWell> accent_well;
  std::optional<float> available_width;
  RgbColor dark_preview, light_preview;
  std::string revert_light, revert_dark;
  std::vector<std::string> dark_themes, light_themes;
  std::string filter;
  ui::ScrollHandle detail_scroll;
  std::vector<ui::Subscription> subscriptions;

 private:
  ThemeGallery(ui::Entity<TextField> search, ui::Entity<Picker> picker, ui::Entity<ColorWell> well)
      : search_field(std::move(search)),
        accent_picker(std::move(picker)),
        accent_well(std::move(well)) {}
};

// The Keyboard Shortcuts section; it has a search field of its own.
class ShortcutList {
 public:
  explicit ShortcutList(ui::Entity<TextField> search) : search_field(std::move(search)) {}
  ui::AnyElement render(ui::Window& window, ui::Context<ShortcutList>& cx);
  ui::Entity<TextField> search_field;
};

namespace settings_sections {

// The shortcut list and the view's subscription to its search field's events.
std::pair<ui::Entity<ShortcutList>, ui::Subscription> new_shortcut_list(
    ui::Context<SettingsView>& cx, bool english);
// The custom command line field with the view's observation of it and of its events.
std::pair<ui::Entity<TextField>, std::vector<ui::Subscription>> new_command_field(
    ui::Context<SettingsView>& cx, bool english);
// Puts the stored shell choice's command line into the field.
void sync_command_field(SettingsView& view, ui::Context<SettingsView>& cx);
// The shell detection and the command line check: not built yet.
void refresh_shells(SettingsView& view, ui::Context<SettingsView>& cx);
void check_command_line(SettingsView& view, bool force, ui::Context<SettingsView>& cx);

ui::AnyElement render_account(SettingsView& view, ui::Context<SettingsView>& cx);
ui::AnyElement render_terminal(SettingsView& view, ui::Context<SettingsView>& cx);
ui::AnyElement render_shortcuts(SettingsView& view, ui::Context<SettingsView>& cx);
ui::AnyElement render_reset(SettingsView& view, ui::Context<SettingsView>& cx);

}  // namespace settings_sections
}  // namespace korvik
