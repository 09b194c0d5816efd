/*
 * Checks how log records are turned into text and how FileLog keeps that text on disk. The
 * formatters are compared on plain strings, while the FileLog tests write into a temporary folder
 * and read korvik.log and its numbered siblings back byte for byte. Fixed timestamps and injected
 * clock and rename callbacks make the expected bytes exact. Tests that own a FileLog call open()
 * before the first write; the last two use install(), after which free functions such as info()
 * and write_panic_line() reach the logger without an object.
 */
#include "model/logger.h"

#include <gtest/gtest.h>

#include "testing/temp_folder.h"

namespace korvik::log {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Both stamps are 24 bytes, so an INFO line for target "t" takes 24 + 9 + message + 1 bytes. The
// size arithmetic in the rotation tests rests on this.
constexpr const char* kT0 = "2026-01-02T03:04:05.006Z";
constexpr const char* kT1 = "2026-01-02T03:04:06.000Z";

TEST(Logger, LineFormatAndContinuationLines) {
  struct Case {
    const char* message;
    const char* expected;
  };
  // A CRLF counts as one line break, a lone CR becomes a space and the final break is dropped, so
  // "a\r\nb\rc\n" gives "a" and an indented "b c". An inner empty line stays as two spaces, which
  // keeps it recognisable as part of the same record. The last case shows that format_record masks
  // the message itself.
  const Case cases[] = {
      {"hello", "2026-01-02T03:04:05.006Z WARN korvik_desktop::startup: hello\n"},
      {"", "2026-01-02T03:04:05.006Z WARN korvik_desktop::startup: \n"},
      {"a\r\nb\rc\n", "2026-01-02T03:04:05.006Z WARN korvik_desktop::startup: a\n  b c\n"},
      {"one\n\ntwo", "2026-01-02T03:04:05.006Z WARN korvik_desktop::startup: one\n  \n  two\n"},
      {"mail me at bob@example.com\ncode 123456",
       "2026-01-02T03:04:05.006Z WARN korvik_desktop::startup: mail me at <email>\n  code "
       "<code>\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_record(kT0, "WARN", "korvik_desktop::startup", c.message), c.expected)
        << c.message;
  }
}

TEST(Logger, RecordsUseTheClockAndSkipDebug) {
  TempFolder tmp;
  // 1767323045006 milliseconds after the epoch is the instant kT0 spells out.
  FileLog log(tmp.path(), {.rotation_size = 1024 * 1024, .rename = {}, .clock = [] {
                             return 1767323045006ull;
                           }});
  log.open();
  log.record(Level::Info, "korvik_desktop", "Korvik 1.7.3 starting on Windows 6.1.0");
  log.record(Level::Debug, "korvik_desktop", "hidden");
  EXPECT_EQ(
      read_file(log.file_path()),
      "2026-01-02T03:04:05.006Z INFO korvik_desktop: Korvik 1.7.3 starting on Windows 6.1.0\n");
}

TEST(Logger, RepeatsAreCounted) {
  TempFolder tmp;
  FileLog log(tmp.path());
  log.open();
  // The first line is written and the next two are only counted. The count reaches the file when a
  // different line arrives, hence "2 more times" just before the ERROR line.
  for (int i = 0; i < 3; ++i) log.write_line(kT0, "WARN", "t", "same");
  log.write_line(kT0, "ERROR", "t", "same");  // another level is not a repeat
  log.write_line(kT0, "ERROR", "u", "same");  // nor another target
  log.write_line(kT1, "INFO", "t", "other");
  log.write_line(kT1, "INFO", "t", "other");  // a run still counted leaves no notice
  EXPECT_EQ(read_file(log.file_path()),
            "2026-01-02T03:04:05.006Z WARN t: same\n"
            "2026-01-02T03:04:05.006Z INFO korvik: the line above repeated 2 more times\n"
            "2026-01-02T03:04:05.006Z ERROR t: same\n"
            "2026-01-02T03:04:05.006Z ERROR u: same\n"
            "2026-01-02T03:04:06.000Z INFO t: other\n");
}

TEST(Logger, EveryThousandRepeatsGiveANotice) {
  TempFolder tmp;
  FileLog log(tmp.path());
  log.open();
  // One written line plus 1000 counted repeats reaches the threshold exactly, so the notice
  // appears without waiting for a different line.
  for (int i = 0; i < 1001; ++i) log.write_line(kT0, "INFO", "t", "x");
  const std::string after_1001 =
      "2026-01-02T03:04:05.006Z INFO t: x\n"
      "2026-01-02T03:04:05.006Z INFO korvik: the line above repeated 1000 more times\n";
  EXPECT_EQ(read_file(log.file_path()), after_1001);
  // Counting starts again after a notice: this repeat is held as 1 and leaves the file unchanged.
  log.write_line(kT0, "INFO", "t", "x");
  EXPECT_EQ(read_file(log.file_path()), after_1001);
  // The closing notice carries the time of the line that ended the run, kT1, and reports only the
  // repeat since the previous notice.
  log.write_line(kT1, "INFO", "t", "y");
  EXPECT_EQ(read_file(log.file_path()),
            after_1001 +
                "2026-01-02T03:04:06.000Z INFO korvik: the line above repeated 1 more times\n"
                "2026-01-02T03:04:06.000Z INFO t: y\n");
}

TEST(Logger, RotatesThroughRotatingIntoOneAndTwo) {
  TempFolder tmp;
  const fs::path dir = tmp.path();
  // Both older generations exist beforehand so that the whole shift shows: .1 replaces .2, the
  // full log becomes .1, and "oldest" is gone.
  write_file(dir / "korvik.log.1", "older\n");
  write_file(dir / "korvik.log.2", "oldest\n");
  // Leaving the rename callback empty still moves real files, as the checks below show.
  FileLog log(dir, {.rotation_size = 100, .rename = {}, .clock = {}});
  log.open();
  const std::string line(40, 'a');
  log.write_line(kT0, "INFO", "t", line + "1");  // 69 bytes
  log.write_line(kT0, "INFO", "t", line + "2");  // would pass 100: rotates first
  EXPECT_EQ(read_file(dir / "korvik.log"), std::string(kT0) + " INFO t: " + line + "2\n");
  EXPECT_EQ(read_file(dir / "korvik.log.1"), std::string(kT0) + " INFO t: " + line + "1\n");
  EXPECT_EQ(read_file(dir / "korvik.log.2"), "older\n");
  EXPECT_FALSE(fs::exists(dir / "korvik.log.rotating"));
  EXPECT_EQ(log.rotation_limit(), 100u);
}

TEST(Logger, LargeFileAtStartRotatesBeforeTheFirstRecord) {
  TempFolder tmp;
  write_file(tmp.path() / "korvik.log", std::string(300, 'x'));
  FileLog log(tmp.path(), {.rotation_size = 100, .rename = {}, .clock = {}});
  log.open();
  // The count starts from the size found on disk, not from zero. At 300 against a limit of 100,
  // the first record already has to rotate.
  EXPECT_EQ(log.bytes_written(), 300u);
  log.write_line(kT0, "INFO", "t", "first");
  EXPECT_EQ(read_file(tmp.path() / "korvik.log"), std::string(kT0) + " INFO t: first\n");
  EXPECT_EQ(read_file(tmp.path() / "korvik.log.1").size(), 300u);
}

TEST(Logger, EmptyFileIsNeverRotated) {
  TempFolder tmp;
  FileLog log(tmp.path(), {.rotation_size = 10, .rename = {}, .clock = {}});
  log.open();
  // The line is 24 + 9 + 50 + 1 = 84 bytes against a limit of 10. Rotating an empty file would
  // gain no room and would only push an empty file into .1.
  log.write_line(kT0, "INFO", "t", std::string(50, 'z'));
  EXPECT_FALSE(fs::exists(tmp.path() / "korvik.log.1"));
}

TEST(Logger, FailedRotationRenameWaitsAnotherStep) {
  TempFolder tmp;
  int renames = 0;
  // The callback counts its calls and reports failure, so nothing moves on disk.
  FileLog log(tmp.path(),
              {.rotation_size = 200,
               .rename = [&](const fs::path&, const fs::path&) { return ++renames, false; },
               .clock = {}});
  log.open();
  const std::string message(35, 'a');  // 70 bytes a line with its digit
  log.write_line(kT0, "INFO", "t", message + "1");
  log.write_line(kT0, "INFO", "t", message + "2");
  EXPECT_EQ(renames, 0);
  log.write_line(kT0, "INFO", "t", message + "3");  // would pass 200 at 140: the rename fails
  EXPECT_EQ(renames, 1);
  // A failed rename raises the limit to the current size plus one step, 140 + 200 = 340, so the
  // rename is not retried on every line. The third line is still appended, bringing the file to
  // 210 bytes.
  EXPECT_EQ(log.rotation_limit(), 340u);
  log.write_line(kT0, "INFO", "t", message + "4");  // 280: no new attempt
  EXPECT_EQ(renames, 1);
  log.write_line(kT0, "INFO", "t", message + "5");  // would pass 340
  EXPECT_EQ(renames, 2);
  // All five 70-byte lines are kept: a failed rotation costs no text.
  EXPECT_EQ(read_file(log.file_path()).size(), 350u);
}

TEST(Logger, UnopenableFileDropsTextAndRetries) {
  TempFolder tmp;
  fs::path dir = tmp.path() / "logs";
  FileLog log(dir);
  // The folder does not exist yet and open() does not create it, so the log is left without a
  // file.
  log.open();
  EXPECT_FALSE(log.has_file());
  log.write_line(kT0, "INFO", "t", "lost");
  fs::create_directories(dir);
  // Writing without a file tries to open it again. The earlier line was dropped, not queued, so
  // only this one appears.
  log.write_line(kT0, "INFO", "t", "kept");
  EXPECT_EQ(read_file(dir / "korvik.log"), std::string(kT0) + " INFO t: kept\n");
}

TEST(Logger, PseudoTerminalRecordsAreShortened) {
  EXPECT_EQ(format_record(kT0, "ERROR", "t", "x"), std::string(kT0) + " ERROR t: x\n");
  TempFolder tmp;
  FileLog log(tmp.path());
  log.open();
  // Pty targets get reworded text: a spawn failure becomes a fixed sentence plus its cause, other
  // messages get a "pty: " prefix, and runs of whitespace shrink to one space.
  log.write_line(kT0, "ERROR", "korvik::pty", "spawn failed: No such file\r\n");
  log.write_line(kT0, "WARN", "korvik::pty::reader", "read   returned\tearly");
  EXPECT_EQ(read_file(log.file_path()),
            std::string(kT0) +
                " ERROR korvik::pty: a process could not be started: No such file\n" + kT0 +
                " WARN korvik::pty::reader: pty: read returned early\n");
}

TEST(Logger, ShortErrorText) {
  const std::string sentence = "The system cannot find the file specified.";
  ASSERT_EQ(sentence.size(), 42u);
  EXPECT_EQ(short_error_text("spawn failed: " + sentence + "\r\n"), sentence);
  // Only the text after the last "failed:" is kept.
  EXPECT_EQ(short_error_text("a failed: b failed:  c\td"), "c d");
  const std::string long_line(200, 'q');
  // The limit is 160 characters, counted with the ellipsis: 159 + 1. Exactly 160 passes uncut.
  EXPECT_EQ(short_error_text(long_line), std::string(159, 'q') + "\u2026");
  EXPECT_EQ(short_error_text(std::string(160, 'q')), std::string(160, 'q'));
}

TEST(Logger, TimeStamps) {
  EXPECT_EQ(format_utc_timestamp(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_utc_timestamp(1767323045006), "2026-01-02T03:04:05.006Z");
  // The compact form takes seconds, while format_utc_timestamp takes milliseconds. The inputs
  // cover a leap day in a century year and a value beyond signed 32 bits.
  EXPECT_EQ(format_compact_utc_timestamp(951782400), "20000229-000000");
  EXPECT_EQ(format_compact_utc_timestamp(4102444799), "20991231-235959");
}

TEST(Logger, InstalledLoggerWritesThroughTheFacade) {
  TempFolder tmp;
  fs::path dir = tmp.path() / "logs";
  ASSERT_TRUE(FileLog::install(
      dir, {.rotation_size = 1024 * 1024, .rename = {}, .clock = [] { return 0ull; }}));
  EXPECT_TRUE(enabled(Level::Info));
  EXPECT_FALSE(enabled(Level::Debug));
  warn("korvik_desktop::settings_store", "settings.json could not be read: {}", 42);
  debug("korvik_desktop", "never written");
  write_panic_line("thread 'main' panicked");
  flush();
  EXPECT_EQ(read_file(dir / "korvik.log"),
            "1970-01-01T00:00:00.000Z WARN korvik_desktop::settings_store: settings.json could not "
            "be read: 42\n"
            "1970-01-01T00:00:00.000Z ERROR korvik: thread 'main' panicked\n");
}

TEST(Logger, PanicLineIsDroppedWhileTheLockIsHeld) {
  TempFolder tmp;
  fs::path dir = tmp.path() / "logs";
  // Rotation renames under the logger's lock: a panic line written there must neither
  // wait nor appear.
  auto rename_with_panic = [](const fs::path& from, const fs::path& to) {
    write_panic_line("panicked while the lock was held");
    std::error_code ec;
    fs::rename(from, to, ec);
    return !ec;
  };
  ASSERT_TRUE(FileLog::install(
      dir, {.rotation_size = 60, .rename = rename_with_panic, .clock = [] { return 0ull; }}));
  // Each line is 24 + 9 + 30 + 1 = 64 bytes, over the limit of 60. The first still goes into the
  // empty file, and the second forces the rename and with it the callback.
  info("t", "{}", std::string(30, 'a'));
  info("t", "{}", std::string(30, 'b'));  // rotates
  flush();
  // Both files are searched because the rotation splits the records between them. Finding the
  // second record proves that logging went on after the dropped panic line.
  const std::string all = read_file(dir / "korvik.log") + read_file(dir / "korvik.log.1");
  EXPECT_EQ(all.find("panicked"), std::string::npos) << all;
  EXPECT_NE(all.find(std::string(30, 'b')), std::string::npos) << all;
}

}  // namespace
}  // namespace korvik::log
