// The texts of the crash reports and their file names, so that every report looks alike
// whoever writes it: the panic report ("crash"), the native report ("crash-native"),
// the start-failure report ("start-failed"), the name scheme they share with the
// diagnostics report, and the reporter's message box.
//
// Every line passes through redact::redact, except the lines of a native report made at
// the moment of the fault: that report is written into a fixed buffer without
// allocating (ReportBuffer), from a header masked in advance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvik {

enum class ReportKind : std::uint8_t { Crash, CrashNative, StartFailed, Diagnostics };

// "crash", "crash-native", "start-failed", "diagnostics".
std::string_view report_prefix(ReportKind kind);
// "{prefix}.{stamp}.{pid}.txt".
std::string report_file_name(ReportKind kind, std::string_view stamp, std::uint32_t pid);

}  // namespace korvik

namespace korvik::crash_report {

// The name with ".{n}" before its ".txt" (or ".{n}.txt" appended when it has none).
std::string numbered_file_name(std::string_view name, unsigned n);
// Split at every CR and LF, joined by single spaces, trimmed; "unknown" when empty.
std::string one_line(std::string_view text);
// Each line masked and ended by a line feed.
std::string report_text(const std::vector<std::string>& lines);
// The lines of a text ended by LF, a CR before it dropped; an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text);

struct HeaderFields {
  std::string kind;   // "panic", "native exception", "window not opened"
  std::string stamp;  // YYYYMMDD-HHMMSS
  std::string version;
  std::string commit;
  std::string build;
  std::string windows;
  std::optional<std::uint64_t> exe_base;
};

// The eight header lines, from "Korvik crash report" to "time: ...".
std::vector<std::string> report_header(const HeaderFields& fields);

struct PanicDetails {
  HeaderFields header;
  std::string location;
  std::string message;
  std::optional<std::uint32_t> thread_id;
  bool main_thread = false;
};

inline constexpr std::size_t kMessageLimit = 300;

std::string panic_report(const PanicDetails& details);
// "then: {first line} (the process aborts)", masked, for the two abort messages; none
// for any other message.
std::optional<std::string> abort_note(std::string_view message);
// "backtrace:" and the lines of the backtrace unchanged.
std::vector<std::string> backtrace_lines(std::string_view backtrace);

struct StartFailureDetails {
  HeaderFields header;
  std::optional<std::string> render_line;
  std::vector<std::string> causes;  // the outermost error first
};

std::string start_failure_report(const StartFailureDetails& details);

// The masked header of a native report without its time line.
std::string native_report_prefix(std::string_view version, std::string_view commit,
                                 std::string_view build, std::string_view windows,
                                 std::optional<std::uint64_t> exe_base);

// A writer over a caller's buffer that never allocates: a piece that does not fit is
// cut at the last whole UTF-8 character that does, and nothing is written after that.
class ReportBuffer {
 public:
  ReportBuffer(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  void put(std::string_view piece);
  void put_decimal(std::uint64_t value, unsigned min_digits = 1);
  std::size_t written() const { return written_; }
  bool cut() const { return cut_; }

 private:
  char* buffer_;
  std::size_t capacity_;
  std::size_t written_ = 0;
  bool cut_ = false;
};

// "0x" and the upper-case hexadecimal digits: exactly the last `digits` (1 to 16),
// zero-padded, or the significant ones for 0.
void write_hex(ReportBuffer& out, std::uint64_t value, unsigned digits);

struct NativeCrashDetails {
  std::string_view prefix;
  std::uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t code = 0;  // the signal number here
  std::uint64_t address = 0;
  std::string_view module_path;  // bytes of a file name; empty when unknown
  std::optional<std::uint64_t> offset;
  std::uint32_t thread_id = 0;
};

inline constexpr std::size_t kNativeReportCapacity = 1536;

// Writes the native report into `buffer`; the number of bytes written. Allocates nothing.
std::size_t native_report(char* buffer, std::size_t capacity, const NativeCrashDetails& details);

struct ReporterMessage {
  std::string title;
  std::string text;
};

ReporterMessage reporter_message(bool english, bool window, std::string_view path);

}  // namespace korvik::crash_report
