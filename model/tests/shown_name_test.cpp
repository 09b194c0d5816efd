// Names from the service or a peer, as the window shows them.
#include <gtest/gtest.h>

#include "model/text/shown_name.h"

namespace korvik {
namespace {

// The final size follows from the encoding: each newline kept becomes a three-byte U+FFFD, and the
// ellipsis adds three bytes more.
TEST(ShownName, OneLineNoControlsBoundedInLength) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const std::string at_most(kShownNameChars, 'n');
  // Three bytes a character, so a limit counted in bytes would cut this name too early.
  const std::string long_wide = [] {
    std::string s;
    for (std::size_t i = 0; i < kShownNameChars + 5; ++i) s += "\xE6\xBC\xA2";  // 漢
    return s;
  }();
  std::string cut_wide;
  for (std::size_t i = 0; i < kShownNameChars; ++i) cut_wide += "\xE6\xBC\xA2";
  // Each control character is replaced on its own, so "\r\n" gives two marks. A name of exactly
  // kShownNameChars stays whole; one more character and the ellipsis is added beyond the limit.
  const std::pair<std::string, std::string> cases[] = {
      {"Studio", "Studio"},
      {"Mac\nmini", "Mac" + r + "mini"},
      {"a\r\nb\tc", "a" + r + r + "b" + r + "c"},
      {std::string("x\0y", 3), "x" + r + "y"},
      {"del\x7f c1\xC2\x85", "del" + r + " c1" + r},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "line" + r + "para" + r},
      {"bad \xFF byte", "bad " + r + " byte"},
      {"Ph\xE1\xBB\xA5ng", "Ph\xE1\xBB\xA5ng"},
      {at_most, at_most},
      {at_most + "n", at_most + "\xE2\x80\xA6"},
      {long_wide, cut_wide + "\xE2\x80\xA6"},
      {"", ""},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(shown_name(name), shown) << name;
  // Linear in the name, however long.
  EXPECT_EQ(shown_name(std::string(10'000'000, '\n')).size(), kShownNameChars * 3 + 3);
}

}  // namespace
}  // namespace korvik
