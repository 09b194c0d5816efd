/*
 * Runs the state folder code on real temporary directories: name checks, folder and file modes,
 * the size limit, atomic writes, and the device key and session file that live there. Most tests
 * get a folder from open_dir, pass it to the calls under test, then look at the disk to confirm
 * what was left behind. Errors are compared whole where their text is fixed, and by prefix where a
 * reason from the system follows.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/device_identity.h"
#include "core/session_file.h"
#include "core/state_files.h"
#if __has_include("testing/temp_folder.h")
#include "testing/temp_folder.h"
#else
#include "model/tests/temp_folder.h"
#endif

namespace korvik {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Keeps the permission bits and masks off the file type. If stat fails, the zeroed struct yields
// 0, so the caller's comparison fails as well instead of reading leftover memory.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Accepted and refused names for resolve, which is given a folder that the test never creates. The
// refused ones share one fixed error, whichever part of the rule they break.
TEST(StateFiles, NameRule) {
  struct Case {
    std::string_view name;
    bool ok;
  };
  const Case cases[] = {
      {"a", true},
      {"device.key", true},
      {"tickets/abc", true},
      {"tickets/tickets", true},
      {"9-x_y.z", true},
      {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), true},
      {"", false},
      {"Device.key", false},
      {"-a", false},
      {".a", false},
      {"a/b", false},
      {"tickets", false},
      {"tickets/", false},
      {"tickets/.a", false},
      {"tickets/a/b", false},
      {"a b", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},  // 65
  };
  StateDir dir{"/state"};
  for (const auto& c : cases) {
    auto path = state_files::resolve(dir, c.name);
    EXPECT_EQ(path.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(path.error(), CoreErr("invalid_params", "invalid state file name"));
    }
  }
  EXPECT_EQ(state_files::resolve(dir, "tickets/abc").value(), fs::path("/state/tickets/abc"));
  // As a bare name inside the folder "tickets" is allowed, which is why "tickets/tickets"
  // resolves. At the top level resolve refuses it, because there it is the folder itself.
  EXPECT_TRUE(state_files::is_ticket_name("tickets"));
}

TEST(StateFiles, ReadWriteRemove) {
  TempFolder tmp;
  // One call makes the missing parent "a", then "core" and its "tickets" folder. The modes are
  // checked because these folders hold keys and tokens.
  auto dir = state_files::open_dir(tmp.path() / "a" / "core").value();
  EXPECT_EQ(mode_of(tmp.path() / "a" / "core"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a" / "core" / "tickets"), 0700u);

  struct Case {
    std::size_t size;
    bool ok;
  };
  // The limit is inclusive: 1048576 bytes are read and 1048577 are refused. Size 0 matters too,
  // since an empty file must come back as an empty string and not as an absent file.
  for (auto [size, ok] : {Case{0, true}, Case{1048576, true}, Case{1048577, false}}) {
    testing::write_file(dir->root / "machine.json", std::string(size, 'x'));
    auto got = state_files::read(*dir, "machine.json");
    EXPECT_EQ(got.has_value(), ok) << size;
    if (ok) {
      EXPECT_EQ((*got)->size(), size);
    } else {
      EXPECT_EQ(got.error(),
                CoreErr("io", (dir->root / "machine.json").string() + ": file too large"));
    }
  }
  // A missing file is a success that holds nullopt, so callers can tell "nothing stored" from a
  // failed read.
  EXPECT_EQ(state_files::read(*dir, "absent").value(), std::nullopt);

  // The last argument chooses between replacing (false) and exclusive creation (true).
  auto written = state_files::write_atomically(*dir, "tickets/t1", "secret", false).value();
  EXPECT_TRUE(written.created);
  EXPECT_EQ(written.path, dir->root / "tickets" / "t1");
  EXPECT_EQ(mode_of(written.path), 0600u);
  EXPECT_EQ(state_files::write_json(*dir, "tickets/t1", "second").value(), written.path);
  EXPECT_EQ(testing::read_file(written.path), "second");
  // Exclusive writes never replace.
  auto again = state_files::write_atomically(*dir, "tickets/t1", "third", true).value();
  // Losing an exclusive write is no error. The call still yields a value, and created being false
  // tells the caller that the earlier content stands.
  EXPECT_FALSE(again.created);
  EXPECT_EQ(testing::read_file(written.path), "second");
  // By now one write has created the file, one has replaced it and one has been turned down; none
  // may leave its temporary file in the folder.
  for (const auto& entry : fs::directory_iterator(dir->root / "tickets"))
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos);

  // True means the file is gone afterwards, not that this call deleted it, so removing twice
  // succeeds twice.
  EXPECT_TRUE(state_files::remove(*dir, "tickets/t1"));
  EXPECT_TRUE(state_files::remove(*dir, "tickets/t1"));  // already gone
  EXPECT_FALSE(fs::exists(written.path));
}

// A FIFO in a state file's place is refused at once instead of hanging the core call, and
// a folder opened to others is closed again on the next start, "tickets" as "core".
TEST(StateFiles, HostilePlacesAreRefusedOrClosed) {
  TempFolder tmp;
  auto dir = state_files::open_dir(tmp.path() / "core").value();
  ASSERT_EQ(::mkfifo((dir->root / "session.json").c_str(), 0600), 0);
  std::promise<std::expected<std::optional<std::string>, CoreErr>> done;
  auto result = done.get_future();
  // Opening a FIFO for reading normally blocks until a writer appears. The read therefore gets its
  // own thread, and the test waits on the future with a time limit.
  std::thread reader([&] { done.set_value(state_files::read(*dir, "session.json")); });
  const bool waited = result.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
  // Opening the write end wakes a reader stuck in open, and closing it gives that reader end of
  // file, so the join below can return. O_NONBLOCK keeps this open from blocking in turn when no
  // reader is there.
  if (waited) ::close(::open((dir->root / "session.json").c_str(), O_WRONLY | O_NONBLOCK));
  reader.join();
  // Asserted only after the join: ASSERT returns from the test, and destroying a thread that is
  // still joinable ends the whole process.
  ASSERT_FALSE(waited) << "the read waited for a writer";
  const auto got = result.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            CoreErr("io", (dir->root / "session.json").string() + ": not a regular file"));
  fs::remove(dir->root / "session.json");

  // Appending "" to the root still names the root, so the loop opens both folders to others.
  for (const char* folder : {"", "tickets"})
    ASSERT_EQ(::chmod((dir->root / folder).c_str(), 0755), 0);
  // Opening an existing folder again is what narrows 0755 back to 0700. The earlier dir stays
  // usable because the paths do not change.
  ASSERT_TRUE(state_files::open_dir(tmp.path() / "core"));
  EXPECT_EQ(mode_of(dir->root), 0700u);
  EXPECT_EQ(mode_of(dir->root / "tickets"), 0700u);
}

TEST(StateFiles, FailuresNameTheTarget) {
  TempFolder tmp;
  // A regular file stands where a parent folder is needed, so creation must fail. The message
  // names the deepest folder wanted, "tickets", and not the parent that caused the failure.
  testing::write_file(tmp.path() / "file", "x");
  auto dir = state_files::open_dir(tmp.path() / "file" / "core");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code, "io");
  EXPECT_TRUE(dir.error().message.starts_with(
      "mkdir " + (tmp.path() / "file" / "core" / "tickets").string() + ": "))
      << dir.error().message;

  auto ok = state_files::open_dir(tmp.path() / "core").value();
  fs::create_directory(ok->root / "busy");  // a folder in the way of the rename
  // A file cannot be renamed over a folder, so this fails at the last step of the write. The
  // message must give the target's path, not that of the temporary file.
  auto w = state_files::write_atomically(*ok, "busy", "x", false);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message.starts_with("rename " + (ok->root / "busy").string() + ": "))
      << w.error().message;
}

TEST(DeviceKey, CreatedOnceAndChecked) {
  TempFolder tmp;
  auto dir = state_files::open_dir(tmp.path() / "core").value();
  // Eight threads race to create one key. Those that lose must return the winner's bytes, or two
  // callers would hold different keys. Each thread assigns only its own array element, and the
  // elements are read after the joins, so no lock is needed.
  std::array<crypto::SecureKey, 8> keys;
  std::vector<std::thread> threads;
  for (auto& key : keys)
    threads.emplace_back([&] { key = device_identity::load_or_create_key(*dir).value(); });
  for (auto& t : threads) t.join();
  for (auto& key : keys) EXPECT_TRUE(std::ranges::equal(key.span(), keys[0].span()));
  EXPECT_EQ(mode_of(dir->root / "device.key"), 0600u);
  EXPECT_EQ(fs::file_size(dir->root / "device.key"), 32u);
  EXPECT_TRUE(device_identity::public_key(*dir));

  // A key of the wrong length is reported with both sizes and left on disk. Making a new one here
  // would silently change the device's key.
  testing::write_file(dir->root / "device.key", std::string(31, 'k'));
  EXPECT_EQ(device_identity::load_or_create_key(*dir).error(),
            CoreErr("io", "device.key: expected 32 bytes, found 31"));
  EXPECT_EQ(fs::file_size(dir->root / "device.key"), 31u);  // never overwritten
}

TEST(DeviceKey, DeviceName) {
  struct Case {
    std::string configured;
    const char* host;
    std::string want;
  };
  // The configured name is trimmed and cut to 100 characters. If it is blank or not valid UTF-8,
  // the trimmed host name is used, and "Korvik" stands in when that is blank or absent too. In the
  // last case each \xc3 starts a two-byte character that never finishes.
  const Case cases[] = {
      {std::string(150, 'a'), "pc", std::string(100, 'a')},
      {"  Home PC \t", "pc", "Home PC"},
      {"   ", " office ", "office"},
      {"", nullptr, "Korvik"},
      {"", "  ", "Korvik"},
      {std::string(120, '\xc3'), "pc", "pc"},  // not UTF-8
  };
  for (const auto& c : cases)
    EXPECT_EQ(device_identity::device_name_from(
                  c.configured, c.host ? std::optional<std::string>(c.host) : std::nullopt),
              c.want);
  // Each pair of bytes is one character, so 300 bytes go in and 200 come out. A cut at 100 bytes
  // would keep only 50 characters.
  std::string e150, e100;
  for (int i = 0; i < 150; ++i) e150 += "\xc3\xa9";
  for (int i = 0; i < 100; ++i) e100 += "\xc3\xa9";
  CoreConfig config;
  config.device_name = e150;
  EXPECT_EQ(device_identity::device_name(config), e100);  // characters, not bytes
}

TEST(Session, FileForms) {
  struct Case {
    std::string_view bytes;
    std::string_view want;  // "ok" or an error
  };
  // A session may be an object or an array in field order, where the trailing optional fields can
  // be left out. A repeated unknown field is ignored, while a repeated known one is an error. In
  // the last case the object ends at column 43 and a space follows, so the stray x is column 45,
  // counting from one.
  const Case cases[] = {
      {R"({"token":"t","user_id":"u","device_id":"d"})", "ok"},
      {R"({"token":"t","user_id":"u","device_id":"d","auth_method":null,"x":1,"x":2})", "ok"},
      {R"(["t","u","d"])", "ok"},
      {R"(["t","u"])", "invalid length 2, expected struct SessionFile with 5 elements"},
      {R"({"token":"t","user_id":"u","user_id":"v","device_id":"d"})", "duplicate field `user_id`"},
      {R"({"token":"t","user_id":"u"})", "missing field `device_id`"},
      {R"({"token":"t","user_id":"u","device_id":"d"} x)",
       "trailing characters at line 1 column 45"},
  };
  for (const auto& c : cases) {
    auto s = SessionFile::parse(c.bytes);
    EXPECT_EQ(s ? std::string("ok") : s.error().text(), c.want) << c.bytes;
  }
  SessionFile s = SessionFile::parse(R"({"token":"t","user_id":"u","device_id":"d"})").value();
  // Optional fields that are not set are left out of the text, not written as null.
  EXPECT_EQ(s.serialize(), R"({"token":"t","user_id":"u","device_id":"d"})");
  s.auth_method = "password";
  s.email = "a\"b@c";
  EXPECT_EQ(
      s.serialize(),
      R"({"token":"t","user_id":"u","device_id":"d","auth_method":"password","email":"a\"b@c"})");
  // The byte \xff never occurs in UTF-8, so the session cannot be written as JSON, and serialize
  // reports that with nullopt.
  s.email = "\xff";
  EXPECT_EQ(s.serialize(), std::nullopt);
}

TEST(Session, LoadSaveForget) {
  TempFolder tmp;
  auto dir = state_files::open_dir(tmp.path() / "core").value();
  // For load, a missing file is an empty result; auth::session turns the same state into the error
  // not_logged_in.
  EXPECT_EQ(SessionFile::load(*dir).value(), std::nullopt);
  EXPECT_EQ(auth::session(*dir).error(), CoreErr("not_logged_in", "no session"));

  testing::write_file(dir->root / "session.json", "hello");
  // The message gives the size of the bad file and not its content, which could include a token.
  EXPECT_EQ(SessionFile::load(*dir).error(),
            CoreErr("io", "session.json: not a valid session (5 bytes)"));
  testing::write_file(dir->root / "session.json", R"({"token":"","user_id":"u","device_id":"d"})");
  EXPECT_EQ(SessionFile::load(*dir).error(), CoreErr("io", "session.json: empty token"));

  SessionFile s;
  s.token = "tok1";
  s.user_id = "u1";
  s.device_id = "d1";
  ASSERT_TRUE(session::save(*dir, s, std::nullopt));
  EXPECT_EQ(mode_of(dir->root / "session.json"), 0600u);
  // The token is not part of this answer. The unset email is shown as null, and the unset
  // auth_method as "password".
  EXPECT_EQ(codec::to_compact(auth::session(*dir).value()),
            R"({"user_id":"u1","device_id":"d1","email":null,"auth_method":"password"})");

  // "machine.json" goes only when another user signs in.
  struct Case {
    std::optional<std::string_view> previous;
    std::string_view user;
    bool machine_kept;
  };
  // The third argument of save is the previous user's id. With none there is nothing to compare
  // and the machine record stays; "u1" followed by "u2" removes it. The record is written afresh
  // in each pass so that the cases do not depend on one another.
  for (auto c : {Case{std::nullopt, "u1", true}, Case{"u1", "u1", true}, Case{"u1", "u2", false}}) {
    testing::write_file(dir->root / "machine.json", R"({"machine_id":"m","slot":"s"})");
    s.user_id = std::string(c.user);
    ASSERT_TRUE(session::save(*dir, s, c.previous));
    EXPECT_EQ(fs::exists(dir->root / "machine.json"), c.machine_kept) << c.user;
  }

  std::mutex auth_lock;
  // The session is dropped only if it still holds the given token, so a late rejection of an old
  // token cannot sign out a newer session. The loop above left "tok1" in place.
  session::forget_if_token(*dir, "other-token", auth_lock);
  EXPECT_TRUE(fs::exists(dir->root / "session.json"));
  session::forget_if_token(*dir, "tok1", auth_lock);
  EXPECT_FALSE(fs::exists(dir->root / "session.json"));
  EXPECT_EQ(session::require(std::nullopt).error(),
            CoreErr("not_logged_in", "auth.login has not been called"));
}

}  // namespace
}  // namespace korvik
