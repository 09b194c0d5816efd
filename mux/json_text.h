// Compact JSON writing for the multiplexer's messages: appended straight into the output
// buffer, no document built. Strings escape the quotation mark, the backslash and the
// control characters below 0x20 (\b \t \n \f \r, else \u00XX in lower case); every other
// byte, 0x7F and UTF-8 included, is written unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvik::mux {

void append_json_string(std::string& out, std::string_view text);
void append_json_u64(std::string& out, std::uint64_t value);
// ,"key": (a leading comma unless first)
void append_json_key(std::string& out, std::string_view key, bool first = false);

}  // namespace korvik::mux
