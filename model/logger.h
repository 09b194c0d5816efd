// The process-wide file log: "korvik.log" in the logs folder, one line per record
// ("2026-01-02T03:04:05.678Z WARN korvik_desktop::settings_store: message"), further
// message lines indented by two spaces, secrets masked by redact::redact, runs of
// identical records collapsed into a count, rotated at 1 MiB into ".1" and ".2".
//
// Logging from any library that links korvik_model:
//
//   #include "model/logger.h"
//   korvik::log::warn("korvik_desktop::settings_store", "settings.json could not be read: {}",
//   err.text()); korvik::log::info("korvik_desktop::startup", "first frame drawn in {} display
//   mode", label);
//
// The first argument is the target (the writer's module path), the rest is a {fmt}
// format string with its arguments (a text built at run time goes in as "{}" and the
// text, or through fmt::runtime). Until FileLog::install runs (the program entry does
// it once in an interactive start) every record is discarded without being formatted.
// DEBUG and TRACE records are never written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace korvik::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// Whether a record of `level` would be written now (cheap: one atomic load).
bool enabled(Level level);
// Writes one record whose message is already formatted.
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Error))
    write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Warn))
    write(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Info))
    write(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Debug))
    write(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

// Waits for writes in progress (writes are not buffered).
void flush();
// For the panic path: writes an ERROR line with target "korvik" only when the logger's
// lock is free at once; never waits.
void write_panic_line(std::string_view message);

// Milliseconds since the Unix epoch, 0 before 1970.
std::uint64_t now_unix_ms();
// YYYY-MM-DDTHH:MM:SS.mmmZ (UTC).
std::string format_utc_timestamp(std::uint64_t unix_ms);
// YYYYMMDD-HHMMSS (UTC), the time part of report file names.
std::string format_compact_utc_timestamp(std::uint64_t unix_seconds);
// One line of at most 160 characters: the part after the last "failed: ", white space
// runs folded into single spaces, cut with "…".
std::string short_error_text(std::string_view text);

// The text lines of one record, each redacted and ended by "\n".
std::string format_record(std::string_view timestamp, std::string_view level,
                          std::string_view target, std::string_view message);

// What tests (and only tests) change about a log.
struct FileLogOptions {
  std::uint64_t rotation_size = 1024 * 1024;
  // The rename used by rotation; the file-system rename when empty.
  std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // Time source of records, milliseconds since the Unix epoch; now_unix_ms when empty.
  std::function<std::uint64_t()> clock;
};

// The state of one log file. The process-wide logger is one FileLog behind a lock;
// tests may drive their own instance.
class FileLog {
 public:
  explicit FileLog(std::filesystem::path logs_folder, FileLogOptions options = {});
  ~FileLog();
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  // Installs the process-wide logger in `logs_folder` (created when missing). False,
  // and nothing changed, when "korvik.log" cannot be opened.
  static bool install(const std::filesystem::path& logs_folder, FileLogOptions options = {});

  // (Re)opens "korvik.log" for appending.
  void open();
  bool has_file() const { return fd_ >= 0; }
  std::filesystem::path file_path() const { return folder_ / "korvik.log"; }
  std::uint64_t bytes_written() const { return bytes_written_; }
  std::uint64_t rotation_limit() const { return rotation_limit_; }

  // Stamps the record with the log's clock and writes it.
  void record(Level level, std::string_view target, std::string_view message);
  // One record with its time stamp already formatted: repeat filter, rotation, write.
  void write_line(std::string_view timestamp, std::string_view level, std::string_view target,
                  std::string_view message);

  std::uint64_t now_ms() const;

 private:
  void rotate();
  void close_file();
  std::filesystem::path sibling(std::string_view suffix) const;

  std::filesystem::path folder_;
  FileLogOptions options_;
  int fd_ = -1;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t rotation_limit_;
  std::optional<std::string> last_key_;
  std::uint32_t repeat_count_ = 0;
  bool write_failed_ = false;  // the failure was told on standard error
};

}  // namespace korvik::log
