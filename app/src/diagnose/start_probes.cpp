// How the program started last time: the start-up files and the log of earlier runs.
#include <fmt/format.h>

#include "app/src/diagnose/probes.h"
#include "app/src/startup.h"
#include "model/data_folder.h"
#include "model/diagnose/report_file.h"
#include "model/text/utf8_text.h"
#include "platform/codec/utf8.h"

namespace korvik::diagnose {
namespace {

namespace fs = std::filesystem;

// The search is for these exact words, case included, so a change to the wording of the logged
// lines has to be made here too or the last start is no longer found.
constexpr std::string_view kRenderMode = "render mode: ";
constexpr std::string_view kFirstFrame = "first frame drawn";
// The UI framework's line for its drawing device, and the adapter line before it.
constexpr std::string_view kDeviceLine = "Created device with Direct3D";
constexpr std::string_view kAdapterLine = "Using GPU: ";

}  // namespace

// Joins three facts into one line: the mode read from render.json, whether starting.json exists,
// and the newest start in the log. With no data folder, no marker and an empty log, the last two
// parts read "no start marker, last start: not in the log".
std::string start_marker_text(const std::optional<fs::path>& data_dir, const fs::path& logs_dir) {
  std::optional<std::string> render_text;
  bool marker = false;
  if (data_dir) {
    // Read like every state file: regular files only, bounded, without blocking.
    auto text = startup::read_marker(*data_dir / "render.json");
    // Bytes that are not valid UTF-8 are treated like a missing file: render_text stays empty and
    // the parser gets no text.
    if (text && codec::is_valid_utf8(*text)) render_text = std::move(text);
    std::error_code ec;
    // Looks at the entry itself without following a link, so a dangling link named starting.json
    // still counts as present. An error counts as no marker.
    auto status = fs::symlink_status(*data_dir / "starting.json", ec);
    marker = !ec && fs::exists(status);
  }
  std::string mode = startup::RenderFile::parse(render_text) == startup::RenderMode::Compatible
                         ? "compatible"
                         : "standard";

  auto lines = read_log_lines(logs_dir);
  std::string last = "last start: not in the log";
  // Walks backwards to the newest render mode line. Testing i before the decrement keeps the
  // unsigned index from wrapping, also when the log is empty.
  for (std::size_t i = lines.size(); i-- > 0;) {
    std::size_t at = lines[i].find(kRenderMode);
    if (at == std::string::npos) continue;
    std::string part(
        i18n::trim_white_space(std::string_view(lines[i]).substr(at + kRenderMode.size())));
    bool drawn = false;
    // Starts after the render mode line, so a first frame logged by an earlier run is not credited
    // to this one.
    for (std::size_t j = i + 1; j < lines.size() && !drawn; ++j) {
      drawn = lines[j].find(kFirstFrame) != std::string::npos;
    }
    last = fmt::format("last start: {}, {}", part,
                       drawn ? "first frame drawn" : "no first frame logged");
    break;
  }
  return fmt::format("remembered {}, {}, {}", mode,
                     marker ? "start marker present" : "no start marker", last);
}

std::string probe_start_marker(fs::path logs_dir) {
  auto data = paths::data_dir();
  return start_marker_text(data ? std::optional<fs::path>(*data) : std::nullopt, logs_dir);
}

std::vector<std::string> probe_log_tail(fs::path logs_dir) {
  auto lines = read_log_lines(logs_dir);
  // The size test must come first: with fewer lines than the limit, end() minus the limit would
  // point before begin().
  if (lines.size() > kReportLogLines) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kReportLogLines));
  }
  return lines;
}

std::optional<std::string> gpu_from_log(const std::vector<std::string>& lines) {
  std::size_t device = lines.size();
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (lines[i].find(kDeviceLine) != std::string::npos) {
      device = i;
      break;
    }
  }
  // lines.size() stands for "no device line". A device line at index 0 has nothing before it to
  // search.
  if (device == lines.size() || device == 0) return std::nullopt;
  for (std::size_t i = device; i-- > 0;) {
    std::size_t at = lines[i].find(kAdapterLine);
    if (at == std::string::npos) continue;
    auto rest = i18n::trim_white_space(std::string_view(lines[i]).substr(at + kAdapterLine.size()));
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

std::string probe_last_run_log(fs::path logs_dir) {
  auto adapter = gpu_from_log(read_log_lines(logs_dir));
  return adapter ? fmt::format("{} (last run's log)", *adapter) : std::string("unknown (no log)");
}

}  // namespace korvik::diagnose
