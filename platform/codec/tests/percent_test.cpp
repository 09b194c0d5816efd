#include "platform/codec/percent.h"

#include <gtest/gtest.h>

namespace korvik::codec {
namespace {

TEST(Percent, Decode) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"%2f%2F", "//"},
      {"%41", "A"},    // an escape that ends the text
      {"x%4", "x%4"},  // one digit short at the end
      {"%", "%"},
      {"%%41", "%A"},  // the first '%' has no digits, the second has
      {"%zz%g1", "%zz%g1"},
      {"%00", std::string_view("\0", 1)},
      {"%C3%A9", "\xc3\xa9"},
      {"%2541", "%41"},  // decoded once, not again
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(Percent, EncodeKeepsOnlyUnreservedBytesAndRoundTrips) {
  EXPECT_EQ(percent_encode("a b/~._-\xc3\xa9"), "a%20b%2F~._-%C3%A9");
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  std::string encoded = percent_encode(every_byte);
  EXPECT_EQ(encoded.size(), 66 + 190 * 3u);  // 66 unreserved bytes
  EXPECT_EQ(percent_decode(encoded), every_byte);
}

}  // namespace
}  // namespace korvik::codec
