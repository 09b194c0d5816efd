/*
 * Asks the kernel and the C library about the host and this process, afresh on each call with
 * nothing cached. Where a query can fail, the failure comes back as nullopt, an IoError or 0,
 * depending on the return type.
 */
#include "platform/os/system_facts.h"

#include <ctime>

#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <charconv>

namespace korvik::os {

std::optional<OsVersion> parse_release(const std::string& release) {
  OsVersion version;
  std::uint32_t* parts[] = {&version.major, &version.minor, &version.build};
  const char* p = release.data();
  const char* end = p + release.size();
  for (std::size_t i = 0; i < 3; ++i) {
    // For "6.1.0-18-amd64" the three passes read 6, 1 and 0, and the "-" ends the parse; "6.x"
    // gives 6, 0, 0. from_chars leaves the number untouched on failure, so an unread part stays 0.
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc()) {
      if (i == 0) return std::nullopt;
      break;
    }
    p = next;
    if (p == end || *p != '.') break;
    ++p;
  }
  return version;
}

std::optional<std::string> kernel_release() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  return std::string(names.release);
}

std::optional<OsVersion> os_version() {
  const auto release = kernel_release();
  return release ? parse_release(*release) : std::nullopt;
}

std::optional<std::string> host_name() {
  // One zero byte is held back from gethostname, so even a name cut short stays terminated.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  return std::string(buffer);
}

std::expected<std::filesystem::path, IoError> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  return path;
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::int32_t utc_offset_seconds() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) || !localtime_r(&now, &local)) return 0;
  // One hour east of UTC gives 3600; zones to the west are negative.
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

}  // namespace korvik::os
