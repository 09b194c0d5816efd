/*
 * Checks TrustStore and its helpers against real files: account ids, timestamps, the list of
 * phones kept for each account, and the host key. The TrustFolder fixture gives each test a folder
 * of its own, and tests write or read raw bytes there, so format and modes are checked without
 * relying on the store's own reading. The last tests make changes from several threads and create
 * the host key from several processes, where no change may be lost and one key must win.
 */
#include "link/trust.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/codec/base64.h"

namespace korvik::link {
namespace {

namespace fs = std::filesystem;

// The process id and the test name are part of the root's name, so tests running side by side do
// not share files. The store's folder lies two levels below the root and is not made here, which
// lets a test see the store create it.
class TrustFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("korvik-trust-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an ended run with the same process id would otherwise hand its files to
    // this test.
    fs::remove_all(root_);
    folder_ = root_ / "data" / "link";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Replaces the file without using the store. The stream is a temporary, so the bytes are flushed
  // and the file is closed before the method returns.
  void write(const std::string& name, const std::string& bytes) {
    fs::create_directories(folder_);
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
  }
  // A file that cannot be opened reads as an empty string, so a comparison with expected text
  // fails without an exception.
  std::string read(const std::string& name) {
    std::ifstream f(folder_ / name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps the nine permission bits and drops the file type, so files and folders compare with
    // plain modes such as 0600 and 0700.
    return st.st_mode & 0777;
  }

  fs::path root_;
  fs::path folder_;
};

// All bytes are equal, so a test can name a key by one number and build it again to compare.
crypto::Bytes32 key_of(std::uint8_t fill) {
  crypto::Bytes32 k;
  k.fill(fill);
  return k;
}

TEST(TrustAccountId, Rule) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The limit is 128 characters. A dot passes in the middle and at the end but not in front. The
  // id becomes part of a file name, where a slash would lead into another folder.
  Case cases[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {".hidden", false},
      {"a/b", false},
      {"a b", false},
      {"user-1.x_Y", true},
      {"a.", true},
      {"é", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trust::is_valid_account_id(c.id), c.ok) << c.id;
    // The constructor takes a bad id without an error; load reports it. The folder does not exist,
    // yet the answer is the id error and not the empty list that a missing file gives.
    TrustStore store("/nonexistent", c.id);
    if (!c.ok) {
      auto r = store.load();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "bad account id");
      EXPECT_EQ(r.error().kind, TrustErrorKind::InvalidInput);
    }
  }
}

TEST(TrustTimestamps, ParseAndFormat) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> seconds;
  };
  // Day 32 is refused, but the day is not checked against its month: 30 February 2024 runs on past
  // the 29th to 1 March, 1709251200. Second 60 rolls over in the same way, here to 1483228800, the
  // first second of 2017. A fraction is cut off, even an empty one after the dot, and the text has
  // to end with a capital Z.
  Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2024-02-30T00:00:00Z", 1709251200},  // = 2024-03-01
      {"2024-03-01T00:00:00Z", 1709251200},
      {"2016-12-31T23:59:60Z", 1483228800},
      {"2001-09-09T01:46:40.123456Z", 1000000000},
      {"2001-09-09T01:46:40.Z", 1000000000},
      {"2001-09-09T01:46:40+00:00", std::nullopt},
      {"2001-09-09T01:46:40", std::nullopt},
      {"2001-09-09T01:46:40Zx", std::nullopt},
      {"2001-13-09T01:46:40Z", std::nullopt},
      {"2001-09-32T01:46:40Z", std::nullopt},
      {"2001-09-09T24:00:00Z", std::nullopt},
      {"2001-09-09T01:60:00Z", std::nullopt},
      {"2001-09-09t01:46:40Z", std::nullopt},
      {"2001-9-09T01:46:40Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(trust::parse_utc_timestamp(c.text), c.seconds) << c.text;

  struct Out {
    std::uint64_t seconds;
    const char* text;
  };
  // Times past the end of year 9999 are held at that last second, since a fifth digit would not
  // fit the year. 1709251199 is one second before 1 March 2024 and so falls on the leap day.
  Out outs[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1709251199, "2024-02-29T23:59:59Z"},
      {trust::kLastSecond, "9999-12-31T23:59:59Z"},
      {trust::kLastSecond + 1, "9999-12-31T23:59:59Z"},
      {18446744073709551615ull, "9999-12-31T23:59:59Z"},
  };
  for (const auto& o : outs) EXPECT_EQ(trust::format_utc_timestamp(o.seconds), o.text);
  // The round trip is made at the epoch, on the leap day of 2000, at the start of 2100 and at the
  // last second of 9999.
  for (std::uint64_t s : {0ull, 951782400ull, 4102444800ull, 253402300799ull})
    EXPECT_EQ(trust::parse_utc_timestamp(trust::format_utc_timestamp(s)), s);
}

TEST_F(TrustFolder, LoadErrorsAndSkippedEntries) {
  TrustStore store(folder_, "acct");
  EXPECT_EQ(store.load().value(), std::vector<TrustedPhone>{});  // missing file

  struct Case {
    std::string file;
    std::string error;  // empty: loads
  };
  const std::string good_key = codec::base64_encode(key_of(1));
  // The second argument is pasted in as raw JSON, so a row can give a number or, with its own
  // quotes, a timestamp.
  auto entry = [&](std::string key, std::string paired) {
    return R"({"key":")" + key + R"(","device_id":"d","name":"n","paired_at":)" + paired + "}";
  };
  // The error text tells how far reading came: not valid JSON, no phones list, or an entry that
  // does not fit. Under a good key one bad field fails the whole load. paired_at may be a count of
  // seconds or a UTC timestamp, and the last row mixes both.
  Case cases[] = {
      {"[]", "phones"},
      {"", "trusted file"},
      {"{", "trusted file"},
      {R"({"version":2})", "phones"},
      {R"({"phones":[)" + entry(good_key, "-1") + "]}", "phone entry"},
      {R"({"phones":[)" + entry(good_key, "1.5") + "]}", "phone entry"},
      {R"({"phones":[)" + entry(good_key, R"("2024-01-01T00:00:00+01:00")") + "]}", "phone entry"},
      {R"({"phones":[{"key":")" + good_key + R"(","name":"n","paired_at":1}]})", "phone entry"},
      {R"({"phones":[)" + entry(good_key, "5") + "," +
           entry(good_key, R"("2024-01-01T00:00:00.5Z")") + "]}",
       ""},
  };
  for (const auto& c : cases) {
    write("trusted-clients.acct", c.file);
    auto r = store.load();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.file << ": " << r.error().text();
      EXPECT_EQ(r->size(), 2u);  // duplicates are kept on load
    } else {
      ASSERT_FALSE(r) << c.file;
      EXPECT_EQ(r.error().text(), c.error) << c.file;
      EXPECT_EQ(r.error().kind, TrustErrorKind::InvalidData);
    }
  }

  // Bad keys are skipped, the rest load; a bad key with bad fields is skipped too.
  std::string unpadded = good_key.substr(0, good_key.size() - 1);
  // A 32-byte key encodes to 44 characters ending in one "=", which unpadded has lost. short_key
  // is well-formed base64 but holds one byte too few.
  std::string short_key = codec::base64_encode(std::string(31, 'k'));
  write("trusted-clients.acct", R"({"phones":[)" + entry("@@@", "1") + "," + entry(unpadded, "1") +
                                    "," + entry(short_key, "1") + ",7," +
                                    R"({"key":"bad","paired_at":-1},)" + entry(good_key, "3") +
                                    "]}");
  // Of six entries only the last is left. The key decides first: paired_at -1 is passed over here
  // under a bad key, while under a good key it failed the load above.
  auto r = store.load();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (TrustedPhone{key_of(1), "d", "n", 3}));
}

TEST_F(TrustFolder, SaveWritesSortedPrettyDocumentPrivately) {
  TrustStore store(folder_, "acct");
  // Key text order differs from raw byte order: 0xfb.. encodes as "+..", 0x00.. as "AA..".
  ASSERT_TRUE(store.save({{key_of(0x00), "d0", "Zoë", 0}, {key_of(0xfb), "d1", "b", 86400}}));
  // The layout is fixed: two-space indent, members in this order and no newline at the end. The ë
  // is written as UTF-8 and not as an escape, and 86400 seconds print as 2 January 1970.
  const std::string want = "{\n  \"version\": 2,\n  \"phones\": [\n    {\n      \"key\": \"" +
                           codec::base64_encode(key_of(0xfb)) +
                           "\",\n      \"device_id\": \"d1\",\n      \"name\": \"b\",\n"
                           "      \"paired_at\": \"1970-01-02T00:00:00Z\"\n    },\n    {\n"
                           "      \"key\": \"" +
                           codec::base64_encode(key_of(0)) +
                           "\",\n      \"device_id\": \"d0\",\n      \"name\": \"Zoë\",\n"
                           "      \"paired_at\": \"1970-01-01T00:00:00Z\"\n    }\n  ]\n}";
  EXPECT_EQ(read("trusted-clients.acct"), want);
  EXPECT_EQ(mode_of(folder_ / "trusted-clients.acct"), 0600u);
  // Neither folder existed before the save, so the modes are those the store gave them, the parent
  // included.
  EXPECT_EQ(mode_of(folder_), 0700u);
  EXPECT_EQ(mode_of(folder_.parent_path()), 0700u);
  // An empty list is written as a document with no phones; the file is not removed.
  ASSERT_TRUE(store.save({}));
  EXPECT_EQ(read("trusted-clients.acct"), "{\n  \"version\": 2,\n  \"phones\": []\n}");
  // No temporary file is left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder_)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(TrustFolder, UpsertAndRemove) {
  TrustStore store(folder_, "acct");
  // key_of(7) is given twice. After the upsert a single entry is left for it, with the new values,
  // so the three given here become two.
  ASSERT_TRUE(store.save(
      {{key_of(7), "a", "old", 1}, {key_of(9), "x", "x", 1}, {key_of(7), "b", "old2", 2}}));
  ASSERT_TRUE(store.upsert_phone({key_of(7), "c", "new", 3}));
  auto phones = store.load().value();
  ASSERT_EQ(phones.size(), 2u);
  // Sorted: key_of(7) encodes as "BwcH..", key_of(9) as "CQkJ..".
  EXPECT_EQ(phones[0], (TrustedPhone{key_of(7), "c", "new", 3}));
  EXPECT_EQ(phones[1].key, key_of(9));

  const auto path = folder_ / "trusted-clients.acct";
  const auto before = fs::last_write_time(path);
  const auto bytes = read("trusted-clients.acct");
  // Without the pause a rewrite could fall within the same clock tick as the first write and leave
  // the time unchanged.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Removing a key that is not in the list succeeds and leaves the file untouched, in time as well
  // as in content.
  ASSERT_TRUE(store.remove_phone(key_of(42)));
  EXPECT_EQ(fs::last_write_time(path), before);
  EXPECT_EQ(read("trusted-clients.acct"), bytes);

  ASSERT_TRUE(store.remove_phone(key_of(7)));
  EXPECT_EQ(store.load().value().size(), 1u);

  // A load failure writes nothing.
  write("trusted-clients.acct", "garbage");
  // The change starts from the stored list, so the caller gets the error that load gives for this
  // file.
  EXPECT_EQ(store.upsert_phone({key_of(1), "d", "n", 0}).error().text(), "trusted file");
  EXPECT_EQ(read("trusted-clients.acct"), "garbage");
}

// A change reads the whole list, alters it and writes it back. Unless the three steps run as one,
// two threads could start from the same list and the later save would drop the other's phone.
TEST_F(TrustFolder, ConcurrentChangesInOneProcessAreNotLost) {
  TrustStore store(folder_, "acct");
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      // Each thread has a store of its own for the same account, so whatever keeps the changes in
      // turn has to be shared across the process and cannot belong to one store.
      TrustStore own(folder_, "acct");
      ASSERT_TRUE(own.upsert_phone({key_of(static_cast<std::uint8_t>(i)), "d", "n", 0}));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(store.load().value().size(), 16u);

  threads.clear();
  // Eight even keys, 0 to 14, go while eight new ones, 16 to 23, arrive: 16 - 8 + 8 leaves 16, the
  // odd keys below 16 and the new ones. The loop variable is captured by value because it changes
  // while the threads run.
  for (int i = 0; i < 16; i += 2)
    threads.emplace_back(
        [&, i] { ASSERT_TRUE(store.remove_phone(key_of(static_cast<std::uint8_t>(i)))); });
  for (int i = 16; i < 24; ++i)
    threads.emplace_back([&, i] {
      ASSERT_TRUE(store.upsert_phone({key_of(static_cast<std::uint8_t>(i)), "d", "n", 0}));
    });
  for (auto& t : threads) t.join();
  auto phones = store.load().value();
  EXPECT_EQ(phones.size(), 16u);
  for (const auto& p : phones) EXPECT_TRUE(p.key[0] % 2 == 1 || p.key[0] >= 16);
}

TEST_F(TrustFolder, HostKeyCreatedOnceAndKept) {
  TrustStore store(folder_, "acct");
  auto first = store.load_or_create_host_key();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(mode_of(folder_ / "host-key.acct"), 0600u);
  // The file holds the bare bytes of the key, with no encoding around them.
  EXPECT_EQ(read("host-key.acct"), std::string(first->begin(), first->end()));
  EXPECT_EQ(store.load_or_create_host_key().value(), *first);
  // Another account in the same folder gets a key of its own.
  EXPECT_NE(TrustStore(folder_, "other").load_or_create_host_key().value(), *first);

  // At 33 bytes the file is one too long for a key. It is reported as an error and kept as it is,
  // not replaced by a new key.
  write("host-key.bad", std::string(33, 'k'));
  auto bad = TrustStore(folder_, "bad").load_or_create_host_key();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "host key");
  EXPECT_EQ(read("host-key.bad"), std::string(33, 'k'));
}

// A lock in memory does not reach from one forked process to another, so the agreement has to come
// through the file system.
TEST_F(TrustFolder, TwoProcessesCreatingTheHostKeyAgree) {
  constexpr int kProcs = 6;
  int pipes[kProcs][2];
  pid_t pids[kProcs];
  for (int i = 0; i < kProcs; ++i) {
    ASSERT_EQ(::pipe(pipes[i]), 0);
    pids[i] = ::fork();
    ASSERT_GE(pids[i], 0);
    // The child reports its key through the pipe and leaves with _exit, which skips the exit
    // handlers it inherited. Without that exit it would go on with the loop and fork children of
    // its own.
    if (pids[i] == 0) {
      auto key = TrustStore(folder_, "race").load_or_create_host_key();
      if (key) (void)!::write(pipes[i][1], key->data(), key->size());
      ::_exit(key ? 0 : 1);
    }
    ::close(pipes[i][1]);
  }
  std::set<std::string> keys;
  for (int i = 0; i < kProcs; ++i) {
    int status = 0;
    ::waitpid(pids[i], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char buf[32];
    // The parent closed its write end right after the fork, so if a child wrote nothing this
    // returns 0 instead of blocking. The 32 bytes fit in the pipe's buffer, so the child could
    // exit before anyone read them.
    EXPECT_EQ(::read(pipes[i][0], buf, 32), 32);
    ::close(pipes[i][0]);
    keys.insert(std::string(buf, 32));
  }
  // One element means that all six processes returned the same key; the file has to hold it too,
  // so no process was given a key that another then replaced.
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_EQ(read("host-key.race"), *keys.begin());
}

}  // namespace
}  // namespace korvik::link
