/*
 * Pins the settings model: keys and defaults, how JSON input is clamped, rounded or refused, and
 * how values turn back into JSON. A Settings starts at its defaults; from_document fills it from a
 * whole file and set_from_json sets one value, while stored_value gives nothing for a default,
 * which keeps defaults out of the file. The functions ending in _value build the JSON for one
 * setting without a Settings. The dotted functions and json_same at the end work on raw documents
 * and know nothing of the settings table.
 */
#include "model/settings/settings.h"

#include <gtest/gtest.h>

#include "platform/codec/json.h"

namespace korvik::settings {
namespace {

Json json(std::string_view text) { return codec::parse_json(text).value(); }

struct DefaultCase {
  SettingId id;
  std::string_view key;
  std::string_view json;  // the default's JSON form, compact
};

// Every setting: its key, in table order, and its default's JSON form.
constexpr DefaultCase kDefaults[] = {
    {SettingId::Language, "app.language", R"("system")"},
    {SettingId::Appearance, "app.appearance", R"("dark")"},
    {SettingId::AccentColor, "app.accentColor", R"("qern")"},
    {SettingId::NewWorkspacePlacement, "app.newWorkspacePlacement", R"("afterCurrent")"},
    {SettingId::WorkspaceInheritWorkingDirectory, "app.workspaceInheritWorkingDirectory", "true"},
    {SettingId::KeepWorkspaceOpenWhenClosingLastSurface,
     "app.keepWorkspaceOpenWhenClosingLastSurface", "true"},
    {SettingId::FocusHistoryIncludesPanesAndTabs, "app.focusHistoryIncludesPanesAndTabs", "false"},
    {SettingId::EqualizeSplitsOnCreate, "app.equalizeSplitsOnCreate", "false"},
    {SettingId::HideTabCloseButton, "app.hideTabCloseButton", "false"},
    {SettingId::ThemeLight, "terminalConfig.theme.light", R"("Catppuccin Latte")"},
    {SettingId::ThemeDark, "terminalConfig.theme.dark", R"("Korvik")"},
    {SettingId::SurfaceTabBarFontSize, "terminalConfig.surface-tab-bar-font-size", "11.0"},
    {SettingId::ScrollSpeed, "terminal.scrollSpeed", "1.0"},
    {SettingId::CopyOnSelect, "terminal.copyOnSelect", "false"},
    {SettingId::ConfirmUnsafePaste, "terminal.confirmUnsafePaste", "true"},
    {SettingId::FontFamily, "terminalConfig.font-family", "null"},
    {SettingId::FontSize, "terminalConfig.font-size", "13.0"},
    {SettingId::CursorStyle, "terminalConfig.cursor-style", R"("block")"},
    {SettingId::WindowPaddingX, "terminalConfig.window-padding-x", "2"},
    {SettingId::WindowPaddingY, "terminalConfig.window-padding-y", "2"},
    {SettingId::ScrollbackLimit, "terminalConfig.scrollback-limit", "50000000"},
    {SettingId::MiddleClickAction, "terminalConfig.middle-click-action", R"("primary-paste")"},
    {SettingId::IndicatorStyle, "workspaceColors.indicatorStyle", R"("leftRail")"},
    {SettingId::SubtleSelection, "workspaceColors.subtleSelection", "true"},
    {SettingId::BrightenInDarkMode, "workspaceColors.brightenInDarkMode", "true"},
    {SettingId::UnselectedFillOpacity, "workspaceColors.unselectedFillOpacity", "0.7"},
    {SettingId::SelectionColor, "workspaceColors.selectionColor", "null"},
    {SettingId::WorkspaceColors, "workspaceColors.colors", "{}"},
    {SettingId::SidebarBackground, "sidebarAppearance.background", R"("theme")"},
    {SettingId::SidebarTintColor, "sidebarAppearance.tintColor", R"("#100b1d")"},
    {SettingId::SidebarFontSize, "terminalConfig.sidebar-font-size", "12.5"},
    {SettingId::HideAllDetails, "sidebar.hideAllDetails", "false"},
    {SettingId::WrapWorkspaceTitles, "sidebar.wrapWorkspaceTitles", "false"},
    {SettingId::TruncatePathFromStart, "sidebar.truncatePathFromStart", "false"},
    {SettingId::ShowBranchDirectory, "sidebar.showBranchDirectory", "true"},
    {SettingId::ShortcutBindings, "shortcuts.bindings", "{}"},
};

TEST(SettingsModel, EveryDefaultKeyAndJsonForm) {
  // A new setting without a row in the table stops the build here. The rows must also follow the
  // order of the enum, since the loop checks each id's number against its index.
  static_assert(std::size(kDefaults) == kSettingCount);
  const auto defaults = Settings::defaults();
  // An empty document is valid and means every default.
  EXPECT_EQ(Settings::from_document(Json::object()), defaults);
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    const auto& c = kDefaults[i];
    SCOPED_TRACE(c.key);
    EXPECT_EQ(static_cast<std::size_t>(c.id), i);
    EXPECT_EQ(setting_key(c.id), c.key);
    // Key and id must lead to each other in both directions, or a value would be written under a
    // key that is not read back.
    EXPECT_EQ(setting_id_for_key(c.key), c.id);
    EXPECT_EQ(codec::to_compact(defaults.to_json(c.id)), c.json);
    // The empty optional is what the store takes as "remove this key", so going back to a default
    // clears it from the file.
    EXPECT_FALSE(defaults.stored_value(c.id).has_value());
  }
}

// The last field is the value after the attempt, so for a refused input it holds the default's
// JSON.
struct ValueCase {
  SettingId id;
  std::string_view input;  // JSON text offered
  bool accepted;
  std::string_view stored;  // to_json afterwards (compact)
};

// Range clamping, step rounding, number texts, labels and colour texts.
constexpr ValueCase kValues[] = {
    {SettingId::FontSize, "13.26", true, "13.5"},
    {SettingId::FontSize, R"("13.26")", true, "13.5"},
    {SettingId::FontSize, R"(" 12.5 ")", true, "12.5"},
    {SettingId::FontSize, R"("1e1")", true, "10.0"},
    {SettingId::FontSize, "200", true, "96.0"},
    {SettingId::FontSize, "-5", true, "4.0"},
    {SettingId::FontSize, R"("1e400")", false, "13.0"},
    {SettingId::FontSize, R"("abc")", false, "13.0"},
    {SettingId::FontSize, R"("inf")", false, "13.0"},
    {SettingId::FontSize, R"("0x10")", false, "13.0"},
    {SettingId::FontSize, "true", false, "13.0"},
    {SettingId::ScrollSpeed, "0.1", true, "0.25"},
    {SettingId::ScrollSpeed, "1.03", true, "1.05"},
    {SettingId::ScrollSpeed, "1.024", true, "1.0"},
    {SettingId::UnselectedFillOpacity, "0.66", true, "0.65"},
    {SettingId::SidebarFontSize, "25", true, "20.0"},
    {SettingId::SurfaceTabBarFontSize, "8.24", true, "8.0"},
    {SettingId::WindowPaddingX, "2.5", true, "3"},
    {SettingId::WindowPaddingX, R"("-4")", true, "0"},
    {SettingId::WindowPaddingY, "250", true, "200"},
    {SettingId::ScrollbackLimit, "123456789", true, "123000000"},
    {SettingId::ScrollbackLimit, "-1", true, "0"},
    {SettingId::ScrollbackLimit, "1e12", true, "100000000000"},
    {SettingId::KeepWorkspaceOpenWhenClosingLastSurface, "false", true, "false"},
    {SettingId::CopyOnSelect, "1", false, "false"},
    {SettingId::Appearance, R"("Dark")", false, R"("dark")"},
    {SettingId::Appearance, R"("light")", true, R"("light")"},
    {SettingId::CursorStyle, R"("block_hollow")", true, R"("block_hollow")"},
    {SettingId::AccentColor, R"("#60a5fa")", true, R"("#60a5fa")"},
    {SettingId::AccentColor, R"("#60A5FA")", true, R"("#60a5fa")"},
    {SettingId::AccentColor, R"("system")", true, R"("system")"},
    {SettingId::AccentColor, R"("60a5fa")", false, R"("qern")"},
    {SettingId::AccentColor, R"("#60a5fa ")", false, R"("qern")"},
    {SettingId::AccentColor, R"("#fff")", false, R"("qern")"},
    {SettingId::FontFamily, R"("")", true, "null"},
    {SettingId::FontFamily, R"("JetBrains Mono")", true, R"("JetBrains Mono")"},
    {SettingId::FontFamily, "3", false, "null"},
    {SettingId::ThemeDark, R"("")", true, R"("")"},
    {SettingId::SelectionColor, R"("#ABCDEF")", true, R"("#abcdef")"},
    {SettingId::SidebarTintColor, "null", false, R"("#100b1d")"},
    {SettingId::WorkspaceColors, R"({"Teal": "#112233", "Red": 5, "Blue": "#0000FF"})", true,
     R"({"Blue":"#0000ff","Teal":"#112233"})"},
    {SettingId::WorkspaceColors, R"(["#112233"])", false, "{}"},
    {SettingId::ShortcutBindings, R"({"paste": "ctrl+v", "copy": null})", true,
     R"({"copy":null,"paste":"ctrl+v"})"},
    {SettingId::ShortcutBindings, R"({"copy": 3})", true, "{}"},
};

// Numbers are rounded to the setting's step: font size 13.26 is 26.52 steps of 0.5, and 27 steps
// give 13.5; scroll speed 1.024 is 20.48 steps of 0.05, and 20 steps give 1.0. A number out of
// range is moved to the nearest limit and still accepted, so font size 200 becomes 96.0 and -5
// becomes 4.0.
TEST(SettingsModel, ValuesAreClampedRoundedOrRefused) {
  for (const auto& c : kValues) {
    SCOPED_TRACE(std::string(setting_key(c.id)) + " = " + std::string(c.input));
    Settings s;
    // A number may come as text, with spaces around it or an exponent, but "1e400", "inf" and
    // "0x10" are refused. Kinds are not converted otherwise: true is no font size and 1 is no
    // switch. Labels are matched with their case, and a colour needs "#" and six hex digits.
    EXPECT_EQ(s.set_from_json(c.id, json(c.input)), c.accepted);
    // In a map, bad entries are dropped one by one and the rest is kept: "Red": 5 goes, while Blue
    // and Teal stay and come out in order of name. {"copy": 3} is therefore accepted although
    // nothing is left of it.
    EXPECT_EQ(codec::to_compact(s.to_json(c.id)), c.stored);
    if (!c.accepted) {
      // A refused value must leave the whole object as it was, not only its own field.
      EXPECT_EQ(s, Settings::defaults());
    }
  }
}

TEST(SettingsModel, NegatedAndScaledSettings) {
  Settings s;
  ASSERT_TRUE(s.set_from_json(SettingId::KeepWorkspaceOpenWhenClosingLastSurface, json("false")));
  // The field is the opposite of the JSON: false in the file sets it to true. bool_setting and
  // bool_value work with the field's sense, and the flip happens only where JSON is read or
  // written.
  EXPECT_TRUE(s.keep_workspace_open);
  EXPECT_EQ(s.bool_setting(SettingId::KeepWorkspaceOpenWhenClosingLastSurface), true);
  EXPECT_EQ(codec::to_compact(*s.stored_value(SettingId::KeepWorkspaceOpenWhenClosingLastSurface)),
            "false");
  EXPECT_EQ(
      codec::to_compact(*bool_value(SettingId::KeepWorkspaceOpenWhenClosingLastSurface, true)),
      "false");

  ASSERT_TRUE(s.set_from_json(SettingId::ScrollbackLimit, json("123456789")));
  // Held in whole megabytes of 1000000 bytes: 123456789 is 123.46 of them, kept as 123 and written
  // back as 123000000. The digits below a megabyte are lost on purpose of the unit, so the text
  // read and the text written can differ.
  EXPECT_EQ(s.scrollback_limit_mb, 123u);
  // Has to be a whole number, because number kinds count in comparisons: 123000000.0 would be seen
  // as a different value.
  EXPECT_TRUE(s.stored_value(SettingId::ScrollbackLimit)->is_number_unsigned());

  // This choice between two labels is handled as a switch: off is "ignore", and on is its default,
  // "primary-paste".
  EXPECT_EQ(codec::to_compact(*bool_value(SettingId::MiddleClickAction, false)), R"("ignore")");
  EXPECT_EQ(Settings::defaults().bool_setting(SettingId::MiddleClickAction), true);
  // A setting that is not a switch gives no value at all, so a caller can tell this from a switch
  // that is off.
  EXPECT_FALSE(Settings::defaults().bool_setting(SettingId::FontSize).has_value());
  EXPECT_FALSE(bool_value(SettingId::Appearance, true).has_value());

  // Held in single precision, written with four decimals.
  ASSERT_TRUE(s.set_from_json(SettingId::UnselectedFillOpacity, json("0.35")));
  // In single precision 0.35 is about 0.34999999; rounding to four decimals brings back the short
  // form, where the raw value would show a long row of digits.
  EXPECT_EQ(codec::to_compact(s.to_json(SettingId::UnselectedFillOpacity)), "0.35");

  s.reset_to_default(SettingId::ScrollbackLimit);
  EXPECT_EQ(s.scrollback_limit_mb, 50u);
  EXPECT_TRUE(s.keep_workspace_open);  // other settings keep their values
}

TEST(SettingsModel, ValueMakers) {
  // Takes megabytes, the unit of the field, and gives bytes: 12.6 is rounded to 13 and written as
  // 13000000. Below zero gives 0, and a product too large for 64 bits stops at the largest value
  // instead of wrapping round. The setting's own range is not applied here.
  EXPECT_EQ(codec::to_compact(*number_value(SettingId::ScrollbackLimit, 12.6f)), "13000000");
  EXPECT_EQ(codec::to_compact(*number_value(SettingId::ScrollbackLimit, -3.0f)), "0");
  EXPECT_EQ(number_value(SettingId::ScrollbackLimit, 3e38f)->get<std::uint64_t>(), UINT64_MAX);
  // Rounded to four decimals, but not to the setting's step: set_from_json would turn this 13.1235
  // into 13.0.
  EXPECT_EQ(codec::to_compact(*number_value(SettingId::FontSize, 13.123456f)), "13.1235");
  // JSON has no way to write infinity, so no value is made.
  EXPECT_FALSE(
      number_value(SettingId::FontSize, std::numeric_limits<float>::infinity()).has_value());
  EXPECT_FALSE(number_value(SettingId::CopyOnSelect, 1.0f).has_value());

  EXPECT_EQ(codec::to_compact(*choice_value(SettingId::CursorStyle, "bar")), R"("bar")");
  EXPECT_FALSE(choice_value(SettingId::CursorStyle, "Bar").has_value());
  // Refused although "ignore" is a valid label of this setting: as a switch it goes through
  // bool_value, and choice_label below leaves it out in the same way.
  EXPECT_FALSE(choice_value(SettingId::MiddleClickAction, "ignore").has_value());
  EXPECT_EQ(Settings::defaults().choice_label(SettingId::SidebarBackground), "theme");
  EXPECT_FALSE(Settings::defaults().choice_label(SettingId::MiddleClickAction).has_value());

  // Leading zeros must be kept, as the reader wants six digits: 0x0A0B0C becomes "#0a0b0c", not
  // "#a0b0c".
  EXPECT_EQ(codec::to_compact(accent_value({AccentColor::Kind::Custom, RgbColor::hex(0x0A0B0C)})),
            R"("#0a0b0c")");
  EXPECT_EQ(codec::to_compact(accent_value({})), R"("qern")");
  EXPECT_EQ(codec::to_compact(*color_value(SettingId::SidebarTintColor, RgbColor::hex(0xFF0001))),
            R"("#ff0001")");
  // The accent can also be a name such as "system", so it has its own maker, accent_value, and is
  // refused here.
  EXPECT_FALSE(color_value(SettingId::AccentColor, RgbColor::hex(0)).has_value());
  EXPECT_EQ(codec::to_compact(*theme_name_value(SettingId::ThemeLight, "Nord")), R"("Nord")");
  // A font family is text too, but this maker accepts theme settings and not just any text.
  EXPECT_FALSE(theme_name_value(SettingId::FontFamily, "Nord").has_value());
}

TEST(SettingsModel, FromDocumentSkipsOnlyTheBadKeys) {
  auto doc = json(R"({"app": {"language": "vi", "appearance": "Dark", "extra": 1},
                        "terminalConfig": {"font-size": 14, "theme": {"dark": "Nord"}},
                        "shell": {"kind": "auto"}})");
  auto s = Settings::from_document(doc);
  EXPECT_EQ(s.language, Language::Vietnamese);
  // The capital in "Dark" makes the value invalid, so this is the default showing through and not
  // the document's value. The keys around it are still read.
  EXPECT_EQ(s.appearance, Appearance::Dark);
  EXPECT_EQ(s.font_size, 14.0f);
  EXPECT_EQ(s.theme_dark, "Nord");
  // Only the dark theme is in the document; its missing neighbour keeps the default.
  EXPECT_EQ(s.theme_light, "Catppuccin Latte");
}

TEST(SettingsModel, DottedGet) {
  auto doc = json(R"({"app": {"language": "vi"}, "terminalConfig": "x", "a": {"b": {"c": 1}}})");
  EXPECT_EQ(json_get_dotted(doc, "app.language"), Json("vi"));
  EXPECT_EQ(json_get_dotted(doc, "a.b.c"), Json(1));
  // A path may end at a group, which is then returned whole.
  EXPECT_EQ(json_get_dotted(doc, "a.b"), json(R"({"c": 1})"));
  // Each dot goes one level down, and here the path meets a text where it needs an object. That
  // gives no value, just as a missing member does.
  EXPECT_FALSE(json_get_dotted(doc, "terminalConfig.font-size").has_value());
  EXPECT_FALSE(json_get_dotted(doc, "app.missing").has_value());
}

struct DottedSetCase {
  std::string_view before;
  std::string_view key;
  std::optional<std::string_view> value;  // none removes
  std::string_view after;                 // compact, member order matters
};

// Setting creates the groups it needs and replaces anything in the way that is not an object;
// removing does neither, so {"terminalConfig":"x"} stays as it is. Removing also deletes each
// group it empties: taking out t.theme.light drops "theme" and then "t". The last member moves
// into the freed place, so a, b, c without a becomes c, b.
constexpr DottedSetCase kDottedSets[] = {
    {R"({})", "terminalConfig.theme.light", R"("Nord")",
     R"({"terminalConfig":{"theme":{"light":"Nord"}}})"},
    {R"({"a":1,"app":{"x":1,"language":"en"},"z":2})", "app.language", R"("vi")",
     R"({"a":1,"app":{"x":1,"language":"vi"},"z":2})"},
    {R"({"app":{"x":1}})", "app.language", R"("vi")", R"({"app":{"x":1,"language":"vi"}})"},
    {R"({"terminalConfig":"x","b":1})", "terminalConfig.font-size", "14.0",
     R"({"terminalConfig":{"font-size":14.0},"b":1})"},
    {R"({"terminalConfig":"x"})", "terminalConfig.font-size", std::nullopt,
     R"({"terminalConfig":"x"})"},
    {R"({"app":{"language":"vi"}})", "app.language", std::nullopt, R"({})"},
    {R"({"t":{"theme":{"light":"a"}},"u":1})", "t.theme.light", std::nullopt, R"({"u":1})"},
    {R"({"app":{"a":1,"b":2,"c":3}})", "app.a", std::nullopt, R"({"app":{"c":3,"b":2}})"},
    {R"({"app":{"a":1}})", "app.missing", std::nullopt, R"({"app":{"a":1}})"},
    {R"({"app":{"a":1}})", "other.key", std::nullopt, R"({"app":{"a":1}})"},
};

TEST(SettingsModel, DottedSetAndRemove) {
  for (const auto& c : kDottedSets) {
    SCOPED_TRACE(std::string(c.before) + " " + std::string(c.key));
    auto doc = json(c.before);
    // The optional keeps removal apart from a JSON null, which is a value that can be stored.
    json_set_dotted(doc, c.key, c.value ? std::optional<Json>(json(*c.value)) : std::nullopt);
    EXPECT_EQ(codec::to_compact(doc), c.after);
  }
}

TEST(SettingsModel, SameJsonComparesNumberKindsAndIgnoresMemberOrder) {
  EXPECT_TRUE(json_same(json(R"({"a":1,"b":[true,"x"]})"), json(R"({"b":[true,"x"],"a":1})")));
  EXPECT_FALSE(json_same(json("14"), json("14.0")));
  EXPECT_FALSE(json_same(json("-1"), json("1")));
  // An extra member on either side must count, so checking only the members of the first object
  // would not be enough.
  EXPECT_FALSE(json_same(json(R"({"a":1})"), json(R"({"a":1,"b":2})")));
  // Members are matched by name but array items by position, so the same items in another order
  // differ.
  EXPECT_FALSE(json_same(json("[1,2]"), json("[2,1]")));
}

}  // namespace
}  // namespace korvik::settings
