/*
 * Creates report files under names not yet taken and appends to them later, with plain descriptors
 * and one shared write loop. Creation and appending both refuse to follow a link in the last path
 * component.
 */
#include "app/src/crash/report_files.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <string>

#include "model/crash_report/crash_report.h"
#include "platform/os/folders.h"

namespace korvik::crash {

void write_fully(int fd, const char* data, std::size_t size) {
  // A short write moves on by what was taken: 10 bytes with 4 written leaves 6 to go. A result of
  // 0 ends the loop too, since repeating it might never finish.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::optional<std::filesystem::path> write_report_file(const std::filesystem::path& folder,
                                                       std::string_view name,
                                                       std::string_view text) {
  (void)os::create_private_dirs(folder);
  return write_report_file_in(folder, name, text);
}

std::optional<std::filesystem::path> write_report_file_in(const std::filesystem::path& folder,
                                                          std::string_view name,
                                                          std::string_view text) {
  for (unsigned attempt = 1; attempt <= kMaxReportNames; ++attempt) {
    std::filesystem::path path =
        folder /
        (attempt == 1 ? std::string(name) : crash_report::numbered_file_name(name, attempt));
    // O_EXCL makes creation and the check for an existing name one step, so two processes cannot
    // both take it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a taken name is worth another number; a missing folder or a refused permission would
      // fail the same way for the rest.
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    write_fully(fd, text.data(), text.size());
    ::close(fd);
    return path;
  }
  return std::nullopt;
}

void append_to_file(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  write_fully(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace korvik::crash
