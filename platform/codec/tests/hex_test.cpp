/*
 * Checks the hex digit lookup over all 256 byte values against plain range tests.
 */
#include "platform/codec/hex.h"

#include <gtest/gtest.h>

namespace korvik::codec {
namespace {

TEST(Hex, DigitValues) {
  static_assert(hex_digit_value('f') == 15);
  // The counter is an int because a char could never reach 256.
  for (int c = 0; c < 256; ++c) {
    char ch = static_cast<char>(c);
    int expected = -1;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    EXPECT_EQ(hex_digit_value(ch), expected) << "byte " << c;
  }
}

}  // namespace
}  // namespace korvik::codec
