/*
 * Runs the diagnostics report writer and the log readers against real files, with a fresh
 * temporary folder in each test that touches the disk. Writing goes through a sibling path ending
 * in .tmp, so the checks look at the replaced report as well as at leftovers. Reading covers line
 * splitting, tail limits, the rotated log placed before the current one, and paths that would
 * block or never end. The last test works on bytes and names alone.
 */
#include "model/diagnose/report_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "testing/temp_folder.h"

namespace korvik::diagnose {
namespace {

using V = std::vector<std::string>;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

TEST(DiagnoseReportFile, WritesThroughATemporaryFile) {
  TempFolder tmp;
  auto path = tmp / "logs" / "deeper" / "diagnostics.20250101-093000.4242.txt";
  DiagnosticsReport report;
  // Neither logs nor deeper exists yet, so success here also shows that missing parent folders get
  // created.
  ASSERT_TRUE(write_report(path, report));
  EXPECT_NE(read_file(path).find("found: not run yet"), std::string::npos);
  report.first_pass = false;
  ASSERT_TRUE(write_report(path, report));
  EXPECT_NE(read_file(path).find("found: none"), std::string::npos);
  EXPECT_EQ(read_file(path).find("not run yet"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  // A temporary path that cannot be created: the error, the earlier report untouched.
  std::filesystem::create_directory(path.string() + ".tmp");
  // A folder with an entry in it cannot be deleted by a plain, non-recursive remove, so the
  // temporary path stays blocked even for a writer that clears it first.
  write_file(tmp / "inside", "x");
  std::filesystem::rename(tmp / "inside", path.string() + ".tmp/inside");
  // The fresh report would say "not run yet", so finding "found: none" afterwards proves the
  // earlier file survived.
  EXPECT_FALSE(write_report(path, DiagnosticsReport{}));
  EXPECT_NE(read_file(path).find("found: none"), std::string::npos);

  // A parent that is a file.
  write_file(tmp / "file", "x");
  EXPECT_FALSE(write_report(tmp / "file" / "r.txt", report));
}

TEST(DiagnoseReportFile, ReadsLines) {
  TempFolder tmp;
  // A carriage return is dropped only right before a line feed, so "a\rb\n" stays one line. Empty
  // lines and an unterminated last line count, and the stray byte 0xFF becomes U+FFFD.
  struct Case {
    std::string bytes;
    V lines;
  } cases[] = {
      {"", {}},
      {"a\r\n", {"a"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\rb\n", {"a\rb"}},
      {"x\xFFy", {"x\xEF\xBF\xBDy"}},
  };
  for (const auto& c : cases) {
    write_file(tmp / "f", c.bytes);
    EXPECT_EQ(read_lines(tmp / "f"), c.lines) << c.bytes;
  }
  EXPECT_EQ(read_lines(tmp / "missing"), V{});

  EXPECT_EQ(read_log_lines(tmp.path()), V{});
  write_file(tmp / "korvik.log", "new 1\nnew 2\n");
  EXPECT_EQ(read_log_lines(tmp.path()), (V{"new 1", "new 2"}));
  write_file(tmp / "korvik.log.1", "old\n");
  write_file(tmp / "korvik.log.2", "oldest\n");
  // The content of korvik.log.2 must not appear: one rotated file is read, ahead of the current
  // log.
  EXPECT_EQ(read_log_lines(tmp.path()), (V{"old", "new 1", "new 2"}));

  // A long file: only the whole lines of its tail.
  write_file(tmp / "long", "first line\nsecond\nthird\n");
  // The file has 24 bytes and the last 12 are "econd\nthird\n"; the cut line is dropped, which
  // leaves "third".
  EXPECT_EQ(read_lines(tmp / "long", 12), (V{"third"}));
}

TEST(DiagnoseReportFile, HostileLogFilesNeitherStallNorFlood) {
  TempFolder tmp;
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero has no end,
  // so a plain read of either would hang.
  ASSERT_EQ(::mkfifo((tmp / "korvik.log").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", tmp / "korvik.log.1");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_log_lines(tmp.path()), V{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // A huge regular log: at most the tail is read.
  std::filesystem::remove(tmp / "korvik.log");
  {
    std::string line(1023, 'x');
    line += '\n';
    std::string big;
    for (int i = 0; i < 3 * 1024; ++i) big += line;  // 3 MiB
    write_file(tmp / "korvik.log", big);
  }
  std::filesystem::remove(tmp / "korvik.log.1");
  auto lines = read_log_lines(tmp.path());
  // Each line is 1,024 bytes, so 2,048 of them make 2 MiB of the 3 MiB file. The lower bound
  // allows for the first line of the tail being dropped as possibly incomplete.
  EXPECT_LE(lines.size(), 2048u);
  EXPECT_GE(lines.size(), 2047u);
}

TEST(DiagnoseReportFile, DecodesCommandOutputAndNameStamps) {
  // Explicit lengths keep the embedded zero bytes, at which a plain literal would end. UTF-16LE is
  // recognised with or without its mark, an odd last byte is dropped, and a lone surrogate becomes
  // U+FFFD.
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {std::string("\xFF\xFE"
                   "A\0B\0",
                   6),
       "AB"},
      {std::string("A\0B\0", 4), "AB"},
      {"AB", "AB"},
      {"A", "A"},
      {"", ""},
      {std::string("A\0B", 3), "A"},
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {std::string("\xFF\xFE\x00\xD8"
                   "A\0",
                   6),
       "\xEF\xBF\xBD"
       "A"},
      {"\xC3(", "\xEF\xBF\xBD("},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_command_output(c.bytes), c.text);

  // The stamp is the text between the first and second dot, or up to the end when there is one
  // dot.
  EXPECT_EQ(name_stamp("start-failed.20250101-093000.7.txt"), "20250101-093000");
  EXPECT_EQ(name_stamp("a.b"), "b");
  EXPECT_EQ(name_stamp("nodot"), "");
  EXPECT_EQ(name_stamp("a..b"), "");
}

}  // namespace
}  // namespace korvik::diagnose
