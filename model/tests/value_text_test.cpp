// Control value texts and step rules, as tables of input and expected output.
#include "model/controls/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace korvik {
namespace {

using namespace controls;

TEST(ValueText, FormatWithUnit) {
  struct Case {
    float v;
    ValueUnit unit;
    const char* text;
  };
  const Case cases[] = {
      {13, ValueUnit::Points, "13 pt"},
      {12.5f, ValueUnit::Points, "12.5 pt"},
      {0.125f, ValueUnit::Points, "0.12 pt"},
      {0.375f, ValueUnit::Points, "0.38 pt"},
      {10, ValueUnit::Points, "10 pt"},
      {100, ValueUnit::Points, "100 pt"},
      {0, ValueUnit::Points, "0 pt"},
      {1, ValueUnit::Multiplier, "1.00×"},
      {0.25f, ValueUnit::Multiplier, "0.25×"},
      {3, ValueUnit::Multiplier, "3.00×"},
      {0.7f, ValueUnit::Percent, "70%"},
      {0.125f, ValueUnit::Percent, "13%"},
      {0.005f, ValueUnit::Percent, "0%"},
      {1, ValueUnit::Percent, "100%"},
      {49.5f, ValueUnit::Megabytes, "50 MB"},
      {0.4f, ValueUnit::Megabytes, "0 MB"},
      {100000, ValueUnit::Megabytes, "100000 MB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_with_unit(c.v, c.unit), c.text) << c.v << " unit " << int(c.unit);
}

// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. A negative value that rounds to
// zero must lose its sign, and 1e10 must neither overflow a 32-bit integer nor turn into exponent
// form.
TEST(ValueText, FormatNumber) {
  const std::pair<float, const char*> cases[] = {{12.4f, "12"},         {12.5f, "13"}, {2.5f, "3"},
                                                 {-2.5f, "-3"},         {0.49f, "0"},  {-0.2f, "0"},
                                                 {1e10f, "10000000000"}};
  for (auto [v, text] : cases) EXPECT_EQ(format_number(v), text) << v;
}

// Parsing gathers the ASCII digits and drops everything else, the decimal point and minus sign
// included, so "12.5" reads as 125 and "-3" as 3. Text without such a digit gives no value;
// otherwise the number is clamped, which lifts "0" to 1 when the minimum is 1.
TEST(ValueText, ParseClampedAndChanged) {
  // Four hundred nines exceed the range of both float and double, so this checks that overflow
  // ends at the maximum instead of failing to parse.
  const std::string nines(400, '9');
  struct Case {
    std::string text;
    float min, max;
    std::optional<float> want;
  };
  const Case cases[] = {
      {"", 0, 200, std::nullopt}, {"abc", 0, 200, std::nullopt}, {"999", 0, 200, 200.f},
      {"12.5", 0, 200, 125.f},    {"1.5", 0, 200, 15.f},         {"-3", 0, 200, 3.f},
      {"0", 0, 200, 0.f},         {nines, 0, 200, 200.f},        {"0", 1, 200, 1.f},
      {"12 px", 0, 200, 12.f},    {"٣", 0, 200, std::nullopt},  // Arabic-Indic digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_clamped(c.text, c.min, c.max), c.want) << c.text;
  // With no finite maximum to clamp to, the overflowed number stays infinite.
  EXPECT_EQ(parse_clamped(nines, 0, INFINITY), INFINITY);

  // A result appears only when the clamped number differs from the current one. Clamping comes
  // first: "250" becomes 200, which equals the current 200, so nothing has changed.
  EXPECT_EQ(parse_changed("12", 12, 0, 200), std::nullopt);
  EXPECT_EQ(parse_changed("13", 12, 0, 200), 13.f);
  EXPECT_EQ(parse_changed("0012", 12, 0, 200), std::nullopt);
  EXPECT_EQ(parse_changed("250", 200, 0, 200), std::nullopt);
  EXPECT_EQ(parse_changed("x", 12, 0, 200), std::nullopt);
}

// The digits of the text are compared with the rounded value as text, not as numbers: 2.6 is shown
// as "3", but "012" does not show 12, and an empty text does not show 0.
TEST(ValueText, TextShowsValue) {
  EXPECT_TRUE(text_shows_value("12 px", 12.4f));
  EXPECT_TRUE(text_shows_value("3 px", 2.6f));
  EXPECT_FALSE(text_shows_value("012", 12));
  EXPECT_FALSE(text_shows_value("", 0));
}

// A colour is exactly six ASCII hex digits with at most one "#" in front. Surrounding white space
// is ignored, even the ideographic space U+3000, but a space between the digits is refused.
TEST(ValueText, HexColours) {
  auto rgb = [](uint8_t r, uint8_t g, uint8_t b) { return RgbColor::opaque(r, g, b); };
  const std::pair<const char*, std::optional<RgbColor>> cases[] = {
      {"#FFFFFF", rgb(255, 255, 255)},
      {"ff00ff", rgb(255, 0, 255)},
      {" ff00ff\n", rgb(255, 0, 255)},
      {"\u3000#3a7bd5", rgb(58, 123, 213)},
      {"#ff00f", std::nullopt},
      {"#ff00ffaa", std::nullopt},
      {"##ff00ff", std::nullopt},
      {"#ff 0ff", std::nullopt},
      {"#abc", std::nullopt},
      {"ｆｆ００ｆｆ", std::nullopt},  // full-width
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_hex_color(text);
    // ASSERT leaves the test on a mismatch, so want is not dereferenced below while it is empty.
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (got)
      EXPECT_TRUE(got->red == want->red && got->green == want->green && got->blue == want->blue &&
                  got->alpha == 1.f)
          << text;
  }
  EXPECT_EQ(colors::hex_rgb(rgb(58, 123, 213)), "#3a7bd5");
  EXPECT_EQ(colors::hex_rgb(rgb(0, 0, 255)), "#0000ff");
  // Alpha is the first member of the initialiser and is left out of the text: only 255, 0 and 171
  // appear, as ff, 00 and ab.
  EXPECT_EQ(colors::hex_rgb({0.25f, 255, 0, 171}), "#ff00ab");
}

TEST(StepRules, RoundToStep) {
  struct Case {
    double v;
    float min, max, step, want;
  };
  // 12.8 is 25.6 steps of 0.5, which rounds to 26 steps and gives 13. Clamping lifts 3.5 to 4, a
  // step of 0 rounds to four decimals, and NaN falls back to the minimum.
  const Case cases[] = {
      {1.2f + 0.1f, 0, 2, 0.1f, 1.3f},  // the float nearest 1.3, not a neighbour of it
      {12.3f + 0.5f, 4, 96, 0.5f, 13},
      {12.3f - 0.5f, 4, 96, 0.5f, 12},
      {3.5, 4, 96, 0.5f, 4},
      {100, 4, 96, 0.5f, 96},
      {1.234567, 0, 10, 0, 1.2346f},
      {5, 10, 0, 1, 0},  // min > max gives max
      {NAN, 3, 9, 1, 3},
      {2.5, 0, 10, 1, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to_step(c.v, c.min, c.max, c.step), c.want) << c.v;
}

// The fraction is the distance from the minimum over the whole range: (20 - 8) / (32 - 8) is 0.5.
// Values past the end are clamped to 1, and a range of zero width or a NaN gives 0 rather than a
// division result.
TEST(StepRules, SliderPositions) {
  EXPECT_EQ(slider_fraction(20, 8, 32), 0.5f);
  EXPECT_EQ(slider_fraction(40, 8, 32), 1.f);
  EXPECT_EQ(slider_fraction(5, 8, 8), 0.f);
  EXPECT_EQ(slider_fraction(NAN, 0, 1), 0.f);
  struct Case {
    float fraction, min, max, step, want;
  };
  // The reverse direction: 0.5 gives 8 + 0.5 * 24 = 20. Fractions outside 0 to 1 stop at the ends,
  // NaN gives the minimum, and a minimum above the maximum gives the maximum.
  const Case cases[] = {{0, 8, 32, 1, 8},        {1, 8, 32, 1, 32},    {-0.5f, 8, 32, 1, 8},
                        {1.5f, 8, 32, 1, 32},    {0.5f, 8, 32, 1, 20}, {NAN, 8, 32, 1, 8},
                        {0.26f, 0, 1, 0, 0.26f}, {0.3f, 5, 1, 1, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(slider_value_at(c.fraction, c.min, c.max, c.step), c.want) << c.fraction;
}

TEST(StepRules, StepIndex) {
  struct Case {
    size_t current;
    int delta;
    size_t count, want;
  };
  // Steps stop at the ends and do not wrap. A current index past the end is first brought back to
  // the last entry, so 9 with delta -1 in a list of five gives 4 - 1 = 3. An empty list gives 0.
  const Case cases[] = {{0, -1, 5, 0}, {4, 1, 5, 4}, {2, 1, 5, 3},  {9, -1, 5, 3},
                        {9, 1, 5, 4},  {0, 1, 0, 0}, {3, -10, 5, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(step_index(c.current, c.delta, c.count), c.want) << c.current << " " << c.delta;
}

}  // namespace
}  // namespace korvik
