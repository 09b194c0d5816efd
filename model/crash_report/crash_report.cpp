/*
 * Builds the report texts in two ways. Panic and start-failure reports collect lines in a vector,
 * beginning with report_header, and report_text masks and joins them. A native report is split in
 * time: native_report_prefix prepares the masked header beforehand, and native_report later copies
 * it into a fixed buffer and adds the time and fault details without allocating. ReportBuffer
 * carries the position and the cut flag through that second step.
 */
#include "model/crash_report/crash_report.h"

#include <fmt/format.h>

#include "model/redact.h"
#include "model/text/unicode_text.h"

namespace korvik {

std::string_view report_prefix(ReportKind kind) {
  switch (kind) {
    case ReportKind::Crash:
      return "crash";
    case ReportKind::CrashNative:
      return "crash-native";
    case ReportKind::StartFailed:
      return "start-failed";
    case ReportKind::Diagnostics:
      return "diagnostics";
  }
  return "crash";
}

// For example, Crash with stamp 20250102-030405 and pid 42 gives "crash.20250102-030405.42.txt".
std::string report_file_name(ReportKind kind, std::string_view stamp, std::uint32_t pid) {
  return fmt::format("{}.{}.{}.txt", report_prefix(kind), stamp, pid);
}

}  // namespace korvik

namespace korvik::crash_report {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first `limit` characters (an undecodable byte counts as one).
std::string_view first_characters(std::string_view text, std::size_t limit) {
  // Advancing by whole code points means the cut never falls inside a UTF-8 sequence. The result
  // is a view into the caller's text.
  std::size_t pos = 0;
  for (std::size_t count = 0; count < limit && pos < text.size(); ++count) {
    unicode_text::next_code_point(text, pos);
  }
  return text.substr(0, pos);
}

std::string_view trim_unicode(std::string_view text) {
  // first is the start of the first visible character and last is the end of the latest one. For "
  // ab " they end as 1 and 3, so two bytes from offset 1 are kept; white space between visible
  // characters stays.
  std::size_t first = std::string_view::npos, last = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (!unicode_text::is_white_space(unicode_text::next_code_point(text, pos))) {
      if (first == std::string_view::npos) first = start;
      last = pos;
    }
  }
  return first == std::string_view::npos ? std::string_view() : text.substr(first, last - first);
}

std::string time_value(std::string_view stamp) {
  // The length is tested first, so stamp[8] is read only when it exists. "20250102-030405" becomes
  // "2025-01-02 03:04:05 UTC"; any other shape is shown as it came, on one line, and an empty
  // stamp as "unknown".
  bool shaped = stamp.size() == 15 && stamp[8] == '-';
  for (std::size_t i = 0; shaped && i < stamp.size(); ++i) {
    if (i != 8 && !is_digit(stamp[i])) shaped = false;
  }
  if (!shaped) return one_line(stamp);
  return fmt::format("{}-{}-{} {}:{}:{} UTC", stamp.substr(0, 4), stamp.substr(4, 2),
                     stamp.substr(6, 2), stamp.substr(9, 2), stamp.substr(11, 2),
                     stamp.substr(13, 2));
}

void add_indented(std::vector<std::string>& lines, const std::vector<std::string_view>& rest,
                  std::size_t from) {
  // Callers pass 1 because they have already printed the first line after a label. An empty list
  // adds nothing, since the index starts past its end.
  for (std::size_t i = from; i < rest.size(); ++i) lines.push_back(fmt::format("  {}", rest[i]));
}

}  // namespace

std::string numbered_file_name(std::string_view name, unsigned n) {
  // Dropping the suffix first keeps the number before the extension: "crash.txt" with 2 becomes
  // "crash.2.txt".
  if (name.ends_with(".txt")) name.remove_suffix(4);
  return fmt::format("{}.{}.txt", name, n);
}

std::string one_line(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  // Each CR and LF is replaced separately, so a CRLF inside the text leaves two spaces. Keeping
  // values on one line stops them from forging extra header lines.
  for (char c : text) joined += (c == '\r' || c == '\n') ? ' ' : c;
  std::string_view trimmed = trim_unicode(joined);
  return trimmed.empty() ? std::string("unknown") : std::string(trimmed);
}

std::string report_text(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    // Masking runs on the finished line, label included, and before the line feed is added.
    out += redact::redact(line);
    out += '\n';
  }
  return out;
}

// Returns views into the text, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b": blank
// lines inside are kept, but a final line feed adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The time line must stay last, because native_report_prefix removes the last line to leave the
// time for the moment of the fault.
std::vector<std::string> report_header(const HeaderFields& f) {
  return {
      "Korvik crash report",
      fmt::format("kind: {}", f.kind),
      fmt::format("version: {}", one_line(f.version)),
      fmt::format("commit: {}", one_line(f.commit)),
      fmt::format("build: {}", one_line(f.build)),
      fmt::format("windows: {}", one_line(f.windows)),
      f.exe_base ? fmt::format("exe base: 0x{:016X}", *f.exe_base)
                 : std::string("exe base: unknown"),
      fmt::format("time: {}", time_value(f.stamp)),
  };
}

std::string panic_report(const PanicDetails& d) {
  std::vector<std::string> lines = report_header(d.header);
  const char* main = d.main_thread ? "yes" : "no";
  lines.push_back(d.thread_id ? fmt::format("thread: {} (main: {})", *d.thread_id, main)
                              : fmt::format("thread: unknown (main: {})", main));
  lines.push_back(fmt::format("location: {}", one_line(d.location)));
  std::string_view message = d.message;
  if (message.starts_with("byte index")) {
    // Such messages go on to quote the whole text they index into.
    if (auto cut = message.find(" of `"); cut != std::string_view::npos)
      message = message.substr(0, cut);
  }
  // The limit applies before splitting, so it covers the whole message, line breaks included,
  // rather than each line.
  message = first_characters(message, kMessageLimit);
  auto parts = split_lines(message);
  // An empty message has no parts, so the label is still written with nothing after it.
  lines.push_back(fmt::format("message: {}", parts.empty() ? std::string_view() : parts[0]));
  add_indented(lines, parts, 1);
  return report_text(lines);
}

std::optional<std::string> abort_note(std::string_view message) {
  // Matched by prefix, so text following these phrases doesn't prevent a match.
  if (!message.starts_with("panic in a function that cannot unwind") &&
      !message.starts_with("panic in a destructor during cleanup")) {
    return std::nullopt;
  }
  auto parts = split_lines(message);
  std::string_view first = parts.empty() ? std::string_view() : parts[0];
  // Masked here because the note is returned as a finished string and doesn't go through
  // report_text.
  return redact::redact(
      fmt::format("then: {} (the process aborts)", first_characters(first, kMessageLimit)));
}

std::vector<std::string> backtrace_lines(std::string_view backtrace) {
  std::vector<std::string> lines{"backtrace:"};
  // The lines are copied into owned strings, so the result doesn't depend on the backtrace's
  // storage. No masking takes place at this point.
  for (auto line : split_lines(backtrace)) lines.emplace_back(line);
  return lines;
}

std::string start_failure_report(const StartFailureDetails& d) {
  std::vector<std::string> lines = report_header(d.header);
  if (d.render_line) lines.push_back(one_line(*d.render_line));
  if (d.causes.empty()) lines.emplace_back("error: unknown");
  // Two causes give an "error: ..." line and then a "caused by: ..." line, each followed by its
  // own remaining lines indented.
  for (std::size_t i = 0; i < d.causes.size(); ++i) {
    auto parts = split_lines(d.causes[i]);
    lines.push_back(fmt::format("{}: {}", i == 0 ? "error" : "caused by",
                                parts.empty() ? std::string_view() : parts[0]));
    add_indented(lines, parts, 1);
  }
  return report_text(lines);
}

std::string native_report_prefix(std::string_view version, std::string_view commit,
                                 std::string_view build, std::string_view windows,
                                 std::optional<std::uint64_t> exe_base) {
  std::vector<std::string> lines =
      report_header({"native exception", "", std::string(version), std::string(commit),
                     std::string(build), std::string(windows), exe_base});
  lines.pop_back();
  return report_text(lines);
}

void ReportBuffer::put(std::string_view piece) {
  // Once a piece has been cut, later ones are refused even if they would fit, so the buffer always
  // holds an unbroken beginning of the report.
  if (cut_) return;
  const std::size_t room = capacity_ - written_;
  if (piece.size() <= room) {
    for (char c : piece) buffer_[written_++] = c;
    return;
  }
  // This point is reached only when the piece is longer than the room, so piece[keep] is a valid
  // read. With 4 bytes of room and "abcé" (5 bytes), piece[4] is a continuation byte, so keep
  // drops to 3 and "abc" is written.
  std::size_t keep = room;
  // Back off to a character boundary: no continuation byte may start what is left out.
  while (keep > 0 && (static_cast<unsigned char>(piece[keep]) & 0xC0) == 0x80) --keep;
  for (std::size_t i = 0; i < keep; ++i) buffer_[written_++] = piece[i];
  cut_ = true;
}

void ReportBuffer::put_decimal(std::uint64_t value, unsigned min_digits) {
  // Twenty digits hold the largest 64-bit value. They are filled from the right, and the do loop
  // runs at least once so that zero prints "0"; 7 with min_digits 2 prints "07".
  char digits[20];
  std::size_t n = 0;
  do {
    digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < sizeof digits);
  while (n < min_digits && n < sizeof digits) digits[sizeof digits - 1 - n++] = '0';
  put(std::string_view(digits + sizeof digits - n, n));
}

void write_hex(ReportBuffer& out, std::uint64_t value, unsigned digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char text[16];
  unsigned count = digits;
  if (count == 0) {
    // Counts the significant digits: 0x1A3 stops at 3, and zero keeps 1. The bound of 16 also
    // keeps the shift below 64 bits.
    count = 1;
    while (count < 16 && (value >> (4 * count)) != 0) ++count;
  }
  // Caps a larger request at the size of text.
  if (count > 16) count = 16;
  for (unsigned i = 0; i < count; ++i) text[count - 1 - i] = kDigits[(value >> (4 * i)) & 0xF];
  out.put("0x");
  out.put(std::string_view(text, count));
}

std::size_t native_report(char* buffer, std::size_t capacity, const NativeCrashDetails& d) {
  ReportBuffer out(buffer, capacity);
  // The prefix is copied as is, so it must already be masked and end with a line feed for "time: "
  // to start its own line.
  out.put(d.prefix);
  out.put("time: ");
  out.put_decimal(d.year, 4);
  out.put("-");
  out.put_decimal(d.month, 2);
  out.put("-");
  out.put_decimal(d.day, 2);
  out.put(" ");
  out.put_decimal(d.hour, 2);
  out.put(":");
  out.put_decimal(d.minute, 2);
  out.put(":");
  out.put_decimal(d.second, 2);
  out.put(" UTC\n");
  out.put("exception: ");
  write_hex(out, d.code, 8);
  out.put("\naddress: ");
  write_hex(out, d.address, 16);
  out.put("\nmodule: ");
  if (d.module_path.empty()) {
    out.put("unknown");
  } else {
    for (std::size_t pos = 0; pos < d.module_path.size();) {
      const std::size_t start = pos;
      const char32_t c = unicode_text::next_code_point(d.module_path, pos);
      // U+FFFD can be a real character in the path or the decoder's sign for bad bytes. Comparing
      // the source bytes tells them apart: bad bytes are replaced by an encoded U+FFFD, so the
      // report stays valid UTF-8 whatever bytes the file name holds.
      if (c == U'\uFFFD' && d.module_path.substr(start, pos - start) != "\xEF\xBF\xBD") {
        out.put("\xEF\xBF\xBD");
      } else {
        out.put(d.module_path.substr(start, pos - start));
      }
    }
    // An offset is meaningful only relative to a named module, so it is left out when the path is
    // unknown.
    if (d.offset) {
      out.put(" +");
      write_hex(out, *d.offset, 0);
    }
  }
  out.put("\nthread: ");
  out.put_decimal(d.thread_id);
  out.put("\n");
  // No terminating zero is added; the returned count is the only mark of where the text ends.
  return out.written();
}

// Each text ends by asking whether to open the folder, so the caller's dialog needs to offer a yes
// or no answer. The path is inserted unchanged on its own line.
ReporterMessage reporter_message(bool english, bool window, std::string_view path) {
  if (english) {
    if (window) {
      return {"Korvik couldn't open its window",
              fmt::format("Korvik couldn't open its window. The details are in:\n{}\n\nOpen the "
                          "folder that contains it? Send the file to the Korvik team to get help.",
                          path)};
    }
    return {"Korvik ran into a problem",
            fmt::format("Korvik ran into a problem and saved the details to:\n{}\n\nOpen the "
                        "folder that contains it? Send the file to the Korvik team to get help.",
                        path)};
  }
  if (window) {
    return {"Korvik không mở được cửa sổ",
            fmt::format("Korvik không mở được cửa sổ. Chi tiết nằm trong:\n{}\n\nMở thư mục chứa "
                        "file này? Hãy gửi file cho đội Korvik để được giúp.",
                        path)};
  }
  return {"Korvik gặp lỗi",
          fmt::format("Korvik gặp lỗi và đã lưu chi tiết vào:\n{}\n\nMở thư mục chứa file này? "
                      "Hãy gửi file cho đội Korvik để được giúp.",
                      path)};
}

}  // namespace korvik::crash_report
