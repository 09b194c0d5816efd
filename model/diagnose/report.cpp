/*
 * Builds the text of the diagnostics report from a filled DiagnosticsReport. render collects lines
 * section by section, flattening free text with one_line, lists with list_line and timed checks
 * with check_line, and masks and joins them at the end. The "unknown" that one_line returns for
 * empty text is also the signal by which list_line and check_line leave a part out, so the word
 * must stay the same in all three. While first_pass is set, placeholders stand in for the fields
 * of the slower probes.
 */
#include "model/diagnose/report.h"

#include <fmt/format.h>

#include "model/redact.h"
#include "model/text/utf8_text.h"

namespace korvik::diagnose {
namespace {

constexpr std::string_view kNotRunYet = "not run yet";

}  // namespace

std::string one_line(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t end = text.find_first_of("\r\n", start);
    // Without a further line break, npos as the count takes the rest of the text.
    std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!first) out += ' ';
    out += i18n::trim_white_space(piece);
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The second trim removes the joining spaces that empty pieces leave at the ends: "\na\n" is
  // first " a ", then "a". Text made only of line breaks becomes empty and so "unknown".
  std::string trimmed(i18n::trim_white_space(out));
  return trimmed.empty() ? std::string("unknown") : trimmed;
}

std::string list_line(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    std::string flat = one_line(item);
    if (flat == "unknown") continue;
    // Tests the output rather than the item's index, so a skipped first item leaves no stray
    // comma: "", "a", "b" gives "a, b".
    if (!out.empty()) out += ", ";
    out += flat;
  }
  return out.empty() ? std::string("none") : out;
}

// The label is inserted as it is, so the caller must pass one without line breaks. A missing time
// is told apart from a measured 0 ms.
std::string check_line(std::string_view label, const ProbeCheck& check) {
  std::string_view status = check.passed ? "ok" : "failed";
  std::string time =
      check.elapsed_ms ? fmt::format("{} ms", *check.elapsed_ms) : std::string("time unknown");
  std::string detail = one_line(check.detail);
  if (detail == "unknown") return fmt::format("{}: {}, {}", label, status, time);
  return fmt::format("{}: {}, {}, {}", label, status, time, detail);
}

std::string DiagnosticsReport::render() const {
  std::vector<std::string> lines;
  // Lines must go in through add, since the loop at the end masks exactly what is collected here.
  auto add = [&](std::string line) { lines.push_back(std::move(line)); };
  const bool second_pending = first_pass;

  add("Korvik diagnostics");
  add("[app]");
  add(fmt::format("version: {}", one_line(app_version)));
  add(fmt::format("commit: {}", one_line(commit)));
  add(fmt::format("build: {}", one_line(build)));
  add(fmt::format("created: {}", one_line(created)));

  add("[windows]");
  add(fmt::format("windows: {}", one_line(windows)));

  add("[cpu]");
  add(fmt::format("cpu: {}", one_line(cpu)));
  add(fmt::format("features: {}", list_line(cpu_features)));

  add("[displays]");
  if (displays.empty()) add("displays: none");
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    add(fmt::format("display {}: {}, {}x{} px, {}%, work area {},{} {}x{}", i + 1, one_line(d.name),
                    d.monitor_width, d.monitor_height, d.scale_percent, d.work_left, d.work_top,
                    d.work_width, d.work_height));
  }
  add(fmt::format("first window: {}", one_line(first_window)));

  add("[gpu]");
  // The conditional has type string_view, because a string converts to it implicitly. The view
  // into one_line's temporary stays valid until the full expression ends, by which time the line
  // has its own copy.
  add(fmt::format("chosen gpu: {}", second_pending ? kNotRunYet : one_line(chosen_gpu)));
  add(fmt::format("render mode: {}", one_line(render_mode)));
  add(fmt::format("dwm timing: {}", second_pending ? kNotRunYet : one_line(dwm_timing)));
  // The pending case comes first because an empty list would otherwise be printed as "none", as if
  // the probe had looked and found nothing.
  if (second_pending) {
    add("gpus: not run yet");
  } else {
    if (gpus.empty()) add("gpus: none");
    for (std::size_t i = 0; i < gpus.size(); ++i) {
      add(fmt::format("gpu {}: {}, driver {}, feature level {}", i + 1, one_line(gpus[i].name),
                      one_line(gpus[i].driver), one_line(gpus[i].status)));
    }
  }

  add("[keyboard]");
  add(fmt::format("layouts: {}", list_line(layouts)));
  add(fmt::format("input methods: {}", list_line(input_methods)));
  add(fmt::format("typing tools running: {}", list_line(typing_tools)));

  add("[shells]");
  add(fmt::format("found: {}", second_pending ? kNotRunYet : list_line(shells_found)));
  add(fmt::format("chosen: {}", second_pending ? kNotRunYet : one_line(shell_chosen)));
  if (second_pending) {
    add("checks: not run yet");
  } else {
    if (shell_checks.empty()) add("checks: none");
    for (const auto& check : shell_checks) add(check_line(one_line(check.name), check));
  }

  add("[state]");
  add(check_line("state dir", state_dir));

  add("[account]");
  add(fmt::format("sign-in: {}", one_line(sign_in)));
  // An absent value drops the line altogether; one that is present but empty prints "phones:
  // unknown".
  if (phones) add(fmt::format("phones: {}", one_line(*phones)));

  add("[relay]");
  add(second_pending ? std::string("version check: not run yet")
                     : check_line("version check", version_check));

  add("[crash files]");
  if (crash_files.empty()) add("none");
  for (const auto& file : crash_files) add(one_line(file));
  // A default-constructed error_events holds an empty list, not an error, so without this first
  // test an unfinished query would read "none found".
  if (second_pending) {
    add("windows error events: not run yet");
  } else if (!error_events) {
    add(fmt::format("windows error events: unavailable ({})", one_line(error_events.error())));
  } else if (error_events->empty()) {
    add("windows error events: none found");
  } else {
    for (const auto& event : *error_events) {
      add(fmt::format("windows error event: {}", one_line(event)));
    }
  }

  add(fmt::format("[log: last {} lines]", kReportLogLines));
  // Comparing before subtracting keeps the unsigned difference from wrapping. With 250 entries the
  // output starts at index 50. The limit counts entries, and one with several line breaks prints
  // as several lines.
  std::size_t first_entry =
      log_lines.size() > kReportLogLines ? log_lines.size() - kReportLogLines : 0;
  if (log_lines.empty()) add("none");
  for (std::size_t i = first_entry; i < log_lines.size(); ++i) {
    std::string_view entry = log_lines[i];
    std::size_t start = 0;
    // An empty entry adds no line, and an LF at the end of an entry adds no empty one after it.
    // "a\r\nb" gives "a" and "b".
    while (start < entry.size()) {
      std::size_t end = entry.find('\n', start);
      if (end == std::string_view::npos) {
        add(std::string(entry.substr(start)));
        break;
      }
      std::string_view line = entry.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      add(std::string(line));
      start = end + 1;
    }
  }

  std::string text;
  for (const auto& line : lines) {
    // Masking runs last, on the finished lines, so it also covers labels and log text joined in
    // above.
    text += redact::redact(line);
    text += '\n';
  }
  return text;
}

}  // namespace korvik::diagnose
