// The crash report texts: header values folded to one line, message cuts, the abort note,
// the causes of a start failure, the native report's cuts in its fixed buffer, and the
// file names with their numbered variants.
#include "model/crash_report/crash_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvik::crash_report {
namespace {

using Lines = std::vector<std::string>;

// Copies each line into a string of its own, so the result stays valid after the report text,
// often a temporary, is gone.
Lines lines_of(const std::string& text) {
  Lines out;
  for (auto line : split_lines(text)) out.emplace_back(line);
  return out;
}

// Fixed header values in which only the kind varies. They print as eight lines, which is why the
// tests below look for a report's own lines from index 8 on.
HeaderFields header(std::string kind = "panic") {
  return {std::move(kind), "20250314-081502", "1.7.3", "unknown", "release", "6.1.0", 0x7F00AB};
}

// White space at the ends is trimmed and each line break character inside becomes one space, so
// \r\n leaves two. A value with nothing left reads "unknown", while a byte that is not valid UTF-8
// is kept as it is.
TEST(CrashReport, OneLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"1.7.3\r\n", "1.7.3"},
      {"a\r\nb", "a  b"},
      {"   ", "unknown"},
      {"", "unknown"},
      {"\xE2\x80\x83x\xC2\xA0", "x"},  // Unicode white space at both ends
      {"a\xFF", "a\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.in), c.out) << c.in;
}

TEST(CrashReport, Header) {
  HeaderFields f = header();
  // A line break at the end of the version must not split the header, because readers of the
  // report, like the index checks below, count on one line per field.
  f.version = "1.7.3\r\n";
  f.commit = "  ";
  Lines h = report_header(f);
  EXPECT_EQ(h, (Lines{"Korvik crash report", "kind: panic", "version: 1.7.3", "commit: unknown",
                      "build: release", "windows: 6.1.0", "exe base: 0x00000000007F00AB",
                      "time: 2025-03-14 08:15:02 UTC"}));
  // Only eight digits, a dash and six digits are turned into a date. Other stamps are printed as
  // they stand, and an empty one reads "unknown".
  struct Case {
    std::string stamp, time;
  } stamps[] = {{"20250314081502", "time: 20250314081502"},
                {"", "time: unknown"},
                {"2025031x-081502", "time: 2025031x-081502"}};
  for (const auto& c : stamps) {
    f.stamp = c.stamp;
    EXPECT_EQ(report_header(f)[7], c.time);
  }
  // A missing base address keeps its line and says so.
  f.exe_base.reset();
  EXPECT_EQ(report_header(f)[6], "exe base: unknown");
}

TEST(CrashReport, PanicMessageCuts) {
  // A message that quotes a string is cut before " of `", so the quoted text stays out of the
  // report; without the backtick nothing is cut. The length limit is 300 characters, not bytes:
  // 299 x and two é keep one é, 301 bytes in all. Further lines of a message are indented by two
  // spaces.
  struct Case {
    std::string message;
    Lines tail;
  } cases[] = {
      {"byte index 7 is out of range of `secret text`", {"message: byte index 7 is out of range"}},
      {"byte index 3 of nothing quoted", {"message: byte index 3 of nothing quoted"}},
      {std::string(400, 'x'), {"message: " + std::string(300, 'x')}},
      {std::string(299, 'x') + "\xC3\xA9\xC3\xA9",
       {"message: " + std::string(299, 'x') + "\xC3\xA9"}},
      {"one\r\ntwo\nthree", {"message: one", "  two", "  three"}},
      {"", {"message: "}},
      {"bad \xFF byte", {"message: bad \xFF byte"}},
  };
  for (const auto& c : cases) {
    PanicDetails d{header(), "src/a.cpp:1:2", c.message, 42, true};
    Lines lines = lines_of(panic_report(d));
    // Eight header lines plus thread and location make ten. The assertion stops the test before
    // the indexing below could run past the end.
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[8], "thread: 42 (main: yes)");
    EXPECT_EQ(lines[9], "location: src/a.cpp:1:2");
    // Compares the whole rest of the report, so an extra line after the message fails too.
    EXPECT_EQ(Lines(lines.begin() + 10, lines.end()), c.tail) << c.message;
  }
  // An unknown thread id still gets its line, and a line break in the location is folded to a
  // space so that the message stays at index 10.
  PanicDetails d{header(), "x\ny", "m", std::nullopt, false};
  Lines lines = lines_of(panic_report(d));
  EXPECT_EQ(lines[8], "thread: unknown (main: no)");
  EXPECT_EQ(lines[9], "location: x y");
  EXPECT_TRUE(panic_report(d).ends_with("\n"));
}

TEST(CrashReport, ReportLinesAreMasked) {
  PanicDetails d{header(), "a:1:1", "sign-in for someone@example.com failed", 1, true};
  EXPECT_EQ(lines_of(panic_report(d)).back(), "message: sign-in for <email> failed");
}

// Two known messages give a note, taken from their first line only. The beginning "panic in a
// destructor" alone is not enough, and an ordinary panic gives no note.
TEST(CrashReport, AbortNote) {
  EXPECT_EQ(abort_note("panic in a function that cannot unwind"),
            "then: panic in a function that cannot unwind (the process aborts)");
  EXPECT_EQ(abort_note("panic in a destructor during cleanup\nmore"),
            "then: panic in a destructor during cleanup (the process aborts)");
  EXPECT_EQ(abort_note("panic in a destructor"), std::nullopt);
  EXPECT_EQ(abort_note("index out of range"), std::nullopt);
  // Frames keep their indent but lose the carriage return, and the final line break adds no empty
  // line.
  EXPECT_EQ(backtrace_lines("  #0 a\r\n  #1 b\n"), (Lines{"backtrace:", "  #0 a", "  #1 b"}));
}

TEST(CrashReport, StartFailureCauses) {
  // The first cause becomes the error line and each later one a "caused by" line; with no causes
  // the error is "unknown". The render text ends in its own line break, which must not leave a
  // blank line.
  struct Case {
    std::optional<std::string> render;
    std::vector<std::string> causes;
    Lines tail;
  } cases[] = {
      {std::nullopt, {}, {"error: unknown"}},
      {"render mode: compatible (remembered)\n",
       {"the window was not opened\nsecond line", "no display", "connection refused"},
       {"render mode: compatible (remembered)", "error: the window was not opened", "  second line",
        "caused by: no display", "caused by: connection refused"}},
  };
  for (const auto& c : cases) {
    Lines lines = lines_of(start_failure_report({header("window not opened"), c.render, c.causes}));
    EXPECT_EQ(lines[1], "kind: window not opened");
    // These reports have no thread or location lines, so their own text starts right after the
    // header.
    EXPECT_EQ(Lines(lines.begin() + 8, lines.end()), c.tail);
  }
}

// Shrinks the buffer to the returned count, so a comparison sees exactly the bytes that were
// reported as written.
std::string native(const NativeCrashDetails& d, std::size_t capacity = kNativeReportCapacity) {
  std::string buffer(capacity, '\0');
  buffer.resize(native_report(buffer.data(), capacity, d));
  return buffer;
}

TEST(CrashReport, NativeReport) {
  // The prefix is the header without its time line, seven lines instead of eight. The time,
  // exception, address, module and thread are added from the details.
  const std::string prefix = native_report_prefix("1.7.3", "unknown", "release", "6.1.0", 0x400000);
  EXPECT_EQ(lines_of(prefix).size(), 7u);
  EXPECT_EQ(lines_of(prefix)[1], "kind: native exception");
  NativeCrashDetails d{prefix, 2025, 3, 4, 5, 6, 7, 11, 0x401234, "/usr/bin/korvik-desktop",
                       0x1234, 4212};
  EXPECT_EQ(native(d), prefix +
                           "time: 2025-03-04 05:06:07 UTC\n"
                           "exception: 0x0000000B\n"
                           "address: 0x0000000000401234\n"
                           "module: /usr/bin/korvik-desktop +0x1234\n"
                           "thread: 4212\n");
  // Without a path the module is "unknown", and without an offset the "+0x" part is left out.
  d.module_path = {};
  d.offset.reset();
  EXPECT_TRUE(native(d).ends_with("module: unknown\nthread: 4212\n"));
  // Here an invalid byte turns into U+FFFD (EF BF BD), unlike in the panic report, which keeps it.
  d.module_path = "/a\xFFz";
  EXPECT_TRUE(native(d).ends_with("module: /a\xEF\xBF\xBDz\nthread: 4212\n"));
}

TEST(CrashReport, NativeReportCuts) {
  // 1530 bytes of prefix and the 6 of "time: " make 1536, where the report stops; the date no
  // longer fits.
  const std::string prefix(1530, 'p');
  NativeCrashDetails d{prefix, 2025, 3, 4, 5, 6, 7, 11, 1, "/m", 1, 1};
  EXPECT_EQ(native(d), prefix + "time: ");

  // A module path whose 3-byte character would end one byte past the buffer.
  const std::string head(1400, 'h');
  d.prefix = head;
  // A roomier buffer shows where the module path begins; adding 8 skips "module: ".
  std::string before = native(d, 4096);
  const std::size_t module_at = before.find("module: ") + 8;
  // Leaves exactly two bytes free after the path, one too few for the euro sign.
  std::string path(kNativeReportCapacity - module_at - 2, 'a');
  const std::string module = path + "\xE2\x82\xAC" + "tail";  // the euro sign
  d.module_path = module;
  std::string cut = native(d);
  // The whole character is dropped and so is the "tail" after it, although two bytes were still
  // free: a cut never leaves half a character or skips ahead to shorter text.
  EXPECT_EQ(cut, before.substr(0, module_at) + path);

  std::string small(4, '\0');
  NativeCrashDetails tiny;
  tiny.prefix = "\xE2\x82\xAC\xE2\x82\xAC";
  // One euro sign takes three of the four bytes and the second doesn't fit, so the count is 3, not
  // the capacity.
  EXPECT_EQ(native_report(small.data(), 4, tiny), 3u);
}

TEST(CrashReport, WriteHex) {
  // A digit count pads with zeros or keeps only the lowest digits, so 0x1ABCDEF at 4 gives CDEF. A
  // count of 0 means as many as the value needs, and at least one.
  struct Case {
    std::uint64_t value;
    unsigned digits;
    std::string out;
  } cases[] = {{0xC0000005, 8, "0xC0000005"},
               {0x1ABCDEF, 4, "0xCDEF"},
               {0, 0, "0x0"},
               {0xFF, 0, "0xFF"},
               {0xB, 16, "0x000000000000000B"},
               {~0ull, 0, "0xFFFFFFFFFFFFFFFF"}};
  for (const auto& c : cases) {
    char buffer[32];
    ReportBuffer out(buffer, sizeof buffer);
    write_hex(out, c.value, c.digits);
    EXPECT_EQ(std::string(buffer, out.written()), c.out);
  }
  // "0xAB" needs four characters; the first three stay and cut() reports the loss.
  char buffer[3];
  ReportBuffer out(buffer, sizeof buffer);
  write_hex(out, 0xAB, 2);
  EXPECT_EQ(std::string(buffer, out.written()), "0xA");
  EXPECT_TRUE(out.cut());
}

TEST(CrashReport, FileNames) {
  EXPECT_EQ(report_file_name(ReportKind::Crash, "20250314-081502", 4212),
            "crash.20250314-081502.4212.txt");
  EXPECT_EQ(report_file_name(ReportKind::CrashNative, "s", 1), "crash-native.s.1.txt");
  EXPECT_EQ(report_file_name(ReportKind::StartFailed, "s", 1), "start-failed.s.1.txt");
  EXPECT_EQ(report_file_name(ReportKind::Diagnostics, "s", 1), "diagnostics.s.1.txt");
  // The number goes in front of the final ".txt", behind the dots already in the name. A name
  // without that ending gets it added.
  EXPECT_EQ(numbered_file_name("crash.20250314-081502.4212.txt", 2),
            "crash.20250314-081502.4212.2.txt");
  EXPECT_EQ(numbered_file_name("report", 5), "report.5.txt");
  EXPECT_EQ(numbered_file_name("a.txt", 5), "a.5.txt");
}

TEST(CrashReport, ReporterMessages) {
  struct Case {
    bool english, window;
    std::string title, text_start;
  } cases[] = {
      {true, false, "Korvik ran into a problem",
       "Korvik ran into a problem and saved the details to:\n/p q\n\nOpen the folder"},
      {true, true, "Korvik couldn't open its window",
       "Korvik couldn't open its window. The details are in:\n/p q\n\nOpen"},
      {false, false, "Korvik gặp lỗi",
       "Korvik gặp lỗi và đã lưu chi tiết vào:\n/p q\n\nMở thư mục"},
      {false, true, "Korvik không mở được cửa sổ",
       "Korvik không mở được cửa sổ. Chi tiết nằm trong:\n/p q\n\nMở"},
  };
  // Only the start and the end of the text are compared, which leaves the wording between them
  // free to change.
  for (const auto& c : cases) {
    ReporterMessage m = reporter_message(c.english, c.window, "/p q");
    EXPECT_EQ(m.title, c.title);
    EXPECT_TRUE(m.text.starts_with(c.text_start)) << m.text;
    EXPECT_TRUE(m.text.ends_with(c.english ? "Send the file to the Korvik team to get help."
                                           : "Hãy gửi file cho đội Korvik để được giúp."));
  }
}

}  // namespace
}  // namespace korvik::crash_report
