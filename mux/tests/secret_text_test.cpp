#include "mux/secret_text.h"

#include <gtest/gtest.h>

namespace korvik::mux {
namespace {

TEST(MuxSecretText, MovingLeavesNothingBehind) {
  SecretText a(std::string(43, 's'));
  SecretText copy = a;
  EXPECT_EQ(copy.view(), a.view());
  SecretText b = std::move(a);
  EXPECT_EQ(b.view(), std::string(43, 's'));
  EXPECT_TRUE(a.empty());  // NOLINT: moved-from is defined as empty
  SecretText c(std::string("short"));
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT
  EXPECT_EQ(c.size(), 43u);
}

}  // namespace
}  // namespace korvik::mux
