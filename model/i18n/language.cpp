/*
 * Decides between English and Vietnamese from three inputs: the environment variable, the stored
 * setting and the system's UI language. The last two functions gather the process's inputs and
 * hand them to the pure rules, which all judge the variable through `env_language_prefix`. Nothing
 * is cached, so each call reads the environment and the system again.
 */
#include "model/i18n/language.h"

#include <cstdlib>
#include <string>

#include "model/text/utf8_text.h"
#include "platform/codec/utf8.h"
#include "platform/os/ui_language.h"

namespace korvik::i18n {
namespace {

// The bits above the mask hold the regional variant: 0x042A & 0x3FF is 0x2A, so a Vietnamese id
// matches whatever its region.
constexpr UiLanguageId kPrimaryLanguageMask = 0x3FF;
constexpr UiLanguageId kPrimaryVietnamese = 0x2A;

// The trimmed, ASCII-lower-cased first two characters of a valid KORVIK_LANG.
std::optional<std::string> env_language_prefix(std::optional<std::string_view> korvik_lang) {
  if (!korvik_lang || !codec::is_valid_utf8(*korvik_lang)) return std::nullopt;
  const auto trimmed = trim_white_space(*korvik_lang);
  if (trimmed.size() < 2) return std::nullopt;
  std::string prefix(trimmed.substr(0, 2));
  for (char& c : prefix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Only the first two letters count, so "vi_VN.UTF-8" and "English" are accepted, while "fr" is
  // treated as if the variable were unset.
  if (prefix != "en" && prefix != "vi") return std::nullopt;
  return prefix;
}

std::optional<std::string_view> process_korvik_lang() {
  const char* value = std::getenv("KORVIK_LANG");
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

bool env_language_is_valid(std::optional<std::string_view> korvik_lang) {
  return env_language_prefix(korvik_lang).has_value();
}

bool english_from_env_or_system(std::optional<std::string_view> korvik_lang,
                                std::optional<UiLanguageId> ui_language) {
  if (const auto prefix = env_language_prefix(korvik_lang)) return *prefix == "en";
  // An unknown system language gives English.
  return !(ui_language && (*ui_language & kPrimaryLanguageMask) == kPrimaryVietnamese);
}

bool resolve_english(Language setting, std::optional<std::string_view> korvik_lang,
                     std::optional<UiLanguageId> ui_language) {
  // With the setting English, "fr" in the variable leaves the setting in charge, but "vi" falls
  // through and gives Vietnamese.
  if (setting != Language::System && !env_language_is_valid(korvik_lang))
    return setting == Language::English;
  return english_from_env_or_system(korvik_lang, ui_language);
}

bool ui_is_english(Language setting) {
  return resolve_english(setting, process_korvik_lang(), os::user_default_ui_language());
}

bool english_from_process_env_or_system() {
  return english_from_env_or_system(process_korvik_lang(), os::user_default_ui_language());
}

}  // namespace korvik::i18n
