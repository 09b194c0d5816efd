#include "app/src/remote/remote_tabs.h"

#include "model/text/utf8_text.h"

namespace korvik::remote_tabs {

std::string ellipsize_title(std::string_view text) {
  const auto trimmed = i18n::trim_white_space(text);
  const auto characters = i18n::split_characters(trimmed);
  if (characters.size() <= kTitleLimit) return std::string(trimmed);
  std::string out;
  for (std::size_t i = 0; i < kTitleLimit; ++i) out.append(characters[i]);
  return out + "…";
}

std::optional<PaneStatusOverlay> status_overlay(const SessionStatus&, bool, bool) {
  return std::nullopt;
}

}  // namespace korvik::remote_tabs
