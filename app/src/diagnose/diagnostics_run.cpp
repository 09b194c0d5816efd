/*
 * Gathers facts about the machine and the program through probes that run on threads of their own
 * and answer over channels, and writes them as one report. The run has two passes: the first group
 * of probes is collected and written to disk, then the second group is added and the same path is
 * written again, so trouble in the second group still leaves a usable file. A failed or late probe
 * normally puts its error text where its answer would have been. run_diagnostics fills in the real
 * probes and folders, while run_diagnostics_with does the work on whatever setup it is given.
 */
#include "app/src/diagnose/diagnostics_run.h"

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/src/build_identity.h"
#include "app/src/console_modes.h"
#include "model/crash_report/crash_report.h"
#include "model/data_folder.h"
#include "model/diagnose/report_file.h"
#include "model/logger.h"
#include "platform/os/system_facts.h"
#include "platform/os/thread.h"

extern char** environ;

namespace korvik::diagnose {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <typename V>
using Rx = async::mpsc::Receiver<ProbeResult<V>>;

// Starts one probe thread; the receiver of its answer.
template <typename V, typename Probe>
Rx<V> start_probe(const ThreadStarter& start, Probe probe) {
  // The probe and the sender move into the thread's closure, so a probe that outlasts its deadline
  // uses nothing from the caller's stack. The starter's result is dropped: a thread that did not
  // start shows up as a missing answer when the receiver is waited on.
  auto [tx, rx] = async::mpsc::unbounded_channel<ProbeResult<V>>();
  (void)start([tx = std::move(tx), probe = std::move(probe)]() mutable {
    probe_thread<V>(std::move(tx), [&] { return catch_probe(probe); });
  });
  // A structured binding names part of a hidden object, so the return would not move it without
  // being told to.
  return std::move(rx);
}

// Accepts exactly 40 hexadecimal digits in either case; a shortened hash or one with a suffix is
// refused, and the report then says "unknown".
bool is_commit(std::string_view text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

ProbeCheck failed_check(std::string name, std::string detail) {
  // No time is given, since the probe delivered no measurement.
  return {std::nullopt, std::move(name), std::move(detail), false};
}

}  // namespace

bool start_detached(std::function<void()> body) {
  try {
    // std::thread throws system_error when the system cannot start another thread; the caller gets
    // false instead of an exception.
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

fs::path report_path(const fs::path& logs_dir, std::uint64_t unix_ms, std::uint32_t pid) {
  // The stamp has whole seconds, so 1700000000999 ms is formatted from 1700000000. The process id
  // keeps apart two processes that run within the same second.
  return logs_dir / report_file_name(ReportKind::Diagnostics,
                                     log::format_compact_utc_timestamp(unix_ms / 1000), pid);
}

ProbeSet ProbeSet::real(CoreMaker make_core) {
  ProbeSet p;
  p.windows_version = probe_windows_version;
  p.cpu = probe_cpu;
  p.displays = probe_displays;
  p.first_window = probe_first_window;
  p.start_marker = probe_start_marker;
  p.keyboard_layouts = probe_keyboard_layouts;
  p.input_methods = probe_input_method;
  p.typing_tools = probe_processes;
  p.state_dir = probe_state_dir;
  // Each closure holds its own copy of the maker, because it may still be running on its thread
  // after the set is gone.
  p.sign_in = [make_core] { return probe_sign_in(make_core); };
  p.phones = [make_core] {
    auto data = paths::data_dir();
    return probe_phones(make_core, data ? std::optional<fs::path>(*data) : std::nullopt);
  };
  p.crash_files = probe_crash_files;
  p.log_tail = probe_log_tail;
  p.last_run_log = probe_last_run_log;
  p.gpus = probe_gpus;
  p.dwm_timing = probe_dwm_timing;
  p.shells = probe_shells;
  p.version_check = [make_core] { return probe_version_check(make_core); };
  p.error_events = probe_error_events;
  return p;
}

// Returns 0 only when the completed report was written; a run that saved just the first pass
// returns 1.
int run_diagnostics_with(const RunSetup& setup, bool open_report) {
  const auto& probes = setup.probes;
  const auto& start = setup.start_thread;
  // Worked out once, so both passes write to the same file.
  const fs::path path = report_path(setup.logs_dir, setup.unix_ms, setup.pid);
  const fs::path logs = setup.logs_dir;

  DiagnosticsReport report;
  report.first_pass = true;
  report.app_version = fmt::format("Korvik {}", app::kVersion);
  report.commit = is_commit(setup.commit) ? setup.commit : "unknown";
  report.build = std::string(app::kBuildProfile);
  report.created = log::format_utc_timestamp(setup.unix_ms);

  // First group.
  const auto first = Clock::now() + setup.deadlines.first.wait;
  // The whole group starts before anything is waited for and shares one deadline fixed beforehand.
  // The waits below run one after another against that same moment, so several slow probes do not
  // add up their waiting times.
  auto windows = start_probe<std::string>(start, probes.windows_version);
  auto cpu = start_probe<CpuInfo>(start, probes.cpu);
  auto displays = start_probe<std::vector<DisplayInfo>>(start, probes.displays);
  auto first_window = start_probe<std::string>(start, probes.first_window);
  // The folder is captured by value, as the thread may outlive this call.
  auto marker =
      start_probe<std::string>(start, [f = probes.start_marker, logs] { return f(logs); });
  auto layouts = start_probe<std::vector<std::string>>(start, probes.keyboard_layouts);
  auto input = start_probe<std::vector<std::string>>(start, probes.input_methods);
  auto tools = start_probe<std::vector<std::string>>(start, probes.typing_tools);
  auto state = start_probe<ProbeCheck>(start, probes.state_dir);
  auto sign_in = start_probe<std::string>(start, probes.sign_in);
  auto phones = start_probe<std::optional<std::string>>(start, probes.phones);
  auto crashes = start_probe<std::vector<std::string>>(
      start, [f = probes.crash_files, logs] { return f(logs); });
  auto tail =
      start_probe<std::vector<std::string>>(start, [f = probes.log_tail, logs] { return f(logs); });

  const unsigned s1 = setup.deadlines.first.seconds;
  // The error text takes the place of the answer, so the reader of the report sees why a field has
  // no value.
  auto text_or_failure = [](ProbeResult<std::string> r) { return r ? *r : r.error(); };
  auto list_or_failure = [](ProbeResult<std::vector<std::string>> r) {
    return r ? *r : std::vector<std::string>{r.error()};
  };
  report.windows = text_or_failure(wait_probe(std::move(windows), first, s1));
  if (auto r = wait_probe(std::move(cpu), first, s1)) {
    report.cpu = r->name;
    report.cpu_features = r->features;
  } else {
    report.cpu = r.error();
  }
  if (auto r = wait_probe(std::move(displays), first, s1)) {
    report.displays = *r;
  } else {
    // One entry with the error text keeps a failed probe distinct from a machine that reported no
    // displays.
    report.displays = {DisplayInfo{r.error()}};
  }
  report.first_window = text_or_failure(wait_probe(std::move(first_window), first, s1));
  report.render_mode = text_or_failure(wait_probe(std::move(marker), first, s1));
  report.layouts = list_or_failure(wait_probe(std::move(layouts), first, s1));
  report.input_methods = list_or_failure(wait_probe(std::move(input), first, s1));
  report.typing_tools = list_or_failure(wait_probe(std::move(tools), first, s1));
  if (auto r = wait_probe(std::move(state), first, s1)) {
    report.state_dir = *r;
  } else {
    report.state_dir = failed_check("state dir", r.error());
  }
  report.sign_in = text_or_failure(wait_probe(std::move(sign_in), first, s1));
  // Here a failure leaves the field as it was and adds no error text, unlike the other fields of
  // this group.
  if (auto r = wait_probe(std::move(phones), first, s1)) report.phones = *r;
  report.crash_files = list_or_failure(wait_probe(std::move(crashes), first, s1));
  report.log_lines = list_or_failure(wait_probe(std::move(tail), first, s1));

  // Without a logs folder there is nowhere to write (and no relative path is used).
  auto write = [&]() -> std::expected<void, os::IoError> {
    if (logs.empty()) {
      return std::unexpected(os::IoError{std::make_error_code(std::errc::no_such_file_or_directory),
                                         "the logs folder cannot be named"});
    }
    return write_report(path, report);
  };
  // Saved before the second group starts, with first_pass still true. The outcome is remembered
  // because it decides the closing message and what is shown if the second write fails.
  const bool first_written = write().has_value();

  // Second group.
  const auto second = Clock::now() + setup.deadlines.second.wait;
  const auto shells_deadline = Clock::now() + setup.deadlines.shells.wait;
  auto last_run =
      start_probe<std::string>(start, [f = probes.last_run_log, logs] { return f(logs); });
  auto gpus = start_probe<std::vector<AdapterLine>>(start, probes.gpus);
  auto dwm = start_probe<std::string>(start, probes.dwm_timing);
  // The shells probe answers in two parts: the listing goes through this separate channel and the
  // checks are its return value. The listing can thus be collected with the rest of the group and
  // kept even if the checks miss their own deadline.
  auto [listing_tx, listing] = async::mpsc::unbounded_channel<ProbeResult<ShellListing>>();
  auto checks = start_probe<std::vector<ProbeCheck>>(
      start,
      [f = probes.shells, tx = std::move(listing_tx)]() mutable { return f(std::move(tx)); });
  // Started before any wait of this group, so it runs alongside the shell checks.
  auto version = start_probe<ProbeCheck>(start, probes.version_check);
  auto events = start_probe<ErrorEventOutcome>(start, probes.error_events);

  const unsigned s2 = setup.deadlines.second.seconds;
  report.chosen_gpu = text_or_failure(wait_probe(std::move(last_run), second, s2));
  if (auto r = wait_probe(std::move(gpus), second, s2)) {
    report.gpus = *r;
  } else {
    report.gpus = {AdapterLine{r.error(), "", ""}};
  }
  report.dwm_timing = text_or_failure(wait_probe(std::move(dwm), second, s2));
  if (auto r = wait_probe(std::move(listing), second, s2)) {
    report.shells_found = r->found;
    report.shell_chosen = r->chosen;
  } else {
    report.shell_chosen = r.error();
  }
  if (auto r = wait_probe(std::move(version), second, s2)) {
    report.version_check = *r;
  } else {
    report.version_check = failed_check("version check", r.error());
  }
  if (auto r = wait_probe(std::move(events), second, s2)) {
    report.error_events = *r;
  } else {
    report.error_events = std::unexpected(r.error());
  }
  // The checks are held to the shells deadline, counted from the start of this group and not from
  // this line. If they miss it, one failed check stands in for the list.
  if (auto r = wait_probe(std::move(checks), shells_deadline, setup.deadlines.shells.seconds)) {
    report.shell_checks = *r;
  } else {
    report.shell_checks = {failed_check("shell checks", r.error())};
  }

  // Cleared just before the second write, so a file left with the mark set is one whose second
  // pass did not get saved.
  report.first_pass = false;
  auto completed = write();

  std::string line;
  if (completed) {
    line = fmt::format("Diagnostics report: {}\n", path.string());
  } else if (first_written) {
    // The second write failed but the first succeeded, so the message gives both the reason and
    // the path of the earlier pass.
    line = fmt::format("Diagnostics report not completed ({}); the first pass is {}\n",
                       completed.error().text(), path.string());
  } else {
    line = fmt::format("Diagnostics report not written: {}\n", completed.error().text());
  }
  if (setup.out) {
    std::fputs(line.c_str(), setup.out);
    std::fflush(setup.out);
  }
  // With either pass written the report's path is shown; with neither, the logs folder.
  if (open_report && setup.show) setup.show(completed || first_written ? path : logs);
  return completed ? 0 : 1;
}

// A report path such as /tmp/logs/a.txt opens /tmp/logs, while the folder /tmp/logs is opened
// itself: it too ends in a name, so only the directory check tells the two apart.
void show_in_file_manager(const fs::path& target) {
  // The folder that holds the report (or the logs folder itself), one argument, no shell.
  fs::path folder =
      target.has_filename() && !fs::is_directory(target) ? target.parent_path() : target;
  // An absolute path starts with a slash, so a folder whose name begins with a dash cannot be
  // taken for an option.
  std::string arg = fs::absolute(folder).string();
  char program[] = "xdg-open";
  char* argv[] = {program, arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // Started and let go; the process ends right after the run, and init reaps it.
  (void)rc;
}

int run_diagnostics(bool open_report) {
  using namespace std::chrono;
  auto now = system_clock::now().time_since_epoch();
  RunSetup setup;
  setup.probes = ProbeSet::real(default_core_maker());
  setup.logs_dir = paths::logs_dir();
  // A clock set before 1970 gives a negative count, which would become a huge number as an
  // unsigned value; 0 is used instead.
  setup.unix_ms =
      now.count() < 0 ? 0 : static_cast<std::uint64_t>(duration_cast<milliseconds>(now).count());
  setup.pid = os::process_id();
  setup.commit = app::source_revision();
  setup.show = show_in_file_manager;
  return run_diagnostics_with(setup, open_report);
}

}  // namespace korvik::diagnose
