/*
 * Checks the on-disk store for the client identity, known daemons and slots: exact bytes,
 * permissions, error kinds and message texts. Each test works in a TempFolder of its own and reads
 * the files back directly, so a change in the JSON layout, a file name or a message shows up here.
 * Several failure cases also compare the file with its earlier bytes, since a refused call must
 * leave stored data alone.
 */
#include "remote/remote_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/codec/base64.h"
#include "testing/temp_folder.h"

namespace korvik::remote::remote_store {
namespace {

namespace fs = std::filesystem;
using korvik::testing::read_file;
using korvik::testing::TempFolder;
using korvik::testing::write_file;

Key32 key(std::uint8_t fill) {
  Key32 k{};
  k.fill(fill);
  return k;
}

unsigned mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(RemoteStore, IdentityIsMadeOnceOwnerOnlyAndKeptByteForByte) {
  TempFolder root;
  fs::path dir = root / "a" / "remote";
  // The folder does not exist yet, and the lookups answer "not found" for that instead of failing.
  EXPECT_FALSE(slot_is_known(dir, "fp"));
  EXPECT_EQ(slot_fingerprint({dir}, "s").value(), std::nullopt);
  EXPECT_EQ(find_known_daemon({dir}, "fp").value(), std::nullopt);

  auto first = load_or_create_identity(dir).value();
  fs::path file = dir / "korvik-client-identity.json";
  std::string bytes = read_file(file);
  EXPECT_TRUE(bytes.starts_with("{\n  \"version\": 1,\n  \"private_key\": \"")) << bytes;
  // 43 is the length of 32 bytes in unpadded base64url: 256 bits at 6 bits per character round up
  // to 43.
  EXPECT_EQ(bytes.size(),
            std::string("{\n  \"version\": 1,\n  \"private_key\": \"\"\n}").size() + 43);
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(mode(dir), 0700u);
  // The missing parent is created too, with the same owner-only mode.
  EXPECT_EQ(mode(root / "a"), 0700u);
  auto second = load_or_create_identity(dir).value();
  EXPECT_EQ(second.keypair.public_key, first.keypair.public_key);
  EXPECT_EQ(read_file(file), bytes);
}

TEST(RemoteStore, BadIdentityAndStoreFilesFailWithTheirKindsAndTexts) {
  TempFolder root;
  fs::path file = root / "korvik-client-identity.json";
  using Kind = StoreError::Kind;
  struct Case {
    std::string bytes;
    Kind kind;
    std::string error;  // the text's start
  };
  // 31 bytes encode to 42 valid characters, so this key decodes and is refused for its length
  // alone.
  std::string k31 = codec::base64url_encode(std::string(31, 'k'));
  const Case cases[] = {
      {"{\"version\":1,\"private_key\":\"" + codec::base64url_encode(std::string(32, 'k')) + "=\"}",
       Kind::BadKey, "daemon public key is not base64url"},
      {"{\"version\":1,\"private_key\":\"" + k31 + "\"}", Kind::BadKey,
       "daemon public key is 31 bytes, expected 32"},
      {"nope", Kind::Invalid, file.string() + " is not valid state"},
      {"{\"version\":1,\"version\":1,\"private_key\":\"\"}", Kind::Invalid,
       file.string() + " is not valid state"},
  };
  for (const Case& c : cases) {
    write_file(file, c.bytes);
    auto identity = load_or_create_identity(root.path());
    // Stops the test on an unexpected success, so error() is read only after a failure.
    ASSERT_FALSE(identity) << c.bytes;
    EXPECT_EQ(identity.error().kind, c.kind) << c.bytes;
    EXPECT_TRUE(identity.error().text().starts_with(c.error)) << identity.error().text();
    // A damaged identity is reported and kept; writing a new one over it would change the client's
    // key.
    EXPECT_EQ(read_file(file), c.bytes);
  }
  // An empty key is no key: a new one is made.
  write_file(file, "{\"version\":7,\"private_key\":\"\"}");
  EXPECT_TRUE(load_or_create_identity(root.path()));
  EXPECT_NE(read_file(file), "{\"version\":7,\"private_key\":\"\"}");

  fs::path slots = root / "korvik-slots.json";
  // On a cut-off file the yes/no lookup answers false, while recording a slot must fail rather
  // than start afresh and lose the old entries.
  write_file(slots, "{");
  EXPECT_FALSE(slot_is_known(root.path(), "fp"));
  auto recorded = record_slot({root.path()}, "s", "fp");
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().kind, Kind::Invalid);
  EXPECT_TRUE(recorded.error().text().starts_with(slots.string() + " is not valid state: "))
      << recorded.error().text();
  EXPECT_EQ(read_file(slots), "{");
}

TEST(RemoteStore, DaemonsAndSlotsAreWrittenSortedAndPinned) {
  TempFolder root;
  KnownDaemonStore daemons{root.path()};
  SlotStore slots{root.path()};
  // Seeds a foreign version, an unknown member and an old "z". The next writes bring back version
  // 1, drop "extra", replace "z" and sort the slots by name.
  write_file(root / "korvik-slots.json", R"({"slots":{"z":"fp-old"},"extra":[1],"version":7})");
  ASSERT_TRUE(record_slot(slots, "b", "fp-b"));
  ASSERT_TRUE(record_slot(slots, "z", "fp-z"));
  EXPECT_EQ(
      read_file(root / "korvik-slots.json"),
      "{\n  \"version\": 1,\n  \"slots\": {\n    \"b\": \"fp-b\",\n    \"z\": \"fp-z\"\n  }\n}");
  EXPECT_TRUE(slot_is_known(root.path(), "fp-z"));
  // The lookup goes by the fingerprints now stored: a replaced one is forgotten, and a slot's name
  // does not count as one.
  EXPECT_FALSE(slot_is_known(root.path(), "fp-old"));
  EXPECT_FALSE(slot_is_known(root.path(), "z"));
  EXPECT_EQ(slot_fingerprint(slots, "b").value(), "fp-b");

  ASSERT_TRUE(remember_daemon(daemons, "Mac", key(1)));
  // The same key has the same fingerprint, so the second call renames the entry.
  ASSERT_TRUE(remember_daemon(daemons, "Mac renamed", key(1)));
  std::string fp = mux::mux_key_fingerprint(key(1));
  EXPECT_EQ(find_known_daemon(daemons, fp).value(), key(1));
  PlainDaemons loaded = load_known_daemons(root / "korvik-known-daemons.json").value();
  EXPECT_EQ(loaded.daemons.at(fp).name, "Mac renamed");
  EXPECT_EQ(serialize_daemons({1, {}}), "{\n  \"version\": 1,\n  \"daemons\": {}\n}");

  // Another key under a recorded fingerprint is refused and nothing changes.
  loaded.daemons.at(fp).public_key = codec::base64url_encode(std::string(32, '\x02'));
  ASSERT_TRUE(write_atomically(root / "korvik-known-daemons.json", serialize_daemons(loaded)));
  std::string before = read_file(root / "korvik-known-daemons.json");
  EXPECT_EQ(remember_daemon(daemons, "Mac", key(1)).error(),
            (StoreError{StoreError::Kind::Collision, "known daemon fingerprint collision"}));
  EXPECT_EQ(read_file(root / "korvik-known-daemons.json"), before);
  for (const auto& entry : fs::directory_iterator(root.path()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(RemoteStore, WritesWithoutTheFolderOrOverAFolderFailCleanly) {
  TempFolder root;
  // Unlike the identity, a slot is not given a new folder. The error names the temporary file,
  // because that is the first write to fail.
  auto missing = record_slot({root / "none"}, "s", "fp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StoreError::Kind::Unwritable);
  EXPECT_TRUE(missing.error().text().starts_with("could not write " + (root / "none").string() +
                                                 "/korvik-slots.tmp"))
      << missing.error().text();
  // A folder that is not empty stands at the target path, so the temporary file can be written but
  // not renamed over it.
  fs::create_directories(root / "korvik-slots.json" / "inside");
  auto replaced = write_atomically(root / "korvik-slots.json", "{}");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind, StoreError::Kind::Unwritable);
  EXPECT_TRUE(replaced.error().text().starts_with("could not replace " +
                                                  (root / "korvik-slots.json").string()));
  // The target is a folder and is not counted, so zero regular files means the temporary file was
  // removed after the failed rename.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(root.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 0u);
}

}  // namespace
}  // namespace korvik::remote::remote_store
