// Facts about the machine, each always usable: the OS version text, the computer name
// and the description of one monitor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/os/monitors.h"
#include "platform/os/system_facts.h"

namespace korvik::sysinfo {

// "{major}.{minor}.{build}" (the kernel release on Linux), "10.0" when nothing could be read.
std::string windows_version();
// The host name, trimmed; "PC Windows" when it is missing, not UTF-8 or empty.
std::string computer_name();

struct MonitorFacts {
  std::string label;  // device name, plus " (primary)" for the primary monitor
  std::int32_t work_left = 0, work_top = 0;
  std::int32_t work_width = 0, work_height = 0;
  std::int32_t monitor_width = 0, monitor_height = 0;
  std::uint32_t scale_percent = 0;  // effective DPI * 100 / 96, 0 when unknown
};

std::optional<MonitorFacts> describe_monitor(os::MonitorHandle monitor);

// The pure parts, for tests.
struct RegistryVersion {
  std::optional<std::uint32_t> major, minor;
  std::optional<std::string> build;
};
std::string version_text(std::optional<os::OsVersion> kernel, const RegistryVersion& registry);
std::string computer_name_from(std::optional<std::string> host);
MonitorFacts monitor_facts_from(const os::MonitorRecord& record);

}  // namespace korvik::sysinfo
