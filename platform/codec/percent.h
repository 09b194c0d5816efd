// Percent-decoding ("%XX" escapes) for URLs, file URLs and stored names.
#pragma once

#include <string>
#include <string_view>

namespace korvik::codec {

// Every "%XX" with two hexadecimal digits becomes that byte; a '%' without two digits
// after it stays as it is. Linear in the input.
std::string percent_decode(std::string_view text);

}  // namespace korvik::codec
