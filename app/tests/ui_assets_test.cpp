// The embedded assets and fonts as the UI framework sees them once the app has them.
#include "app/src/services/ui_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/src/widgets/fonts.h"
#include "platform/ui/test_app.h"

namespace korvik {
namespace {

TEST(UiAssets, TheAppFindsIconsThroughItsAssetSource) {
  ui::TestApp t;
  ui_assets::install(t.app());
  ui::AssetSource* source = ui::asset_source(t.app());
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->load("icons/search.svg"));
  EXPECT_TRUE(source->load("google/google-g.png"));
  // Keys match by exact case and without a leading slash.
  EXPECT_FALSE(source->load("ICONS/search.svg"));
  EXPECT_FALSE(source->load("/icons/search.svg"));
  // The argument is a plain string prefix, not a directory: it ends in the middle of a name and
  // matches four files, returned in sorted order.
  EXPECT_EQ(source->list("icons/s"),
            (std::vector<std::string>{"icons/search.svg", "icons/settings.svg", "icons/share.svg",
                                      "icons/shield_check.svg"}));
  EXPECT_EQ(source->list("").size(), 28u);
  auto w = t.open_window({50, 50}, [](ui::Window&, ui::App&) { return ui::AnyView(); });
  // Goes through the window, the way a view loads an icon, and so depends on the source installed
  // in the app above.
  EXPECT_TRUE(w.window().load_svg("icons/terminal.svg"));
  EXPECT_FALSE(w.window().load_svg("icons/none.svg"));
}

TEST(Fonts, EmbeddedFontsAreRegisteredInTableOrder) {
  // The files we carry (their sizes differ from the proprietary set they stand in for).
  const char* files[] = {"JetBrainsMono-Regular.ttf", "JetBrainsMono-Bold.ttf",
                         "JetBrainsMono-Italic.ttf",  "JetBrainsMono-BoldItalic.ttf",
                         "SpaceGrotesk-Bold.ttf",     "Roboto-Medium.ttf"};
  const auto fonts = fonts::embedded_fonts();
  // Fatal on a mismatch, because the loop below indexes six entries.
  ASSERT_EQ(fonts.size(), 6u);
  // Position and byte count tie each embedded font to its file on disk. Replacing a font file or
  // reordering the table means changing the list above with it.
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(fonts[i].size(), std::filesystem::file_size(std::filesystem::path(KORVIK_SOURCE_DIR) /
                                                          "assets/fonts" / files[i]))
        << files[i];

  // Real font lookup is needed here, so the test asks for the system text system. Installing the
  // assets is also what registers the fonts: nothing else in this test does.
  ui::TestApp t(ui::TestApp::Text::System);
  ui_assets::install(t.app());
  auto& ts = t.app().text_system();
  for (const char* family : {"JetBrains Mono", "Space Grotesk", "Roboto"})
    EXPECT_TRUE(fonts::is_installed(family, ts)) << family;
  EXPECT_FALSE(fonts::is_installed("jetbrains mono", ts));
  const auto mono = fonts::monospace_families(ts);
  // The binary search relies on the returned list being sorted, and finding the family checks that
  // along with its presence.
  EXPECT_TRUE(std::binary_search(mono.begin(), mono.end(), "JetBrains Mono"));
  EXPECT_FALSE(std::binary_search(mono.begin(), mono.end(), "Roboto"));

  // The fonts the views ask for are the embedded ones, not whatever fontconfig falls
  // back to for a family this system lacks.
  const ui::FontId ui_face = ts.resolve_font(theme::ui_font(theme::kUiFamily, theme::kUiFallback));
  // The family is read back from the face that was resolved, since the requested name alone would
  // not reveal a substitution.
  EXPECT_EQ(ts.face_family(ui_face), "Roboto");
  const ui::FontId terminal_face = ts.resolve_font(fonts::terminal_font(std::nullopt, ts));
  EXPECT_EQ(ts.face_family(terminal_face), "JetBrains Mono");
  for (const std::string& fallback : theme::ui_font(theme::kUiFamily, theme::kUiFallback).fallbacks)
    EXPECT_TRUE(fonts::is_installed(fallback, ts)) << fallback;
}

// A text system whose families and advances a test chooses.
class FakeText final : public ui::TextSystem {
 public:
  std::vector<std::string> names;
  std::map<std::string, std::pair<float, float>> widths;  // "i" and "M"; absent: no advance
  std::vector<std::string> all_font_names() override { return names; }
  std::expected<void, ui::TextError> add_fonts(std::vector<std::vector<uint8_t>>) override {
    return {};
  }
  // An id is the index of the requested name in resolved. Every call appends, even for a repeated
  // family, so ids handed out earlier stay valid and advance() and face_family() can turn them
  // back into names. Only ids from this method may be passed to those two.
  ui::FontId resolve_font(const ui::Font& font) override {
    resolved.push_back(font.family);
    return static_cast<ui::FontId>(resolved.size() - 1);
  }
  ui::FontMetrics metrics(ui::FontId, float) override { return {}; }
  std::expected<float, ui::TextError> advance(ui::FontId font, float, char32_t ch) override {
    auto it = widths.find(resolved[font]);
    if (it == widths.end()) return std::unexpected(ui::TextError::GlyphMissing);
    // Any character other than 'i' gets the second width, so the fake suits only code that
    // measures 'i' and 'M'.
    return ch == U'i' ? it->second.first : it->second.second;
  }
  ui::ShapedLine shape_line(std::string_view, float, std::span<const ui::TextRun>) override {
    return {};
  }
  const ui::GlyphBitmap* rasterize(ui::FontId, uint32_t, float, int) override { return nullptr; }
  std::string face_family(ui::FontId font) override { return resolved[font]; }
  std::vector<std::string> resolved;
};

TEST(Fonts, MonospaceFamiliesAndTerminalFont) {
  FakeText ts;
  // Each name stands for one case: a family listed twice, the prefixes '@' and '.', unequal
  // widths, no advance at all, and equal widths that are zero.
  ts.names = {"Zeta Mono", "@Hidden Mono", ".System Mono", "Proportional",
              "No Glyphs", "Alpha Mono",   "Zeta Mono",    "Zero Width"};
  ts.widths = {{"Zeta Mono", {9.6f, 9.6f}}, {"@Hidden Mono", {9, 9}},    {".System Mono", {9, 9}},
               {"Proportional", {4, 13}},   {"Alpha Mono", {8, 8.005f}}, {"Zero Width", {0, 0}}};
  // Alpha Mono passes with widths of 8 and 8.005, so the comparison allows a small difference. It
  // comes first although listed later, and Zeta Mono appears once. The two prefixed names are left
  // out even though their widths are equal.
  EXPECT_EQ(fonts::monospace_families(ts), (std::vector<std::string>{"Alpha Mono", "Zeta Mono"}));

  const std::vector<std::string> fallbacks{"DejaVu Sans Mono", "Noto Sans Mono", "DejaVu Sans",
                                           "Noto Color Emoji", "Noto Sans Symbols 2"};
  EXPECT_EQ(fonts::terminal_font("Zeta Mono", ts).family, "Zeta Mono");
  // A name that differs only in case counts as not installed and gives the default family. That
  // default is returned even though this text system does not list it.
  EXPECT_EQ(fonts::terminal_font("zeta mono", ts).family, "JetBrains Mono");
  const ui::Font none = fonts::terminal_font(std::nullopt, ts);
  EXPECT_EQ(none.family, "JetBrains Mono");
  // The order matters as well as the names, since the vectors are compared element by element.
  EXPECT_EQ(none.fallbacks, fallbacks);
  EXPECT_EQ(none.weight, 400);
  const ui::Font ui_font = theme::ui_font(theme::kUiFamily, theme::kUiFallback);
  EXPECT_EQ(ui_font.family, "Roboto");
  EXPECT_EQ(ui_font.fallbacks, std::vector<std::string>{"JetBrains Mono"});
}

}  // namespace
}  // namespace korvik
