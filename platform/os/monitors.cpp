/*
 * Keeps a mutex-guarded table of monitors and hands out handles that are table positions plus one,
 * so 0 names no monitor. Records are returned as copies and stay usable after a later
 * set_monitors. A handle is not tied to its record: after a replacement it names whatever now has
 * that position, or nothing.
 */
#include "platform/os/monitors.h"

#include <mutex>

namespace korvik::os {

namespace {

std::mutex g_mutex;

std::vector<MonitorRecord>& table() {
  static std::vector<MonitorRecord> monitors = {
      MonitorRecord{"DISPLAY1", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, true, 96},
  };
  return monitors;
}

}  // namespace

std::vector<MonitorHandle> enumerate_monitors() {
  std::lock_guard lock(g_mutex);
  std::vector<MonitorHandle> handles;
  for (std::size_t i = 0; i < table().size(); ++i)
    handles.push_back(static_cast<MonitorHandle>(i + 1));
  return handles;
}

std::optional<MonitorHandle> primary_monitor() {
  std::lock_guard lock(g_mutex);
  for (std::size_t i = 0; i < table().size(); ++i) {
    if (table()[i].primary) return static_cast<MonitorHandle>(i + 1);
  }
  return std::nullopt;
}

std::optional<MonitorRecord> monitor_record(MonitorHandle handle) {
  std::lock_guard lock(g_mutex);
  // With two monitors, 1 and 2 are valid; 0 and 3 give nullopt.
  if (handle == 0 || handle > table().size()) return std::nullopt;
  return table()[handle - 1];
}

void set_monitors(std::vector<MonitorRecord> monitors) {
  std::lock_guard lock(g_mutex);
  table() = std::move(monitors);
}

}  // namespace korvik::os
