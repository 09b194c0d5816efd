/*
 * Appends redacted, timestamped records to a log file and keeps up to two older files beside it.
 * `FileLog::install` opens the file, publishes the logger and raises the level last; from then on
 * `write` passes records to `write_line`, which folds repeats, rotates when the limit is reached
 * and writes. `FileLog` does no locking of its own: the free functions hold the global mutex
 * around it, and direct users must serialise their calls. `write_panic_line` takes the same path
 * but gives up instead of waiting for a lock.
 */
#include "model/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "model/redact.h"
#include "platform/codec/utf8.h"
#include "platform/os/folders.h"

namespace korvik::log {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOwnTarget = "korvik";
// Records of the pseudo-terminal library carry its module path as target.
constexpr std::string_view kPtyTarget = "korvik::pty";
constexpr std::string_view kPtyName = "pty";
constexpr std::uint32_t kRepeatNoticeEvery = 1000;
// Keeps the joined fields apart, so that target "a" with message "bc" does not equal target "ab"
// with message "c".
constexpr char kKeySeparator = '\x1f';

// Comparing with `max - b` avoids the very overflow being tested for. A sum stuck at the maximum
// never exceeds a limit, so a huge `rotation_size` means no rotation.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The installed logger. The level is kept outside the lock so that a discarded record
// costs one atomic load.
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

// The two mutexes are taken one after the other, never nested, so they cannot deadlock against
// each other. `state` is null until the first successful install.
struct Installed {
  std::mutex mutex;
  std::unique_ptr<FileLog> state;
  // The clock of records, read before the log's lock is taken.
  std::mutex clock_mutex;
  std::function<std::uint64_t()> clock;
};

// Never destroyed: threads that outlive main may still log while statics are torn down.
Installed& installed() {
  static Installed* const instance = new Installed();
  return *instance;
}

// The clock runs under its mutex, so it must not write log records itself. With `may_wait` false a
// busy mutex means the system clock is used, because a panic must not hang here.
std::uint64_t global_now_ms(bool may_wait) {
  Installed& g = installed();
  std::unique_lock lock(g.clock_mutex, std::defer_lock);
  if (may_wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return now_unix_ms();
  }
  return g.clock ? g.clock() : now_unix_ms();
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// "spawn failed: no such file" becomes "a process could not be started: no such file"; other
// messages of that target get the "pty" prefix. Other targets pass unchanged.
std::string rewrite_pty_message(std::string_view target, std::string_view message) {
  if (!target.starts_with(kPtyTarget)) return std::string(message);
  std::string short_text = short_error_text(message);
  if (message.find("failed: ") != std::string_view::npos) {
    return fmt::format("a process could not be started: {}", short_text);
  }
  return fmt::format("{}: {}", kPtyName, short_text);
}

std::string repeat_notice(std::string_view timestamp, std::uint64_t count) {
  std::string line = redact::redact(fmt::format("{} INFO {}: the line above repeated {} more times",
                                                timestamp, kOwnTarget, count));
  line.push_back('\n');
  return line;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 to the proleptic Gregorian calendar (eras of 146097 days,
// years starting in March).
Civil civil_from_seconds(std::uint64_t seconds) {
  std::int64_t days = static_cast<std::int64_t>(seconds / 86400);
  std::uint64_t rem = seconds % 86400;
  // Moves day 0 to 1 March of year 0, so that the leap day falls at the end of a counted year.
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year begun the March before. Day 0 gives year 1969 and `mp`
  // 10, hence month 1, and is corrected to 1970 here.
  if (m <= 2) ++y;
  return Civil{y,
               static_cast<unsigned>(m),
               static_cast<unsigned>(d),
               static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem / 60 % 60),
               static_cast<unsigned>(rem % 60)};
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

bool enabled(Level level) {
  int value = static_cast<int>(level);
  return value > 0 && value <= g_max_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level) || level > Level::Info) return;
  // Taken before the log's lock, so records of two threads can land in the file slightly out of
  // time order.
  std::string stamp = format_utc_timestamp(global_now_ms(true));
  Installed& g = installed();
  std::lock_guard lock(g.mutex);
  if (g.state) g.state->write_line(stamp, level_name(level), target, message);
}

// `write_line` hands its bytes to the system before the lock is released, so taking the lock is
// enough to wait for a record in progress.
void flush() { std::lock_guard lock(installed().mutex); }

void write_panic_line(std::string_view message) {
  std::string stamp = format_utc_timestamp(global_now_ms(false));
  Installed& g = installed();
  std::unique_lock lock(g.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (g.state) g.state->write_line(stamp, level_name(Level::Error), kOwnTarget, message);
}

std::uint64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string format_utc_timestamp(std::uint64_t unix_ms) {
  Civil c = civil_from_seconds(unix_ms / 1000);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, unix_ms % 1000);
}

std::string format_compact_utc_timestamp(std::uint64_t unix_seconds) {
  Civil c = civil_from_seconds(unix_seconds);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

std::string short_error_text(std::string_view text) {
  constexpr std::string_view kFailed = "failed: ";
  if (auto at = text.rfind(kFailed); at != std::string_view::npos)
    text.remove_prefix(at + kFailed.size());
  std::u32string chars = codec::decode_utf8_lossy(text);
  std::u32string joined;
  bool pending_space = false;
  for (char32_t c : chars) {
    if (is_unicode_space(c)) {
      // A space is only noted here and written before the next visible character, which drops
      // leading and trailing ones.
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(U' ');
    pending_space = false;
    joined.push_back(c);
  }
  // Counts code points, so no character is cut: 161 become the first 159 and an ellipsis.
  if (joined.size() > 160) {
    joined.resize(159);
    joined.push_back(U'\u2026');
  }
  return codec::encode_utf8(joined);
}

// Only the first line carries the header; later ones are indented by two spaces to set them apart
// from new records. An empty message still gives a header line, and a final newline adds no extra
// line.
std::string format_record(std::string_view timestamp, std::string_view level,
                          std::string_view target, std::string_view message) {
  std::string out;
  bool first = true;
  auto emit = [&](std::string_view raw) {
    std::string line(raw);
    std::replace(line.begin(), line.end(), '\r', ' ');
    std::string text =
        first ? fmt::format("{} {} {}: {}", timestamp, level, target, line) : "  " + line;
    out += redact::redact(text);
    out.push_back('\n');
    first = false;
  };
  std::string_view rest = message;
  if (rest.empty()) emit(rest);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    emit(line);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  return out;
}

FileLog::FileLog(fs::path logs_folder, FileLogOptions options)
    : folder_(std::move(logs_folder)),
      options_(std::move(options)),
      rotation_limit_(options_.rotation_size) {
  if (!options_.rename) {
    options_.rename = [](const fs::path& from, const fs::path& to) {
      return ::rename(from.c_str(), to.c_str()) == 0;
    };
  }
}

FileLog::~FileLog() { close_file(); }

bool FileLog::install(const fs::path& logs_folder, FileLogOptions options) {
  if (logs_folder.empty()) return false;
  (void)os::create_private_dirs(logs_folder);
  auto fresh = std::make_unique<FileLog>(logs_folder, std::move(options));
  fresh->open();
  // Failing here leaves an earlier logger in place. On success the clock is copied out first,
  // because `fresh` is moved away below; replacing `state` closes the earlier file under the lock.
  if (!fresh->has_file()) return false;
  Installed& g = installed();
  {
    std::lock_guard lock(g.clock_mutex);
    g.clock = fresh->options_.clock;
  }
  {
    std::lock_guard lock(g.mutex);
    g.state = std::move(fresh);
  }
  g_max_level.store(static_cast<int>(Level::Info), std::memory_order_relaxed);
  return true;
}

fs::path FileLog::sibling(std::string_view suffix) const {
  return folder_ / (std::string("korvik.log") + std::string(suffix));
}

void FileLog::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Appends to an existing file, whose size counts towards the limit. `O_NOFOLLOW` refuses a
// symbolic link as the log file, and `O_CLOEXEC` keeps the descriptor out of programs started
// later.
void FileLog::open() {
  int fd =
      ::open(file_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    bytes_written_ = 0;
    return;
  }
  close_file();
  fd_ = fd;
  struct stat st {};
  bytes_written_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::uint64_t FileLog::now_ms() const { return options_.clock ? options_.clock() : now_unix_ms(); }

void FileLog::record(Level level, std::string_view target, std::string_view message) {
  if (level == Level::Off || level > Level::Info) return;
  write_line(format_utc_timestamp(now_ms()), level_name(level), target, message);
}

void FileLog::write_line(std::string_view timestamp, std::string_view level,
                         std::string_view target, std::string_view raw_message) {
  std::string message = rewrite_pty_message(target, raw_message);
  std::string key;
  key.reserve(level.size() + target.size() + message.size() + 2);
  // The timestamp is left out, or no two records would count as repeats.
  key.append(level)
      .append(1, kKeySeparator)
      .append(target)
      .append(1, kKeySeparator)
      .append(message);

  std::string out;
  if (last_key_ && *last_key_ == key) {
    // The first 999 repeats write nothing; the 1000th writes a notice and restarts the count,
    // while the key stays for further repeats.
    if (++repeat_count_ < kRepeatNoticeEvery) return;
    out = repeat_notice(timestamp, repeat_count_);
    repeat_count_ = 0;
  } else {
    // Settles the count before a different record: four equal records and a new one give the line,
    // "repeated 3 more times", then the new line.
    if (repeat_count_ > 0) out = repeat_notice(timestamp, repeat_count_);
    repeat_count_ = 0;
    out += format_record(timestamp, level, target, message);
    last_key_ = std::move(key);
  }

  if (!has_file()) open();
  // An empty file is not rotated, so a record larger than the limit is still written.
  if (bytes_written_ != 0 && saturating_add(bytes_written_, out.size()) > rotation_limit_) rotate();
  if (!has_file()) return;
  const char* data = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A full disk must not swallow the records: they go to standard error instead,
      // after one line that says why.
      const int err = n < 0 ? errno : EIO;
      if (!write_failed_)
        std::fprintf(stderr, "korvik-desktop: the log cannot be written: %s\n", std::strerror(err));
      write_failed_ = true;
      std::fwrite(data, 1, left, stderr);
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  write_failed_ = false;
  bytes_written_ = saturating_add(bytes_written_, out.size());
}

// The first rename goes to a side name, so if it fails the older files are untouched. After that
// ".1" must move to ".2" before the side file takes its place.
void FileLog::rotate() {
  close_file();
  fs::path current = file_path();
  fs::path rotating = sibling(".rotating");
  std::error_code ignored;
  fs::remove(rotating, ignored);
  if (!options_.rename(current, rotating)) {
    open();
    // Puts off the next attempt until another `rotation_size` bytes are written, instead of
    // retrying at each record: 100 bytes with a size of 100 gives a limit of 200.
    rotation_limit_ = saturating_add(bytes_written_, options_.rotation_size);
    return;
  }
  fs::remove(sibling(".2"), ignored);
  options_.rename(sibling(".1"), sibling(".2"));
  options_.rename(rotating, sibling(".1"));
  open();
  rotation_limit_ = options_.rotation_size;
}

}  // namespace korvik::log
