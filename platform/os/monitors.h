// Monitor facts in the shape the Windows monitor queries give them (device name, whole
// area, work area, effective DPI). Linux offers no display query below the UI
// framework, so this layer keeps a table: by default one primary 1920x1080 monitor at
// 96 DPI (the size the test display runs at); the UI framework replaces it with the
// screens it finds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvik::os {

using MonitorHandle = std::uint32_t;

struct PixelRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct MonitorRecord {
  std::string device_name;
  PixelRect monitor;
  PixelRect work_area;
  bool primary = false;
  std::optional<std::uint32_t> dpi;  // effective DPI, nullopt when unknown
};

std::vector<MonitorHandle> enumerate_monitors();
std::optional<MonitorHandle> primary_monitor();
// nullopt for a handle that names no monitor.
std::optional<MonitorRecord> monitor_record(MonitorHandle handle);
// Replaces the table (handles are 1-based positions in it).
void set_monitors(std::vector<MonitorRecord> monitors);

}  // namespace korvik::os
