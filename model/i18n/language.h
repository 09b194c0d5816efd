#pragma once

// Which language the UI shows. "KORVIK_LANG" wins when it is valid, then the
// `app.language` setting, then the operating system's UI language. The pure functions
// take every input as an argument; `ui_is_english` reads the environment and the OS.

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvik::i18n {

// The value of the `app.language` setting: "system", "en" or "vi".
enum class Language { System, English, Vietnamese };

// A Windows-style UI language id (LANGID); its low 10 bits are the primary language.
using UiLanguageId = std::uint16_t;

// True when "KORVIK_LANG" is set to valid UTF-8 that, trimmed and lower-cased, begins
// with "en" or "vi". The settings window disables its language choice while it is.
bool env_language_is_valid(std::optional<std::string_view> korvik_lang);

// The rule without a setting (used by the crash reporter): a valid KORVIK_LANG, else
// Vietnamese exactly when the UI language's primary language is Vietnamese (0x2A).
bool english_from_env_or_system(std::optional<std::string_view> korvik_lang,
                                std::optional<UiLanguageId> ui_language);

// The full rule: an explicit setting decides unless KORVIK_LANG is valid.
bool resolve_english(Language setting, std::optional<std::string_view> korvik_lang,
                     std::optional<UiLanguageId> ui_language);

// `resolve_english` with the process's KORVIK_LANG and the user's OS UI language.
bool ui_is_english(Language setting);

// The same inputs read from the process, for callers without settings.
bool english_from_process_env_or_system();

}  // namespace korvik::i18n
