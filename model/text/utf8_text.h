#pragma once

// The little UTF-8 handling the catalogue's operations need: trimming white space as
// users see it (Unicode White_Space, not only ASCII), validity, and cutting a text into
// characters (code points).

#include <string_view>
#include <vector>

namespace korvik::i18n {

// `text` without Unicode white space at either end. Invalid bytes are kept as they are.
std::string_view trim_white_space(std::string_view text);

// The code points of `text` as views into it; an invalid byte counts as one character.
std::vector<std::string_view> split_characters(std::string_view text);

}  // namespace korvik::i18n
