// The Unicode text rules that themes and the settings search share beyond the
// catalogue's trimming and UTF-8 checks (model/text/utf8_text.h): white space and
// alphanumerics by their Unicode properties, lower-casing by the Unicode lower-case
// mapping character by character. Texts are UTF-8; bytes that do not decode are kept
// as ordinary characters that are neither space nor letter.
#pragma once

#include <string>
#include <string_view>

namespace korvik::unicode_text {

// Decodes the code point at `pos` and advances it; an invalid byte gives U+FFFD and
// advances by one.
char32_t next_code_point(std::string_view text, std::size_t& pos);

bool is_white_space(char32_t c);
bool is_alphanumeric(char32_t c);

// Each character replaced by its Unicode lower-case mapping (one or more characters).
std::string to_lower(std::string_view text);
// The same with the Unicode upper-case mapping (ß becomes SS).
std::string to_upper(std::string_view text);

}  // namespace korvik::unicode_text
