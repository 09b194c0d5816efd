/*
 * Tries to write a report file when a fatal signal arrives, then lets that signal end the process.
 * install_crash_filter prepares the path, the report prefix, two pipes and a watcher thread in
 * advance, because a signal handler may do very little. In a crash the handler finds the module at
 * the faulting address, writes the file, wakes the watcher through one pipe and waits a limited
 * time for the answer on the other, while the watcher starts the reporter. The state must be
 * published before the handlers are set.
 */
#include "app/src/crash/native_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/src/crash/report_files.h"
#include "app/src/crash/reporter_launch.h"
#include "model/crash_report/crash_report.h"
#include "model/logger.h"
#include "platform/os/folders.h"
#include "platform/os/panic.h"
#include "platform/os/system_facts.h"
#include "platform/os/thread.h"

namespace korvik::crash {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The line buffer and both path buffers share this size, so a path taken from a stored line fits
// when it is copied.
constexpr std::size_t kMapsLine = 1024;

// Prepared once at installation and never changed; the handler only reads it.
struct NativeState {
  char path[PATH_MAX] = {};
  std::string prefix;
  int event_write = -1;  // the handler's wake-up for the watcher
  int answer_read = -1;  // the watcher's word that the reporter was started
  // Taken by the first thread to crash; later ones wait instead of writing over the same file.
  std::atomic<bool> entered{false};
  std::atomic<bool> reported{false};
};

struct WatcherInput {
  std::vector<std::string> arguments;
  int event_read = -1;
  int answer_write = -1;
};

// Not reset when installation fails, so only the first call in a process ever does any work.
std::atomic<bool> g_installing{false};
std::atomic<NativeState*> g_state{nullptr};

// ---- async-signal-safe pieces

std::uint64_t program_counter(void* context) {
  if (!context) return 0;
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return uc->uc_mcontext.pc;
#else
  (void)uc;
  return 0;
#endif
}

// Reads lowercase hex digits and leaves p on the first other character. From "7f00-" it returns
// 0x7f00 with p on the '-', which line() then checks.
std::uint64_t parse_hex(const char*& p, const char* end) {
  std::uint64_t v = 0;
  for (; p < end; ++p) {
    char c = *p;
    unsigned d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 16;
    if (d == 16) break;
    v = v * 16 + d;
  }
  return v;
}

// Finds the file mapped at an address and where that file's mappings begin. A library usually has
// several mappings in a row, and the base is the start of the first. If one file covers
// 0x1000-0x2000 and 0x2000-0x5000, the address 0x2345 gets base 0x1000 and so offset 0x1345.
struct ModuleLookup {
  std::uint64_t address = 0;
  char last_path[kMapsLine] = {};
  std::size_t last_size = 0;
  std::uint64_t last_base = 0;
  char module[kMapsLine] = {};
  std::size_t module_size = 0;
  std::uint64_t base = 0;
  bool found = false;

  // One line of /proc/self/maps: "start-end perms offset dev inode   path".
  void line(const char* text, std::size_t size) {
    if (found) return;
    const char* p = text;
    const char* end = text + size;
    std::uint64_t start = parse_hex(p, end);
    if (p >= end || *p != '-') return;
    ++p;
    std::uint64_t stop = parse_hex(p, end);
    // The path follows the four fields after the range: perms, offset, device, inode.
    int fields = 0;
    while (p < end && fields < 4) {
      while (p < end && *p == ' ') ++p;
      while (p < end && *p != ' ') ++p;
      ++fields;
    }
    while (p < end && *p == ' ') ++p;
    // Names such as [heap] and nameless mappings are not files. They leave last_path alone, so one
    // lying between two parts of a library does not move its base.
    const bool has_file = p < end && *p == '/';
    const std::size_t path_size = has_file ? static_cast<std::size_t>(end - p) : 0;
    if (has_file && (path_size != last_size || std::memcmp(p, last_path, path_size) != 0)) {
      std::memcpy(last_path, p, path_size);
      last_size = path_size;
      last_base = start;
    }
    // The end of a range is exclusive. A hit outside a file still sets found, which ends the
    // search with no module to report.
    if (address >= start && address < stop) {
      found = true;
      if (has_file) {
        std::memcpy(module, p, path_size);
        module_size = path_size;
        base = last_base;
      }
    }
  }
};

// Uses plain reads and fixed buffers, as stdio is not allowed in a signal handler. A line may
// straddle two reads, so the part collected so far is carried over from chunk to chunk.
void find_module(ModuleLookup& lookup) {
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char chunk[4096];
  char line[kMapsLine];
  std::size_t used = 0;
  bool overlong = false;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        if (!overlong) lookup.line(line, used);
        used = 0;
        overlong = false;
      } else if (used < sizeof line) {
        line[used++] = chunk[i];
      } else {
        // A line that does not fit is dropped whole, as a cut path would name the wrong file.
        overlong = true;
      }
    }
    if (lookup.found) break;
  }
  if (used > 0 && !overlong) lookup.line(line, used);
  ::close(fd);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian), integers only.
void civil_from_days(std::int64_t z, std::uint16_t& y, std::uint16_t& m, std::uint16_t& d) {
  // Moves day 0 to 1 March of year 0, which puts the leap day at the end of each counted year. Day
  // 59 shows the steps: z is 719527, era 4, doe 135139, yoe 370, doy 0 and mp 0, which gives
  // 1970-03-01.
  z += 719468;
  // An era is 400 years or 146097 days. The adjustment for negative z turns C++'s rounding towards
  // zero into rounding down.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::uint64_t doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  d = static_cast<std::uint16_t>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<std::uint16_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted at the end of the year that began the March before, so they
  // belong to the next calendar year.
  y = static_cast<std::uint16_t>(year + (m <= 2 ? 1 : 0));
}

// The time spent is measured from one fixed start, so repeated interruptions cannot stretch the
// wait. The caller is not told whether data came or the time ran out.
void wait_readable(int fd, int timeout_ms) {
  struct timespec start {};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long spent =
        (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= timeout_ms) return;
    struct pollfd p {
      fd, POLLIN, 0
    };
    int rc = ::poll(&p, 1, static_cast<int>(timeout_ms - spent));
    if (rc < 0 && errno == EINTR) continue;
    return;
  }
}

void write_report(const NativeState& state, int signal, void* context) {
  // The working buffers are on the stack because the crash may have left the heap damaged or its
  // lock held.
  ModuleLookup lookup;
  lookup.address = program_counter(context);
  find_module(lookup);

  crash_report::NativeCrashDetails details;
  details.prefix = state.prefix;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A clock set before 1970 counts as 0, which keeps the division and remainder below from going
  // negative.
  const std::int64_t seconds = now.tv_sec < 0 ? 0 : now.tv_sec;
  civil_from_days(seconds / 86400, details.year, details.month, details.day);
  const std::int64_t in_day = seconds % 86400;
  details.hour = static_cast<std::uint16_t>(in_day / 3600);
  details.minute = static_cast<std::uint16_t>(in_day / 60 % 60);
  details.second = static_cast<std::uint16_t>(in_day % 60);
  details.code = static_cast<std::uint32_t>(signal);
  details.address = lookup.address;
  if (lookup.module_size > 0) {
    details.module_path = std::string_view(lookup.module, lookup.module_size);
    details.offset = lookup.address - lookup.base;
  }
  details.thread_id = static_cast<std::uint32_t>(::syscall(SYS_gettid));

  char buffer[crash_report::kNativeReportCapacity] = {};
  const std::size_t size = crash_report::native_report(buffer, sizeof buffer, details);
  // O_NOFOLLOW makes the open fail if the path's last part is a symbolic link, and mode 0600
  // limits a new file to its owner.
  int fd = ::open(state.path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_fully(fd, buffer, size);
  ::fsync(fd);
  ::close(fd);
}

// ms must stay below 1000, because the nanosecond field has to be under one second. An interrupted
// sleep continues with the remainder that nanosleep wrote back into t.
void sleep_ms(long ms) {
  struct timespec t {
    0, ms * 1000000L
  };
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

void on_fatal_signal(int signal, siginfo_t*, void* context) {
  const int saved_errno = errno;
  NativeState* state = g_state.load();
  const auto thread = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  // The abort that ends a panic is no second crash: the panic hook reported it.
  const bool ends_panic = signal == SIGABRT && os::panic_abort_thread() == thread;
  if (state && !ends_panic) {
    if (!state->entered.exchange(true)) {
      write_report(*state, signal, context);
      // The pipe is tested first, so a process without a watcher does not claim the shared flag.
      // The exchange lets only the first claimant start a reporter.
      if (state->event_write >= 0 && !reporter_started().exchange(true)) {
        const char wake = 1;
        write_fully(state->event_write, &wake, 1);
        // The process ends soon after this, and the watcher with it, so the handler gives it time
        // to start the reporter.
        wait_readable(state->answer_read, kAnswerWaitMs);
      }
      state->reported.store(true);
    } else {
      // Another thread is reporting; its signal ends the process once it is done.
      for (int waited = 0; waited < kSecondFaultWaitMs && !state->reported.load(); waited += 10) {
        sleep_ms(10);
      }
    }
  }
  // With the default action back in place, the signal sent again below ends the process as that
  // signal normally would, so a parent sees the true cause.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  // Pending until the handler returns; a fault would come back by itself, a sent or
  // raised signal would not.
  ::syscall(SYS_tgkill, ::getpid(), thread, signal);
  errno = saved_errno;
}

// ---- the watcher

void watch(WatcherInput input) {
  os::prepare_thread("crash-reporter-watch");
  // The argument array is built before the wait, so no allocation is needed for it once a crash
  // has happened.
  std::vector<char*> argv;
  for (auto& argument : input.arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  char wake = 0;
  ssize_t n = 0;
  do {
    n = ::read(input.event_read, &wake, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return;
  spawn_reporter(argv.data());
  // Sent whatever became of the start, since its purpose is to end the crashed thread's wait.
  const char answer = 1;
  write_fully(input.answer_write, &answer, 1);
}

void close_pair(int fds[2]) {
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

void install_crash_filter(const app::BuildIdentity& identity, bool quiet) {
  if (g_installing.exchange(true)) return;
  if (auto made = os::create_private_dirs(identity.logs_folder); !made) {
    log::warn(kNativeLogTarget,
              "crash filter not installed: the logs folder cannot be created ({})",
              made.error().text());
    return;
  }
  auto state = std::make_unique<NativeState>();
  // The file name is fixed now, so its stamp is the time of installation; the time of the crash is
  // in the report itself.
  const std::string stamp = log::format_compact_utc_timestamp(log::now_unix_ms() / 1000);
  const std::string path =
      (identity.logs_folder / report_file_name(ReportKind::CrashNative, stamp, os::process_id()))
          .string();
  // Equality is refused too, because the copy below needs one more byte for the terminating zero.
  if (path.size() >= sizeof state->path) {
    log::warn(kNativeLogTarget, "crash filter not installed: the logs folder's path is too long");
    return;
  }
  std::memcpy(state->path, path.c_str(), path.size() + 1);
  state->prefix =
      crash_report::native_report_prefix(identity.version, identity.revision, identity.profile,
                                         identity.windows_version, identity.module_handle);
  if (!quiet) {
    int events[2], answers[2];
    if (::pipe2(events, O_CLOEXEC) != 0) {
      log::warn(kNativeLogTarget, "crash filter: no reporter for native crashes (pipe failed)");
    } else if (::pipe2(answers, O_CLOEXEC) != 0) {
      close_pair(events);
      log::warn(kNativeLogTarget, "crash filter: no reporter for native crashes (pipe failed)");
    } else {
      WatcherInput input{
          {identity.executable.string(), "--report-crash", path}, events[0], answers[1]};
      try {
        std::thread(watch, std::move(input)).detach();
        // Stored only once the thread is running. If its creation throws, both ends stay -1 and
        // the handler writes its report without waking anyone.
        state->event_write = events[1];
        state->answer_read = answers[0];
      } catch (const std::system_error& e) {
        close_pair(events);
        close_pair(answers);
        log::warn(kNativeLogTarget, "crash filter: no reporter for native crashes ({})", e.what());
      }
    }
  }
  os::ensure_signal_stack();
  // Ownership is given up for good, as a signal may need the state until the process ends.
  g_state.store(state.release());
  struct sigaction action {};
  action.sa_sigaction = &on_fatal_signal;
  // SA_ONSTACK runs the handler on the alternate stack, without which a stack overflow would leave
  // it no room to run.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace korvik::crash
