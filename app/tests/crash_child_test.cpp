// The crash road end to end: a child program with the real panic hook and crash filter
// fails in each of the ways a program can, and leaves exactly the report files, the log
// line and the reporter (the real korvik-desktop, without a display, so its text goes to
// the inherited standard error) that each way calls for.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "app/tests/window_process.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Turns off AddressSanitizer's own handlers for these signals, so that in a sanitized child they
// reach the crash filter under test; leak checking stays on.
constexpr const char* kAsan =
    "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:"
    "detect_leaks=1";

using window_process::slurp;

// What one run left behind. `status` is the raw wait status and stays -1 when the pipe cannot be
// made, which the test does not accept as death by a signal.
struct ChildRun {
  int status = -1;
  std::string out, err, log;
  std::vector<fs::path> crash, native;  // report files found
  std::time_t started = 0, ended = 0;
  fs::path temp, logs;
};

// Runs the child in `mode` and reads its standard error to the end, which comes when
// the child and any reporter it started are gone.
ChildRun run_child(const fs::path& dir, const std::string& mode) {
  ChildRun r;
  r.temp = dir / "tmp";
  r.logs = dir / "logs";
  fs::create_directories(r.temp);
  fs::create_directories(dir / "log");
  // A plain file where the folder should be keeps the child from creating it, whatever the user's
  // rights, so these two modes work the same under root.
  if (mode == "logs-file" || mode == "panic-unwritable") std::ofstream(r.logs) << "in the way";
  fs::permissions(r.temp, fs::perms::all | fs::perms::sticky_bit);
  std::vector<std::string> env;
  // Inherited copies are dropped before the child's own values are added, since a lookup may stop
  // at the first of two entries with one name. The two display variables are not added again,
  // which leaves the reporter without a screen.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    for (const char* drop :
         {"DISPLAY=", "WAYLAND_DISPLAY=", "ASAN_OPTIONS=", "TMPDIR=", "KORVIK_LANG="})
      if (entry.starts_with(drop)) entry.clear();
    if (!entry.empty()) env.push_back(entry);
  }
  env.push_back(kAsan);
  env.push_back("TMPDIR=" + r.temp.string());
  env.push_back("KORVIK_LANG=en");
  std::vector<std::string> args{KORVIK_CRASH_CHILD_EXE, mode,
                                r.logs.string(),        (dir / "log").string(),
                                KORVIK_DESKTOP_EXE,     (dir / "scratch").string()};
  // execve wants arrays of pointers ended by null. These point into the strings of `args` and
  // `env`, so both vectors must be complete by here: growing one later could move its strings.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  int err[2];
  // The runs fork at the same time from several threads. Close-on-exec keeps another run's child
  // from holding this write end past its exec, which would delay the end of input here; the copy
  // that dup2 makes as descriptor 2 stays open.
  if (::pipe2(err, O_CLOEXEC) != 0) return r;
  // Built before the fork: the child of a threaded process may only make async-signal-safe calls
  // until execve, and building a string can allocate.
  const std::string out_path = (dir / "out").string();
  r.started = std::time(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  char buffer[4096];
  for (;;) {
    struct pollfd p {
      err[0], POLLIN, 0
    };
    if (::poll(&p, 1, 1000) < 0 && errno != EINTR) break;
    ssize_t n = ::read(err[0], buffer, sizeof buffer);
    if (n > 0) r.err.append(buffer, static_cast<std::size_t>(n));
    if (n == 0 || std::chrono::steady_clock::now() > deadline) break;
  }
  ::close(err[0]);
  ::waitpid(pid, &r.status, 0);
  r.ended = std::time(nullptr);
  r.out = slurp(out_path);
  r.log = slurp(dir / "log" / "korvik.log");
  // Both folders are searched, since a report goes to the temporary folder when the logs folder
  // cannot be used. The is_directory test passes over a `logs` that is a plain file or was never
  // made, on which the iterator would throw.
  for (const fs::path& folder : {r.logs, r.temp}) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("crash-native."))
        r.native.push_back(entry.path());
      else if (name.starts_with("crash."))
        r.crash.push_back(entry.path());
    }
  }
  std::sort(r.crash.begin(), r.crash.end());
  return r;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Returns the whole line that begins with `key`, key included, or "" when there is none. The
// newline searched for before the key means that the text's first line never matches. In "a\nkey:
// v\n" the hit is at 1 and the next newline at 8, so substr(2, 6) gives "key: v"; without a final
// newline the length is clipped to the end of the text.
std::string line_of(const std::string& text, const std::string& key) {
  auto at = text.find("\n" + key);
  if (at == std::string::npos) return "";
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

std::vector<std::string> printed_threads(const std::string& out) {
  std::vector<std::string> ids;
  std::regex line("thread: ([0-9]+)");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    ids.push_back((*it)[1]);
  return ids;
}

// "time: 2025-03-14 08:15:02 UTC" within the run, a second either side.
void expect_time_in_run(const std::string& report, const ChildRun& r) {
  std::tm tm{};
  const std::string time = line_of(report, "time: ");
  ASSERT_NE(::strptime(time.c_str(), "time: %Y-%m-%d %H:%M:%S UTC", &tm), nullptr) << time;
  // strptime only fills in the fields. timegm takes them as UTC, where mktime would shift them by
  // the local offset.
  const std::time_t at = ::timegm(&tm);
  EXPECT_GE(at, r.started - 1) << time;
  EXPECT_LE(at, r.ended + 1) << time;
}

// Where a native report must place the fault: in the child's own program, in libc (where abort
// raises its signal), or in no module, as after a jump to 0x10.
enum class Module { Child, Libc, Unknown };

// One mode of the child and what it must leave behind. `module` is looked at only when `native` is
// 1; `more`, if set, runs after the common checks.
struct Row {
  const char* mode;
  int signal;
  int native;  // "crash-native" files: 0 or 1
  Module module;
  int crash;  // "crash" files
  int reporters;
  std::function<void(const ChildRun&)> more;
};

std::string reporter_text(const fs::path& report) {
  return "Korvik ran into a problem and saved the details to:\n" + report.string() + "\n";
}

// The report file that the reporter's text names; empty when it names none of them.
fs::path reported_file(const ChildRun& r) {
  for (const auto* files : {&r.crash, &r.native}) {
    for (const auto& file : *files) {
      if (r.err.find(reporter_text(file)) != std::string::npos) return file;
    }
  }
  return {};
}

void check_native(const ChildRun& r, const Row& row) {
  ASSERT_EQ(r.native.size(), 1u) << row.mode;
  const std::string report = slurp(r.native[0]);
  EXPECT_TRUE(report.starts_with("Korvik crash report\nkind: native exception\n")) << report;
  expect_time_in_run(report, r);
  char exception[32];
  // For SIGSEGV, 11 on Linux, this gives "exception: 0x0000000B".
  std::snprintf(exception, sizeof exception, "exception: 0x%08X", row.signal);
  EXPECT_EQ(line_of(report, "exception: "), exception) << report;
  const std::string module = line_of(report, "module: ");
  switch (row.module) {
    case Module::Child:
      EXPECT_TRUE(module.starts_with(std::string("module: ") + KORVIK_CRASH_CHILD_EXE + " +0x"))
          << module;
      break;
    case Module::Libc:
      EXPECT_TRUE(std::regex_match(module, std::regex("module: /.*libc\\.so\\.6 \\+0x[0-9A-F]+")))
          << module;
      break;
    case Module::Unknown:
      EXPECT_EQ(module, "module: unknown");
      EXPECT_EQ(line_of(report, "address: "), "address: 0x0000000000000010");
      break;
  }
  const auto ids = printed_threads(r.out);
  const std::string thread = line_of(report, "thread: ");
  EXPECT_NE(std::find(ids.begin(), ids.end(), thread.substr(8)), ids.end()) << thread << r.out;
}

TEST(CrashChild, EachFailureLeavesItsReports) {
  const auto panic_of = [](const std::string& message, const char* main) {
    // The message is copied into the returned check, which runs after panic_of's arguments are
    // gone; `main` can stay a pointer, as the callers pass literals.
    return [message, main](const ChildRun& r) {
      ASSERT_EQ(r.crash.size(), 1u);
      const std::string report = slurp(r.crash[0]);
      EXPECT_NE(report.find("\n" + message + "\n"), std::string::npos) << report;
      EXPECT_TRUE(
          std::regex_match(line_of(report, "thread: "),
                           std::regex(std::string("thread: [0-9]+ \\(main: ") + main + "\\)")))
          << report;
      EXPECT_NE(report.find("\nbacktrace:\n"), std::string::npos) << report;
    };
  };
  const Row rows[] = {
      {"segv", SIGSEGV, 1, Module::Child, 0, 1, {}},
      {"segv-thread", SIGSEGV, 1, Module::Child, 0, 1, {}},
      {"overflow", SIGSEGV, 1, Module::Child, 0, 1, {}},
      {"overflow-thread", SIGSEGV, 1, Module::Child, 0, 1, {}},
      {"bus", SIGBUS, 1, Module::Child, 0, 1, {}},
      {"trap", SIGILL, 1, Module::Child, 0, 1, {}},
      {"fpe", SIGFPE, 1, Module::Child, 0, 1, {}},
      {"abort", SIGABRT, 1, Module::Libc, 0, 1, {}},
      {"call-0x10", SIGSEGV, 1, Module::Unknown, 0, 1, {}},
      {"two-threads", SIGSEGV, 1, Module::Child, 0, 1, {}},
      {"fault-after-panic", SIGSEGV, 1, Module::Child, 1, 1,
       [](const ChildRun& r) {
         // Both kinds of report exist here, but just one reporter ran, and it has to name the
         // panic's file.
         EXPECT_EQ(reported_file(r), r.crash.at(0)) << "the panic's reporter";
       }},
      {"quiet", SIGSEGV, 1, Module::Child, 0, 0, {}},
      {"twice", SIGSEGV, 1, Module::Child, 0, 1,
       [](const ChildRun& r) {
         EXPECT_NE(r.out.find("watchers: 1\n"), std::string::npos) << r.out;
       }},
      {"logs-file", SIGSEGV, 0, Module::Child, 0, 0,
       [](const ChildRun& r) {
         EXPECT_NE(r.log.find("WARN korvik_desktop::crash_native: crash filter not installed: the "
                              "logs folder cannot be created ("),
                   std::string::npos)
             << r.log;
       }},
      {"panic", SIGABRT, 0, Module::Child, 1, 1,
       [&](const ChildRun& r) {
         panic_of("message: a panic on the main thread\n  second line", "yes")(r);
         // An ASSERT that fails inside the panic_of check returns from that check alone, so the
         // size is tested again before r.crash[0] is read.
         ASSERT_EQ(r.crash.size(), 1u);
         EXPECT_NE(slurp(r.crash[0]).find("\nlocation: "), std::string::npos);
         expect_time_in_run(slurp(r.crash[0]), r);
       }},
      {"panic-thread", SIGABRT, 0, Module::Child, 1, 1,
       panic_of("message: a panic on another thread", "no")},
      {"panic-42", SIGABRT, 0, Module::Child, 1, 1,
       panic_of("message: <non-string panic payload>", "yes")},
      {"probe-then-outside", SIGABRT, 0, Module::Child, 2, 1,
       [](const ChildRun& r) {
         // Two panics leave two reports; the single reporter must name the one from outside the
         // probe.
         ASSERT_EQ(r.crash.size(), 2u);
         EXPECT_NE(r.out.find("probe: a panic in a probe\n"), std::string::npos) << r.out;
         EXPECT_NE(slurp(reported_file(r)).find("\nmessage: a panic outside\n"), std::string::npos);
       }},
      {"probe-noexcept", SIGABRT, 0, Module::Child, 1, 0,
       [](const ChildRun& r) {
         ASSERT_EQ(r.crash.size(), 1u);
         const std::string report = slurp(r.crash[0]);
         EXPECT_NE(report.find("\nmessage: a panic that cannot unwind\n"), std::string::npos);
         const auto backtrace = report.find("\nbacktrace:\n");
         const auto note =
             report.find("\nthen: panic in a function that cannot unwind (the process aborts)\n");
         ASSERT_NE(note, std::string::npos) << report;
         // The note is added to the end of the report already written, not put in a second one, so
         // it has to follow the backtrace.
         EXPECT_LT(backtrace, note);
         EXPECT_TRUE(report.ends_with("(the process aborts)\n")) << report;
       }},
      {"panic-unwritable", SIGABRT, 0, Module::Child, 1, 1,
       [](const ChildRun& r) {
         ASSERT_EQ(r.crash.size(), 1u);
         EXPECT_EQ(r.crash[0].parent_path(), r.temp) << "written to the temporary folder";
         EXPECT_EQ(fs::status(r.temp).permissions(), fs::perms::all | fs::perms::sticky_bit)
             << "the shared temporary folder is left as it is";
       }},
  };

  testing::TempFolder temp("korvik-crash-child");
  std::vector<std::future<ChildRun>> runs;
  // The children run side by side, each in a folder named after its mode, so a mode may appear
  // only once in the table: two alike would mix their reports.
  for (const Row& row : rows) {
    const fs::path dir = temp / row.mode;
    runs.push_back(std::async(
        std::launch::async, [dir, mode = std::string(row.mode)] { return run_child(dir, mode); }));
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.mode);
    // get() waits for this row's run. The checks stay on this thread and in table order, whatever
    // order the children end in, so SCOPED_TRACE names the right row.
    const ChildRun r = runs[i].get();
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == row.signal)
        << "status " << r.status << "\n"
        << r.err;
    if (row.native)
      check_native(r, row);
    else
      EXPECT_TRUE(r.native.empty()) << r.native[0];
    EXPECT_EQ(r.crash.size(), static_cast<std::size_t>(row.crash));
    for (const auto& file : r.crash) {
      EXPECT_NE(r.log.find("ERROR korvik: panic: see " + file.string()), std::string::npos)
          << r.log;
    }
    EXPECT_EQ(count(r.err, "Korvik ran into a problem and saved the details to:\n"),
              static_cast<std::size_t>(row.reporters))
        << r.err;
    if (row.reporters == 1) EXPECT_FALSE(reported_file(r).empty()) << r.err;
    if (row.more) row.more(r);
  }
}

}  // namespace
}  // namespace korvik
