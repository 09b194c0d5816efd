#pragma once

// A user text with "{}" slots, one template per language. The template is the only
// format string; the values are inserted verbatim.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace korvik::i18n {

struct TemplateText {
  std::string_view english;
  std::string_view vietnamese;
};

template <typename... Args>
std::string fill(bool english, const TemplateText& tpl, const Args&... args) {
  return fmt::format(fmt::runtime(english ? tpl.english : tpl.vietnamese), args...);
}

}  // namespace korvik::i18n
