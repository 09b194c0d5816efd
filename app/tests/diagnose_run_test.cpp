// The "--diagnose" run with scripted probes: both writes, the console line, the folder
// shown, and what hanging, panicking, unstarted and failing probes leave in the report.
#include "app/src/diagnose/diagnostics_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "model/diagnose/report_file.h"
#include "platform/os/panic.h"
#include "testing/temp_folder.h"

namespace korvik::diagnose {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;

// 2025-01-01T09:30:00.250Z
constexpr std::uint64_t kUnixMs = 1735723800250;
// The process id is part of the report's name, so a fixed one makes the path known beforehand.
constexpr std::uint32_t kPid = 4242;

// Each probe here answers at once with a fixed value. A test replaces only the probes it is about,
// so a changed line in the report can be traced to them.
ProbeSet fast_probes() {
  ProbeSet p;
  p.windows_version = [] { return std::string("6.1.0-test"); };
  p.cpu = [] { return CpuInfo{"Test CPU", {"sse4.2", "avx"}}; };
  p.displays = [] {
    return std::vector<DisplayInfo>{{"X (primary)", 0, 0, 1920, 1080, 1920, 1080, 100}};
  };
  p.first_window = [] { return std::string("1200x760 at 360,160, maximized no"); };
  p.start_marker = [](fs::path) { return std::string("remembered standard, no start marker"); };
  p.keyboard_layouts = [] { return std::vector<std::string>{"us"}; };
  p.input_methods = [] { return std::vector<std::string>{}; };
  p.typing_tools = [] { return std::vector<std::string>{}; };
  // The fields are time, name, detail and result, and the report prints them as "state dir: ok, 3
  // ms, /s/core".
  p.state_dir = [] { return ProbeCheck{3, "state dir", "/s/core", true}; };
  p.sign_in = [] { return std::string("signed out"); };
  p.phones = [] { return std::optional<std::string>("trusted 2"); };
  p.crash_files = [](fs::path) { return std::vector<std::string>{}; };
  p.log_tail = [](fs::path) { return std::vector<std::string>{"log line"}; };
  p.last_run_log = [](fs::path) { return std::string("unknown (no log)"); };
  p.gpus = [] { return std::vector<AdapterLine>{{"gpu0", "1.2.3.4", "11.1"}}; };
  p.dwm_timing = [] { return std::string("unknown: 0x80004001"); };
  // This probe answers in two steps: the listing goes through the channel first and the checks are
  // returned later, so the listing is not lost if the checks hang.
  p.shells = [](async::mpsc::UnboundedSender<ProbeResult<ShellListing>> tx) {
    (void)tx.send(ShellListing{{"bash: /bin/bash"}, "automatic; new tabs start bash (/bin/bash)"});
    return std::vector<ProbeCheck>{{5, "bash start", "", true}};
  };
  p.version_check = [] { return ProbeCheck{40, "version check", "status ok", true}; };
  p.error_events = [] { return ErrorEventOutcome(std::vector<std::string>{}); };
  return p;
}

struct DiagRun {
  // Declared before out_file, whose initial value is built from it.
  testing::TempFolder tmp{"korvik-diag-run"};
  RunSetup setup;
  std::vector<fs::path> shown;
  fs::path out_file = tmp / "stdout";

  DiagRun() {
    setup.probes = fast_probes();
    // The folder is only named here, not created, so the run has to make it; one test puts a file
    // in its place.
    setup.logs_dir = tmp / "logs";
    setup.unix_ms = kUnixMs;
    setup.pid = kPid;
    setup.commit = std::string(40, 'a');
    // The lambda holds this object's address, so a DiagRun must not be moved or copied once built.
    setup.show = [this](const fs::path& p) { shown.push_back(p); };
    // Only the waits are shortened. The texts belonging to the deadlines stay, so a probe given up
    // after 300 ms is still reported as "timed out after 10 s".
    setup.deadlines.first.wait = 300ms;
    setup.deadlines.second.wait = 300ms;
    setup.deadlines.shells.wait = 600ms;
  }
  // The name joins the UTC time of kUnixMs, down to the second, with kPid.
  fs::path report() const { return setup.logs_dir / "diagnostics.20250101-093000.4242.txt"; }
  // The run's exit code and its console output.
  std::pair<int, std::string> run(bool open = true) {
    std::FILE* out = std::fopen(out_file.c_str(), "w");
    setup.out = out;
    int code = run_diagnostics_with(setup, open);
    // Closing flushes the buffered output, so it has to come before the file is read back.
    std::fclose(out);
    return {code, read_file(out_file)};
  }
  std::string text() const { return read_file(report()); }
};

// The added newline pins the end of a line but not its start, so the given text may be the tail of
// a longer line.
bool has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(DiagnoseRun, FastProbesWriteTwiceAndShowTheReport) {
  DiagRun r;
  std::string first_pass;
  // The second group's first probe sees the first pass on disk.
  r.setup.probes.last_run_log = [&](fs::path) {
    // Reads the report while the run is still going, because the completed write will replace this
    // content.
    first_pass = read_file(r.report());
    return std::string("llvmpipe (last run's log)");
  };
  auto [code, out] = r.run();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "Diagnostics report: " + r.report().string() + "\n");
  // The report was written twice but must be shown once.
  EXPECT_EQ(r.shown, std::vector<fs::path>{r.report()});
  // The shell listing belongs to the later probes and has a placeholder so far, while the version
  // and the phones are already filled in.
  EXPECT_TRUE(has(first_pass, "found: not run yet")) << first_pass;
  EXPECT_TRUE(has(first_pass, "version: Korvik 1.7.3"));
  EXPECT_TRUE(has(first_pass, "phones: trusted 2"));
  std::string text = r.text();
  for (const char* line :
       {"version: Korvik 1.7.3", "commit: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "build: release", "created: 2025-01-01T09:30:00.250Z", "windows: 6.1.0-test",
        "cpu: Test CPU", "features: sse4.2, avx", "chosen gpu: llvmpipe (last run's log)",
        "gpu 1: gpu0, driver 1.2.3.4, feature level 11.1", "found: bash: /bin/bash",
        "chosen: automatic; new tabs start bash (/bin/bash)", "bash start: ok, 5 ms",
        "state dir: ok, 3 ms, /s/core", "version check: ok, 40 ms, status ok",
        "windows error events: none found", "log line"}) {
    EXPECT_TRUE(has(text, line)) << line << "\n" << text;
  }
  EXPECT_FALSE(fs::exists(r.report().string() + ".tmp"));

  DiagRun quiet;
  // The commit is printed only if it looks like one, as the forty "a" characters above do; other
  // text becomes "unknown".
  quiet.setup.commit = "not-a-commit";
  EXPECT_EQ(quiet.run(false).first, 0);
  EXPECT_TRUE(quiet.shown.empty());
  EXPECT_TRUE(has(quiet.text(), "commit: unknown"));
}

TEST(DiagnoseRun, HangingUnstartedAndPanickingProbesCostOnlyTheirFields) {
  DiagRun r;
  std::atomic<bool> release{false};
  // Holds its thread until the test sets release, which happens only after the run has returned.
  // The run must therefore go on without waiting for such a probe to end.
  auto hang = [&release] {
    while (!release) std::this_thread::sleep_for(5ms);
  };
  r.setup.probes.cpu = [hang] {
    hang();
    return CpuInfo{};
  };
  // The listing is sent before the hang, so the chosen line must survive while only the checks are
  // reported as timed out.
  r.setup.probes.shells = [hang](async::mpsc::UnboundedSender<ProbeResult<ShellListing>> tx) {
    (void)tx.send(ShellListing{{}, "automatic; new tabs start bash (/bin/bash)"});
    hang();
    return std::vector<ProbeCheck>{};
  };
  r.setup.probes.error_events = []() -> ErrorEventOutcome { os::panic("no event log"); };
  // The thrown value is a plain int, so a handler for standard exceptions alone would not stop it.
  r.setup.probes.phones = []() -> std::optional<std::string> { throw 7; };
  // The state folder probe's thread never starts.
  int started = 0;
  r.setup.start_thread = [&started](std::function<void()> body) {
    // Ninth in the order of fast_probes() is state_dir. A probe added before it, or another
    // starting order, changes which one this number hits.
    if (++started == 9) return false;
    return start_detached(std::move(body));
  };
  auto before = std::chrono::steady_clock::now();
  auto [code, out] = r.run();
  auto took = std::chrono::steady_clock::now() - before;
  release = true;
  // Failed probes do not make the run fail, since the report itself was written.
  EXPECT_EQ(code, 0);
  // Far above the shortened waits, yet below the 60 s named for the shells, so a run that really
  // waited that long would fail here.
  EXPECT_LT(took, 20s);
  std::string text = r.text();
  for (const char* line :
       {"cpu: timed out after 10 s", "features: none", "windows: 6.1.0-test", "layouts: us",
        "state dir: failed, time unknown, failed: the probe thread did not answer",
        "chosen: automatic; new tabs start bash (/bin/bash)",
        "shell checks: failed, time unknown, timed out after 60 s",
        "windows error events: unavailable (failed: no event log)"}) {
    EXPECT_TRUE(has(text, line)) << line << "\n" << text;
  }
  // A phones probe that fails leaves its line out, with no error text in its place.
  EXPECT_EQ(text.find("phones:"), std::string::npos);
}

TEST(DiagnoseRun, WriteFailures) {
  {
    // The logs path is a file: neither write, the logs folder shown, exit 1.
    DiagRun r;
    // With a file at this path the folder cannot be created, so both writes fail and there is no
    // report to show.
    testing::write_file(r.setup.logs_dir, "x");
    auto [code, out] = r.run();
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(out.starts_with("Diagnostics report not written: ")) << out;
    EXPECT_EQ(r.shown, std::vector<fs::path>{r.setup.logs_dir});
  }
  {
    // Only the completed write fails: the first pass stays and is shown.
    DiagRun r;
    // This probe runs between the two writes. A directory with content at the temporary name stops
    // the second write from making its file there, while the first report is already in place.
    r.setup.probes.gpus = [&r] {
      fs::create_directories(r.report().string() + ".tmp/x");
      return std::vector<AdapterLine>{};
    };
    auto [code, out] = r.run();
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(out.starts_with("Diagnostics report not completed (")) << out;
    // The message gives the reason in brackets and then the path of the pass that can still be
    // read.
    EXPECT_TRUE(out.ends_with("); the first pass is " + r.report().string() + "\n")) << out;
    EXPECT_TRUE(has(r.text(), "found: not run yet"));
    EXPECT_EQ(r.shown, std::vector<fs::path>{r.report()});
  }
  {
    // Only the first pass fails: the completed report decides.
    DiagRun r;
    // This probe belongs to the first group, so the obstacle is there before the first write.
    r.setup.probes.log_tail = [&r](fs::path) {
      fs::create_directories(r.report().string() + ".tmp/x");
      return std::vector<std::string>{};
    };
    // The second group clears the obstacle again, so the completed write can succeed.
    r.setup.probes.gpus = [&r] {
      fs::remove_all(r.report().string() + ".tmp");
      return std::vector<AdapterLine>{};
    };
    auto [code, out] = r.run();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "Diagnostics report: " + r.report().string() + "\n");
    // The empty adapter list comes from the second group's probe, so this line shows that the
    // completed report was written.
    EXPECT_TRUE(has(r.text(), "gpus: none"));
  }
}

}  // namespace
}  // namespace korvik::diagnose
