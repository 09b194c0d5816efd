// Wheel deltas to whole lines with the carried remainder, and the one-screen limit.
#include "model/scroll/scroll.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvik::scroll {
namespace {

TEST(Scroll, WheelLinesCarriesTheRemainderAndDropsItOnReversal) {
  struct Step {
    double delta;
    std::int32_t lines;
    double remainder;
  };
  // Each list starts from a remainder of 0 and every step builds on the one before. In the second
  // list the 0.8 held is thrown away when -0.4 arrives; adding the two would have left 0.4 instead
  // of -0.4.
  const std::vector<std::vector<Step>> sequences = {
      {{0.4, 0, 0.4}, {0.4, 0, 0.8}, {0.4, 1, 0.2}},  // third event scrolls
      {{0.4, 0, 0.4}, {0.4, 0, 0.8}, {-0.4, 0, -0.4}, {-0.4, 0, -0.8}, {-0.4, -1, -0.2}},
      {{2.9999999, 3, -0.0000001}},  // nudged to 3
      {{-3, -3, 0}},
      {{0, 0, 0}},
      {{1.5, 1, 0.5},
       {0, 0, 0.5},
       {std::numeric_limits<double>::quiet_NaN(), 0, 0.5},
       {std::numeric_limits<double>::infinity(), 0, 0.5},
       {0.5, 1, 0}},
      {{5000.7, 1000, 0}},  // capped, remainder dropped
      {{-1e12, -1000, 0}},
  };
  for (const auto& seq : sequences) {
    double rem = 0;
    for (const auto& s : seq) {
      EXPECT_EQ(wheel_lines(rem, s.delta), s.lines) << s.delta;
      // The tolerance is a hundredth of the smallest remainder expected, -0.0000001, so that one
      // is still told apart from 0.
      EXPECT_NEAR(rem, s.remainder, 1e-9) << s.delta;
    }
  }
}

// The limit is the row count but at least 1, so -3 lines with 0 rows become -1. Lines keep their
// sign; for keys the repeat count is limited and the key's name is kept.
TEST(Scroll, ClampScrollRequestToAScreenful) {
  using K = ScrollRequest::Kind;
  struct Case {
    ScrollRequest in;
    std::uint16_t rows;
    ScrollRequest want;
  } cases[] = {
      {{K::Lines, 100, 0, ""}, 24, {K::Lines, 24, 0, ""}},
      {{K::Lines, -100, 0, ""}, 24, {K::Lines, -24, 0, ""}},
      {{K::Lines, 5, 0, ""}, 24, {K::Lines, 5, 0, ""}},
      {{K::Lines, 3, 0, ""}, 1, {K::Lines, 1, 0, ""}},
      {{K::Lines, -3, 0, ""}, 0, {K::Lines, -1, 0, ""}},
      {{K::Keys, 0, 30, "up"}, 24, {K::Keys, 0, 24, "up"}},
      {{K::Keys, 0, 3, "down"}, 24, {K::Keys, 0, 3, "down"}},
      {{K::Keys, 0, 3, "down"}, 1, {K::Keys, 0, 1, "down"}},
      {{}, 24, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_scroll_request(c.in, c.rows), c.want);
}

}  // namespace
}  // namespace korvik::scroll
