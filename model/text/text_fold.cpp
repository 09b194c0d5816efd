/*
 * Reduces text to a form in which case and Vietnamese marks no longer differ. The whole text is
 * lower-cased first, then decoded one code point at a time and passed through a small table of
 * base letters.
 */
#include "model/text/text_fold.h"

#include "model/text/unicode_text.h"
#include "platform/codec/utf8.h"

namespace korvik::text_fold {

namespace {
struct FoldRow {
  std::u32string_view letters;
  char base;
};
// Only lower-case letters are listed, which is why fold lower-cases before it calls fold_char.
constexpr FoldRow kRows[] = {
    {U"àáảãạăằắẳẵặâầấẩẫậ", 'a'},
    {U"èéẻẽẹêềếểễệ", 'e'},
    {U"ìíỉĩị", 'i'},
    {U"òóỏõọôồốổỗộơờớởỡợ", 'o'},
    {U"ùúủũụưừứửữự", 'u'},
    {U"ỳýỷỹỵ", 'y'},
    {U"đ", 'd'},
};
}  // namespace

void fold_char(std::string& out, char32_t c) {
  if (c >= 0x300 && c <= 0x36F) return;
  if (c < 0x80) {
    out += static_cast<char>(c);
    return;
  }
  for (const FoldRow& row : kRows) {
    if (row.letters.find(c) != std::u32string_view::npos) {
      out += row.base;
      return;
    }
  }
  codec::append_utf8(out, c);
}

std::string fold(std::string_view text) {
  const std::string lower = unicode_text::to_lower(text);
  std::string out;
  out.reserve(lower.size());
  for (std::size_t pos = 0; pos < lower.size();) {
    const std::size_t start = pos;
    const char32_t c = unicode_text::next_code_point(lower, pos);
    // A genuine U+FFFD takes three bytes in UTF-8, so an advance of one byte means a decoding
    // failure.
    if (c == U'\uFFFD' && pos == start + 1) {
      out += lower[start];  // an undecodable byte stays as it is
      continue;
    }
    fold_char(out, c);
  }
  return out;
}

}  // namespace korvik::text_fold
