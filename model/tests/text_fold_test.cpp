/*
 * Checks that folding lowers case, strips Vietnamese marks and drops combining accents, while text
 * outside its table, such as ñ and precomposed ü, passes through unchanged.
 */
#include <gtest/gtest.h>

#include "model/text/text_fold.h"

namespace korvik {
namespace {

TEST(TextFold, FoldsCaseAndVietnameseMarks) {
  struct Case {
    const char* text;
    const char* folded;
  };
  const Case cases[] = {
      {"Đường", "duong"},
      {"PHÍM TẮT", "phim tat"},
      {"\u1EF4", "y"},  // Ỵ
      {"", ""},
      {"a-b, c!", "a-b, c!"},
      {"e\u0301", "e"},  // decomposed accent
      {"\u0301", ""},
      {"\u00FC", "\u00FC"},  // precomposed ü is outside the table
      {"u\u0308", "u"},
      {"ñ ç", "ñ ç"},
      {"İstanbul", "istanbul"},  // lower-cases to i and U+0307
      {"Chuyển tới khung", "chuyen toi khung"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_fold::fold(c.text), c.folded) << c.text;
}

TEST(TextFold, FoldCharAppends) {
  std::string out = "x";
  text_fold::fold_char(out, U'ằ');
  // A combining mark on its own appends nothing, so out grows from x to xa, stays xa, then becomes
  // xad and xadö.
  text_fold::fold_char(out, U'\u0323');
  text_fold::fold_char(out, U'đ');
  text_fold::fold_char(out, U'ö');
  EXPECT_EQ(out, "xadö");
}

}  // namespace
}  // namespace korvik
