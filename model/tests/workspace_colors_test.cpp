/*
 * Checks how a workspace's colour name becomes the colours that are drawn. A name is looked up
 * through the stored overrides, the palette lists defaults beside the colours in effect, and
 * storing a colour produces the JSON of the new overrides. Brightening then feeds the indicator,
 * whose colours depend on the sidebar, the selection and the style settings. Each test builds its
 * own settings, but the indicator test changes one object step by step, so its later expectations
 * rely on the earlier assignments.
 */
#include "model/settings/workspace_colors.h"

#include <gtest/gtest.h>

#include <cmath>

#include "model/tests/settings_test_support.h"
#include "model/theme/themes.h"
#include "platform/codec/json.h"

namespace korvik {
namespace {

RgbColor hex(std::uint32_t rgb) { return RgbColor::hex(rgb); }

TEST(WorkspaceColours, LookupAndOverrides) {
  // Names are matched with their exact case. An unknown name, a differently cased one and no name
  // at all share one fallback colour.
  WorkspaceColors::Overrides none;
  EXPECT_EQ(WorkspaceColors::lookup(none, "Teal"), hex(0x006B6B));
  EXPECT_EQ(WorkspaceColors::lookup(none, "teal"), hex(0x6A1B9A));
  EXPECT_EQ(WorkspaceColors::lookup(none, "Pink"), hex(0x6A1B9A));
  EXPECT_EQ(WorkspaceColors::lookup(none, std::nullopt), hex(0x6A1B9A));

  // The fallback itself goes through the overrides: with "Purple" overridden, "Pink" and a missing
  // name give 0x123456, while "Teal" keeps its default.
  WorkspaceColors::Overrides purple = {{"Purple", hex(0x123456)}, {"Sky", hex(0x0000FF)}};
  EXPECT_EQ(WorkspaceColors::lookup(purple, "Pink"), hex(0x123456));
  EXPECT_EQ(WorkspaceColors::lookup(purple, std::nullopt), hex(0x123456));
  EXPECT_EQ(WorkspaceColors::lookup(purple, "Sky"), hex(0x0000FF));
  EXPECT_EQ(WorkspaceColors::lookup(purple, "Teal"), hex(0x006B6B));

  settings::Settings s;
  // An override changes only the entry's colour in effect. The default stays beside it, and the
  // entry keeps its position in the palette.
  s.workspace_colors = {{"Teal", hex(0x010203)}};
  auto palette = colors::workspace_palette(s);
  EXPECT_EQ(palette.front().name, "Red");
  EXPECT_EQ(palette.back().name, "Charcoal");
  EXPECT_EQ(palette[6].default_color, hex(0x006B6B));
  EXPECT_EQ(palette[6].color, hex(0x010203));
  auto [marked, given] = colors::workspace_palette_marked(s, "Teal");
  EXPECT_TRUE(given);
  EXPECT_EQ(std::count_if(marked.begin(), marked.end(), [](auto& m) { return m.selected; }), 1);
  EXPECT_TRUE(marked[6].selected);
  EXPECT_FALSE(colors::workspace_palette_marked(s, std::nullopt).second);
  EXPECT_FALSE(colors::workspace_palette_marked(s, "teal").first[6].selected);
}

TEST(WorkspaceColours, StoringAColour) {
  settings::Settings s;
  s.workspace_colors = {{"Red", hex(0x111111)}};
  // Storing a colour equal to the default removes the override, which leaves an empty object here.
  // The next case differs from that default by one in blue and is therefore kept.
  EXPECT_EQ(codec::to_compact(workspace_colors::set_color(s, "Red", hex(0xC0392B))), "{}");
  EXPECT_EQ(codec::to_compact(workspace_colors::set_color(s, "Red", hex(0xC0392C))),
            R"({"Red":"#c0392c"})");
  // The result holds the whole set of overrides, so the existing "Red" entry must survive when
  // "Sky" is added.
  EXPECT_EQ(codec::to_compact(workspace_colors::set_color(s, "Sky", hex(0xABCDEF))),
            R"({"Red":"#111111","Sky":"#abcdef"})");
  // A default colour that is not opaque is still an override.
  EXPECT_EQ(
      codec::to_compact(workspace_colors::set_color({}, "Red", hex(0xC0392B).with_alpha(0.5f))),
      R"({"Red":"#c0392b"})");
  EXPECT_EQ(s.workspace_colors.size(), 1u);  // the settings themselves are not changed
}

TEST(WorkspaceColours, Brighten) {
  // These greys fit a lightness of 0.62 plus 0.28 times the distance from white: 0x80 is about
  // 0.502, giving 0.62 + 0.28 * 0.498 = 0.76, or 0xC2. White must not be darkened by this.
  EXPECT_EQ(colors::brighten(hex(0x808080)), hex(0xC2C2C2));
  EXPECT_EQ(colors::brighten(hex(0xFFFFFF)), hex(0xFFFFFF));
  EXPECT_EQ(colors::brighten(hex(0x000000)), hex(0xE6E6E6));  // 0.62 + 0.28
  auto red = colors::brighten(hex(0xC0392B).with_alpha(0.4f));
  EXPECT_EQ(red.alpha, 0.4f);
  EXPECT_GT(red.red, 0xC0);
  EXPECT_LT(red.blue, 0x2B);  // more saturated
  // Hue is kept across the six sectors.
  for (std::uint32_t rgb : {0x204080u, 0x408020u, 0x802040u, 0x208040u, 0x402080u, 0x804020u}) {
    auto in = hex(rgb);
    auto out = colors::brighten(in);
    // The relative order of the three channels identifies the hue sector. The inputs arrange 20,
    // 40 and 80 in all six orders, so a mistake in one sector's conversion shows up as a changed
    // order.
    auto order = [](RgbColor c) {
      return std::array<bool, 3>{c.red > c.green, c.green > c.blue, c.red > c.blue};
    };
    EXPECT_EQ(order(out), order(in)) << in.to_hex() << " -> " << out.to_hex();
  }
}

TEST(WorkspaceColours, Indicator) {
  // One palette has a dark sidebar and the other a white one, because the same settings give
  // different tints on each.
  const auto dark = colors::derive_ui_palette(themes::builtin_default(), kBrandAccent,
                                              colors::kSidebarTheme, hex(0x100B1D));
  const auto light = colors::derive_ui_palette(themes::builtin_default(), kBrandAccent,
                                               colors::kSidebarCustom, kOpaqueWhite);
  const RgbColor teal = hex(0x006B6B);
  const RgbColor vivid_rail = colors::brighten(teal).with_alpha(0.95f);
  settings::Settings s;

  // With the initial settings the selected entry gets a faint accent fill, 0.14 on dark and 0.11
  // on light, plus a stronger third colour at 0.6. An unselected entry keeps only its rail.
  EXPECT_EQ(colors::workspace_indicator(s, dark, teal, true),
            (WorkspaceIndicator{vivid_rail, kBrandAccent.with_alpha(0.14f),
                                kBrandAccent.with_alpha(0.6f)}));
  EXPECT_EQ(colors::workspace_indicator(s, light, teal, true),
            (WorkspaceIndicator{vivid_rail, kBrandAccent.with_alpha(0.11f),
                                kBrandAccent.with_alpha(0.6f)}));
  EXPECT_EQ(colors::workspace_indicator(s, dark, teal, false),
            (WorkspaceIndicator{vivid_rail, {}, {}}));

  // Without subtle selection the fill is opaque: 22% accent mixed into a dark sidebar, or the
  // plain accent on a light one. An explicit selection colour is used unmixed even on dark.
  s.subtle_selection = false;
  EXPECT_EQ(colors::workspace_indicator(s, dark, teal, true),
            (WorkspaceIndicator{
                vivid_rail, colors::mix(dark.sidebar_background, kBrandAccent, 0.22f), {}}));
  EXPECT_EQ(colors::workspace_indicator(s, light, teal, true),
            (WorkspaceIndicator{vivid_rail, kBrandAccent, {}}));
  s.selection_color = hex(0x445566);
  EXPECT_EQ(colors::workspace_indicator(s, dark, teal, true),
            (WorkspaceIndicator{vivid_rail, hex(0x445566), {}}));

  // In this style the rail disappears and the workspace colour moves into the fill of unselected
  // entries, while the selected one takes the selection colour or, without one, the unmixed
  // accent.
  s.indicator_style = settings::IndicatorStyle::SolidFill;
  EXPECT_EQ(colors::workspace_indicator(s, dark, teal, true),
            (WorkspaceIndicator{{}, hex(0x445566), dark.sidebar_text.with_alpha(0.5f)}));
  s.selection_color.reset();
  EXPECT_EQ(colors::workspace_indicator(s, dark, teal, true).fill, kBrandAccent);
  EXPECT_EQ(colors::workspace_indicator(s, dark, teal, false),
            (WorkspaceIndicator{{}, colors::brighten(teal).with_alpha(0.7f), {}}));
  // The fill is brightened only on the dark sidebar; on the light one the workspace colour is used
  // as it is.
  EXPECT_EQ(colors::workspace_indicator(s, light, teal, false).fill, teal.with_alpha(0.7f));
  s.brighten_in_dark_mode = false;
  // Opacity is clamped, so 1.5 acts as 1.0, and NaN falls back to 0.7, the same opacity as in the
  // checks above.
  s.unselected_fill_opacity = 1.5f;
  EXPECT_EQ(colors::workspace_indicator(s, dark, teal, false).fill, teal.with_alpha(1.0f));
  s.unselected_fill_opacity = NAN;
  EXPECT_EQ(colors::workspace_indicator(s, dark, teal, false).fill, teal.with_alpha(0.7f));
}

}  // namespace
}  // namespace korvik
