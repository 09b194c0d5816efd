/*
 * Checks how theme text turns into colours, from a single colour string up to whole texts parsed
 * over a base theme. A line that cannot be used leaves the earlier value in place instead of
 * failing the parse, so the tests compare resulting colours and not errors. The built-in default
 * serves as the base, and the last test fixes the values that the others rely on.
 */
#include "model/theme/theme_file.h"

#include <gtest/gtest.h>

#include "model/theme/themes.h"

namespace korvik {
namespace {

// Outer blanks and one or two leading # signs are accepted, but exactly six hex digits must
// follow: the short form #fff, a space after # and trailing text are all refused.
TEST(ThemeFile, ColourText) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> rgb;
  };
  const Case cases[] = {
      {"#FF8800", 0xFF8800},      {"ff8800", 0xFF8800},          {"##ff8800", 0xFF8800},
      {"  #aBcDeF\t", 0xABCDEF},  {"#fff", std::nullopt},        {"#ff88001", std::nullopt},
      {"# ff8800", std::nullopt}, {"#ff8800 ; x", std::nullopt}, {"", std::nullopt},
      {"#gg8800", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto colour = theme_file::parse_color(c.text);
    // A mismatch ends the test here, so *c.rgb below is read only when it holds a value.
    ASSERT_EQ(colour.has_value(), c.rgb.has_value());
    if (colour) {
      EXPECT_EQ(*colour, RgbColor::hex(*c.rgb));
    }
  }
}

// What one line of theme text does to a parse over "Korvik".
struct LineCase {
  std::string_view text;
  int palette_index;  // -1: check the background instead
  std::uint32_t expected;
};

// Values of the base theme that must survive a line the parser ignores.
constexpr std::uint32_t kKorvikPalette3 = 0xE8C468;
constexpr std::uint32_t kKorvikBackground = 0x0B0716;

// Palette indices are decimal, 0 to 15, so +3 and 003 both mean entry 3, while 16 changes nothing
// and entry 15 keeps 0xE6E2F2. Keys are case-sensitive, and the last valid line for a key wins.
constexpr LineCase kLines[] = {
    {"palette = 3=#FF0000", 3, 0xFF0000},
    {"palette = +3=#ff0000", 3, 0xFF0000},
    {"palette = 003 = #ff0000", 3, 0xFF0000},
    {"palette = 3", 3, kKorvikPalette3},
    {"palette = -1=#ffffff", 3, kKorvikPalette3},
    {"palette = 0x3=#ffffff", 3, kKorvikPalette3},
    {"palette = 3 3=#ffffff", 3, kKorvikPalette3},
    {"palette = 16=#ffffff", 15, 0xE6E2F2},
    {"palette = 15=#123456", 15, 0x123456},
    {"Background = #000000", -1, kKorvikBackground},
    {"background=#000000", -1, 0x000000},
    {"  background = #000001  ", -1, 0x000001},
    {"# background = #000000", -1, kKorvikBackground},
    {"   # background = #000000", -1, kKorvikBackground},
    {"background #000000", -1, kKorvikBackground},
    {"background = #abcdef\nbackground = nope", -1, 0xABCDEF},
    {"background = #abcdef\nbackground = #fedcba", -1, 0xFEDCBA},
    {"\xEF\xBB\xBF\xEF\xBB\xBF"
     "background = #010203\r\nforeground = #ffffff\r\n",
     -1, 0x010203},
    {"\r\nbackground = #010203\r", -1, 0x010203},
    {"\xE2\x80\x83"
     "background\xC2\xA0= #010203",
     -1, 0x010203},  // Unicode spaces are trimmed
};

TEST(ThemeFile, LinesOverBase) {
  const auto base = themes::builtin_default();
  for (const auto& c : kLines) {
    SCOPED_TRACE(c.text);
    auto theme = theme_file::parse("t", c.text, &base);
    // The sign is tested before the cast, because -1 as std::size_t would index far past the
    // palette.
    auto got = c.palette_index < 0 ? theme.background
                                   : theme.palette[static_cast<std::size_t>(c.palette_index)];
    EXPECT_EQ(got, RgbColor::hex(c.expected));
  }
}

// A missing cursor colour or selection background takes the parsed theme's foreground, and the two
// text colours take its background; the base's own four values are not inherited.
TEST(ThemeFile, FallbacksOfTheCursorAndSelection) {
  const auto base = themes::builtin_default();
  auto only_fg = theme_file::parse("Mine", "foreground = #ffffff", &base);
  EXPECT_EQ(only_fg.name, "Mine");
  EXPECT_EQ(only_fg.background, RgbColor::hex(0x0B0716));
  EXPECT_EQ(only_fg.foreground, RgbColor::hex(0xFFFFFF));
  EXPECT_EQ(only_fg.cursor_color, RgbColor::hex(0xFFFFFF));  // not the base's #60a5fa
  EXPECT_EQ(only_fg.cursor_text, RgbColor::hex(0x0B0716));
  EXPECT_EQ(only_fg.selection_background, RgbColor::hex(0xFFFFFF));
  EXPECT_EQ(only_fg.selection_foreground, RgbColor::hex(0x0B0716));
  EXPECT_EQ(only_fg.palette, base.palette);

  auto empty = theme_file::parse("e", "", &base);
  EXPECT_EQ(empty.cursor_color, base.foreground);
  EXPECT_EQ(empty.selection_foreground, base.background);

  // With no base to start from, unset colours are opaque black, and a line without = or without a
  // key sets nothing.
  auto bare = theme_file::parse("e", "nonsense\n= #ffffff\n", nullptr);
  for (auto colour : {bare.background, bare.foreground, bare.cursor_color, bare.cursor_text,
                      bare.selection_background, bare.selection_foreground, bare.palette[7]})
    EXPECT_EQ(colour, kOpaqueBlack);
}

TEST(ThemeFile, BuiltinDefaultIsKorvik) {
  const auto korvik = themes::builtin_default();
  EXPECT_EQ(korvik.name, "Korvik");
  const std::uint32_t palette[16] = {0x211a37, 0xe88a8a, 0x6fd49a, 0xe8c468, 0x60a5fa, 0xc49af0,
                                     0x6fc8d9, 0xcdc7e0, 0x6e6790, 0xf2a7a7, 0x93e2b4, 0xf2d68f,
                                     0x93c5fd, 0xd9b8f7, 0x96dbe7, 0xe6e2f2};
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(korvik.palette[i], RgbColor::hex(palette[i])) << i;
  EXPECT_EQ(korvik.background, RgbColor::hex(0x0b0716));
  EXPECT_EQ(korvik.foreground, RgbColor::hex(0xcdc7e0));
  EXPECT_EQ(korvik.cursor_color, RgbColor::hex(0x60a5fa));
  EXPECT_EQ(korvik.cursor_text, RgbColor::hex(0x0b0716));
  EXPECT_EQ(korvik.selection_background, RgbColor::hex(0x233356));
  EXPECT_EQ(korvik.selection_foreground, RgbColor::hex(0xe6e2f2));
}

}  // namespace
}  // namespace korvik
