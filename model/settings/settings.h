// Korvik's 36 persisted settings: their keys, defaults and ranges, the record that holds
// their values, and their JSON forms.
//
// The record is plain data; every operation is a pure function. A JSON value either
// fits its setting (`set_from_json` gives true and the field holds it, clamped and
// rounded to the setting's range and step) or is refused and the field is unchanged.
// Only values that differ from the defaults are stored (`stored_value`).
//
//   auto s = Settings::from_document(doc);
//   s.set_from_json(SettingId::FontSize,
//   settings::number_value(SettingId::FontSize, 14.0f).value()); auto to_write =
//   s.stored_value(SettingId::FontSize);  // 14.0, or none at the default
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/i18n/language.h"
#include "model/theme/terminal_theme.h"
// Only the declaration of the JSON type: this header is read by many views.
#include <nlohmann/json_fwd.hpp>

namespace korvik::settings {

using Json = nlohmann::ordered_json;  // the same type as codec::Json

// The index of a setting in the key table; the order is fixed.
enum class SettingId : std::uint8_t {
  Language = 0,
  Appearance = 1,
  AccentColor = 2,
  NewWorkspacePlacement = 3,
  WorkspaceInheritWorkingDirectory = 4,
  KeepWorkspaceOpenWhenClosingLastSurface = 5,  // JSON holds the negation of the keep flag
  FocusHistoryIncludesPanesAndTabs = 6,
  EqualizeSplitsOnCreate = 7,
  HideTabCloseButton = 8,
  ThemeLight = 9,
  ThemeDark = 10,
  SurfaceTabBarFontSize = 11,
  ScrollSpeed = 12,
  CopyOnSelect = 13,
  ConfirmUnsafePaste = 14,
  FontFamily = 15,
  FontSize = 16,
  CursorStyle = 17,
  WindowPaddingX = 18,
  WindowPaddingY = 19,
  ScrollbackLimit = 20,  // megabytes in memory, bytes in JSON
  MiddleClickAction = 21,
  IndicatorStyle = 22,
  SubtleSelection = 23,
  BrightenInDarkMode = 24,
  UnselectedFillOpacity = 25,
  SelectionColor = 26,
  WorkspaceColors = 27,
  SidebarBackground = 28,
  SidebarTintColor = 29,
  SidebarFontSize = 30,
  HideAllDetails = 31,
  WrapWorkspaceTitles = 32,
  TruncatePathFromStart = 33,
  ShowBranchDirectory = 34,
  ShortcutBindings = 35,
};

inline constexpr std::size_t kSettingCount = 36;

// Every id in key-table order.
constexpr std::array<SettingId, kSettingCount> all_setting_ids() {
  std::array<SettingId, kSettingCount> ids{};
  for (std::size_t i = 0; i < kSettingCount; ++i) ids[i] = static_cast<SettingId>(i);
  return ids;
}

// The dotted key, e.g. "app.accentColor"; the only place the keys are spelled.
std::string_view setting_key(SettingId id);
// The id of a dotted key (exact), or none.
std::optional<SettingId> setting_id_for_key(std::string_view key);

// Choice settings. Their JSON texts are the labels, matched exactly.
using Language = i18n::Language;  // "system", "en", "vi"
enum class Appearance : std::uint8_t { System, Light, Dark };
enum class NewWorkspacePlacement : std::uint8_t { Top, AfterCurrent, End };
enum class CursorStyle : std::uint8_t { Block, Bar, Underline, BlockHollow };
enum class MiddleClickAction : std::uint8_t { Ignore, PrimaryPaste };
enum class IndicatorStyle : std::uint8_t { LeftRail, SolidFill };
enum class SidebarBackground : std::uint8_t { Theme, Terminal, Custom };

// "qern" (the brand colour #60A5FA), "system" (the desktop's accent, which the Linux
// build cannot read, so the brand colour) or a custom colour.
struct AccentColor {
  enum class Kind : std::uint32_t { Brand = 0, System = 1, Custom = 2 };
  Kind kind = Kind::Brand;
  RgbColor color;  // used by Custom only

  bool operator==(const AccentColor&) const = default;
};

// The settings text form of a colour: exactly "#" and six hexadecimal digits.
std::optional<RgbColor> parse_color(std::string_view text);

struct Settings {
  Language language = Language::System;
  Appearance appearance = Appearance::Dark;
  AccentColor accent_color;
  NewWorkspacePlacement new_workspace_placement = NewWorkspacePlacement::AfterCurrent;
  bool workspace_inherit_working_directory = true;
  bool keep_workspace_open = false;  // the flag itself; its JSON is the negation
  bool focus_history_includes_panes_and_tabs = false;
  bool equalize_splits_on_create = false;
  bool hide_tab_close_button = false;
  std::string theme_light = "Catppuccin Latte";
  std::string theme_dark = "Korvik";
  float surface_tab_bar_font_size = 11.0f;
  float scroll_speed = 1.0f;
  bool copy_on_select = false;
  bool confirm_unsafe_paste = true;
  std::optional<std::string> font_family;
  float font_size = 13.0f;
  CursorStyle cursor_style = CursorStyle::Block;
  std::uint32_t window_padding_x = 2;
  std::uint32_t window_padding_y = 2;
  std::uint32_t scrollback_limit_mb = 50;
  MiddleClickAction middle_click_action = MiddleClickAction::PrimaryPaste;
  IndicatorStyle indicator_style = IndicatorStyle::LeftRail;
  bool subtle_selection = true;
  bool brighten_in_dark_mode = true;
  float unselected_fill_opacity = 0.7f;
  std::optional<RgbColor> selection_color;
  std::map<std::string, RgbColor> workspace_colors;  // palette name to colour, by name
  SidebarBackground sidebar_background = SidebarBackground::Theme;
  RgbColor sidebar_tint_color = RgbColor::hex(0x100B1D);
  float sidebar_font_size = 12.5f;
  bool hide_all_details = false;
  bool wrap_workspace_titles = false;
  bool truncate_path_from_start = false;
  bool show_branch_directory = true;
  // Action id to stroke text; no text means the user unbound the action.
  std::map<std::string, std::optional<std::string>> shortcut_bindings;

  static Settings defaults() { return {}; }
  // The defaults with every known key of the document applied; a value that does not
  // fit its setting leaves that setting at its default.
  static Settings from_document(const Json& document);

  // Applies one JSON value; false (and no change) when it does not fit the setting.
  bool set_from_json(SettingId id, const Json& value);
  Json to_json(SettingId id) const;
  // The value for the settings file: none when it equals the default's.
  std::optional<Json> stored_value(SettingId id) const;
  void reset_to_default(SettingId id);

  // Whether a setting with a toggle is on (id 21: primary-paste; id 5: the keep flag).
  std::optional<bool> bool_setting(SettingId id) const;
  // The label of a choice shown with a picker or segments (ids 0, 1, 3, 17, 22, 28).
  std::optional<std::string_view> choice_label(SettingId id) const;

  bool operator==(const Settings&) const = default;
};

// Value makers: the JSON value a control writes, or none for an id they do not serve.
std::optional<Json> bool_value(SettingId id, bool on);
std::optional<Json> theme_name_value(SettingId id, std::string_view name);
Json accent_value(const AccentColor& accent);
std::optional<Json> choice_value(SettingId id, std::string_view label);
std::optional<Json> color_value(SettingId id, RgbColor color);
std::optional<Json> number_value(SettingId id, float x);

// A dotted settings key inside nested JSON objects ("app.language" is the member
// "language" of the member "app").
std::optional<Json> json_get_dotted(const Json& object, std::string_view key);
// Sets (creating or replacing non-object parents) or, with none, removes the member;
// parents left empty by a removal are removed too. A new member is appended; a removed
// member's place is taken by the last member of its object.
void json_set_dotted(Json& object, std::string_view key, const std::optional<Json>& value);

// JSON equality where numbers must also agree in kind (unsigned, signed, floating) and
// object members are compared by key whatever their order.
bool json_same(const Json& a, const Json& b);

}  // namespace korvik::settings
