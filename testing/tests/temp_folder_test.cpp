/*
 * Checks that TempFolder makes distinct, owner-only folders, removes them with their contents on
 * destruction, and throws when it cannot make one.
 */
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

namespace korvik::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempFolder, FreshPrivateFolderRemovedWithItsContents) {
  // Declared outside the inner scope so the path is still known once the destructors have run.
  fs::path kept;
  {
    TempFolder a("korvik-temp-test"), b("korvik-temp-test");
    kept = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_EQ(fs::status(a.path()).permissions(), fs::perms::owner_all);
    fs::create_directories(a / "x/y");
    write_file(a / "x/y/z", "bytes");
    EXPECT_EQ(read_file(a / "x/y/z"), "bytes");
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempFolder, FailsLoudlyWhenTheFolderCannotBeMade) {
  // The parent of the pattern does not exist, so mkdtemp fails.
  EXPECT_THROW(TempFolder("korvik-no-such-parent-folder/x"), std::system_error);
}

}  // namespace
}  // namespace korvik::testing
