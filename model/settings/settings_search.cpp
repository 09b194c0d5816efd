/*
 * Holds the settings catalogue and answers search queries over it. A query is folded and split
 * into words; then each section with searchable rows is scored by match, followed by the rows
 * themselves, and the hits are sorted by rank. A hit carries a section and a row key rather than a
 * pointer, and result_labels turns it back into display text through row_entry. The catalogue is
 * built once, on first use, and shared read-only by rows, row_entry and search. The section
 * functions and clamp_offset do not need it.
 */
#include "model/settings/settings_search.h"

#include <algorithm>
#include <array>

#include "model/i18n/messages.h"
#include "model/settings/setting_table.h"
#include "model/text/unicode_text.h"
#include "model/text/utf8_text.h"

namespace korvik {

namespace {

using M = i18n::MessageId;
using S = SettingsSection;
using settings::SettingId;

// Pairs a section's id text with its title message. The section value itself is not stored, since
// the position in kSections gives it. Changing an id stops section_from_id from recognising a
// value remembered under the old text.
struct SectionInfo {
  std::string_view id;
  M title;
};

// The entries must follow the order of the SettingsSection values, because section_id and
// section_title index by the enum value and section_from_id casts the index back. Terminal is 3,
// for example, so "terminal" has to be the fourth entry. Too many entries do not compile, but too
// few do, and they leave a blank section at the end.
constexpr std::array<SectionInfo, kSettingsSectionCount> kSections = {{
    {"account", M::Account},
    {"app", M::SettingsSectionApp},
    {"themes", M::SettingsSectionThemes},
    {"terminal", M::Terminal},
    {"workspaceColors", M::SettingsSectionWorkspaceColors},
    {"sidebar", M::SettingsSectionSidebar},
    {"mobile", M::SettingsSectionMobile},
    {"keyboardShortcuts", M::SettingsSectionKeyboardShortcuts},
    {"reset", M::SettingsReset},
    {"updates", M::Updates},
    {"about", M::About},
}};

}  // namespace

// The enum value is the array index, so it must be one of the enumerators 0 to 10; a number cast
// from elsewhere needs a range check first. The view refers to a string literal and stays valid
// for the whole run.
std::string_view section_id(SettingsSection section) {
  return kSections[static_cast<std::size_t>(section)].id;
}

// The matching index is the enum value: "themes" is found at i = 2 and gives Themes. The
// comparison is case-sensitive, and an unknown id gives nullopt, so the caller has to choose its
// own fallback.
std::optional<SettingsSection> section_from_id(std::string_view id) {
  for (std::size_t i = 0; i < kSections.size(); ++i)
    if (kSections[i].id == id) return static_cast<SettingsSection>(i);
  return std::nullopt;
}

// Gives a message id rather than text, so the caller picks the language; search asks i18n::text
// for both. The limit on the value is the same as for section_id.
i18n::MessageId section_title(SettingsSection section) {
  return kSections[static_cast<std::size_t>(section)].title;
}

namespace settings_search {

namespace {

// Base of the other builders. Fields they leave alone keep the RowControl defaults, so a toggle
// has no options and a zero range.
constexpr RowControl control(ControlKind kind) {
  RowControl c;
  c.kind = kind;
  return c;
}
constexpr RowControl toggle() { return control(ControlKind::Toggle); }
constexpr RowControl custom() { return control(ControlKind::Custom); }
const settings::SettingInfo& info(SettingId id) { return settings::setting_info(id); }
// The options are a span over the choices held by the setting table, not a copy, so that storage
// has to outlive the catalogue.
RowControl choices(ControlKind kind, SettingId id) {
  auto c = control(kind);
  c.options = info(id).options;
  return c;
}
RowControl picker(SettingId id) { return choices(ControlKind::Picker, id); }
RowControl segmented(SettingId id) { return choices(ControlKind::Segmented, id); }
// Takes the limits from the setting's own entry, so they are not repeated in the rows. With
// stepped false the table's step is ignored and 0 is stored, which is what megabyte_stepper asks
// for. Values are narrowed to float, which holds whole numbers exactly up to 16,777,216.
RowControl ranged(ControlKind kind, SettingId id, bool stepped = true) {
  auto c = control(kind);
  const auto& range = info(id).range;
  c.min = static_cast<float>(range.min), c.max = static_cast<float>(range.max);
  c.step = stepped ? static_cast<float>(range.step) : 0;
  return c;
}
// The flag is stored as given and not interpreted here; the rows in points and times pass 1, the
// one in percent passes 0.
RowControl slider(ControlUnit unit, std::uint8_t flag, SettingId id) {
  auto c = ranged(ControlKind::Slider, id);
  c.unit = unit, c.flag = flag;
  return c;
}
RowControl stepper(SettingId id) { return ranged(ControlKind::Stepper, id); }
// Whole megabytes; the control has no step of its own.
RowControl megabyte_stepper(SettingId id) {
  auto c = ranged(ControlKind::MegabyteStepper, id, false);
  c.unit = ControlUnit::Megabytes;
  return c;
}
// Clearable is true for SelectionColor and false for SidebarTintColor, the two rows that use a
// colour well.
constexpr RowControl color_well(bool clearable) {
  auto c = control(ControlKind::ColorWell);
  c.clearable = clearable;
  return c;
}

// A plain function, so that it converts to a RowCondition pointer. It reads the settings passed in
// at each call, so a row's state follows the current values without rebuilding the catalogue. With
// SolidFill, BrightenInDarkMode and UnselectedFillOpacity are enabled and SubtleSelection is not;
// any other style reverses this.
bool solid_fill(const settings::Settings& s) {
  return s.indicator_style == settings::IndicatorStyle::SolidFill;
}
bool not_solid_fill(const settings::Settings& s) { return !solid_fill(s); }
// Serves as a visible condition, not an enabled one: is_visible is false for the SidebarTintColor
// row until the background is Custom.
bool custom_sidebar(const settings::Settings& s) {
  return s.sidebar_background == settings::SidebarBackground::Custom;
}
// Enables TruncatePathFromStart and ShowBranchDirectory, so turning HideAllDetails on disables
// both.
bool details_shown(const settings::Settings& s) { return !s.hide_all_details; }

// Rows bound to a setting take its key (left empty here).
std::array<SettingsRow, 60> make_rows() {
  // clang-format off
  std::array<SettingsRow, 60> table = {{
      {.section = S::Account, .key = "account",
       .title = M::Account,
       .control = custom(),
       .keywords = "account auth authentication login logout sign in sign out signin signout email google user profile tai khoan dang nhap dang xuat"},
      {.section = S::App, .setting = SettingId::Language,
       .title = M::Language,
       .control = picker(SettingId::Language),
       .keywords = "language locale localization translation english vietnamese restart ngon ngu tieng viet tieng anh"},
      {.section = S::App, .setting = SettingId::NewWorkspacePlacement,
       .title = M::SettingsNewWorkspacePlacement, .subtitle = M::SettingsNewWorkspacePlacementSubtitle,
       .control = picker(SettingId::NewWorkspacePlacement),
       .keywords = "new workspace placement insert position order top after current end bottom vi tri phien moi tren cuoi"},
      {.section = S::App, .setting = SettingId::WorkspaceInheritWorkingDirectory,
       .title = M::SettingsInheritWorkingDirectory, .subtitle = M::SettingsInheritWorkingDirectorySubtitle,
       .control = toggle(),
       .keywords = "inherit workspace working directory cwd folder current new workspace ke thua thu muc lam viec phien moi"},
      {.section = S::App, .setting = SettingId::KeepWorkspaceOpenWhenClosingLastSurface,
       .title = M::SettingsKeepWorkspaceOpen, .subtitle = M::SettingsKeepWorkspaceOpenSubtitle,
       .control = toggle(),
       .keywords = "keep workspace open close last surface pane tab terminal giu phien mo dong tab cuoi"},
      {.section = S::App, .setting = SettingId::FocusHistoryIncludesPanesAndTabs,
       .title = M::SettingsFocusHistoryIncludesPanes, .subtitle = M::SettingsFocusHistoryIncludesPanesSubtitle,
       .control = toggle(),
       .keywords = "focus history back forward panes tabs workspaces navigation lich su tieu diem quay lai tien toi khung"},
      {.section = S::App, .setting = SettingId::EqualizeSplitsOnCreate,
       .title = M::SettingsEqualizeSplits, .subtitle = M::SettingsEqualizeSplitsSubtitle,
       .control = toggle(),
       .keywords = "equalize balance distribute even equal split pane size new split can bang chia khung"},
      {.section = S::App, .setting = SettingId::HideTabCloseButton,
       .title = M::SettingsHideTabCloseButton, .subtitle = M::SettingsHideTabCloseButtonSubtitle,
       .control = toggle(),
       .keywords = "hide tab close button x tabs an nut dong tab"},
      {.section = S::Themes, .setting = SettingId::Appearance,
       .title = M::SettingsAppearance, .subtitle = M::SettingsAppearanceSubtitle,
       .control = segmented(SettingId::Appearance),
       .keywords = "appearance theme color scheme light mode dark mode system mode giao dien sang toi he thong"},
      {.section = S::Themes, .setting = SettingId::AccentColor,
       .title = M::SettingsAccentColor, .subtitle = M::SettingsAccentColorSubtitle,
       .control = custom(),
       .keywords = "accent color highlight tint blue system accent windows accent korvik blue mau nhan xanh"},
      {.section = S::Themes, .key = "terminalTheme",
       .title = M::SettingsTerminalTheme,
       .control = custom(),
       .keywords = "terminal theme ghostty themes color scheme palette colors light dark pair revert catppuccin gruvbox nord dracula solarized tokyonight rose pine github giao dien mau theme sang toi"},
      {.section = S::Themes, .key = "themeGallery",
       .title = M::SettingsSearchAllThemes,
       .control = custom(),
       .keywords = "theme gallery preview cards dark themes light themes thu vien theme tim"},
      {.section = S::Terminal, .key = "shell",
       .title = M::SettingsShell,
       .control = custom(),
       .keywords = "shell powershell pwsh command prompt cmd wsl git bash custom command line automatic chon shell dong lenh tu dong"},
      {.section = S::Terminal, .key = "display",
       .title = M::Display,
       .control = custom(),
       .keywords = "display rendering mode standard compatible gpu direct composition hien thi che do thuong tuong thich"},
      {.section = S::Terminal, .setting = SettingId::SurfaceTabBarFontSize,
       .title = M::SettingsTabBarFontSize, .subtitle = M::SettingsTabBarFontSizeSubtitle,
       .control = slider(ControlUnit::Points, 1, SettingId::SurfaceTabBarFontSize),
       .keywords = "tab bar font size title text points pt bigger smaller co chu thanh tab"},
      {.section = S::Terminal, .setting = SettingId::ScrollSpeed,
       .title = M::SettingsScrollSpeed, .subtitle = M::SettingsScrollSpeedSubtitle,
       .control = slider(ControlUnit::Times, 1, SettingId::ScrollSpeed),
       .keywords = "scroll speed multiplier wheel mouse touchpad trackpad sensitivity faster slower toc do cuon con lan"},
      {.section = S::Terminal, .setting = SettingId::CopyOnSelect,
       .title = M::SettingsCopyOnSelect, .subtitle = M::SettingsCopyOnSelectSubtitle,
       .control = toggle(),
       .keywords = "copy on selection select clipboard mouse sao chep khi chon bo nho tam"},
      {.section = S::Terminal, .setting = SettingId::ConfirmUnsafePaste,
       .title = M::SettingsConfirmUnsafePaste, .subtitle = M::SettingsConfirmUnsafePasteSubtitleOn,
       .control = toggle(),
       .keywords = "confirm unsafe paste protection warning multi-line multiple lines newline clipboard xac nhan dan nhieu dong"},
      {.section = S::Terminal, .setting = SettingId::FontFamily,
       .title = M::SettingsFont,
       .control = custom(),
       .keywords = "font family typeface monospaced monospace terminal font jetbrains mono phong chu"},
      {.section = S::Terminal, .setting = SettingId::FontSize,
       .title = M::SettingsFontSize,
       .control = stepper(SettingId::FontSize),
       .keywords = "font size text size points pt bigger smaller zoom co chu"},
      {.section = S::Terminal, .setting = SettingId::CursorStyle,
       .title = M::SettingsCursorStyle,
       .control = segmented(SettingId::CursorStyle),
       .keywords = "cursor style shape block bar beam underline hollow caret kieu con tro"},
      {.section = S::Terminal, .setting = SettingId::WindowPaddingX,
       .title = M::SettingsPaddingX,
       .control = stepper(SettingId::WindowPaddingX),
       .keywords = "horizontal padding left right margin inset spacing dem ngang le"},
      {.section = S::Terminal, .setting = SettingId::WindowPaddingY,
       .title = M::SettingsPaddingY,
       .control = stepper(SettingId::WindowPaddingY),
       .keywords = "vertical padding top bottom margin inset spacing dem doc le"},
      {.section = S::Terminal, .setting = SettingId::ScrollbackLimit,
       .title = M::SettingsScrollbackLimit, .subtitle = M::SettingsScrollbackLimitSubtitle,
       .control = megabyte_stepper(SettingId::ScrollbackLimit),
       .keywords = "scrollback limit history buffer lines memory megabytes mb gioi han lich su bo nho"},
      {.section = S::Terminal, .setting = SettingId::MiddleClickAction,
       .title = M::SettingsMiddleClickPaste, .subtitle = M::SettingsMiddleClickPasteSubtitle,
       .control = toggle(),
       .keywords = "middle click paste mouse button wheel primary selection dan nut giua chuot"},
      {.section = S::WorkspaceColors, .setting = SettingId::IndicatorStyle,
       .title = M::SettingsWorkspaceColorIndicator,
       .control = picker(SettingId::IndicatorStyle),
       .keywords = "workspace color indicator left rail solid fill style stripe chi bao mau phien vach ben trai to dac"},
      {.section = S::WorkspaceColors, .setting = SettingId::SubtleSelection,
       .title = M::SettingsSubtleSelection, .subtitle = M::SettingsSubtleSelectionSubtitle,
       .control = toggle(), .enabled = not_solid_fill,
       .keywords = "subtle selection highlight tint hairline edge selected workspace accent lam noi bat lua chon tinh te"},
      {.section = S::WorkspaceColors, .setting = SettingId::BrightenInDarkMode,
       .title = M::SettingsBrightenInDark, .subtitle = M::SettingsBrightenInDarkSubtitle,
       .control = toggle(), .enabled = solid_fill,
       .keywords = "brighten colors dark mode lighten workspace colors fill dim muted lam sang mau che do toi"},
      {.section = S::WorkspaceColors, .setting = SettingId::UnselectedFillOpacity,
       .title = M::SettingsUnselectedFillOpacity, .subtitle = M::SettingsUnselectedFillOpacitySubtitle,
       .control = slider(ControlUnit::Percent, 0, SettingId::UnselectedFillOpacity), .enabled = solid_fill,
       .keywords = "unselected fill opacity transparency alpha solid fill inactive workspace row do mo duc to mau chua chon"},
      {.section = S::WorkspaceColors, .setting = SettingId::SelectionColor,
       .title = M::SettingsSelectionHighlight, .subtitle = M::SettingsSelectionHighlightSubtitle,
       .control = color_well(true),
       .keywords = "selection highlight selected workspace color background active mau lam noi bat muc chon"},
      {.section = S::WorkspaceColors, .key = "paletteRed",
       .title = M::SettingsColorRed,
       .control = custom(),
       .keywords = "palette workspace color red bang mau do"},
      {.section = S::WorkspaceColors, .key = "paletteCrimson",
       .title = M::SettingsColorCrimson,
       .control = custom(),
       .keywords = "palette workspace color crimson bang mau do tham"},
      {.section = S::WorkspaceColors, .key = "paletteOrange",
       .title = M::SettingsColorOrange,
       .control = custom(),
       .keywords = "palette workspace color orange bang mau cam"},
      {.section = S::WorkspaceColors, .key = "paletteAmber",
       .title = M::SettingsColorAmber,
       .control = custom(),
       .keywords = "palette workspace color amber bang mau ho phach"},
      {.section = S::WorkspaceColors, .key = "paletteOlive",
       .title = M::SettingsColorOlive,
       .control = custom(),
       .keywords = "palette workspace color olive bang mau o liu"},
      {.section = S::WorkspaceColors, .key = "paletteGreen",
       .title = M::SettingsColorGreen,
       .control = custom(),
       .keywords = "palette workspace color green bang mau xanh la"},
      {.section = S::WorkspaceColors, .key = "paletteTeal",
       .title = M::SettingsColorTeal,
       .control = custom(),
       .keywords = "palette workspace color teal bang mau xanh mong ket"},
      {.section = S::WorkspaceColors, .key = "paletteAqua",
       .title = M::SettingsColorAqua,
       .control = custom(),
       .keywords = "palette workspace color aqua bang mau xanh ngoc"},
      {.section = S::WorkspaceColors, .key = "paletteBlue",
       .title = M::SettingsColorBlue,
       .control = custom(),
       .keywords = "palette workspace color blue bang mau xanh duong"},
      {.section = S::WorkspaceColors, .key = "paletteNavy",
       .title = M::SettingsColorNavy,
       .control = custom(),
       .keywords = "palette workspace color navy bang mau xanh hai quan"},
      {.section = S::WorkspaceColors, .key = "paletteIndigo",
       .title = M::SettingsColorIndigo,
       .control = custom(),
       .keywords = "palette workspace color indigo bang mau cham"},
      {.section = S::WorkspaceColors, .key = "palettePurple",
       .title = M::SettingsColorPurple,
       .control = custom(),
       .keywords = "palette workspace color purple bang mau tim"},
      {.section = S::WorkspaceColors, .key = "paletteMagenta",
       .title = M::SettingsColorMagenta,
       .control = custom(),
       .keywords = "palette workspace color magenta bang mau hong canh sen"},
      {.section = S::WorkspaceColors, .key = "paletteRose",
       .title = M::SettingsColorRose,
       .control = custom(),
       .keywords = "palette workspace color rose bang mau hong sam"},
      {.section = S::WorkspaceColors, .key = "paletteBrown",
       .title = M::SettingsColorBrown,
       .control = custom(),
       .keywords = "palette workspace color brown bang mau nau"},
      {.section = S::WorkspaceColors, .key = "paletteCharcoal",
       .title = M::SettingsColorCharcoal,
       .control = custom(),
       .keywords = "palette workspace color charcoal bang mau xam than"},
      {.section = S::WorkspaceColors, .key = "resetPalette",
       .title = M::SettingsResetPalette, .subtitle = M::SettingsResetPaletteSubtitle,
       .control = custom(),
       .keywords = "reset palette named colors restore built-in default dat lai bang mau mac dinh"},
      {.section = S::Sidebar, .setting = SettingId::SidebarBackground,
       .title = M::SettingsSidebarBackground, .subtitle = M::SettingsSidebarBackgroundSubtitle,
       .control = picker(SettingId::SidebarBackground),
       .keywords = "sidebar background match terminal follow theme custom color tint nen thanh ben theo giao dien mau khop rieng"},
      {.section = S::Sidebar, .setting = SettingId::SidebarTintColor,
       .title = M::SettingsSidebarColor, .subtitle = M::SettingsSidebarColorSubtitle,
       .control = color_well(false), .visible = custom_sidebar,
       .keywords = "sidebar color tint custom background mau thanh ben rieng"},
      {.section = S::Sidebar, .setting = SettingId::SidebarFontSize,
       .title = M::SettingsSidebarFontSize, .subtitle = M::SettingsSidebarFontSizeSubtitle,
       .control = slider(ControlUnit::Points, 1, SettingId::SidebarFontSize),
       .keywords = "sidebar font size workspace titles text points pt bigger smaller co chu thanh ben"},
      {.section = S::Sidebar, .setting = SettingId::HideAllDetails,
       .title = M::SettingsHideAllSidebarDetails, .subtitle = M::SettingsHideAllSidebarDetailsSubtitle,
       .control = toggle(),
       .keywords = "hide all sidebar details compact only titles minimal an moi chi tiet thanh ben"},
      {.section = S::Sidebar, .setting = SettingId::WrapWorkspaceTitles,
       .title = M::SettingsWrapWorkspaceTitles, .subtitle = M::SettingsWrapWorkspaceTitlesSubtitle,
       .control = toggle(),
       .keywords = "wrap workspace titles multiline long titles xuong dong tieu de phien"},
      {.section = S::Sidebar, .setting = SettingId::TruncatePathFromStart,
       .title = M::SettingsTruncatePathFromStart, .subtitle = M::SettingsTruncatePathFromStartSubtitle,
       .control = toggle(), .enabled = details_shown,
       .keywords = "truncate path from start cwd directory basename short folder cat duong dan tu dau"},
      {.section = S::Sidebar, .setting = SettingId::ShowBranchDirectory,
       .title = M::SettingsShowBranchDirectory, .subtitle = M::SettingsShowBranchDirectorySubtitle,
       .control = toggle(), .enabled = details_shown,
       .keywords = "show branch directory git cwd path folder repo hien branch thu muc"},
      {.section = S::KeyboardShortcuts, .key = "resetShortcuts",
       .title = M::SettingsResetDefaultShortcuts, .subtitle = M::SettingsResetDefaultShortcutsSubtitle,
       .control = custom(),
       .keywords = "reset default shortcuts restore defaults built in hotkeys keybindings dat lai phim tat mac dinh"},
      {.section = S::KeyboardShortcuts, .key = "shortcutList",
       .title = M::SettingsSectionKeyboardShortcuts,
       .control = custom(),
       .keywords = "keyboard shortcuts hotkeys keybindings key bindings commands record unbind settings toggle left sidebar new workspace new surface close tab next workspace previous workspace split right split down focus pane left right up down focus back forward copy paste phim tat ghi phim"},
      {.section = S::Reset, .key = "resetAll",
       .title = M::SettingsResetAllSettings,
       .control = custom(),
       .keywords = "reset all settings factory reset restore defaults clear preferences dat lai tat ca cai dat mac dinh"},
      {.section = S::Mobile, .key = "pairPhone",
       .title = M::SettingsPairPhone, .subtitle = M::SettingsPairPhoneSubtitle,
       .control = custom(),
       .keywords = "phone iphone android qr dien thoai ghep"},
      {.section = S::Updates, .key = "updates",
       .title = M::Updates,
       .control = custom(),
       .keywords = "updates check for updates version download new release cap nhat kiem tra phien ban tai ve"},
      {.section = S::About, .key = "about",
       .title = M::About,
       .control = custom(),
       .keywords = "about version credits license fonts icons qern gpl gioi thieu phien ban"},
  }};
  // clang-format on
  for (auto& row : table)
    if (row.setting) row.key = settings::setting_key(*row.setting);
  // The loop above has given each bound row its setting's key, so a row needs either a setting or
  // a literal key of its own. Keys must stay distinct, because row_entry stops at the first match.
  // The size 60 here and in all_rows has to follow the number of entries: too many do not compile,
  // too few leave blank rows at the end.
  return table;
}

// The local static is built on the first call, and the language makes concurrent first calls wait
// until it is ready. It is const and lives until the program exits, so the span from rows and the
// pointers from row_entry stay valid.
const std::array<SettingsRow, 60>& all_rows() {
  static const auto table = make_rows();
  return table;
}

// The precomposed Vietnamese letters (after lower-casing) and their base letters.
constexpr std::array<std::pair<std::u32string_view, char>, 7> kVietnameseLetters = {{
    {U"àáảãạăằắẳẵặâầấẩẫậ", 'a'},
    {U"èéẻẽẹêềếểễệ", 'e'},
    {U"ìíỉĩị", 'i'},
    {U"òóỏõọôồốổỗộơờớởỡợ", 'o'},
    {U"ùúủũụưừứửữự", 'u'},
    {U"ỳýỷỹỵ", 'y'},
    {U"đ", 'd'},
}};

// Expects a lower-cased code point, since the table has no capitals. The first test is a shortcut:
// the lowest letter in the table is à, U+00E0, so nothing below U+00C0, ASCII included, can match.
std::optional<char> vietnamese_base(char32_t c) {
  if (c < 0xC0) return std::nullopt;
  // The letters are stored as char32_t, one unit for each code point, so find compares whole
  // letters. For ế the second group matches and gives e.
  for (const auto& [letters, base] : kVietnameseLetters)
    if (letters.find(c) != std::u32string_view::npos) return base;
  return std::nullopt;
}

// The code point that ends just before byte `pos`.
char32_t previous_code_point(std::string_view text, std::size_t pos) {
  // Needs pos above zero, or the subtraction wraps around; position_rank tests this before it
  // calls.
  std::size_t start = pos - 1;
  // Steps back over UTF-8 continuation bytes, whose top two bits are 10, until it reaches a lead
  // byte. For ñ, stored as C3 B1, with pos 2, it starts at B1 and moves back once to C3. A UTF-8
  // sequence has at most four bytes, so the walk goes no further than that.
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  std::size_t at = start;
  char32_t c = unicode_text::next_code_point(text, at);
  // Decoding from start has to end exactly at pos. If it ends elsewhere, as malformed text can
  // cause, the replacement character is returned; it is a symbol in Unicode, not a letter or
  // digit.
  return at == pos ? c : U'\uFFFD';
}

// 0 equal, 1 prefix, 2 after a non-alphanumeric character, 3 elsewhere; none when absent.
std::optional<int> position_rank(std::string_view haystack, std::string_view needle) {
  // Both texts must be folded already, as the comparison is by bytes. For the needle "bar", the
  // text "bar" gives 0, "bar beam" gives 1, "tab bar" gives 2 and "sidebar" gives 3.
  auto first = haystack.find(needle);
  if (first == std::string_view::npos) return std::nullopt;
  if (haystack == needle) return 0;
  if (first == 0) return 1;
  // Tries each occurrence, because a later one may start a word. In "sidebar bar" the first, at 4,
  // follows an e, but the second, at 8, follows a space, so the result is 2 and not 3.
  for (auto pos = first; pos != std::string_view::npos; pos = haystack.find(needle, pos + 1))
    if (pos > 0 && !unicode_text::is_alphanumeric(previous_code_point(haystack, pos))) return 2;
  return 3;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The words decide whether something matches at all; joined, the same words with single spaces
// between them, decides how well. split_query fills both, and they must stay in step.
struct Query {
  std::vector<std::string> words;
  std::string joined;
};

// Filters first, then ranks in tiers of four, since position_rank gives 0 to 3: the whole query in
// the title is 0 to 3, in a field 4 to 7, a single word in the title 8 to 11, and anything else
// 12. Extras can supply a missing word but do not improve the rank. All texts passed in must be
// folded.
std::optional<int> match(const Query& query, std::string_view title,
                         std::span<const std::string_view> fields,
                         std::span<const std::string_view> extras) {
  // Each word may be found in a different text and anywhere inside it, but one word found nowhere
  // rejects the candidate.
  for (const auto& word : query.words) {
    bool found =
        contains(title, word) ||
        std::any_of(fields.begin(), fields.end(), [&](auto f) { return contains(f, word); }) ||
        std::any_of(extras.begin(), extras.end(), [&](auto e) { return contains(e, word); });
    if (!found) return std::nullopt;
  }
  if (auto rank = position_rank(title, query.joined)) return *rank;
  // The best position over the fields counts, whichever field it comes from. If the title lacks
  // "font size" and the keywords begin with "sidebar font size", the position is 2 and the rank 4
  // + 2 = 6.
  std::optional<int> best_field;
  for (auto field : fields)
    if (auto rank = position_rank(field, query.joined);
        rank && (!best_field || *rank < *best_field))
      best_field = rank;
  if (best_field) return 4 + *best_field;
  // Reached when the words occur, but not as one phrase in the title or a single field. For "size
  // font" and the title "font size", "size" gives 2 and "font" gives 1, so the rank is 8 + 1 = 9.
  std::optional<int> best_word;
  for (const auto& word : query.words)
    if (auto rank = position_rank(title, word); rank && (!best_word || *rank < *best_word))
      best_word = rank;
  // No word in the title means that fields or extras supplied them all, which is the weakest
  // match, 12.
  return best_word ? 8 + *best_word : 12;
}

Query split_query(std::string_view text) {
  Query query;
  // Folding the query the same way as the titles makes the two comparable. " Cỡ  Chữ" becomes the
  // words "co" and "chu" and the joined text "co chu", which is how the FontSize keywords spell
  // it.
  auto folded = fold(text);
  std::string word;
  for (std::size_t pos = 0; pos < folded.size();) {
    std::size_t start = pos;
    char32_t c = unicode_text::next_code_point(folded, pos);
    if (unicode_text::is_white_space(c)) {
      // In a run of white space only the first character finds a word to push, so no empty words
      // arise. A moved-from string has unspecified contents, so the clear that follows is needed
      // before the next word is collected.
      if (!word.empty()) query.words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(folded, start, pos - start);
    }
  }
  // The last word has no white space after it when the text ends there, so the loop has not pushed
  // it.
  if (!word.empty()) query.words.push_back(std::move(word));
  for (const auto& w : query.words) {
    if (!query.joined.empty()) query.joined += ' ';
    query.joined += w;
  }
  return query;
}

}  // namespace

std::span<const SettingsRow> rows() { return all_rows(); }

// Gives null for an unknown key, which callers must test as result_labels does. The row belongs to
// the shared catalogue, so the caller must not free it.
const SettingsRow* row_entry(std::string_view key) {
  for (const auto& row : all_rows())
    if (row.key == key) return &row;
  return nullptr;
}

std::string fold(std::string_view text) {
  // Lower-casing has to come first, because vietnamese_base knows only small letters: Đ becomes đ
  // and then d.
  auto lowered = unicode_text::to_lower(text);
  std::string folded;
  // A letter that is replaced takes two or three bytes and its base letter one, so the result
  // cannot outgrow this reservation.
  folded.reserve(lowered.size());
  for (std::size_t pos = 0; pos < lowered.size();) {
    std::size_t start = pos;
    char32_t c = unicode_text::next_code_point(lowered, pos);
    if (auto base = vietnamese_base(c))
      folded += *base;
    else
      folded.append(lowered, start, pos - start);
  }
  return folded;
}

std::vector<SearchHit> search(std::string_view query_text, bool english) {
  auto query = split_query(query_text);
  // An empty joined text would be found at the start of every title, so without this return a
  // blank query would list nearly the whole catalogue.
  if (query.words.empty()) return {};

  const auto& catalogue = all_rows();
  std::vector<SearchHit> hits;
  // Goes by enum order, not table order; the table, for instance, has the Reset row before the
  // Mobile one. Hits are appended in this order, and the final sort relies on it for ties.
  for (std::size_t index = 0; index < kSettingsSectionCount; ++index) {
    auto section = static_cast<SettingsSection>(index);
    // The enabled and visible conditions play no part, as search receives no settings; a hit may
    // therefore name a row that is disabled or hidden at the moment.
    auto in_section = [&](const SettingsRow& row) {
      return row.searchable && row.section == section;
    };
    // A section without searchable rows gives no hit for its own title either.
    if (std::none_of(catalogue.begin(), catalogue.end(), in_section)) continue;

    // These strings own the folded text, while section_fields and extras only view it, so they
    // have to live for the whole pass over the section.
    const auto title = fold(i18n::text(english, section_title(section)));
    // The title in the other language goes in as a field. A query that matches only there still
    // finds the section, but at rank 4 or worse.
    const auto other_title = fold(i18n::text(!english, section_title(section)));
    const std::array<std::string_view, 1> section_fields = {other_title};
    if (auto rank = match(query, title, section_fields, {}))
      hits.push_back({section, std::nullopt, static_cast<std::uint8_t>(*rank)});

    // With the section titles as extras, a query may name the section and the row together. A
    // query that is just the section's title also brings in its other rows, at 12 when nothing in
    // the row itself matches.
    const std::array<std::string_view, 2> extras = {title, other_title};
    for (const auto& row : catalogue) {
      if (!in_section(row)) continue;
      const auto row_title = fold(i18n::text(english, row.title));
      // Compares folded titles, not keys. The account row uses M::Account just as its section
      // does, so it never becomes a row hit.
      if (row_title == title) continue;  // the section hit stands for it
      const auto row_other = fold(i18n::text(!english, row.title));
      // A row without a subtitle gets an empty string, in which no word is found, so fields can
      // keep its fixed size of three.
      const auto subtitle = row.subtitle ? fold(i18n::text(english, *row.subtitle)) : std::string();
      // Keywords are used without folding, so the table must hold them in lower-case ASCII. A
      // keyword written "Git" would not match the folded query "git".
      const std::array<std::string_view, 3> fields = {row_other, subtitle, row.keywords};
      // The key is copied, so a hit owns its data. The rank is at most 12, so the cast to eight
      // bits loses nothing.
      if (auto rank = match(query, row_title, fields, extras))
        hits.push_back({section, std::string(row.key), static_cast<std::uint8_t>(*rank)});
    }
  }
  // The sort must be stable: equal ranks keep the order of appending, with a section ahead of its
  // rows and the sections in enum order.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const SearchHit& a, const SearchHit& b) { return a.rank < b.rank; });
  return hits;
}

std::pair<std::string_view, std::optional<std::string_view>> result_labels(const SearchHit& hit,
                                                                           bool english) {
  auto section_label = i18n::text(english, section_title(hit.section));
  // A row hit gives the row's title with the section's title as parent. A key that no row has
  // falls through to the section label alone. Hits store no text, so the language here may differ
  // from the one used for the search.
  if (hit.row_key) {
    if (const auto* row = row_entry(*hit.row_key))
      return {i18n::text(english, row->title), section_label};
  }
  return {section_label, std::nullopt};
}

}  // namespace settings_search

namespace settings_layout {

float clamp_offset(float start, float space, float size, float limit) {
  // Moves back by half the overflow. With start 100, space 40 and size 60 this gives 100 + (40 -
  // 60) / 2 = 90, so 10 stick out on either side; a size of 30 fits and keeps 100.
  float v = size > space ? start + (space - size) / 2.0f : start;
  // Raising a negative limit to 0 keeps the result from going below zero. The 90 from above
  // becomes 80 under a limit of 80, and a start of 5 with the same sizes gives -5 and so 0.
  return std::min(std::max(limit, 0.0f), std::max(v, 0.0f));
}

}  // namespace settings_layout

}  // namespace korvik
