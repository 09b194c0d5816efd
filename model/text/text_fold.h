// Folding for search: case and Vietnamese diacritics do not matter, so "Đường" and
// "duong" fold to the same text. Searches fold both the query and the searched labels
// and then test containment.
#pragma once

#include <string>
#include <string_view>

namespace korvik::text_fold {

// Every character lower-cased (full mapping) and each result passed through fold_char.
std::string fold(std::string_view text);

// Appends the folded form of one character: nothing for a combining mark
// (U+0300-U+036F), the base letter for a lower-case Vietnamese vowel with marks or
// for "đ", otherwise the character itself. Expects a lower-case character.
void fold_char(std::string& out, char32_t c);

}  // namespace korvik::text_fold
