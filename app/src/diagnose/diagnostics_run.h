// The "--diagnose" run: nineteen probes on threads of their own in two groups, a first
// pass of the report written after the first group, the completed report after the
// second, one console line and the report's folder opened. Nothing is joined: every
// wait ends at its group's deadline, and a probe that hangs is left running until the
// process ends (the entry ends it with std::_Exit).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/diagnose/probes.h"
#include "model/diagnose/report.h"

namespace korvik::diagnose {

// One wait: how long, and the seconds its time-out text names.
struct Deadline {
  std::chrono::milliseconds wait;
  unsigned seconds;
};

// The run's three deadlines in one place, so tests can shorten them.
struct Deadlines {
  Deadline first{std::chrono::seconds(10), 10};
  Deadline second{std::chrono::seconds(10), 10};
  Deadline shells{std::chrono::seconds(60), 60};
};

// The probes the run starts, in start order; tests put scripted ones in their place.
struct ProbeSet {
  std::function<std::string()> windows_version;
  std::function<CpuInfo()> cpu;
  std::function<std::vector<DisplayInfo>()> displays;
  std::function<std::string()> first_window;
  std::function<std::string(std::filesystem::path)> start_marker;
  std::function<std::vector<std::string>()> keyboard_layouts;
  std::function<std::vector<std::string>()> input_methods;
  std::function<std::vector<std::string>()> typing_tools;
  std::function<ProbeCheck()> state_dir;
  std::function<std::string()> sign_in;
  std::function<std::optional<std::string>()> phones;
  std::function<std::vector<std::string>(std::filesystem::path)> crash_files;
  std::function<std::vector<std::string>(std::filesystem::path)> log_tail;
  std::function<std::string(std::filesystem::path)> last_run_log;
  std::function<std::vector<AdapterLine>()> gpus;
  std::function<std::string()> dwm_timing;
  std::function<std::vector<ProbeCheck>(async::mpsc::UnboundedSender<ProbeResult<ShellListing>>)>
      shells;
  std::function<ProbeCheck()> version_check;
  std::function<ErrorEventOutcome()> error_events;

  // The real probes; the core probes make their endpoints with `make_core`.
  static ProbeSet real(CoreMaker make_core);
};

// Starts `body` on a thread of its own and lets it go; false when no thread started
// (the body, and what it holds, is then dropped).
using ThreadStarter = std::function<bool(std::function<void()> body)>;
bool start_detached(std::function<void()> body);

struct RunSetup {
  ProbeSet probes;
  Deadlines deadlines;
  std::filesystem::path logs_dir;
  std::uint64_t unix_ms = 0;
  std::uint32_t pid = 0;
  std::string commit;  // anything but 40 hexadecimal digits shows as "unknown"
  ThreadStarter start_thread = start_detached;
  // Shows the target in the file manager (xdg-open of its folder).
  std::function<void(const std::filesystem::path&)> show;
  std::FILE* out = stdout;
};

// The report path: "diagnostics.{stamp}.{pid}.txt" in the logs folder.
std::filesystem::path report_path(const std::filesystem::path& logs_dir, std::uint64_t unix_ms,
                                  std::uint32_t pid);
// The whole run; 0 when the completed report was written, else 1.
int run_diagnostics_with(const RunSetup& setup, bool open_report);
// xdg-open of the target's folder, one argument, not waited for.
void show_in_file_manager(const std::filesystem::path& target);

// One probe's answer by its deadline, or the run's own failure text. A queued answer
// is taken even when the deadline has passed. The receiver is released on return, so a
// late answer is dropped by its sender.
template <typename V>
ProbeResult<V> wait_probe(async::mpsc::Receiver<ProbeResult<V>> receiver,
                          std::chrono::steady_clock::time_point deadline, unsigned seconds) {
  using namespace std::chrono;
  while (true) {
    auto got = receiver.try_recv();
    if (got) return std::move(*got);
    if (got.error() == async::RecvError::closed) {
      return std::unexpected(std::string("failed: the probe thread did not answer"));
    }
    auto now = steady_clock::now();
    if (now >= deadline)
      return std::unexpected("timed out after " + std::to_string(seconds) + " s");
    std::this_thread::sleep_for(std::min<steady_clock::duration>(milliseconds(5), deadline - now));
  }
}

}  // namespace korvik::diagnose
