/*
 * Covers the way from a shell's reported folder to what is shown for it: decoding the file URL,
 * shortening the path under the home folder, finding the git branch and limiting how often the
 * branch is read. The branch tests work on a small repository and a worktree folder in a temporary
 * directory, and write the HEAD or .git file themselves before each lookup. The cache takes the
 * time as an argument, so its test moves the clock without waiting.
 */
#include "model/shell/cwd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <sys/stat.h>

#include "testing/temp_folder.h"

namespace korvik::cwd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Cwd, Osc7UrlsToLocalPaths) {
  struct Case {
    const char* url;
    std::optional<std::string> path;
  };
  // An empty host, localhost and the machine's own name are accepted whatever their case, but the
  // scheme must be in lower case. Broken escapes stay as text, so %41%4 becomes A%4, and a decoded
  // byte that is not UTF-8 becomes U+FFFD.
  const Case cases[] = {
      {"file://myhost/home/bob/My%20Documents", "/home/bob/My Documents"},
      {"file:///tmp/x", "/tmp/x"},
      {"file://LOCALHOST/tmp", "/tmp"},
      {"file://MyHost/srv", "/srv"},
      {"file://otherhost/home/bob", std::nullopt},  // never another machine's path
      {"file://myhost", std::nullopt},
      {"File://myhost/x", std::nullopt},
      {"file:/", std::nullopt},
      {"file:///%41%4", "/A%4"},
      {"file:///%zz%E2%82%AC", "/%zz\u20ac"},
      {"file:///a%FFb", "/a\ufffdb"},
  };
  for (const auto& c : cases) EXPECT_EQ(osc7_url_to_path(c.url, "myhost"), c.path) << c.url;
}

TEST(Cwd, DisplayPaths) {
  struct Case {
    std::optional<std::string> path, explicit_text, home;
    std::optional<DisplayPath> shown;
  };
  // Home matches only at a folder boundary and with exact case, so /home/bobby stays whole; a
  // slash at its end doesn't matter, and a home of "//" shortens nothing. Explicit text wins over
  // the path and sets the flag to false.
  const Case cases[] = {
      {"/home/bob/src", std::nullopt, "/home/bob/", DisplayPath{"~/src", true}},
      {"/home/bob", std::nullopt, "/home/bob", DisplayPath{"~", true}},
      {"/home/bobby", std::nullopt, "/home/bob", DisplayPath{"/home/bobby", true}},
      {"/home/BOB/src", std::nullopt, "/home/bob", DisplayPath{"/home/BOB/src", true}},
      {"/x", std::nullopt, "//", DisplayPath{"/x", true}},
      {"/x", "build", "/home/bob", DisplayPath{"build", false}},
      {std::nullopt, std::nullopt, "/home/bob", std::nullopt},
      {"/x", std::nullopt, std::nullopt, DisplayPath{"/x", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(display_path(c.path, c.explicit_text, c.home), c.shown);
}

class GitBranchTest : public ::testing::Test {
 protected:
  // Makes the folders only. Neither repo/.git/HEAD nor wt/.git exists yet, so a test has to write
  // the one it looks up.
  void SetUp() override {
    root = temp.path();
    fs::create_directories(root / "repo/.git");
    fs::create_directories(root / "repo/src/deep");
    fs::create_directories(root / "repo/.git/worktrees/feature");
    fs::create_directories(root / "wt");
  }
  void write(const fs::path& p, const std::string& text) {
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the lookup reads it. Binary mode keeps the line breaks as given.
    std::ofstream(p, std::ios::binary) << text;
  }
  testing::TempFolder temp{"korvik-git"};
  fs::path root;
};

TEST_F(GitBranchTest, ReadsHeadsAndGitdirFiles) {
  struct Case {
    std::string head;
    std::optional<std::string> branch;
  };
  // Only refs under refs/heads name a branch. A bare hash of 40 or 64 hex digits is shown by its
  // first seven; 39 digits count as garbage.
  const Case cases[] = {
      {"ref: refs/heads/main\n", "main"},  {"ref:   refs/heads/feature/x  ", "feature/x"},
      {"ref: refs/tags/v1", std::nullopt}, {std::string(40, 'a'), "aaaaaaa"},
      {std::string(64, 'F'), "FFFFFFF"},   {std::string(39, 'a'), std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    write(root / "repo/.git/HEAD", c.head);
    // Starts two folders below the repository, so the lookup has to climb to find .git.
    EXPECT_EQ(git_branch((root / "repo/src/deep").string()), c.branch) << c.head;
  }
  write(root / "repo/.git/worktrees/feature/HEAD", "ref: refs/heads/feature\n");
  // In a worktree .git is a file. The line before "gitdir:" is skipped, the space and carriage
  // return at the end are trimmed, and the relative path is resolved from the folder that holds
  // the file.
  write(root / "wt/.git", "not this line\r\ngitdir: ../repo/.git/worktrees/feature \r\n");
  EXPECT_EQ(git_branch((root / "wt").string()), "feature");
  EXPECT_EQ(git_branch(root.string()), std::nullopt);
  EXPECT_EQ(git_branch("relative/path"), std::nullopt);
}

// A planted HEAD must neither hang nor exhaust memory: the lookup runs on a thread of
// its own here, so a fault fails the test instead of stalling it.
TEST_F(GitBranchTest, HostileHeadFilesAreRefusedAtOnce) {
  const fs::path head = root / "repo/.git/HEAD";
  const fs::path dot_git = root / "wt/.git";
  // Begins with a valid ref, so the refusal must come from the size and not from the content.
  std::string big = "ref: refs/heads/main\n" + std::string(1 << 20, ' ');
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string directory;
  };
  // Opening a FIFO to read normally blocks until a writer appears, and /dev/zero never ends;
  // either would hold up a plain read for good.
  const Case cases[] = {
      {"HEAD linked to /dev/zero", [&] { fs::create_symlink("/dev/zero", head); }, "repo"},
      {"HEAD a FIFO", [&] { ASSERT_EQ(::mkfifo(head.c_str(), 0600), 0); }, "repo"},
      {"HEAD a folder", [&] { fs::create_directory(head); }, "repo"},
      {"HEAD of 1 MiB", [&] { write(head, big); }, "repo"},
      {".git a FIFO", [&] { ASSERT_EQ(::mkfifo(dot_git.c_str(), 0600), 0); }, "wt"},
      {".git linked to /dev/zero", [&] { fs::create_symlink("/dev/zero", dot_git); }, "wt"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case planted. A symlink is removed itself, not its target.
    fs::remove_all(head);
    fs::remove_all(dot_git);
    c.plant();
    // If the wait times out, the detached thread outlives the test body, so it shares ownership of
    // the promise and holds its own copy of the path.
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto result = done->get_future();
    std::thread([done, dir = (root / c.directory).string()] {
      done->set_value(git_branch(dir));
    }).detach();
    // Measured well under a millisecond; the bound leaves room for a loaded machine.
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready) << c.name;
    EXPECT_EQ(result.get(), std::nullopt) << c.name;
  }
  fs::remove_all(head);
  // Padding alone is no reason to refuse: these 1021 bytes are still read.
  write(head, "ref: refs/heads/main\n" + std::string(1000, '\n'));
  EXPECT_EQ(git_branch((root / "repo").string()), "main") << "a small HEAD still reads";
}

TEST(Cwd, BranchCacheReadsAtMostEveryTwoSeconds) {
  BranchCache cache;
  auto t0 = BranchCache::Clock::time_point{} + std::chrono::hours(1);
  // The first lookup asks the caller to read and counts that read as running until store()
  // delivers the branch.
  auto first = cache.lookup("/r", t0);
  EXPECT_TRUE(first.start_read);
  EXPECT_FALSE(cache.lookup("/r", t0).start_read) << "one read at a time";
  cache.store("/r", "main", t0);
  EXPECT_FALSE(cache.lookup("/r", t0).start_read);
  auto soon = cache.lookup("/r", t0 + std::chrono::milliseconds(1900));
  EXPECT_FALSE(soon.start_read);
  EXPECT_EQ(soon.branch, "main");
  // At exactly two seconds the entry is old enough for a new read. No store follows, and at three
  // seconds no second read is asked for.
  EXPECT_TRUE(cache.lookup("/r", t0 + std::chrono::seconds(2)).start_read);
  EXPECT_FALSE(cache.lookup("/r", t0 + std::chrono::seconds(3)).start_read);
}

}  // namespace
}  // namespace korvik::cwd
