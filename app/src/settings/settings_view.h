// The settings view: the one entity behind the settings window and the settings panel.
// A navigation column (the search field, then the grouped sections or the search
// results) beside a scrolling detail pane with the page of the selected section. The
// view keeps its section, its search text and its controls between showings.
//
// Every control writes through the settings service and is brought in line with the
// stored value while the view renders; a sync notifies a control only when something
// changed, so a settled view draws no more frames.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/src/account/account_service.h"
#include "app/src/settings/sections/terminal_cards.h"
#include "app/src/widgets/color_well.h"
#include "app/src/widgets/picker.h"
#include "app/src/widgets/slider.h"
#include "app/src/widgets/stepper.h"
#include "app/src/widgets/text_field.h"
#include "model/settings/settings_search.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/focus.h"
#include "platform/ui/window.h"

namespace korvik {

class ThemeGallery;
class ShortcutList;

struct SettingsViewEvent {
  struct Close {};
  struct SignIn {
    bool switch_to_google = false;
  };
  struct CheckForUpdates {};
  struct ShowPairingQr {};
  std::variant<Close, SignIn, CheckForUpdates, ShowPairingQr> value;
};

// The control entity a row keeps, with the subscriptions that end with it.
struct RowControlEntry {
  std::variant<ui::Entity<Picker>, ui::Entity<Slider>, ui::Entity<Stepper>, ui::Entity<TextField>,
               ui::Entity<ColorWell>>
      control;
  // Number fields: the digits differ from the stored value's text (the user is typing).
  bool editing = false;
  std::vector<ui::Subscription> subscriptions;
};

// The row a search result led to, and when its highlight started (none: no highlight).
struct SearchHighlight {
  std::string key;
  std::optional<ui::Duration> started;
};

using RowBounds = std::map<std::string, ui::Bounds, std::less<>>;

struct NumberFieldState {
  ui::Entity<TextField> field;
  float value, min, max;
};

class SettingsView {
 public:
  static constexpr ui::Duration kJumpRetryDelay = std::chrono::milliseconds(40);
  static constexpr int kJumpRetryTicks = 8;
  static constexpr std::uint8_t kJumpAttempts = 7;
  static constexpr ui::Duration kHighlightFull = std::chrono::milliseconds(2000);
  static constexpr ui::Duration kHighlightEnd = std::chrono::milliseconds(2400);
  static constexpr ui::Duration kHighlightTick = std::chrono::milliseconds(50);

  static ui::Entity<SettingsView> create(ui::Entity<AccountService> account, ui::App& app);

  const ui::FocusHandle& focus_handle() const { return focus_; }

  // ---- navigation and search
  // The sections listed in the navigation, in navigation order.
  static std::vector<SettingsSection> listed_sections();
  void select_section(SettingsSection section, ui::Context<SettingsView>& cx);
  void on_hit_click(const SearchHit& hit, ui::Context<SettingsView>& cx);
  // Re-renders; true while a jump is still pending.
  bool jump_retry_tick(ui::Context<SettingsView>& cx);
  // True when the highlight that started at `started` is over (or was replaced).
  bool highlight_tick(ui::Duration started, ui::Context<SettingsView>& cx);
  void on_key_down(const ui::KeyDownEvent& e, ui::Window& window, ui::Context<SettingsView>& cx);
  // The fade of the search-hit highlight at `now`: 1 until 2 s, then down to 0 at 2.4 s.
  static float highlight_fade(ui::Duration elapsed);

  // ---- text fields
  std::optional<NumberFieldState> number_field_state(std::string_view key, ui::App& app) const;
  void commit_number_fields(ui::Context<SettingsView>& cx);
  void refresh_number_fields(ui::Context<SettingsView>& cx);
  void on_number_text_changed(const std::string& key, ui::Context<SettingsView>& cx);
  void on_row_field_event(const std::string& key, TextFieldEvent e, ui::Context<SettingsView>& cx);
  void on_text_field_event(const ui::Entity<TextField>& field, TextFieldEvent e,
                           ui::Context<SettingsView>& cx);
  void on_search_changed(ui::Context<SettingsView>& cx);
  void on_command_field_event(TextFieldEvent e, ui::Context<SettingsView>& cx);
  // Emits Close after writing the typed numbers.
  void close_settings(ui::Context<SettingsView>& cx);

  // ---- row controls, one entity per row key
  ui::Entity<Picker> picker_for(const SettingsRow& row, ui::Context<SettingsView>& cx);
  ui::Entity<Slider> slider_for(const SettingsRow& row, float value, ui::Context<SettingsView>& cx);
  ui::Entity<Stepper> stepper_for(const SettingsRow& row, float value,
                                  ui::Context<SettingsView>& cx);
  ui::Entity<ColorWell> color_well_for(const std::string& key, settings::SettingId id,
                                       std::optional<RgbColor> color,
                                       ui::Context<SettingsView>& cx);
  // The palette well of one workspace colour ("palette" and the colour's name).
  ui::Entity<ColorWell> palette_well_for(const std::string& name, RgbColor color,
                                         ui::Context<SettingsView>& cx);
  RowControlEntry& number_field_for(const SettingsRow& row, ui::Context<SettingsView>& cx);

  // ---- rows
  // The row with its key as element id, its bounds recorded and the search-hit highlight.
  ui::AnyElement setting_row(std::string_view key, ui::Div row, ui::App& app) const;
  // One catalogue row with its control, or nothing (hidden, custom, no value).
  std::optional<ui::AnyElement> render_row(const SettingsRow& row, ui::Context<SettingsView>& cx);
  // A card of the rows of these keys that are shown; none when no row is.
  std::optional<ui::AnyElement> card_from_rows(std::span<const std::string_view> keys,
                                               ui::Context<SettingsView>& cx);

  ui::AnyElement render(ui::Window& window, ui::Context<SettingsView>& cx);

  // ---- queries
  SettingsSection section() const { return section_; }
  // The search text as the navigation filters by it (trimmed).
  const std::string& search_query() const { return search_query_; }
  const std::optional<SearchHit>& selected_hit() const { return selected_hit_; }
  const SearchHighlight& search_highlight() const { return search_hit_; }
  // A jump to a row waits for the row to be laid out; how many renders it has waited.
  bool jump_pending() const { return jump_target_.has_value(); }
  std::uint8_t jump_attempts() const { return jump_attempts_; }
  const ui::Entity<TextField>& search_field() const { return search_field_; }
  // The detail pane's scroll state (the handle shares it).
  ui::ScrollHandle detail_scroll() const { return detail_scroll_; }
  const std::optional<ui::Entity<ThemeGallery>>& theme_gallery() const { return theme_gallery_; }
  const std::optional<ui::Entity<ShortcutList>>& shortcut_list() const { return shortcut_list_; }
  const ui::Entity<AccountService>& account_service() const { return account_service_; }
  // The control the row of this key keeps; null before the row first rendered.
  const RowControlEntry* row_control(std::string_view key) const;
  std::size_t subscription_count() const { return subscriptions_.size(); }

  // ---- operations for the host and the section pages
  // The host shows the view in this window: focus moves go there, and the account, the
  // shell card and the theme gallery are brought up to date.
  void shown_in(ui::WindowHandle window, ui::Context<SettingsView>& cx);
  // The window the view is shown in: Tab and the fields' focus moves go there.
  void set_host_window(ui::WindowHandle window) { host_window_ = window; }
  // Scrolls the detail pane to the row of this key once it is laid out, giving up after
  // kJumpAttempts renders without it.
  void jump_to_row(std::string key, ui::Context<SettingsView>& cx);
  // One more frame after this render: a page measured the last one's layout.
  void request_frame() { wants_frame_ = true; }
  // The shortcut list's message goes (after its bindings were reset).
  void clear_shortcut_message(ui::App& app);
  // The Terminal section's state, which its cards read and write.
  TerminalCardState& terminal_card() { return terminal_; }
  const TerminalCardState& terminal_card() const { return terminal_; }

 private:
  explicit SettingsView(ui::Entity<AccountService> account, ui::Entity<TextField> search)
      : search_field_(std::move(search)), account_service_(std::move(account)) {}
  void start_jump_retry(int ticks_left, ui::Context<SettingsView>& cx);
  void schedule_highlight_tick(ui::Duration started, ui::Duration delay,
                               ui::Context<SettingsView>& cx);
  void jump_step(ui::Window& window);

  ui::Entity<TextField> search_field_;
  std::string search_query_;
  SettingsSection section_ = SettingsSection::Account;
  std::optional<SettingsSection> rendered_section_;
  std::optional<SearchHit> selected_hit_;
  SearchHighlight search_hit_;
  std::optional<std::string> jump_target_;
  std::uint8_t jump_attempts_ = 0;
  ui::ScrollHandle nav_scroll_;
  ui::ScrollHandle detail_scroll_;
  std::shared_ptr<RowBounds> row_bounds_ = std::make_shared<RowBounds>();
  bool wants_frame_ = false;
  std::map<std::string, RowControlEntry, std::less<>> row_controls_;
  std::optional<ui::Entity<ShortcutList>> shortcut_list_;
  std::optional<ui::Entity<ThemeGallery>> theme_gallery_;
  ui::Entity<AccountService> account_service_;
  std::optional<ui::WindowHandle> host_window_;
  std::vector<ui::Subscription> subscriptions_;
  TerminalCardState terminal_;
  ui::FocusHandle focus_;
  ui::Timer jump_timer_;
  ui::Timer highlight_timer_;
};

namespace settings {
// The background, text colour and font of the view, the window and the panel.
void text_root(ui::Div& root);
// Moves keyboard focus forward or back in the window that shows the settings.
void move_focus(const std::optional<ui::WindowHandle>& window, bool backward, ui::App& app);
// The value of a numeric setting as the rows show it; none for the others.
std::optional<float> number_setting(const Settings& s, SettingId id);
// The section the view opens on: the remembered one when it is listed, else Account.
SettingsSection initial_section();
}  // namespace settings

}  // namespace korvik
