// Percent-decoding ("%XX" escapes) for URLs, file URLs and stored names.
#pragma once

#include <string>
#include <string_view>

namespace korvik::codec {

// Every "%XX" with two hexadecimal digits becomes that byte; a '%' without two digits
// after it stays as it is. Linear in the input.
std::string percent_decode(std::string_view text);
// RFC 3986 unreserved bytes stay, every other byte becomes "%XX" (upper-case digits).
std::string percent_encode(std::string_view bytes);
// The same, appended to `out` (which a caller may size beforehand, at most 3 bytes a byte).
void append_percent_encoded(std::string& out, std::string_view bytes);

}  // namespace korvik::codec
