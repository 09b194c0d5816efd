#pragma once

// The user's UI language as a Windows-style LANGID, which is what the language choice
// above this layer works with (primary language = id & 0x3FF). On Linux it comes from
// the locale variables LANGUAGE, LC_ALL, LC_MESSAGES and LANG, in that order: the first
// one that is set and not empty decides (for LANGUAGE, the first entry of its colon
// list). Only Vietnamese and English are told apart: a value beginning with "vi" gives
// kLangIdVietnamese, any other value kLangIdEnglishUs.

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvik::os {

inline constexpr std::uint16_t kLangIdEnglishUs = 0x0409;
inline constexpr std::uint16_t kLangIdVietnamese = 0x042A;

// The four locale variables; nullopt for a variable that is not set.
struct LocaleVariables {
  std::optional<std::string_view> language;
  std::optional<std::string_view> lc_all;
  std::optional<std::string_view> lc_messages;
  std::optional<std::string_view> lang;
};

// The id the variables select; nullopt when none of them names a locale.
std::optional<std::uint16_t> ui_language_from_locale(const LocaleVariables& vars);

// The current user's UI language, read from the process environment.
std::optional<std::uint16_t> user_default_ui_language();

}  // namespace korvik::os
