// A text in its debug form, as error messages and self-test lines show values: in double
// quotes, with a double quote, a backslash and control characters escaped by a backslash
// ("\n", "\r", "\t", else "\u{1b}"). Other bytes, UTF-8 included, pass unchanged.
#pragma once

#include <string>
#include <string_view>

namespace korvik::codec {

std::string debug_quoted(std::string_view text);

}  // namespace korvik::codec
