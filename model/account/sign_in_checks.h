// The input checks of the sign-in dialog: reading a typed code, judging a typed address
// and deciding when the code field's text is a new code to submit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvik::sign_in {

// The six ASCII digits of a code typed in any script's decimal digits; every other
// character (space, dash, letter) is skipped. Five or seven digits give none.
std::optional<std::string> normalize_code(std::string_view text);
// Judged without surrounding white space: plain ASCII, at most 254 bytes, no space, one
// "@" not at the start, and a domain with a "." that is neither its first nor last byte.
bool is_plausible_email(std::string_view text);
// Without surrounding white space: not plain ASCII, or 255 bytes or longer.
bool email_out_of_limits(std::string_view text);
// The code of `text` when allowed and it differs from the previous one.
std::optional<std::string> code_changed(const std::optional<std::string>& previous,
                                        std::string_view text, bool allowed);

}  // namespace korvik::sign_in
