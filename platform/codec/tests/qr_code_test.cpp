#include "platform/codec/qr_code.h"

#include <gtest/gtest.h>

#include <string>

namespace korvik::codec {
namespace {

// The finder pattern of a corner: a 7x7 dark ring, a light ring, a 3x3 dark centre.
bool finder_at(const QrGrid& g, std::size_t x0, std::size_t y0) {
  for (std::size_t y = 0; y < 7; ++y)
    for (std::size_t x = 0; x < 7; ++x) {
      bool ring = x == 0 || y == 0 || x == 6 || y == 6;
      bool centre = x >= 2 && x <= 4 && y >= 2 && y <= 4;
      if (g.at(x0 + x, y0 + y) != (ring || centre)) return false;
    }
  return true;
}

TEST(QrCode, SmallestVersionAtLevelM) {
  // Version 2 at level M holds 26 bytes, version 1 only 14.
  struct Case {
    std::size_t length;
    std::size_t width;
  };
  for (auto c : {Case{14, 21}, Case{15, 25}, Case{26, 25}, Case{27, 29}}) {
    auto g = encode_qr(std::string(c.length, 'a'));
    ASSERT_TRUE(g) << c.length;
    EXPECT_EQ(g->width, c.width) << c.length;
    EXPECT_EQ(g->dark.size(), c.width * c.width);
    EXPECT_TRUE(finder_at(*g, 0, 0) && finder_at(*g, c.width - 7, 0) &&
                finder_at(*g, 0, c.width - 7));
  }
  // Case is kept: upper and lower case give different codes.
  EXPECT_NE(encode_qr("korvik-link://pair?c=Ab")->dark, encode_qr("korvik-link://pair?c=aB")->dark);
  // Version 40 at level M holds 2331 bytes; more does not fit.
  EXPECT_EQ(encode_qr(std::string(2331, 'x'))->width, 177u);
  EXPECT_FALSE(encode_qr(std::string(2332, 'x')));
}

}  // namespace
}  // namespace korvik::codec
