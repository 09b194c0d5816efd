// The folders that hold the log and the lock when there is no data folder: a shared
// temporary folder is used only when it is this user's own, and nothing follows a link
// planted where a lock file goes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/os/folders.h"
#include "platform/os/instance_lock.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace korvik::os {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(PrivateFolders, SharedTemporaryFolderIsUsedOnlyWhenItIsOurs) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& shared)> plant;  // what is at <temp>/Korvik
    bool shared_used;
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, true},
      {"ours, readable by others",
       [](const fs::path& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, true},
      {"writable by others",
       [](const fs::path& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
       },
       false},
      {"a link to a folder",
       [](const fs::path& p) {
         fs::create_directory(p.parent_path() / "elsewhere");
         fs::create_directory_symlink(p.parent_path() / "elsewhere", p);
       },
       false},
      {"a file", [](const fs::path& p) { testing::write_file(p, "x"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder temp;
    const fs::path shared = temp.path() / "Korvik";
    c.plant(shared);
    ScopedEnv tmpdir("TMPDIR", temp.path().string());

    auto folder = private_temp_folder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder == shared, c.shared_used);
    EXPECT_EQ(folder->parent_path(), temp.path());
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(*folder)));
    EXPECT_EQ(mode_of(*folder), 0700u);
    // The same answer for the rest of the process.
    EXPECT_EQ(private_temp_folder().value(), *folder);
  }
}

TEST(PrivateFolders, ExistingFolderOfOursIsClosedToOthers) {
  testing::TempFolder temp;
  const fs::path data = temp.path() / "Korvik" / "native";
  fs::create_directories(data);
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_TRUE(create_private_dirs(data));
  EXPECT_EQ(mode_of(data), 0700u);

  // Under the data base, the program's folders are closed from its top one down, so no
  // other user can rename "native" away; the base itself is not the program's.
  ScopedEnv base("LOCALAPPDATA", temp.path().string());
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((temp.path() / "Korvik").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_TRUE(create_private_dirs(data / "core"));
  for (const fs::path& own : {temp.path() / "Korvik", data, data / "core"})
    EXPECT_EQ(mode_of(own), 0700u) << own;
  EXPECT_EQ(mode_of(temp.path()), 0755u);
}

TEST(PrivateFolders, LockFileLinkIsNotFollowed) {
  testing::TempFolder temp;
  const fs::path target = temp.path() / "victim";
  testing::write_file(target, "keep");
  ScopedEnv runtime("XDG_RUNTIME_DIR", temp.path().string());
  fs::create_symlink(target, temp.path() / "planted-lock");

  auto result = acquire_named_lock("planted-lock", temp.path());
  EXPECT_EQ(result.outcome, NamedLockResult::Outcome::Failed);
  EXPECT_EQ(result.error, ELOOP);
  EXPECT_EQ(testing::read_file(target), "keep");
}

}  // namespace
}  // namespace korvik::os
