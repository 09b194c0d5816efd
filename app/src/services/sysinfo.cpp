/*
 * Answers questions about the machine with values that can be shown even when a system query
 * fails. windows_version, computer_name and describe_monitor query the system and hand the raw
 * results to version_text, computer_name_from and monitor_facts_from, which make no system calls
 * and hold the fallbacks. Only describe_monitor can come back empty, when there is no record to
 * describe.
 */
#include "app/src/services/sysinfo.h"

#include <fmt/format.h>

#include "platform/codec/utf8.h"
#include "platform/os/registry.h"

namespace korvik::sysinfo {

namespace {

constexpr std::string_view kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string version_text(std::optional<os::OsVersion> kernel, const RegistryVersion& registry) {
  // A major version of 0 counts as no answer, so the registry values are tried next.
  if (kernel && kernel->major != 0)
    return fmt::format("{}.{}.{}", kernel->major, kernel->minor, kernel->build);
  // All three registry values are needed; if one is missing, the result is "10.0" and not a
  // partial version.
  if (registry.major && registry.minor && registry.build) {
    // trim does not treat NUL as space, so trailing NULs are dropped first: "19045\0" becomes
    // "19045".
    std::string build = *registry.build;
    while (!build.empty() && build.back() == '\0') build.pop_back();
    std::string text = fmt::format("{}.{}.{}", *registry.major, *registry.minor, build);
    std::string trimmed(trim(text));
    if (!trimmed.empty()) return trimmed;
  }
  return "10.0";
}

std::string windows_version() {
  using os::RegistryHive;
  RegistryVersion registry{
      os::registry_dword(RegistryHive::LocalMachine, kVersionKey, "CurrentMajorVersionNumber"),
      os::registry_dword(RegistryHive::LocalMachine, kVersionKey, "CurrentMinorVersionNumber"),
      os::registry_text(RegistryHive::LocalMachine, kVersionKey, "CurrentBuildNumber")};
  return version_text(os::os_version(), registry);
}

std::string computer_name_from(std::optional<std::string> host) {
  if (host && codec::is_valid_utf8(*host))
    if (std::string_view trimmed = trim(*host); !trimmed.empty()) return std::string(trimmed);
  return "PC Windows";
}

std::string computer_name() { return computer_name_from(os::host_name()); }

MonitorFacts monitor_facts_from(const os::MonitorRecord& record) {
  auto size = [](std::int32_t low, std::int32_t high) {
    // Widened to 64 bits because the subtraction could overflow 32: -1920 to 0 gives 1920, and an
    // inverted pair gives 0.
    std::int64_t d = static_cast<std::int64_t>(high) - low;
    return static_cast<std::int32_t>(d < 0 ? 0 : d);
  };
  MonitorFacts facts;
  std::string name = record.device_name.substr(0, record.device_name.find('\0'));
  // The cut counts bytes and may split a character, so the UTF-8 repair comes after it.
  facts.label = codec::to_valid_utf8(name.substr(0, 32));
  if (record.primary) facts.label += " (primary)";
  facts.work_left = record.work_area.left;
  facts.work_top = record.work_area.top;
  facts.work_width = size(record.work_area.left, record.work_area.right);
  facts.work_height = size(record.work_area.top, record.work_area.bottom);
  facts.monitor_width = size(record.monitor.left, record.monitor.right);
  facts.monitor_height = size(record.monitor.top, record.monitor.bottom);
  // Integer division rounds down; 144 DPI gives 150.
  facts.scale_percent = record.dpi ? *record.dpi * 100 / 96 : 0;
  return facts;
}

std::optional<MonitorFacts> describe_monitor(os::MonitorHandle monitor) {
  auto record = os::monitor_record(monitor);
  if (!record) return std::nullopt;
  return monitor_facts_from(*record);
}

}  // namespace korvik::sysinfo
