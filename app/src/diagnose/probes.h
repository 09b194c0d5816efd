// The nineteen probes of "--diagnose". Each asks the machine or the program's own state
// one question and answers a value; what it cannot read becomes text inside that value,
// never a failure (only a panic is, caught by the probe scope of the run).
//
// Linux stands in for what the report's fields name: the kernel release for the
// Windows version, SDL's displays for the monitors, the X server's XKB layouts for the
// keyboard layouts, the input-method variables for the language profile, /proc for the
// process snapshot; the graphics and compositor queries have no counterpart and answer
// their failure forms with E_NOTIMPL, and the event-log probe finds no wevtutil and says
// it could not start it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/diagnose/probe_scope.h"
#include "model/core_api/core_api.h"
#include "model/diagnose/report.h"
#include "model/shell/local_pty.h"
#include "model/shell/shell_state.h"
#include "platform/async/channel_mpsc.h"
#include "platform/os/monitors.h"

namespace korvik::diagnose {

struct CpuInfo {
  std::string name;
  std::vector<std::string> features;
  bool operator==(const CpuInfo&) const = default;
};

struct ShellListing {
  std::vector<std::string> found;
  std::string chosen;
  bool operator==(const ShellListing&) const = default;
};

// ---- displays and input
std::vector<DisplayInfo> probe_displays();
std::vector<std::string> probe_keyboard_layouts();
std::vector<std::string> probe_input_method();
std::string probe_first_window();

// The monitors SDL reports, primary first; none without a display.
std::vector<os::MonitorRecord> display_records();
DisplayInfo display_info(const os::MonitorRecord& record);
// "{w}x{h} at {x},{y}, maximized {yes|no}" of the start's placement rule.
std::string first_window_text(const std::optional<os::MonitorRecord>& primary);
// XKB's comma lists of layouts and variants as "us", "vn(telex)".
std::vector<std::string> layout_entries(std::string_view layouts, std::string_view variants);
using EnvReader = std::function<std::optional<std::string>(const char*)>;
// "{name}: {value}" for each input-method variable that is set.
std::vector<std::string> input_method_lines(const EnvReader& env);

// ---- version and crash files
std::string probe_windows_version();
std::vector<std::string> probe_crash_files(std::filesystem::path logs_dir);
std::vector<std::string> crash_files_in(const std::filesystem::path& logs_dir,
                                        const std::filesystem::path& temp_dir);
std::vector<std::string> crash_file_names(const std::filesystem::path& folder);
bool is_crash_file_name(std::string_view name);

// ---- start and log
std::string probe_start_marker(std::filesystem::path logs_dir);
// The same with the data folder given (none when it cannot be named).
std::string start_marker_text(const std::optional<std::filesystem::path>& data_dir,
                              const std::filesystem::path& logs_dir);
std::vector<std::string> probe_log_tail(std::filesystem::path logs_dir);
std::string probe_last_run_log(std::filesystem::path logs_dir);
std::optional<std::string> gpu_from_log(const std::vector<std::string>& lines);

// ---- system
std::vector<std::string> probe_processes();
std::vector<std::string> process_names();
std::vector<std::string> typing_tools(const std::vector<std::string>& names);
ProbeCheck probe_state_dir();
std::string probe_dwm_timing();
std::string dwm_timing_line();
struct RefreshPeriod {
  std::uint64_t micros = 0;
  bool divides_by_zero = false;
  bool operator==(const RefreshPeriod&) const = default;
};
RefreshPeriod refresh_period_us(std::uint64_t qpc_refresh_period, std::uint64_t frequency,
                                std::uint32_t numerator, std::uint32_t denominator);
CpuInfo probe_cpu();
// The first "model name" of a cpuinfo text, trimmed.
std::string cpu_model_name(std::string_view cpuinfo);
std::vector<AdapterLine> probe_gpus();

// ---- account, version and phones
using CoreMaker = std::function<std::unique_ptr<CoreApi>()>;
// services::new_core_client with this machine's facts.
CoreMaker default_core_maker();
ProbeCheck probe_version_check(const CoreMaker& make_core);
std::string probe_sign_in(const CoreMaker& make_core);
std::optional<std::string> probe_phones(const CoreMaker& make_core,
                                        const std::optional<std::filesystem::path>& data_dir);

// ---- error events
ErrorEventOutcome probe_error_events();
// What a finished command gave: its exit code and both streams.
struct CommandOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};
// Starts `program` with stdin closed and both streams drained together until it ends.
std::expected<CommandOutput, std::string> run_command_capture(const std::string& program,
                                                              const std::vector<std::string>& args);
// The probe on a given tool.
ErrorEventOutcome error_events_from(const std::string& program);
// Where the event-log probe looks for wevtutil: SystemRoot as an absolute Windows path
// without trailing backslashes, else "C:\Windows" (Linux sets no SystemRoot).
std::string windows_folder(const std::optional<std::string>& system_root);

// ---- shells
std::vector<ProbeCheck> probe_shells(
    async::mpsc::UnboundedSender<ProbeResult<ShellListing>> listing);
// The listing of a shell status and the launch decision for a new terminal.
ShellListing shell_listing(const shells::ShellSummary& status, const shells::LaunchPlan& plan);
// The checks as the probe runs them (the launch plan given, for tests).
std::vector<ProbeCheck> shell_checks(const shells::LaunchPlan& plan);

}  // namespace korvik::diagnose
