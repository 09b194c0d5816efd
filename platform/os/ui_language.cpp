/*
 * Picks a UI language id from the locale variables. The environment is read into optional views,
 * the first non-empty value is chosen, and its first two letters decide.
 */
#include "platform/os/ui_language.h"

#include <cstdlib>

namespace korvik::os {
namespace {

// The view points into the environment itself, so it is good only until that variable is changed.
std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// LANGUAGE is a priority list ("vi:en_US"); its first non-empty entry counts.
std::string_view first_language_entry(std::string_view list) {
  // For ":vi" the first entry is empty and is dropped with its colon; the next round finds "vi"
  // and returns it.
  while (!list.empty()) {
    const auto colon = list.find(':');
    const auto entry = list.substr(0, colon);
    if (!entry.empty()) return entry;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return {};
}

bool begins_with_vi(std::string_view locale) {
  return locale.size() >= 2 && (locale[0] == 'v' || locale[0] == 'V') &&
         (locale[1] == 'i' || locale[1] == 'I');
}

}  // namespace

std::optional<std::uint16_t> ui_language_from_locale(const LocaleVariables& vars) {
  std::string_view chosen;
  if (vars.language) chosen = first_language_entry(*vars.language);
  // An empty variable leaves chosen empty, so the search moves on to the next one.
  for (const auto& var : {vars.lc_all, vars.lc_messages, vars.lang}) {
    if (!chosen.empty()) break;
    if (var) chosen = *var;
  }
  if (chosen.empty()) return std::nullopt;
  return begins_with_vi(chosen) ? kLangIdVietnamese : kLangIdEnglishUs;
}

std::optional<std::uint16_t> user_default_ui_language() {
  return ui_language_from_locale({
      .language = env("LANGUAGE"),
      .lc_all = env("LC_ALL"),
      .lc_messages = env("LC_MESSAGES"),
      .lang = env("LANG"),
  });
}

}  // namespace korvik::os
