// The diagnostics report: the record the probes fill and its text, one fact per line in
// short sections. The first write happens while the slow probes still work; their lines
// then read "not run yet". Rendering is pure and masks every line on its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvik::diagnose {

// One timed check.
struct ProbeCheck {
  std::optional<std::uint64_t> elapsed_ms;
  std::string name;
  std::string detail;
  bool passed = false;
  bool operator==(const ProbeCheck&) const = default;
};

// One monitor; sizes in physical pixels, the work area without panels and docks.
struct DisplayInfo {
  std::string name;
  std::int32_t work_left = 0;
  std::int32_t work_top = 0;
  std::int32_t work_width = 0;
  std::int32_t work_height = 0;
  std::int32_t monitor_width = 0;
  std::int32_t monitor_height = 0;
  std::uint32_t scale_percent = 0;
  bool operator==(const DisplayInfo&) const = default;
};

// One graphics adapter line.
struct AdapterLine {
  std::string name;
  std::string driver;
  std::string status;
  bool operator==(const AdapterLine&) const = default;
};

// The error events found, or why the event log could not be read.
using ErrorEventOutcome = std::expected<std::vector<std::string>, std::string>;

struct DiagnosticsReport {
  std::string app_version;
  std::string commit;
  std::string build;
  std::string created;
  std::string windows;
  std::string cpu;
  std::vector<std::string> cpu_features;
  std::vector<DisplayInfo> displays;
  std::string first_window;
  std::string chosen_gpu;
  std::string render_mode;
  std::string dwm_timing;
  std::vector<AdapterLine> gpus;
  std::vector<std::string> layouts;
  std::vector<std::string> input_methods;
  std::vector<std::string> typing_tools;
  std::vector<std::string> shells_found;
  std::string shell_chosen;
  std::vector<ProbeCheck> shell_checks;
  ProbeCheck state_dir;
  std::string sign_in;
  std::optional<std::string> phones;
  ProbeCheck version_check;
  std::vector<std::string> crash_files;
  ErrorEventOutcome error_events;
  std::vector<std::string> log_lines;
  // Set while the second group of probes has not answered.
  bool first_pass = true;

  std::string render() const;
};

inline constexpr std::size_t kReportLogLines = 200;

// Split at CR and LF, each piece trimmed, joined by single spaces; empty is "unknown".
std::string one_line(std::string_view text);
// The flattened items without the "unknown" ones, joined by ", "; "none" when empty.
std::string list_line(const std::vector<std::string>& items);
// "{label}: ok|failed, {n} ms|time unknown[, {detail}]".
std::string check_line(std::string_view label, const ProbeCheck& check);

}  // namespace korvik::diagnose
