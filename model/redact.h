// Masking of secrets before a text is written anywhere (log lines, crash and
// diagnostics reports): e-mail addresses become "<email>", service keys "<key>", long
// token-like runs "<token>" and six-digit codes next to a word naming them "<code>".
// Pure and reentrant; never fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvik::redact {

// Scans until a pass changes nothing (at most 9 scans in all).
std::string redact(std::string_view text);
// One pass of the four rules in order: e-mail, key, token, code.
std::string scan(std::string_view text);
// Whether a code word ("code", "otp", "mã") stands in [from, to) of `search`.
bool has_code_word(std::u32string_view search, std::size_t from, std::size_t to);

}  // namespace korvik::redact
