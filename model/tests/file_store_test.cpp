/*
 * Checks how small files are replaced as a whole and how unreadable ones are moved aside, using
 * real folders. A write first fills a temporary sibling, named by one of three rules, and then
 * renames it over the target. The tests therefore count folder entries after success and failure
 * to catch leftovers. Quarantine renames the bad file to a name with a time stamp, adding a number
 * when that name is taken.
 */
#include "model/file_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_folder.h"

namespace korvik::file_store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

TEST(FileStore, TemporaryNamesFollowTheWritersRule) {
  const std::string pid = std::to_string(::getpid());
  std::atomic<std::uint64_t> counter{0};
  // The counter belongs to the caller and is used by reference, so separate TempName values built
  // on it do not repeat a number.
  TempName counted = TempName::pid_and_counter(counter);
  EXPECT_EQ(counted.next_path("/d/settings.json"), fs::path("/d/settings.json.tmp" + pid + "-0"));
  EXPECT_EQ(counted.next_path("/d/settings.json"), fs::path("/d/settings.json.tmp" + pid + "-1"));
  // Without a counter the name is the same on each call within a process.
  EXPECT_EQ(TempName::pid_only().next_path("/d/ui-state.json"),
            fs::path("/d/ui-state.json.tmp" + pid));
  EXPECT_EQ(TempName::append_tmp().next_path("/d/render.json"), fs::path("/d/render.json.tmp"));
}

TEST(FileStore, WritesWholeFileIntoMissingFolders) {
  TempFolder tmp;
  fs::path target = tmp.path() / "a" / "b" / "settings.json";
  std::atomic<std::uint64_t> counter{0};
  ASSERT_TRUE(write_atomically(target, "{\"x\":1}", TempName::pid_and_counter(counter), true));
  ASSERT_TRUE(write_atomically(target, "{\"x\":2}", TempName::pid_and_counter(counter), true));
  EXPECT_EQ(read_file(target), "{\"x\":2}");
  // Each write took one number, although each had its own TempName.
  EXPECT_EQ(counter.load(), 2u);
  // The single entry is settings.json itself, so no temporary file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);
}

TEST(FileStore, PrivateFilesAreForTheUserOnly) {
  TempFolder tmp;
  fs::path target = tmp.path() / "session.json";
  ASSERT_TRUE(
      write_atomically(target, "secret", TempName::append_tmp(), false, FileAccess::Private));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for anyone
  // else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileStore, FailedRenameLeavesTargetAndNoTemporaryFile) {
  TempFolder tmp;
  // A non-empty folder in the target's place makes the rename fail.
  fs::path target = tmp.path() / "links.json";
  fs::create_directories(target / "inside");
  auto result = write_atomically(target, "new", TempName::pid_only(), false);
  ASSERT_FALSE(result);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  // The one entry left is the links.json folder, so the temporary file was removed after the
  // failed rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(FileStore, ParentThatIsAFileFailsBeforeWriting) {
  TempFolder tmp;
  write_file(tmp.path() / "blocker", "x");
  EXPECT_FALSE(write_atomically(tmp.path() / "blocker" / "render.json", "{}",
                                TempName::append_tmp(), false));
}

TEST(FileStore, QuarantineFindsAFreeName) {
  TempFolder tmp;
  fs::path bad = tmp.path() / "settings.json";
  // A fixed time makes the names collide on purpose, which makes the suffixes predictable.
  const std::uint64_t t = 1700000000;
  write_file(bad, "first");
  auto first = quarantine_at(bad, t);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename(), "settings.json.bad-1700000000");
  EXPECT_FALSE(fs::exists(bad));

  write_file(bad, "second");
  auto second = quarantine_at(bad, t);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "settings.json.bad-1700000000-1");

  write_file(tmp.path() / "settings.json.bad-1700000000-2", "taken");
  write_file(bad, "fourth");
  auto fourth = quarantine_at(bad, t);
  ASSERT_TRUE(fourth);
  // The plain name, -1 and -2 all exist by now, so the search moves on to -3 instead of
  // overwriting one.
  EXPECT_EQ(fourth->filename(), "settings.json.bad-1700000000-3");
  EXPECT_EQ(read_file(*first), "first");
  EXPECT_EQ(read_file(*fourth), "fourth");
}

TEST(FileStore, QuarantineReplacesInvalidNameBytes) {
  TempFolder tmp;
  fs::path bad = tmp.path() / "bad\xff.json";
  write_file(bad, "x");
  auto moved = quarantine_at(bad, 5);
  ASSERT_TRUE(moved);
  // The byte 0xFF is not valid UTF-8, so the new name carries U+FFFD in its place.
  EXPECT_EQ(moved->filename().string(), "bad\xEF\xBF\xBD.json.bad-5");
}

TEST(FileStore, QuarantineOfMissingFileIsAnError) {
  TempFolder tmp;
  auto moved = quarantine(tmp.path() / "absent.json");
  ASSERT_FALSE(moved);
  // Callers can tell a missing file from a failed move.
  EXPECT_TRUE(moved.error().is_not_found());
}

}  // namespace
}  // namespace korvik::file_store
