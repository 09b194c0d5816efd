// Facts about the machine and the running process as Linux reports them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/os/io_error.h"

namespace korvik::os {

struct OsVersion {
  std::uint32_t major = 0, minor = 0, build = 0;
};

// The kernel release text from uname ("6.1.0-18-amd64"); nullopt when it cannot be read.
std::optional<std::string> kernel_release();
// The kernel release's numbers ("6.1.0-18-amd64" gives 6, 1, 0); nullopt when it cannot
// be read or does not start with a number.
std::optional<OsVersion> os_version();
// Parses the leading "major.minor.build" numbers of a release text; missing parts are 0.
std::optional<OsVersion> parse_release(const std::string& release);
// The host name, nullopt when it cannot be read.
std::optional<std::string> host_name();
// The running executable (/proc/self/exe).
std::expected<std::filesystem::path, IoError> executable_path();
std::uint32_t process_id();
// Seconds east of UTC of local time now (daylight time included); 0 when unknown.
std::int32_t utc_offset_seconds();

}  // namespace korvik::os
