// Displays, keyboard layouts, input methods and the first window's bounds.
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "app/src/app_start.h"
#include "app/src/diagnose/probes.h"
#include "app/src/services/sysinfo.h"
#include "platform/ui/sdl/display_facts.h"

namespace korvik::diagnose {
namespace {

// The shortest form that reads back as the same float, no fraction when whole.
std::string number(float value) {
  // Negative zero compares equal to zero, so this assignment drops the sign that fmt would
  // otherwise print.
  if (value == 0) value = 0;  // no "-0"
  return fmt::format("{}", value);
}

}  // namespace

std::vector<os::MonitorRecord> display_records() { return ui::sdl::query_displays(); }

DisplayInfo display_info(const os::MonitorRecord& record) {
  sysinfo::MonitorFacts facts = sysinfo::monitor_facts_from(record);
  // The values are positional, so they must stay in the order in which DisplayInfo takes them.
  return {facts.label,       facts.work_left,     facts.work_top,       facts.work_width,
          facts.work_height, facts.monitor_width, facts.monitor_height, facts.scale_percent};
}

std::vector<DisplayInfo> probe_displays() {
  std::vector<DisplayInfo> out;
  for (const auto& record : display_records()) out.push_back(display_info(record));
  return out;
}

std::string first_window_text(const std::optional<os::MonitorRecord>& primary) {
  // The start's own rule, so the report says where the window really opens.
  app::WindowPlacement placement = app::main_window_placement(primary);
  return fmt::format("{}x{} at {},{}, maximized {}", number(placement.bounds.size.width),
                     number(placement.bounds.size.height), number(placement.bounds.origin.x),
                     number(placement.bounds.origin.y), placement.maximized ? "yes" : "no");
}

// Takes the first record flagged primary instead of trusting the list order. With no display, or
// none flagged, the placement rule gets an empty optional and the text shows what it decides for
// that case.
std::string probe_first_window() {
  auto records = display_records();
  std::optional<os::MonitorRecord> primary;
  for (const auto& record : records) {
    if (record.primary) {
      primary = record;
      break;
    }
  }
  return first_window_text(primary);
}

// Pairs the two lists by position: layouts "us,vn" with variants ",telex" split into {"us", "vn"}
// and {"", "telex"}, which gives "us" and "vn(telex)".
std::vector<std::string> layout_entries(std::string_view layouts, std::string_view variants) {
  // Keeps empty pieces, since dropping one would shift every later variant onto the wrong layout.
  // Empty text gives one empty piece.
  auto split = [](std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
      std::size_t comma = text.find(',', start);
      // Without a further comma the count is npos, so substr takes the rest of the text.
      parts.emplace_back(
          text.substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return parts;
  };
  std::vector<std::string> out;
  if (layouts.empty()) return out;
  auto names = split(layouts);
  auto kinds = split(variants);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // An unnamed layout is skipped together with its variant, because the index still advances for
    // both lists.
    if (names[i].empty()) continue;
    // The variant list may be shorter than the layout list; the layouts beyond its end count as
    // having no variant.
    std::string variant = i < kinds.size() ? kinds[i] : std::string();
    out.push_back(variant.empty() ? names[i] : fmt::format("{}({})", names[i], variant));
  }
  return out;
}

std::vector<std::string> probe_keyboard_layouts() {
  auto names = ui::sdl::x11_xkb_names();
  // Names that cannot be read give an empty list, not a probe failure.
  if (!names) return {};
  return layout_entries(names->layouts, names->variants);
}

// Lines come out in the fixed order of the names below. A variable that is set but empty still
// gets its line, as only nullopt is skipped.
std::vector<std::string> input_method_lines(const EnvReader& env) {
  std::vector<std::string> out;
  for (const char* name : {"GTK_IM_MODULE", "QT_IM_MODULE", "XMODIFIERS", "SDL_IM_MODULE"}) {
    if (auto value = env(name)) out.push_back(fmt::format("{}: {}", name, *value));
  }
  return out;
}

std::vector<std::string> probe_input_method() {
  return input_method_lines([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // getenv answers null for an unset variable, and building a std::string from null is
    // undefined.
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace korvik::diagnose
