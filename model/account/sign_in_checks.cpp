/*
 * Turns the raw text of the dialog into verdicts: a six-digit code or none, and whether an address
 * is acceptable. code_changed builds on normalize_code, so it compares bare digits with the
 * previous code and ignores how they were typed. The two address checks share the trimming and the
 * ASCII test but answer separately: an empty text is neither plausible nor out of limits.
 */
#include "model/account/sign_in_checks.h"

#include "model/text/decimal_digits.h"
#include "model/text/unicode_text.h"
#include "model/text/utf8_text.h"

namespace korvik::sign_in {

namespace {
bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}
}  // namespace

std::optional<std::string> normalize_code(std::string_view text) {
  std::string code;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto digit = unicode_text::decimal_digit_value(unicode_text::next_code_point(text, pos));
    if (!digit) continue;
    // A seventh digit refuses the whole text instead of cutting it to six.
    if (code.size() == 6) return std::nullopt;
    code += static_cast<char>('0' + *digit);
  }
  if (code.size() != 6) return std::nullopt;
  return code;
}

bool is_plausible_email(std::string_view text) {
  std::string_view t = i18n::trim_white_space(text);
  if (t.empty() || t.size() > 254 || !is_ascii(t)) return false;
  if (t.find_first_of("\t\n\v\f\r ") != std::string_view::npos) return false;
  const auto at = t.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view domain = t.substr(at + 1);
  if (domain.find('@') != std::string_view::npos) return false;
  // Searching from index 1 passes over a leading dot: ".a.b" gives index 2.
  const auto dot = domain.find('.', 1);
  return dot != std::string_view::npos && dot + 1 < domain.size();
}

bool email_out_of_limits(std::string_view text) {
  std::string_view t = i18n::trim_white_space(text);
  return !is_ascii(t) || t.size() >= 255;
}

std::optional<std::string> code_changed(const std::optional<std::string>& previous,
                                        std::string_view text, bool allowed) {
  if (!allowed) return std::nullopt;
  auto code = normalize_code(text);
  // An empty previous never equals a found code, so the first one passes.
  if (!code || code == previous) return std::nullopt;
  return code;
}

}  // namespace korvik::sign_in
