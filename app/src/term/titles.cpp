/*
 * Chooses the title from candidates in order: the cursor row's text in accessible mode, then the
 * terminal's title, then the bare product name. A candidate that is empty after cleaning gives way
 * to the next, so the result is never blank.
 */
#include "app/src/term/titles.h"

#include "model/text/utf8_text.h"
#include "platform/codec/utf8.h"
#include "platform/os/environment.h"

namespace korvik::titles {
namespace {

// Valid UTF-8, trimmed, at most 80 characters; empty when nothing is left.
std::string title_part(std::string_view text) {
  // Repair comes first so that trimming and splitting work on valid UTF-8 and the length limit
  // cuts between characters, not inside a byte sequence.
  const std::string valid = codec::to_valid_utf8(text);
  const auto characters = i18n::split_characters(i18n::trim_white_space(valid));
  std::string out;
  for (std::size_t i = 0; i < characters.size() && i < kTitleCharacters; ++i)
    out.append(characters[i]);
  return out;
}

std::string with_product(const std::string& part) {
  return part + " - " + std::string(kProductName);
}

}  // namespace

std::string window_title(const std::optional<std::string>& terminal_title,
                         std::string_view cursor_row_text, bool accessible) {
  if (accessible) {
    if (auto row = title_part(cursor_row_text); !row.empty()) return with_product(row);
  }
  if (terminal_title) {
    if (auto title = title_part(*terminal_title); !title.empty()) return with_product(title);
  }
  return std::string(kProductName);
}

bool a11y_flag_value(const std::optional<std::string>& value) {
  // Invalid bytes are refused here, not repaired: " 1 " gives true, "01" and "true" give false.
  if (!value || !codec::is_valid_utf8(*value)) return false;
  return i18n::trim_white_space(*value) == "1";
}

bool a11y_title_forced() {
  static const bool forced = a11y_flag_value(os::get_env("KORVIK_A11Y_TITLE"));
  return forced;
}

}  // namespace korvik::titles
