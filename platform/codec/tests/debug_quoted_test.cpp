/*
 * Compares the quoted form of sample texts with exact strings: control bytes become escapes, while
 * non-ASCII text and a stray 0x80 byte pass through unchanged.
 */
#include "platform/codec/debug_quoted.h"

#include <gtest/gtest.h>

namespace korvik::codec {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlsOnly) {
  const struct {
    std::string_view text, want;
  } cases[] = {
      {"", R"("")"},
      {"C:\\a \"b\"", R"("C:\\a \"b\"")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\u{0}\u{1b}\u{7f}")"},
      {"ti\u1EBFng \x80", "\"ti\u1EBFng \x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.want) << c.want;
}

}  // namespace
}  // namespace korvik::codec
