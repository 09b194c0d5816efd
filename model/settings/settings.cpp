#include "model/settings/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "model/text/unicode_text.h"
#include "model/text/utf8_text.h"
#include "platform/codec/json.h"

namespace korvik::settings {

namespace {

constexpr std::array<std::string_view, kSettingCount> kKeys = {
    "app.language",
    "app.appearance",
    "app.accentColor",
    "app.newWorkspacePlacement",
    "app.workspaceInheritWorkingDirectory",
    "app.keepWorkspaceOpenWhenClosingLastSurface",
    "app.focusHistoryIncludesPanesAndTabs",
    "app.equalizeSplitsOnCreate",
    "app.hideTabCloseButton",
    "terminalConfig.theme.light",
    "terminalConfig.theme.dark",
    "terminalConfig.surface-tab-bar-font-size",
    "terminal.scrollSpeed",
    "terminal.copyOnSelect",
    "terminal.confirmUnsafePaste",
    "terminalConfig.font-family",
    "terminalConfig.font-size",
    "terminalConfig.cursor-style",
    "terminalConfig.window-padding-x",
    "terminalConfig.window-padding-y",
    "terminalConfig.scrollback-limit",
    "terminalConfig.middle-click-action",
    "workspaceColors.indicatorStyle",
    "workspaceColors.subtleSelection",
    "workspaceColors.brightenInDarkMode",
    "workspaceColors.unselectedFillOpacity",
    "workspaceColors.selectionColor",
    "workspaceColors.colors",
    "sidebarAppearance.background",
    "sidebarAppearance.tintColor",
    "terminalConfig.sidebar-font-size",
    "sidebar.hideAllDetails",
    "sidebar.wrapWorkspaceTitles",
    "sidebar.truncatePathFromStart",
    "sidebar.showBranchDirectory",
    "shortcuts.bindings",
};

constexpr std::array<std::string_view, 3> kLanguageLabels = {"system", "en", "vi"};
constexpr std::array<std::string_view, 3> kAppearanceLabels = {"system", "light", "dark"};
constexpr std::array<std::string_view, 3> kPlacementLabels = {"top", "afterCurrent", "end"};
constexpr std::array<std::string_view, 4> kCursorLabels = {"block", "bar", "underline",
                                                           "block_hollow"};
constexpr std::array<std::string_view, 2> kMiddleClickLabels = {"ignore", "primary-paste"};
constexpr std::array<std::string_view, 2> kIndicatorLabels = {"leftRail", "solidFill"};
constexpr std::array<std::string_view, 3> kSidebarLabels = {"theme", "terminal", "custom"};

constexpr std::string_view kAccentBrand = "qern";
constexpr std::string_view kAccentSystem = "system";

// A number setting with a range and a step.
struct Stepped {
  double min, max, step;
};
constexpr Stepped kTabBarFontSize{8, 14, 0.5};
constexpr Stepped kScrollSpeed{0.25, 3, 0.05};
constexpr Stepped kFontSize{4, 96, 0.5};
constexpr Stepped kFillOpacity{0, 1, 0.05};
constexpr Stepped kSidebarFontSize{10, 20, 0.5};

constexpr double kPaddingMax = 200;
constexpr double kScrollbackMaxMb = 100000;
constexpr std::uint64_t kBytesPerMb = 1000000;

template <typename E, std::size_t N>
bool set_choice(const Json& value, const std::array<std::string_view, N>& labels, E& field) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (text == labels[i]) {
      field = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

template <typename E, std::size_t N>
std::string_view label_of(const std::array<std::string_view, N>& labels, E field) {
  auto index = static_cast<std::size_t>(field);
  return index < N ? labels[index] : labels[0];
}

bool set_bool(const Json& value, bool& field, bool negated = false) {
  if (!value.is_boolean()) return false;
  field = value.get<bool>() != negated;
  return true;
}

// The text grammar of a decimal floating-point number: sign, digits with an optional
// point (at least one digit), optional exponent. Infinity and NaN spellings are refused
// along with every other non-finite value.
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

std::optional<double> parse_decimal(std::string_view text) {
  if (!is_decimal_number(text)) return std::nullopt;
  bool negative = text.front() == '-';
  if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Overflow is refused; a value too small to represent reads as zero.
    std::string copy(text);
    value = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(value)) return std::nullopt;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// A JSON number of any kind, or a string holding a decimal number; finite only.
std::optional<double> read_number(const Json& value) {
  std::optional<double> number;
  if (value.is_number())
    number = value.get<double>();
  else if (value.is_string())
    number = parse_decimal(i18n::trim_white_space(value.get_ref<const std::string&>()));
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

bool set_stepped(const Json& value, const Stepped& range, float& field) {
  auto x = read_number(value);
  if (!x) return false;
  double v = std::clamp(*x, range.min, range.max);
  v = std::round(v / range.step) * range.step;
  field = static_cast<float>(std::clamp(v, range.min, range.max));
  return true;
}

bool set_padding(const Json& value, std::uint32_t& field) {
  auto x = read_number(value);
  if (!x) return false;
  field = static_cast<std::uint32_t>(std::clamp(std::round(*x), 0.0, kPaddingMax));
  return true;
}

bool set_scrollback(const Json& value, std::uint32_t& field) {
  auto x = read_number(value);
  if (!x) return false;
  double mb = std::round(std::max(*x, 0.0) / static_cast<double>(kBytesPerMb));
  field = static_cast<std::uint32_t>(std::min(mb, kScrollbackMaxMb));
  return true;
}

bool set_color(const Json& value, RgbColor& field) {
  if (!value.is_string()) return false;
  auto colour = parse_color(value.get_ref<const std::string&>());
  if (!colour) return false;
  field = *colour;
  return true;
}

bool set_optional_color(const Json& value, std::optional<RgbColor>& field) {
  if (value.is_null()) {
    field.reset();
    return true;
  }
  RgbColor colour;
  if (!set_color(value, colour)) return false;
  field = colour;
  return true;
}

bool set_accent(const Json& value, AccentColor& field) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text == kAccentSystem) {
    field = {AccentColor::Kind::System, {}};
  } else if (text == kAccentBrand) {
    field = {AccentColor::Kind::Brand, {}};
  } else if (auto colour = parse_color(text)) {
    field = {AccentColor::Kind::Custom, *colour};
  } else {
    return false;
  }
  return true;
}

bool set_text(const Json& value, std::string& field) {
  if (!value.is_string()) return false;
  field = value.get<std::string>();
  return true;
}

bool set_font_family(const Json& value, std::optional<std::string>& field) {
  if (value.is_null()) {
    field.reset();
    return true;
  }
  if (!value.is_string()) return false;
  auto text = value.get<std::string>();
  field = text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
  return true;
}

bool set_workspace_colors(const Json& value, std::map<std::string, RgbColor>& field) {
  if (!value.is_object()) return false;
  std::map<std::string, RgbColor> colours;
  for (const auto& [name, member] : value.items()) {
    RgbColor colour;
    if (set_color(member, colour)) colours[name] = colour;
  }
  field = std::move(colours);
  return true;
}

bool set_bindings(const Json& value, std::map<std::string, std::optional<std::string>>& field) {
  if (!value.is_object()) return false;
  std::map<std::string, std::optional<std::string>> bindings;
  for (const auto& [action, member] : value.items()) {
    if (member.is_string())
      bindings[action] = member.get<std::string>();
    else if (member.is_null())
      bindings[action] = std::nullopt;
  }
  field = std::move(bindings);
  return true;
}

Json float_json(float value) {
  double rounded = std::round(static_cast<double>(value) * 10000.0) / 10000.0;
  if (!std::isfinite(rounded)) return nullptr;
  return rounded;
}

Json color_json(RgbColor colour) { return colour.to_hex(); }

bool is_bool_setting(SettingId id) {
  using enum SettingId;
  switch (id) {
    case WorkspaceInheritWorkingDirectory:
    case KeepWorkspaceOpenWhenClosingLastSurface:
    case FocusHistoryIncludesPanesAndTabs:
    case EqualizeSplitsOnCreate:
    case HideTabCloseButton:
    case CopyOnSelect:
    case ConfirmUnsafePaste:
    case MiddleClickAction:
    case SubtleSelection:
    case BrightenInDarkMode:
    case HideAllDetails:
    case WrapWorkspaceTitles:
    case TruncatePathFromStart:
    case ShowBranchDirectory:
      return true;
    default:
      return false;
  }
}

bool is_choice_shown(SettingId id) {
  using enum SettingId;
  return id == Language || id == Appearance || id == NewWorkspacePlacement || id == CursorStyle ||
         id == IndicatorStyle || id == SidebarBackground;
}

// Sets the toggle of a boolean setting (id 21 toggles primary paste on and off).
void set_toggle(Settings& s, SettingId id, bool on) {
  using enum SettingId;
  switch (id) {
    case WorkspaceInheritWorkingDirectory:
      s.workspace_inherit_working_directory = on;
      break;
    case KeepWorkspaceOpenWhenClosingLastSurface:
      s.keep_workspace_open = on;
      break;
    case FocusHistoryIncludesPanesAndTabs:
      s.focus_history_includes_panes_and_tabs = on;
      break;
    case EqualizeSplitsOnCreate:
      s.equalize_splits_on_create = on;
      break;
    case HideTabCloseButton:
      s.hide_tab_close_button = on;
      break;
    case CopyOnSelect:
      s.copy_on_select = on;
      break;
    case ConfirmUnsafePaste:
      s.confirm_unsafe_paste = on;
      break;
    case MiddleClickAction:
      s.middle_click_action =
          on ? settings::MiddleClickAction::PrimaryPaste : settings::MiddleClickAction::Ignore;
      break;
    case SubtleSelection:
      s.subtle_selection = on;
      break;
    case BrightenInDarkMode:
      s.brighten_in_dark_mode = on;
      break;
    case HideAllDetails:
      s.hide_all_details = on;
      break;
    case WrapWorkspaceTitles:
      s.wrap_workspace_titles = on;
      break;
    case TruncatePathFromStart:
      s.truncate_path_from_start = on;
      break;
    case ShowBranchDirectory:
      s.show_branch_directory = on;
      break;
    default:
      break;
  }
}

std::vector<std::string_view> split_key(std::string_view key) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    auto dot = key.find('.', start);
    segments.push_back(
        key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return segments;
}

const Json* find_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &*it;
}

Json* find_member(Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &*it;
}

const Json* find_dotted(const Json& object, std::string_view key) {
  const Json* current = &object;
  for (auto segment : split_key(key)) {
    current = find_member(*current, segment);
    if (current == nullptr) return nullptr;
  }
  return current;
}

// Removes a member, moving the object's last member into its place.
bool swap_remove(Json& object, std::string_view name) {
  auto& members = object.get_ref<Json::object_t&>();
  auto it =
      std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
  if (it == members.end()) return false;
  auto index = static_cast<std::size_t>(it - members.begin());
  auto last = members.size() - 1;
  if (index == last) {
    members.erase(it);
    return true;
  }
  Json rebuilt = Json::object();
  for (std::size_t i = 0; i < last; ++i) {
    auto& source = *(members.begin() + static_cast<std::ptrdiff_t>(i == index ? last : i));
    rebuilt[source.first] = std::move(source.second);
  }
  object = std::move(rebuilt);
  return true;
}

}  // namespace

std::string_view setting_key(SettingId id) { return kKeys[static_cast<std::size_t>(id)]; }

std::optional<SettingId> setting_id_for_key(std::string_view key) {
  for (std::size_t i = 0; i < kSettingCount; ++i)
    if (kKeys[i] == key) return static_cast<SettingId>(i);
  return std::nullopt;
}

std::optional<RgbColor> parse_color(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::uint8_t bytes[3];
  for (std::size_t i = 0; i < 3; ++i) {
    auto pair = text.substr(1 + 2 * i, 2);
    if (!std::all_of(pair.begin(), pair.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        }))
      return std::nullopt;
    std::from_chars(pair.data(), pair.data() + 2, bytes[i], 16);
  }
  return RgbColor::opaque(bytes[0], bytes[1], bytes[2]);
}

Settings Settings::from_document(const Json& document) {
  Settings s;
  for (auto id : all_setting_ids())
    if (const Json* value = find_dotted(document, setting_key(id))) s.set_from_json(id, *value);
  return s;
}

bool Settings::set_from_json(SettingId id, const Json& value) {
  using enum SettingId;
  switch (id) {
    case Language:
      return set_choice(value, kLanguageLabels, language);
    case Appearance:
      return set_choice(value, kAppearanceLabels, appearance);
    case AccentColor:
      return set_accent(value, accent_color);
    case NewWorkspacePlacement:
      return set_choice(value, kPlacementLabels, new_workspace_placement);
    case WorkspaceInheritWorkingDirectory:
      return set_bool(value, workspace_inherit_working_directory);
    case KeepWorkspaceOpenWhenClosingLastSurface:
      return set_bool(value, keep_workspace_open, true);
    case FocusHistoryIncludesPanesAndTabs:
      return set_bool(value, focus_history_includes_panes_and_tabs);
    case EqualizeSplitsOnCreate:
      return set_bool(value, equalize_splits_on_create);
    case HideTabCloseButton:
      return set_bool(value, hide_tab_close_button);
    case ThemeLight:
      return set_text(value, theme_light);
    case ThemeDark:
      return set_text(value, theme_dark);
    case SurfaceTabBarFontSize:
      return set_stepped(value, kTabBarFontSize, surface_tab_bar_font_size);
    case ScrollSpeed:
      return set_stepped(value, kScrollSpeed, scroll_speed);
    case CopyOnSelect:
      return set_bool(value, copy_on_select);
    case ConfirmUnsafePaste:
      return set_bool(value, confirm_unsafe_paste);
    case FontFamily:
      return set_font_family(value, font_family);
    case FontSize:
      return set_stepped(value, kFontSize, font_size);
    case CursorStyle:
      return set_choice(value, kCursorLabels, cursor_style);
    case WindowPaddingX:
      return set_padding(value, window_padding_x);
    case WindowPaddingY:
      return set_padding(value, window_padding_y);
    case ScrollbackLimit:
      return set_scrollback(value, scrollback_limit_mb);
    case MiddleClickAction:
      return set_choice(value, kMiddleClickLabels, middle_click_action);
    case IndicatorStyle:
      return set_choice(value, kIndicatorLabels, indicator_style);
    case SubtleSelection:
      return set_bool(value, subtle_selection);
    case BrightenInDarkMode:
      return set_bool(value, brighten_in_dark_mode);
    case UnselectedFillOpacity:
      return set_stepped(value, kFillOpacity, unselected_fill_opacity);
    case SelectionColor:
      return set_optional_color(value, selection_color);
    case WorkspaceColors:
      return set_workspace_colors(value, workspace_colors);
    case SidebarBackground:
      return set_choice(value, kSidebarLabels, sidebar_background);
    case SidebarTintColor:
      return set_color(value, sidebar_tint_color);
    case SidebarFontSize:
      return set_stepped(value, kSidebarFontSize, sidebar_font_size);
    case HideAllDetails:
      return set_bool(value, hide_all_details);
    case WrapWorkspaceTitles:
      return set_bool(value, wrap_workspace_titles);
    case TruncatePathFromStart:
      return set_bool(value, truncate_path_from_start);
    case ShowBranchDirectory:
      return set_bool(value, show_branch_directory);
    case ShortcutBindings:
      return set_bindings(value, shortcut_bindings);
  }
  return false;
}

Json Settings::to_json(SettingId id) const {
  using enum SettingId;
  switch (id) {
    case Language:
      return label_of(kLanguageLabels, language);
    case Appearance:
      return label_of(kAppearanceLabels, appearance);
    case AccentColor:
      return accent_value(accent_color);
    case NewWorkspacePlacement:
      return label_of(kPlacementLabels, new_workspace_placement);
    case WorkspaceInheritWorkingDirectory:
      return workspace_inherit_working_directory;
    case KeepWorkspaceOpenWhenClosingLastSurface:
      return !keep_workspace_open;
    case FocusHistoryIncludesPanesAndTabs:
      return focus_history_includes_panes_and_tabs;
    case EqualizeSplitsOnCreate:
      return equalize_splits_on_create;
    case HideTabCloseButton:
      return hide_tab_close_button;
    case ThemeLight:
      return theme_light;
    case ThemeDark:
      return theme_dark;
    case SurfaceTabBarFontSize:
      return float_json(surface_tab_bar_font_size);
    case ScrollSpeed:
      return float_json(scroll_speed);
    case CopyOnSelect:
      return copy_on_select;
    case ConfirmUnsafePaste:
      return confirm_unsafe_paste;
    case FontFamily:
      return font_family ? Json(*font_family) : Json(nullptr);
    case FontSize:
      return float_json(font_size);
    case CursorStyle:
      return label_of(kCursorLabels, cursor_style);
    case WindowPaddingX:
      return window_padding_x;
    case WindowPaddingY:
      return window_padding_y;
    case ScrollbackLimit:
      return static_cast<std::uint64_t>(scrollback_limit_mb) * kBytesPerMb;
    case MiddleClickAction:
      return label_of(kMiddleClickLabels, middle_click_action);
    case IndicatorStyle:
      return label_of(kIndicatorLabels, indicator_style);
    case SubtleSelection:
      return subtle_selection;
    case BrightenInDarkMode:
      return brighten_in_dark_mode;
    case UnselectedFillOpacity:
      return float_json(unselected_fill_opacity);
    case SelectionColor:
      return selection_color ? color_json(*selection_color) : Json(nullptr);
    case WorkspaceColors: {
      Json object = Json::object();
      for (const auto& [name, colour] : workspace_colors) object[name] = color_json(colour);
      return object;
    }
    case SidebarBackground:
      return label_of(kSidebarLabels, sidebar_background);
    case SidebarTintColor:
      return color_json(sidebar_tint_color);
    case SidebarFontSize:
      return float_json(sidebar_font_size);
    case HideAllDetails:
      return hide_all_details;
    case WrapWorkspaceTitles:
      return wrap_workspace_titles;
    case TruncatePathFromStart:
      return truncate_path_from_start;
    case ShowBranchDirectory:
      return show_branch_directory;
    case ShortcutBindings: {
      Json object = Json::object();
      for (const auto& [action, stroke] : shortcut_bindings)
        object[action] = stroke ? Json(*stroke) : Json(nullptr);
      return object;
    }
  }
  return nullptr;
}

std::optional<Json> Settings::stored_value(SettingId id) const {
  Json value = to_json(id);
  if (json_same(value, defaults().to_json(id))) return std::nullopt;
  return value;
}

void Settings::reset_to_default(SettingId id) { set_from_json(id, defaults().to_json(id)); }

std::optional<bool> Settings::bool_setting(SettingId id) const {
  auto on = bool_value(id, true);
  if (!on) return std::nullopt;
  return json_same(to_json(id), *on);
}

std::optional<std::string_view> Settings::choice_label(SettingId id) const {
  using enum SettingId;
  switch (id) {
    case Language:
      return label_of(kLanguageLabels, language);
    case Appearance:
      return label_of(kAppearanceLabels, appearance);
    case NewWorkspacePlacement:
      return label_of(kPlacementLabels, new_workspace_placement);
    case CursorStyle:
      return label_of(kCursorLabels, cursor_style);
    case IndicatorStyle:
      return label_of(kIndicatorLabels, indicator_style);
    case SidebarBackground:
      return label_of(kSidebarLabels, sidebar_background);
    default:
      return std::nullopt;
  }
}

std::optional<Json> bool_value(SettingId id, bool on) {
  if (!is_bool_setting(id)) return std::nullopt;
  Settings s;
  set_toggle(s, id, on);
  return s.to_json(id);
}

std::optional<Json> theme_name_value(SettingId id, std::string_view name) {
  if (id != SettingId::ThemeLight && id != SettingId::ThemeDark) return std::nullopt;
  return Json(std::string(name));
}

Json accent_value(const AccentColor& accent) {
  switch (accent.kind) {
    case AccentColor::Kind::System:
      return std::string(kAccentSystem);
    case AccentColor::Kind::Custom:
      return color_json(accent.color);
    case AccentColor::Kind::Brand:
      break;
  }
  return std::string(kAccentBrand);
}

std::optional<Json> choice_value(SettingId id, std::string_view label) {
  if (!is_choice_shown(id)) return std::nullopt;
  Json value = std::string(label);
  Settings s;
  if (!s.set_from_json(id, value)) return std::nullopt;
  return value;
}

std::optional<Json> color_value(SettingId id, RgbColor color) {
  if (id != SettingId::SelectionColor && id != SettingId::SidebarTintColor) return std::nullopt;
  return color_json(color);
}

std::optional<Json> number_value(SettingId id, float x) {
  using enum SettingId;
  switch (id) {
    case SurfaceTabBarFontSize:
    case ScrollSpeed:
    case FontSize:
    case WindowPaddingX:
    case WindowPaddingY:
    case UnselectedFillOpacity:
    case SidebarFontSize:
    case ScrollbackLimit:
      break;
    default:
      return std::nullopt;
  }
  if (!std::isfinite(x)) return std::nullopt;
  if (id == ScrollbackLimit) {
    double mb = std::round(std::max(static_cast<double>(x), 0.0));
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    if (mb > static_cast<double>(kMax / kBytesPerMb)) return Json(kMax);
    return Json(static_cast<std::uint64_t>(mb) * kBytesPerMb);
  }
  return Json(std::round(static_cast<double>(x) * 10000.0) / 10000.0);
}

std::optional<Json> json_get_dotted(const Json& object, std::string_view key) {
  const Json* found = find_dotted(object, key);
  if (found == nullptr) return std::nullopt;
  return *found;
}

void json_set_dotted(Json& object, std::string_view key, const std::optional<Json>& value) {
  auto segments = split_key(key);
  if (!object.is_object()) {
    if (!value) return;
    object = Json::object();
  }
  if (value) {
    Json* current = &object;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      Json* next = find_member(*current, segments[i]);
      if (next == nullptr) {
        next = &((*current)[std::string(segments[i])] = Json::object());
      } else if (!next->is_object()) {
        *next = Json::object();
      }
      current = next;
    }
    (*current)[std::string(segments.back())] = *value;
    return;
  }

  std::vector<Json*> chain{&object};
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    Json* next = find_member(*chain.back(), segments[i]);
    if (next == nullptr || !next->is_object()) return;
    chain.push_back(next);
  }
  if (!swap_remove(*chain.back(), segments.back())) return;
  for (std::size_t i = chain.size() - 1; i > 0 && chain[i]->empty(); --i)
    swap_remove(*chain[i - 1], segments[i - 1]);
}

bool json_same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (const auto& [name, member] : a.items()) {
        const Json* other = find_member(b, name);
        if (other == nullptr || !json_same(member, *other)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!json_same(a[i], b[i])) return false;
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace korvik::settings
