/*
 * Checks that a revision is kept only as forty hex digits and otherwise becomes "unknown", that
 * crash test names map to their kinds, and that the stored identity is the one stored first.
 */
#include "app/src/build_identity.h"

#include <gtest/gtest.h>

namespace korvik::app {
namespace {

TEST(BuildIdentity, RevisionIsFortyHexDigitsOrUnknown) {
  EXPECT_EQ(checked_revision("0123456789abcdefABCDEF0123456789abcdef01"),
            "0123456789abcdefABCDEF0123456789abcdef01");
  EXPECT_EQ(checked_revision("0123456789abcdef0123456789abcdef0123456"), "unknown");   // 39
  EXPECT_EQ(checked_revision("0123456789abcdef0123456789abcdef0123456g"), "unknown");  // not hex
  EXPECT_EQ(checked_revision(""), "unknown");
  // Either outcome passes, since the build may carry no usable revision.
  std::string built = source_revision();
  EXPECT_TRUE(built == "unknown" || built.size() == 40) << built;
}

TEST(BuildIdentity, CrashTestKinds) {
  EXPECT_EQ(crash_test_kind_from("panic"), CrashTestKind::Panic);
  EXPECT_EQ(crash_test_kind_from("native"), CrashTestKind::Native);
  EXPECT_EQ(crash_test_kind_from("window"), CrashTestKind::Window);
  // Names are matched with their case, so "Panic" falls to None just as the empty name does.
  EXPECT_EQ(crash_test_kind_from("Panic"), CrashTestKind::None);
  EXPECT_EQ(crash_test_kind_from(""), CrashTestKind::None);
}

TEST(BuildIdentity, FirstStoreWins) {
  BuildIdentity first = build_identity();
  EXPECT_EQ(first.version, "1.7.3");
  EXPECT_EQ(first.profile, "release");
  EXPECT_FALSE(first.executable.empty());
  BuildIdentity second = first;
  // Only the version differs, so reading 1.7.3 back shows that the later store changed nothing.
  second.version = "other";
  store_identity(first);
  store_identity(second);
  ASSERT_NE(stored_identity(), nullptr);
  EXPECT_EQ(stored_identity()->version, "1.7.3");
}

}  // namespace
}  // namespace korvik::app
