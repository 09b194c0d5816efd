// UTF-8 decoding and encoding. Invalid input is never an error here: each maximal
// invalid subsequence becomes U+FFFD, as lossy conversions of file names and log text
// need.
#pragma once

#include <string>
#include <string_view>

namespace korvik::codec {

bool is_valid_utf8(std::string_view bytes);
// The code points of `bytes`, invalid sequences replaced by U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);
// `bytes` unchanged when valid, else with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(std::u32string_view text);

}  // namespace korvik::codec
