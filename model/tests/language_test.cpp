/*
 * Table-driven checks of how the interface language is chosen between English and Vietnamese. The
 * first test fixes which environment values count as valid; the second relies on that split, since
 * an invalid value must fall through to the setting and then to the OS language id.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "model/i18n/language.h"

namespace korvik::i18n {
namespace {

// The low 10 bits give 0x2A; 0x7C2A in the second table shares them and so also selects
// Vietnamese, while 0x042B gives 0x2B and selects English.
constexpr UiLanguageId kVietnamese = 0x042A;
constexpr UiLanguageId kEnglishUs = 0x0409;

TEST(I18nLanguage, EnvironmentValidity) {
  struct Case {
    std::optional<std::string_view> value;
    bool valid;
  };
  // Surrounding whitespace, Unicode spaces included, and letter case must not matter, but a lone
  // "e" or "v" is too short. The "\xff" literal is split because the hex escape would otherwise
  // swallow the following "e".
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"e", false},
      {"v", false},
      {"EN", true},
      {" en-US \t", true},
      {"english", true},
      {"vi-VN", true},
      {"fr", false},
      {"x", false},
      {"\xff"
       "en",
       false},
      {"en\xff", false},
      {"\u00a0vi\u3000", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env_language_is_valid(c.value), c.valid) << (c.value ? *c.value : "<unset>");
  }
}

TEST(I18nLanguage, ChoiceRules) {
  struct Case {
    Language setting;
    std::optional<std::string_view> env;
    std::optional<UiLanguageId> os;
    // False means Vietnamese; English is also the result when neither the environment nor the OS
    // gives an answer.
    bool english;
  };
  const Case cases[] = {
      // A valid KORVIK_LANG wins over an explicit setting and over the OS.
      {Language::English, " VI ", kEnglishUs, false},
      {Language::Vietnamese, "English", kVietnamese, true},
      // An invalid one is ignored: the explicit setting decides.
      {Language::Vietnamese, "x", kEnglishUs, false},
      {Language::English, "v", kVietnamese, true},
      // "system" follows the OS primary language (low 10 bits).
      {Language::System, std::nullopt, kVietnamese, false},
      {Language::System, std::nullopt, kEnglishUs, true},
      {Language::System, std::nullopt, UiLanguageId{0x7C2A}, false},
      {Language::System, std::nullopt, UiLanguageId{0x042B}, true},
      {Language::System, std::nullopt, std::nullopt, true},
      {Language::System, "fr", kVietnamese, false},
      {Language::System, "en", kVietnamese, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? *c.env : "<unset>");
    EXPECT_EQ(resolve_english(c.setting, c.env, c.os), c.english) << static_cast<int>(c.setting);
    // With System the setting decides nothing, so both functions must agree.
    if (c.setting == Language::System) {
      EXPECT_EQ(english_from_env_or_system(c.env, c.os), c.english);
    }
  }
}

}  // namespace
}  // namespace korvik::i18n
