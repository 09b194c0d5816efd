#include "model/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "platform/codec/utf8.h"
#include "platform/os/folders.h"

namespace korvik::file_store {

namespace fs = std::filesystem;

namespace {

IoError last_error() { return IoError::from_errno(errno); }

// Writes all bytes to a new (truncated) file and flushes it to the disk.
std::expected<void, IoError> write_file_synced(const fs::path& path, std::string_view bytes,
                                               FileAccess access) {
  mode_t mode = access == FileAccess::Private ? 0600 : 0644;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  auto fail = [fd] {
    IoError err = last_error();
    ::close(fd);
    return std::unexpected(err);
  };
  // A temporary file left by an earlier run keeps its old mode through O_CREAT.
  if (access == FileAccess::Private && ::fchmod(fd, 0600) != 0) return fail();
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) {
      errno = EIO;
      return fail();
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail();
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

// Makes the rename itself durable. A folder that cannot be synced changes nothing for
// the caller: the new content is already in place.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

fs::path TempName::next_path(const fs::path& target) const {
  std::string name = target.filename().string();
  switch (kind_) {
    case Kind::PidCounter: {
      std::uint64_t n = counter_->fetch_add(1, std::memory_order_relaxed);
      name += fmt::format(".tmp{}-{}", ::getpid(), n);
      break;
    }
    case Kind::Pid:
      name += fmt::format(".tmp{}", ::getpid());
      break;
    case Kind::Append:
      name += ".tmp";
      break;
  }
  return target.parent_path() / name;
}

std::expected<void, IoError> write_atomically(const fs::path& target, std::string_view bytes,
                                              const TempName& temp_name,
                                              bool remove_temp_on_write_failure,
                                              FileAccess access) {
  fs::path folder = target.parent_path();
  if (!folder.empty()) {
    if (auto made = os::create_private_dirs(folder); !made) return std::unexpected(made.error());
  }
  fs::path temp = temp_name.next_path(target);
  if (auto written = write_file_synced(temp, bytes, access); !written) {
    if (remove_temp_on_write_failure) remove_quietly(temp);
    return std::unexpected(written.error());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    IoError err = last_error();
    remove_quietly(temp);
    return std::unexpected(err);
  }
  sync_folder(folder);
  return {};
}

std::expected<fs::path, IoError> quarantine_at(const fs::path& path, std::uint64_t unix_seconds) {
  std::string name = codec::to_valid_utf8(path.filename().string());
  fs::path candidate = path.parent_path() / fmt::format("{}.bad-{}", name, unix_seconds);
  struct stat st {};
  for (std::uint32_t n = 1; ::lstat(candidate.c_str(), &st) == 0; ++n) {
    candidate = path.parent_path() / fmt::format("{}.bad-{}-{}", name, unix_seconds, n);
  }
  if (::rename(path.c_str(), candidate.c_str()) != 0) return std::unexpected(last_error());
  return candidate;
}

std::expected<fs::path, IoError> quarantine(const fs::path& path) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return quarantine_at(path, secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
}

}  // namespace korvik::file_store
