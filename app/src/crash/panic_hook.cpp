/*
 * Turns a panic into a report on disk before the process goes on to whatever hook stood there
 * before. The installed hook passes the stored previous hook and quiet flag to panic_hook, which
 * writes the report, logs where it is, claims and starts the reporter, and appends the backtrace
 * last. Two thread-local values carry state between panics on one thread: whether the hook is
 * running, and which file it wrote last, so that a follow-up abort can be noted there. A window
 * that could not be opened takes a shorter path with the same naming and fallback folder, and
 * starts no reporter here.
 */
#include "app/src/crash/panic_hook.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "app/src/crash/report_files.h"
#include "app/src/crash/reporter_launch.h"
#include "app/src/diagnose/probe_scope.h"
#include "model/crash_report/crash_report.h"
#include "model/logger.h"
#include "platform/os/folders.h"
#include "platform/os/system_facts.h"

namespace korvik::crash {

namespace fs = std::filesystem;

namespace {

// backtrace() lists the innermost frame first, so a deeper stack loses its outermost callers.
constexpr int kMaxFrames = 64;

std::atomic<bool> g_installed{false};
std::atomic<os::PanicHook> g_previous{nullptr};
std::atomic<bool> g_quiet{false};

// Per thread, so a panic inside the hook is recognised without silencing another thread that
// panics at the same time.
thread_local bool t_in_hook = false;
thread_local std::optional<fs::path> t_last_crash_file;

// A PanicHook receives only the info, so the other two arguments come from the globals. The
// previous hook is still null if a panic arrives between set_panic_hook and the store of its
// result; the default hook then takes its place.
void installed_hook(const os::PanicInfo& info) {
  os::PanicHook previous = g_previous.load();
  panic_hook(previous ? previous : &os::default_panic_hook, g_quiet.load(), info);
}

std::string current_stamp() { return log::format_compact_utc_timestamp(log::now_unix_ms() / 1000); }

crash_report::HeaderFields header_of(const app::BuildIdentity& id, std::string kind,
                                     std::string stamp) {
  // Filled by position, so the values must keep the order of the fields in HeaderFields.
  return {std::move(kind), std::move(stamp),   id.version,      id.revision,
          id.profile,      id.windows_version, id.module_handle};
}

// The logs folder first, then the temporary folder under the same name.
std::optional<fs::path> write_with_fallback(const fs::path& logs, const std::string& name,
                                            const std::string& text) {
  if (auto path = write_report_file(logs, name, text)) return path;
  return write_report_file_in(os::temp_dir(), name, text);
}

// lstat does not follow a link, so a link put in place of the report does not count, which matches
// O_NOFOLLOW in append_to_file.
bool names_a_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Turns "_Z3foov" into "foo()"; a plain C name such as "main" fails to demangle and is returned
// unchanged. The buffer comes from malloc, hence std::free as the deleter.
std::string demangled(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(symbol);
}

}  // namespace

void install_panic_hook(bool quiet) {
  if (g_installed.exchange(true)) return;
  g_quiet.store(quiet);
  g_previous.store(os::set_panic_hook(&installed_hook));
}

std::optional<fs::path> last_crash_file() { return t_last_crash_file; }

std::string capture_backtrace() {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  std::string out;
  for (int i = 0; i < count; ++i) {
    const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    Dl_info where{};
    std::string line = fmt::format("  {:2}: 0x{:016X}", i, address);
    if (::dladdr(frames[i], &where) != 0) {
      if (where.dli_sname) line += " " + demangled(where.dli_sname);
      if (where.dli_fname) {
        // The offset from the module's load base stays the same from run to run, while the
        // absolute address changes with address randomisation.
        line += fmt::format(" ({} +0x{:X})", where.dli_fname,
                            address - reinterpret_cast<std::uintptr_t>(where.dli_fbase));
      }
    }
    out += line + "\n";
  }
  return out;
}

void panic_hook(os::PanicHook previous, bool quiet, const os::PanicInfo& info) {
  // A panic raised while this thread is writing its report goes straight to the previous hook;
  // handling it here could recurse without end.
  if (t_in_hook) {
    previous(info);
    return;
  }
  t_in_hook = true;
  const app::BuildIdentity* identity = app::stored_identity();
  if (identity) {
    const std::string message = info.payload.text();
    const std::uint32_t thread = static_cast<std::uint32_t>(::gettid());
    const bool main_thread =
        identity->main_thread_id ? *identity->main_thread_id == thread : app::is_main_thread();
    const std::string stamp = current_stamp();
    bool noted = false;
    if (auto note = crash_report::abort_note(message)) {
      // The earlier file may have been removed since, and append_to_file creates nothing. In that
      // case noted stays false and a full report is written.
      if (t_last_crash_file && names_a_file(*t_last_crash_file)) {
        append_to_file(*t_last_crash_file, *note + "\n");
        noted = true;
      }
    }
    if (!noted) {
      const std::string text = crash_report::panic_report(
          {header_of(*identity, "panic", stamp),
           fmt::format("{}:{}:{}", info.location.file, info.location.line, info.location.column),
           message, thread, main_thread});
      const std::string name = report_file_name(ReportKind::Crash, stamp, os::process_id());
      auto written = write_with_fallback(identity->logs_folder, name, text);
      if (written) {
        t_last_crash_file = *written;
        log::write_panic_line(fmt::format("panic: see {}", written->string()));
      } else {
        log::write_panic_line("panic: the crash file could not be written");
      }
      // The claim comes last because it sets the flag: a quiet run or a probe must not use up the
      // one start. When no file was written, the reporter still gets the path the report would
      // have had in the logs folder.
      if (!quiet && diagnose::probe_depth() == 0 && !claim_reporter_start()) {
        launch_crash_reporter(identity->executable, ReportViewKind::Crash,
                              written ? *written : identity->logs_folder / name);
      }
      // Walking the stack and looking up symbols comes last, so trouble there leaves the main
      // report already on disk.
      if (written) {
        append_to_file(*written, crash_report::report_text(
                                     crash_report::backtrace_lines(capture_backtrace())));
      }
    }
  }
  t_in_hook = false;
  previous(info);
}

fs::path write_start_failure_report(const app::BuildIdentity& identity, const ChainError& error,
                                    const std::optional<std::string>& render_line) {
  const std::string stamp = current_stamp();
  // The error's own message goes first, then its causes in order: message A with causes B and C
  // gives A, B, C.
  std::vector<std::string> causes{error.message};
  causes.insert(causes.end(), error.causes.begin(), error.causes.end());
  const std::string text = crash_report::start_failure_report(
      {header_of(identity, "window not opened", stamp), render_line, std::move(causes)});
  const std::string name = report_file_name(ReportKind::StartFailed, stamp, os::process_id());
  if (auto written = write_with_fallback(identity.logs_folder, name, text)) return *written;
  return identity.logs_folder / name;
}

}  // namespace korvik::crash
