/*
 * Runs a table of locale variable sets through ui_language_from_locale and compares the chosen
 * language id. The values are passed in directly, so the real environment plays no part.
 */
#include <gtest/gtest.h>

#include "platform/os/ui_language.h"

namespace korvik::os {
namespace {

// Arguments in the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG; nullptr for unset.
LocaleVariables vars(const char* language, const char* lc_all, const char* lc_messages,
                     const char* lang) {
  // A null pointer must not reach string_view, so it becomes nullopt. An empty string stays a set
  // variable with no text, and the table tests the two separately.
  const auto opt = [](const char* v) {
    return v ? std::optional<std::string_view>(v) : std::nullopt;
  };
  return {opt(language), opt(lc_all), opt(lc_messages), opt(lang)};
}

TEST(UiLanguage, LocaleVariablesInPriorityOrder) {
  // An empty id means no language could be chosen. For ":vi" with LANG "en_US", the empty first
  // entry is skipped and "vi" wins before LANG is looked at.
  struct Case {
    const char* name;
    LocaleVariables vars;
    std::optional<std::uint16_t> id;
  };
  const Case cases[] = {
      {"nothing set", vars(nullptr, nullptr, nullptr, nullptr), std::nullopt},
      {"all empty", vars("", "", "", ""), std::nullopt},
      {"LANG only", vars(nullptr, nullptr, nullptr, "vi_VN.UTF-8"), kLangIdVietnamese},
      {"C locale", vars(nullptr, nullptr, nullptr, "C.UTF-8"), kLangIdEnglishUs},
      {"LANGUAGE first entry", vars("vi:en_US", nullptr, nullptr, "en_US.UTF-8"),
       kLangIdVietnamese},
      {"LANGUAGE first entry English", vars("en_GB:vi", nullptr, nullptr, "vi_VN"),
       kLangIdEnglishUs},
      {"LANGUAGE empty falls through", vars("", "vi_VN", nullptr, nullptr), kLangIdVietnamese},
      {"LANGUAGE leading colon", vars(":vi", nullptr, nullptr, "en_US"), kLangIdVietnamese},
      {"LC_ALL over LC_MESSAGES", vars(nullptr, "en_US", "vi_VN", nullptr), kLangIdEnglishUs},
      {"LC_MESSAGES over LANG", vars(nullptr, nullptr, "vi_VN", "en_US"), kLangIdVietnamese},
      {"empty LC_ALL skipped", vars(nullptr, "", "", "vi"), kLangIdVietnamese},
  };
  for (const auto& c : cases) EXPECT_EQ(ui_language_from_locale(c.vars), c.id) << c.name;
}

}  // namespace
}  // namespace korvik::os
