/*
 * Feeds kernel release strings to parse_release, then checks that the running system yields a
 * version and an executable path.
 */
#include "platform/os/system_facts.h"

#include <gtest/gtest.h>

namespace korvik::os {
namespace {

TEST(SystemFacts, ReleaseNumbers) {
  // An empty major marks a string that must fail to parse. Missing parts are expected as 0:
  // "4-custom" gives 4, 0, 0.
  struct Case {
    const char* release;
    std::optional<std::uint32_t> major, minor, build;
  };
  const Case cases[] = {
      {"6.1.0-18-amd64", 6, 1, 0},
      {"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153},
      {"6.8", 6, 8, 0},
      {"4-custom", 4, 0, 0},
      {"linux", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = parse_release(c.release);
    // Stops here on a mismatch, since the lines below dereference both sides.
    ASSERT_EQ(v.has_value(), c.major.has_value()) << c.release;
    if (!v) continue;
    EXPECT_EQ(v->major, *c.major) << c.release;
    EXPECT_EQ(v->minor, *c.minor) << c.release;
    EXPECT_EQ(v->build, *c.build) << c.release;
  }
  EXPECT_TRUE(os_version().has_value());
  EXPECT_TRUE(executable_path().has_value());
}

}  // namespace
}  // namespace korvik::os
