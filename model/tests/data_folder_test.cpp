/*
 * Checks where the data folders lie for a given environment, which calls create them, and what
 * happens when no base folder can be found. Each test points the environment variables at a
 * temporary or made-up folder through ScopedEnv, then calls the path functions, which have to see
 * the change at once. The variables belong to the whole process, so these tests must not run in
 * parallel threads.
 */
#include "model/data_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>

#include "testing/temp_folder.h"

namespace korvik::paths {
namespace {

namespace fs = std::filesystem;

// Sets or clears environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // Notes the old value before changing it; a null value removes the variable, which differs from
  // setting it to empty.
  void set(const char* name, const char* value) {
    remember(name);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    // The value is copied, since the pointer from getenv may not survive a later setenv or
    // unsetenv. An empty optional marks a variable that was not set.
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DataFolder, FoldersUnderLocalAppData) {
  testing::TempFolder tmp;
  ScopedEnv env;
  env.set("LOCALAPPDATA", tmp.path().c_str());
  const fs::path data = tmp.path() / "Korvik" / "native";
  EXPECT_EQ(data_dir().value(), data);
  EXPECT_EQ(logs_dir(), data / "logs");
  EXPECT_FALSE(fs::exists(data));  // naming creates nothing

  // The second round finds the folders already there and must succeed just the same.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(core_dir().value(), data / "core");
    EXPECT_EQ(remote_dir().value(), data / "remote");
    EXPECT_EQ(link_dir().value(), data / "link");
  }
  struct stat st {};
  ASSERT_EQ(::stat((data / "core").c_str(), &st), 0);
  // The folder is open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Asking for the other folders must not create these as a side effect.
  EXPECT_FALSE(fs::exists(data / "logs"));
  EXPECT_FALSE(fs::exists(data / "themes"));
}

TEST(DataFolder, NoBaseFolderIsNotSet) {
  testing::TempFolder tmp;
  ScopedEnv env;
  // An empty value counts as not set, so the lookup moves on to the other variables, which are
  // cleared too.
  env.set("LOCALAPPDATA", "");
  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", nullptr);
  env.set("TMPDIR", tmp.path().c_str());
  for (auto result : {data_dir(), core_dir(), remote_dir(), link_dir()}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "LOCALAPPDATA is not set");
    EXPECT_TRUE(result.error().is_not_found());
  }
  // Logs still need a place when there is no data folder: they go under the temporary folder,
  // without the "native" level.
  EXPECT_EQ(logs_dir(), tmp.path() / "Korvik" / "logs");
}

TEST(DataFolder, LinuxFallbacks) {
  ScopedEnv env;
  env.set("LOCALAPPDATA", nullptr);
  // XDG_DATA_HOME comes before HOME, and only the HOME path adds .local/share.
  env.set("XDG_DATA_HOME", "/xdg/data");
  EXPECT_EQ(data_dir().value(), fs::path("/xdg/data/Korvik/native"));
  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", "/home/u");
  EXPECT_EQ(data_dir().value(), fs::path("/home/u/.local/share/Korvik/native"));
}

TEST(DataFolder, SubfolderBlockedByAFile) {
  testing::TempFolder tmp;
  ScopedEnv env;
  env.set("LOCALAPPDATA", tmp.path().c_str());
  fs::create_directories(tmp.path() / "Korvik" / "native");
  // A plain file holds the name, so the folder can't be made and the call returns an error.
  testing::write_file(tmp.path() / "Korvik" / "native" / "link", "x");
  EXPECT_FALSE(link_dir());
}

TEST(DataFolder, NonUnicodeBaseStillWorks) {
  testing::TempFolder tmp;
  ScopedEnv env;
  // The lone byte E9 is not valid UTF-8, so the path must pass through as raw bytes.
  fs::path odd = tmp.path() / "caf\xe9";
  env.set("LOCALAPPDATA", odd.c_str());
  EXPECT_EQ(core_dir().value(), odd / "Korvik" / "native" / "core");
  EXPECT_TRUE(fs::is_directory(odd / "Korvik" / "native" / "core"));
}

}  // namespace
}  // namespace korvik::paths
