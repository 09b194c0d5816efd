/*
 * Builds the constant table of setting descriptors and hands out its rows by id. Option lists come
 * first, then small builders that fill a descriptor for one sort of member, then the table made
 * from them. A row does not name its kind: that follows from the type of the member pointer passed
 * in, because SettingInfo::kind() reads the variant's index. A compile-time check ties position to
 * id, and setting_info relies on that to index directly.
 */
#include "model/settings/setting_table.h"

#include <array>
#include <type_traits>

namespace korvik::settings {

namespace {

using M = i18n::MessageId;
using enum SettingId;

// Order matters in these lists: choice_member casts between an option's position and the enum
// value, so "afterCurrent" sits at 1 because NewWorkspacePlacement::AfterCurrent is 1. The strings
// are matched exactly, so after changing one, documents holding the old text are refused for that
// setting.
constexpr ChoiceOption kLanguageOptions[] = {
    {M::SettingsSystem, "system"},
    {M::SettingsLanguageEnglish, "en"},
    {M::SettingsLanguageVietnamese, "vi"},
};
constexpr ChoiceOption kAppearanceOptions[] = {
    {M::SettingsSystem, "system"},
    {M::SettingsLight, "light"},
    {M::SettingsDark, "dark"},
};
constexpr ChoiceOption kPlacementOptions[] = {
    {M::SettingsPlacementTop, "top"},
    {M::SettingsPlacementAfterCurrent, "afterCurrent"},
    {M::SettingsPlacementEnd, "end"},
};
constexpr ChoiceOption kCursorOptions[] = {
    {M::SettingsCursorBlock, "block"},
    {M::SettingsCursorBar, "bar"},
    {M::SettingsCursorUnderline, "underline"},
    {M::SettingsCursorHollow, "block_hollow"},
};
// Shown as the toggle "middle-click paste": off, on.
constexpr ChoiceOption kMiddleClickOptions[] = {
    {std::nullopt, "ignore"},
    {std::nullopt, "primary-paste"},
};
constexpr ChoiceOption kIndicatorOptions[] = {
    {M::SettingsLeftRail, "leftRail"},
    {M::SettingsSolidFill, "solidFill"},
};
constexpr ChoiceOption kSidebarBackgroundOptions[] = {
    {M::SettingsFollowTheme, "theme"},
    {M::SettingsMatchTerminal, "terminal"},
    {M::SettingsCustomColor, "custom"},
};

// A decimal megabyte, not 1048576: the default scrollback of 50 is written as 50000000.
constexpr std::uint32_t kBytesPerMegabyte = 1000000;

// The option index of an enum member is its value.
template <auto Member>
constexpr ChoiceMember choice_member() {
  using E = std::remove_cvref_t<decltype(std::declval<Settings&>().*Member)>;
  // The member is a template argument, so the lambdas capture nothing and convert to the plain
  // function pointers ChoiceMember holds. The setter does not check the index; it must come from a
  // match in the option list, or be 0 or 1 for a toggle.
  return {[](const Settings& s) { return static_cast<std::size_t>(s.*Member); },
          [](Settings& s, std::size_t index) { s.*Member = static_cast<E>(index); }};
}

// The empty options and zero range are what table_is_sound expects of kinds that use neither; the
// other builders start from here and overwrite just what their kind needs.
constexpr SettingInfo plain(SettingId id, std::string_view key, SettingMember member) {
  return {id, key, member, {}, {}, 1, false, false};
}
// Pass toggled for a two-option list whose first entry means off and second means on, as
// set_toggle writes index 0 or 1.
constexpr SettingInfo choice(SettingId id, std::string_view key, ChoiceMember member,
                             std::span<const ChoiceOption> options, bool toggled = false) {
  auto info = plain(id, key, member);
  info.options = options, info.toggled = toggled;
  return info;
}
// The negated argument flips the value between memory and JSON; the field itself keeps the sense
// of its own name.
constexpr SettingInfo flag(SettingId id, std::string_view key, bool Settings::*member,
                           bool negated = false) {
  auto info = plain(id, key, member);
  info.negated = negated, info.toggled = true;
  return info;
}
// The step must not be zero, since set_stepped divides by it.
constexpr SettingInfo number(SettingId id, std::string_view key, float Settings::*member,
                             NumberRange range) {
  auto info = plain(id, key, member);
  info.range = range;
  return info;
}
// The range is in memory units, so for scrollback 100000 means megabytes, not bytes. set_whole
// rounds to whole units by itself and does not read the step.
constexpr SettingInfo whole(SettingId id, std::string_view key, std::uint32_t Settings::*member,
                            NumberRange range, std::uint32_t scale = 1) {
  auto info = plain(id, key, member);
  info.range = range, info.scale = scale;
  return info;
}

// A new setting needs an enumerator, a larger kSettingCount and a row at the matching position. If
// the last row were left out, the array would end in a zero-initialized descriptor with id 0,
// which the check below rejects.
constexpr std::array<SettingInfo, kSettingCount> kTable = {{
    choice(Language, "app.language", choice_member<&Settings::language>(), kLanguageOptions),
    choice(Appearance, "app.appearance", choice_member<&Settings::appearance>(),
           kAppearanceOptions),
    plain(AccentColor, "app.accentColor", &Settings::accent_color),
    choice(NewWorkspacePlacement, "app.newWorkspacePlacement",
           choice_member<&Settings::new_workspace_placement>(), kPlacementOptions),
    flag(WorkspaceInheritWorkingDirectory, "app.workspaceInheritWorkingDirectory",
         &Settings::workspace_inherit_working_directory),
    // The key names the opposite of the flag the settings window shows.
    flag(KeepWorkspaceOpenWhenClosingLastSurface, "app.keepWorkspaceOpenWhenClosingLastSurface",
         &Settings::keep_workspace_open, true),
    flag(FocusHistoryIncludesPanesAndTabs, "app.focusHistoryIncludesPanesAndTabs",
         &Settings::focus_history_includes_panes_and_tabs),
    flag(EqualizeSplitsOnCreate, "app.equalizeSplitsOnCreate",
         &Settings::equalize_splits_on_create),
    flag(HideTabCloseButton, "app.hideTabCloseButton", &Settings::hide_tab_close_button),
    plain(ThemeLight, "terminalConfig.theme.light", &Settings::theme_light),
    plain(ThemeDark, "terminalConfig.theme.dark", &Settings::theme_dark),
    number(SurfaceTabBarFontSize, "terminalConfig.surface-tab-bar-font-size",
           &Settings::surface_tab_bar_font_size, {8, 14, 0.5}),
    number(ScrollSpeed, "terminal.scrollSpeed", &Settings::scroll_speed, {0.25, 3, 0.05}),
    flag(CopyOnSelect, "terminal.copyOnSelect", &Settings::copy_on_select),
    flag(ConfirmUnsafePaste, "terminal.confirmUnsafePaste", &Settings::confirm_unsafe_paste),
    plain(FontFamily, "terminalConfig.font-family", &Settings::font_family),
    number(FontSize, "terminalConfig.font-size", &Settings::font_size, {4, 96, 0.5}),
    choice(CursorStyle, "terminalConfig.cursor-style", choice_member<&Settings::cursor_style>(),
           kCursorOptions),
    whole(WindowPaddingX, "terminalConfig.window-padding-x", &Settings::window_padding_x,
          {0, 200, 1}),
    whole(WindowPaddingY, "terminalConfig.window-padding-y", &Settings::window_padding_y,
          {0, 200, 1}),
    // Megabytes in memory, bytes in JSON.
    whole(ScrollbackLimit, "terminalConfig.scrollback-limit", &Settings::scrollback_limit_mb,
          {0, 100000, 1}, kBytesPerMegabyte),
    choice(MiddleClickAction, "terminalConfig.middle-click-action",
           choice_member<&Settings::middle_click_action>(), kMiddleClickOptions, true),
    choice(IndicatorStyle, "workspaceColors.indicatorStyle",
           choice_member<&Settings::indicator_style>(), kIndicatorOptions),
    flag(SubtleSelection, "workspaceColors.subtleSelection", &Settings::subtle_selection),
    flag(BrightenInDarkMode, "workspaceColors.brightenInDarkMode",
         &Settings::brighten_in_dark_mode),
    number(UnselectedFillOpacity, "workspaceColors.unselectedFillOpacity",
           &Settings::unselected_fill_opacity, {0, 1, 0.05}),
    plain(SelectionColor, "workspaceColors.selectionColor", &Settings::selection_color),
    plain(WorkspaceColors, "workspaceColors.colors", &Settings::workspace_colors),
    choice(SidebarBackground, "sidebarAppearance.background",
           choice_member<&Settings::sidebar_background>(), kSidebarBackgroundOptions),
    plain(SidebarTintColor, "sidebarAppearance.tintColor", &Settings::sidebar_tint_color),
    number(SidebarFontSize, "terminalConfig.sidebar-font-size", &Settings::sidebar_font_size,
           {10, 20, 0.5}),
    flag(HideAllDetails, "sidebar.hideAllDetails", &Settings::hide_all_details),
    flag(WrapWorkspaceTitles, "sidebar.wrapWorkspaceTitles", &Settings::wrap_workspace_titles),
    flag(TruncatePathFromStart, "sidebar.truncatePathFromStart",
         &Settings::truncate_path_from_start),
    flag(ShowBranchDirectory, "sidebar.showBranchDirectory", &Settings::show_branch_directory),
    plain(ShortcutBindings, "shortcuts.bindings", &Settings::shortcut_bindings),
}};

constexpr bool table_is_sound() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    const auto& info = kTable[i];
    if (static_cast<std::size_t>(info.id) != i) return false;
    bool is_choice = info.kind() == SettingKind::Choice;
    // Fails in both directions: a choice without options, for which option_label would have
    // nothing to return, and another kind that was given options.
    if (is_choice == info.options.empty()) return false;
    if (is_choice && info.toggled && info.options.size() != 2) return false;
    bool ranged = info.kind() == SettingKind::Number || info.kind() == SettingKind::Whole;
    // A range of 0 to 0 counts as no range, so a numeric row needs max above min and other kinds
    // must leave it alone.
    if (ranged != (info.range.max > info.range.min)) return false;
  }
  return true;
}
static_assert(table_is_sound(), "one descriptor per setting, in id order, with its kind's data");

}  // namespace

std::span<const SettingInfo> setting_table() { return kTable; }

// The id is the array index and is not bounds-checked, so an integer cast to SettingId must be
// below kSettingCount.
const SettingInfo& setting_info(SettingId id) { return kTable[static_cast<std::size_t>(id)]; }

}  // namespace korvik::settings
