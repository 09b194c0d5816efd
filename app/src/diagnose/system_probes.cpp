// The system probes: version, crash files, typing tools, the state folder test, the
// compositor timing, the CPU, the graphics adapters and the error events.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "app/src/diagnose/probes.h"
#include "app/src/services/sysinfo.h"
#include "model/data_folder.h"
#include "model/diagnose/error_events.h"
#include "model/diagnose/report_file.h"
#include "model/file_store.h"
#include "model/text/unicode_text.h"
#include "model/text/utf8_text.h"
#include "platform/codec/utf8.h"
#include "platform/os/folders.h"
#include "platform/os/system_facts.h"

// Handed to posix_spawn below, so a started tool inherits this process's environment.
extern char** environ;

namespace korvik::diagnose {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// E_NOTIMPL: the graphics and compositor queries have no counterpart here.
constexpr std::string_view kNotImplemented = "not implemented (0x80004001)";
// The limit holds for each searched folder on its own, so the logs and temp folders together can
// give up to 40 names.
constexpr std::size_t kMaxCrashFiles = 20;
// Applies to stdout and stderr separately, so one command can hold up to 32 MiB in memory.
constexpr std::size_t kMaxCapture = 16 * 1024 * 1024;
constexpr std::string_view kStateTestText = "korvik diagnostics";

// Entries must be lower case, because process names are lowered before the comparison. Linux also
// cuts a comm name to 15 bytes: "gotiengviet.exe" just fits, and a longer entry would never match.
constexpr std::array<std::string_view, 9> kTypingTools = {
    "evkey.exe",   "evkey32.exe",   "evkey64.exe",   "unikey.exe",     "unikeynt.exe",
    "openkey.exe", "openkey32.exe", "openkey64.exe", "gotiengviet.exe"};

std::uint64_t ms_since(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// An empty text passes, so callers that need at least one digit check the length themselves.
bool is_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A small file of /proc, read whole up to `limit` (its size reads as 0).
std::string read_small(const fs::path& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO; the fstat check then lets only regular files
  // be read. A failure at any point gives whatever was read so far, which may be nothing.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buffer[4096];
    while (out.size() < limit) {
      ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Works on the text alone and does not resolve links. "/tmp/" and "/var/../tmp" both become
// "/tmp", while "/" keeps its slash.
fs::path normal_form(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  std::string text = normal.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::string probe_windows_version() { return sysinfo::windows_version(); }

// Accepts one of three prefixes, the ending ".txt" and a stamp of eight digits, a dash and six
// digits. The length of 15 is tested first, which makes the look at index 8 valid.
bool is_crash_file_name(std::string_view name) {
  if (!(name.starts_with("crash.") || name.starts_with("crash-native.") ||
        name.starts_with("start-failed."))) {
    return false;
  }
  if (!name.ends_with(".txt")) return false;
  std::string stamp = name_stamp(name);
  return stamp.size() == 15 && is_digits(std::string_view(stamp).substr(0, 8)) && stamp[8] == '-' &&
         is_digits(std::string_view(stamp).substr(9));
}

std::vector<std::string> crash_file_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  // An error while stepping through the folder ends the listing but keeps the names found so far.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = codec::to_valid_utf8(it->path().filename().string());
    if (is_crash_file_name(name)) names.push_back(std::move(name));
  }
  // Sorting by name first and then stably by stamp puts the newest files first and leaves files
  // with equal stamps in name order. The stamps have a fixed width, so comparing them as text
  // orders them by their digits.
  std::sort(names.begin(), names.end());
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return name_stamp(a) > name_stamp(b);
  });
  if (names.size() > kMaxCrashFiles) names.resize(kMaxCrashFiles);
  return names;
}

std::vector<std::string> crash_files_in(const fs::path& logs_dir, const fs::path& temp_dir) {
  auto names = crash_file_names(logs_dir);
  // When both paths name the same folder it is searched once; otherwise each file would appear
  // twice, the second time marked as a temp file.
  if (normal_form(temp_dir) != normal_form(logs_dir)) {
    for (auto& name : crash_file_names(temp_dir)) {
      names.push_back(fmt::format("{} (in the temp folder)", name));
    }
  }
  return names;
}

std::vector<std::string> probe_crash_files(fs::path logs_dir) {
  return crash_files_in(logs_dir, os::temp_dir());
}

// Reads the comm file of every numeric folder in /proc. A process that ends during the walk yields
// an empty comm and is left out.
std::vector<std::string> process_names() {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return names;
  std::vector<std::pair<long, std::string>> found;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string pid = it->path().filename().string();
    // At most nine digits are accepted, which keeps std::stol within the range of long, so it
    // cannot throw.
    if (pid.empty() || !is_digits(pid) || pid.size() > 9) continue;
    std::string comm = read_small(it->path() / "comm", 64);
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (!comm.empty()) found.emplace_back(std::stol(pid), codec::to_valid_utf8(comm));
  }
  // The snapshot order: by process id, as the process table lists them.
  std::sort(found.begin(), found.end());
  for (auto& [pid, comm] : found) names.push_back(std::move(comm));
  return names;
}

// Matches without regard to case and reports each tool once, in the spelling seen first:
// "EVKey.exe" followed by "evkey.exe" gives just "EVKey.exe".
std::vector<std::string> typing_tools(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  std::vector<std::string> kept_lower;
  for (const auto& name : names) {
    std::string lower = unicode_text::to_lower(name);
    if (std::find(kTypingTools.begin(), kTypingTools.end(), lower) == kTypingTools.end()) continue;
    if (std::find(kept_lower.begin(), kept_lower.end(), lower) != kept_lower.end()) continue;
    kept_lower.push_back(lower);
    kept.push_back(name);
  }
  return kept;
}

std::vector<std::string> probe_processes() { return typing_tools(process_names()); }

// Proves that the state folder is usable by a full round trip: create a file, write it, close it,
// read it back, compare and delete. The first failing step supplies the detail text; on success
// the detail is the folder's path.
ProbeCheck probe_state_dir() {
  auto start = Clock::now();
  ProbeCheck check{std::nullopt, "state dir", {}, false};
  // Each exit goes through this helper, so the elapsed time is also filled in for failures.
  auto finish = [&](std::string detail, bool passed) {
    check.elapsed_ms = ms_since(start);
    check.detail = std::move(detail);
    check.passed = passed;
    return check;
  };
  auto folder = paths::core_dir();
  if (!folder) return finish(folder.error().text(), false);
  // The process id in the name keeps two instances running the test together from overwriting each
  // other's file.
  fs::path file = *folder / fmt::format("diag.{}.tmp", os::process_id());
  // O_NOFOLLOW makes the open fail if a link already has this name, so the truncation cannot hit
  // the link's target.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return finish(std::strerror(errno), false);
  std::string_view rest = kStateTestText;
  int write_error = 0;
  // A write may take only part of the text, so the rest is sent again until nothing remains.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      write_error = errno;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts too, but an
  // earlier write error is kept.
  if (::close(fd) != 0 && write_error == 0) write_error = errno;
  if (write_error != 0) return finish(std::strerror(write_error), false);

  auto read = file_store::read_bounded(file, 4096);
  std::error_code removed;
  // The file is deleted before the read result is judged, so a failed read or comparison does not
  // leave it behind. A failed delete is reported last, once the contents have matched.
  fs::remove(file, removed);
  if (read.status != file_store::FileRead::Status::Read) {
    std::string text = read.error.text();
    return finish(text.empty() ? std::string("the test file could not be read") : text, false);
  }
  if (read.bytes != kStateTestText) return finish("read back something else", false);
  if (removed) return finish(removed.message(), false);
  return finish(folder->string(), true);
}

// Gives the refresh period in microseconds and a flag. A counter period of 166667 ticks at
// 10,000,000 Hz is divided by 10 ticks per microsecond and returns 16666 with the flag false.
// Otherwise the rate fraction is used, and 16666 when that is unusable too.
RefreshPeriod refresh_period_us(std::uint64_t qpc_refresh_period, std::uint64_t frequency,
                                std::uint32_t numerator, std::uint32_t denominator) {
  bool flag = true;
  // Below 1 MHz the division by 1,000,000 would give 0 and then be used as a divisor. In that case
  // the flag stays true.
  if (frequency >= 1'000'000) {
    std::uint64_t period = qpc_refresh_period / (frequency / 1'000'000);
    if (period >= 1000) return {period, false};
    flag = numerator < 1'000'000;
  }
  if (numerator == 0 || denominator == 0) return {16666, flag};
  // The fraction is a rate, so the period is its inverse: 60/1 gives 16,666,667 ns and then 16666
  // µs. Periods under 1 ms or over 1 s are replaced by 16666.
  double seconds = static_cast<double>(denominator) / static_cast<double>(numerator);
  auto nanos = static_cast<std::uint64_t>(std::llround(seconds * 1e9));
  std::uint64_t micros = nanos / 1000;
  if (micros < 1000 || nanos > 1'000'000'000) return {16666, flag};
  return {micros, flag};
}

std::string dwm_timing_line() { return fmt::format("unknown: 0x{:08X}", 0x80004001u); }

std::string probe_dwm_timing() { return dwm_timing_line(); }

// Returns the trimmed text after the colon of the first "model name" line, since the lines repeat
// for each logical processor. Without such a line the result is empty.
std::string cpu_model_name(std::string_view cpuinfo) {
  std::size_t pos = 0;
  while (pos < cpuinfo.size()) {
    std::size_t end = cpuinfo.find('\n', pos);
    std::string_view line = cpuinfo.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (line.starts_with("model name")) {
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        return std::string(i18n::trim_white_space(line.substr(colon + 1)));
      }
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return {};
}

CpuInfo probe_cpu() {
  CpuInfo info;
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse4.2")) info.features.emplace_back("sse4.2");
  if (__builtin_cpu_supports("avx")) info.features.emplace_back("avx");
  if (__builtin_cpu_supports("avx2")) info.features.emplace_back("avx2");
  if (__builtin_cpu_supports("fma")) info.features.emplace_back("fma");
  if (__builtin_cpu_supports("bmi2")) info.features.emplace_back("bmi2");
  if (__builtin_cpu_supports("avx512f")) info.features.emplace_back("avx512f");
  // A cut at 256 KiB does no harm as long as the first "model name" line lies before it.
  info.name = codec::to_valid_utf8(cpu_model_name(read_small("/proc/cpuinfo", 256 * 1024)));
  return info;
}

std::vector<AdapterLine> probe_gpus() {
  return {{fmt::format("no DXGI factory: {}", kNotImplemented), "", ""}};
}

// Accepts only a value that starts with a drive and a slash or with two slashes; a relative or
// empty value gives the default. "C:\Windows\" loses its trailing backslash, because the caller
// appends one.
std::string windows_folder(const std::optional<std::string>& system_root) {
  if (system_root) {
    std::string root(i18n::trim_white_space(*system_root));
    auto slash = [](char c) { return c == '\\' || c == '/'; };
    bool drive = root.size() >= 3 &&
                 ((root[0] >= 'A' && root[0] <= 'Z') || (root[0] >= 'a' && root[0] <= 'z')) &&
                 root[1] == ':' && slash(root[2]);
    bool unc = root.size() >= 3 && slash(root[0]) && slash(root[1]) && !slash(root[2]);
    if (drive || unc) {
      while (!root.empty() && root.back() == '\\') root.pop_back();
      return root;
    }
  }
  return "C:\\Windows";
}

// Runs the program without a shell and without a PATH search, with stdin at /dev/null, and returns
// both outputs and the exit code. An error means that the program was not started; a failing
// program is still a normal result. There is no time limit, so the call blocks until both streams
// have ended and the child has exited.
std::expected<CommandOutput, std::string> run_command_capture(
    const std::string& program, const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved before the closes, which may overwrite errno.
    int err = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(std::strerror(err));
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawn returns its error code rather than setting errno. The parent's write ends are
  // closed by now; if they stayed open, the reads below would never see the end of the streams.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(std::strerror(rc));
  }
  // Both streams at once: a tool that fills one pipe while we wait on the other would
  // otherwise never end.
  CommandOutput output;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  int open_streams = 2;
  char buffer[65536];
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN, because a closed pipe may report only POLLHUP.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream is ignored while the other is
        // still read.
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      // Beyond the cap the output is still drained, only not kept.
      std::size_t room = kMaxCapture - std::min(kMaxCapture, sinks[i]->size());
      sinks[i]->append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // A child ended by a signal gets 128 plus the signal number, as shells report it: signal 9 gives
  // 137.
  output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return output;
}

// Exit code 0 sends stdout to the event parser. Any other code becomes an error text with the code
// and the first non-blank line of stderr, or nothing after the colon when stderr is blank.
ErrorEventOutcome error_events_from(const std::string& program) {
  // Asks for at most five events, newest first, as Unicode XML, which is why the output is decoded
  // before it is parsed.
  static const std::vector<std::string> kArgs = {
      "qe",
      "Application",
      "/c:5",
      "/rd:true",
      "/f:xml",
      "/uni:true",
      "/q:*[System[Provider[@Name='Application Error']] and "
      "EventData[Data='korvik-desktop.exe']]"};
  auto ran = run_command_capture(program, kArgs);
  if (!ran) return std::unexpected(fmt::format("could not start wevtutil: {}", ran.error()));
  if (ran->exit_code == 0) return parse_error_events(decode_command_output(ran->out));
  std::string err = decode_command_output(ran->err);
  std::string first;
  std::size_t pos = 0;
  while (pos <= err.size()) {
    std::size_t end = err.find('\n', pos);
    std::string_view line =
        std::string_view(err).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    auto trimmed = i18n::trim_white_space(line);
    if (!trimmed.empty()) {
      first = std::string(trimmed);
      break;
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return std::unexpected(fmt::format("wevtutil exit {}: {}", ran->exit_code, first));
}

ErrorEventOutcome probe_error_events() {
  const char* root = std::getenv("SystemRoot");
  std::string folder = windows_folder(root ? std::optional<std::string>(root) : std::nullopt);
  return error_events_from(folder + "\\System32\\wevtutil.exe");
}

}  // namespace korvik::diagnose
