/*
 * Reads files up to a size limit, replaces files in one step and moves unusable ones aside.
 * write_atomically prepares the folder, clears leftovers, writes and syncs a temporary file,
 * renames it over the target and syncs the folder; in this order the target name refers either to
 * the old content or to the complete new one. The process id in a temporary name lets a later run
 * see that its writer is gone, so next_path and temporary_owner must agree on the form of the
 * name. The set of folders already cleaned is shared by the whole process.
 */
#include "model/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "platform/codec/utf8.h"
#include "platform/os/folders.h"

namespace korvik::file_store {

namespace fs = std::filesystem;

namespace {

// Call it directly after the failed call, before anything else can change errno.
IoError last_error() { return IoError::from_errno(errno); }

// Writes all bytes to a new (truncated) file and flushes it to the disk.
std::expected<void, IoError> write_file_synced(const fs::path& path, std::string_view bytes,
                                               FileAccess access) {
  mode_t mode = access == FileAccess::Private ? 0600 : 0644;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  auto fail = [fd] {
    // The error is taken before close, which may overwrite errno.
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
    // A zero result sets no errno, so one is supplied for fail to report; repeating the write
    // instead might never end.
    if (n == 0) {
      errno = EIO;
      return fail();
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the caller renames the file, or a crash could leave the
  // target name on incomplete content.
  if (::fsync(fd) != 0) return fail();
  // fail is not used here, since it would close the descriptor a second time.
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

// Makes the rename itself durable. A folder that cannot be synced changes nothing for
// the caller: the new content is already in place.
void sync_folder(const fs::path& folder) {
  // An empty folder is the parent of a bare file name and stands for the current directory.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The writer's process id in a temporary name of ours, or none for any other name.
std::optional<pid_t> temporary_owner(std::string_view name) {
  // The last ".tmp" counts, as the target's own name may contain one. "a.tmp12" and "a.tmp12-7"
  // give 12; "a.tmp", "a.tmp12-" and ".tmp12" give none.
  auto at = name.rfind(".tmp");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view rest = name.substr(at + 4);
  auto dash = rest.find('-');
  std::string_view pid_text = rest.substr(0, dash);
  auto all_digits = [](std::string_view digits) {
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!all_digits(pid_text)) return std::nullopt;
  if (dash != std::string_view::npos && !all_digits(rest.substr(dash + 1))) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // Catches digits too large for pid_t, and 0, which kill would take as the caller's own process
  // group.
  if (ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

// Signal 0 only checks for existence. EPERM means the process exists under another user, so only
// ESRCH counts as gone; an id in use again by a new process keeps the file.
bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class Dir {
 public:
  explicit Dir(const fs::path& path)
      : fd_(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        dir_(fd_ >= 0 ? ::fdopendir(fd_) : nullptr) {
    // After a successful fdopendir the stream owns the descriptor and closedir closes it; only
    // when that call failed must it be closed here.
    if (dir_ == nullptr && fd_ >= 0) ::close(fd_);
  }
  ~Dir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  // A copy would close the same stream twice.
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return dir_; }
  int fd() const { return fd_; }

 private:
  // Must stay declared before dir_: members are initialised in this order, and dir_ is opened from
  // fd_.
  int fd_;
  DIR* dir_;
};

}  // namespace

// A missing file is reported through the status alone; other failures to open or read set the
// error.
FileRead read_bounded(const fs::path& path, std::size_t max_bytes) {
  FileRead result;
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, which is then turned away
  // by the type check.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      result.status = FileRead::Status::Missing;
    } else {
      result.error = last_error();
    }
    return result;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result.error = last_error();
  } else if (S_ISDIR(st.st_mode)) {
    result.error = IoError::from_errno(EISDIR);  // as reading it would say
  } else if (!S_ISREG(st.st_mode)) {
    result.status = FileRead::Status::NotRegular;
  } else {
    // One byte more than the limit tells a file of exactly the limit from a larger one.
    std::string bytes(max_bytes + 1, '\0');
    std::size_t filled = 0;
    bool failed = false;
    while (filled < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        result.error = last_error();
        failed = true;
        break;
      }
      // The end of the file is found by reading, not from st_size, so a file that grows meanwhile
      // still meets the limit.
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    if (!failed && filled > max_bytes) {
      result.status = FileRead::Status::TooLarge;
    } else if (!failed) {
      bytes.resize(filled);
      result.bytes = std::move(bytes);
      result.status = FileRead::Status::Read;
    }
  }
  ::close(fd);
  return result;
}

void remove_stale_temporaries(const fs::path& folder) {
  static std::mutex mutex;
  static std::set<fs::path> cleaned;
  {
    std::lock_guard lock(mutex);
    // The folder is marked before the scan, so the scan is tried once per process and folder, and
    // other threads do not wait for it under the lock.
    if (!cleaned.insert(folder).second) return;
  }
  Dir dir(folder);
  if (dir.get() == nullptr) return;
  const pid_t self = ::getpid();
  const uid_t user = ::geteuid();
  while (const dirent* entry = ::readdir(dir.get())) {
    auto owner = temporary_owner(entry->d_name);
    // Files with this process's own id are left alone, as another thread may be writing them.
    if (!owner || *owner == self || !process_is_gone(*owner)) continue;
    struct stat st {};
    // Looks at the entry itself, so a symbolic link is seen as a link and kept by the type check
    // below.
    if (::fstatat(dir.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != user) continue;
    ::unlinkat(dir.fd(), entry->d_name, 0);
  }
}

fs::path TempName::next_path(const fs::path& target) const {
  std::string name = target.filename().string();
  switch (kind_) {
    case Kind::PidCounter: {
      // Relaxed order is enough: only the uniqueness of each number matters, and no other data
      // depends on it.
      std::uint64_t n = counter_->fetch_add(1, std::memory_order_relaxed);
      name += fmt::format(".tmp{}-{}", ::getpid(), n);
      break;
    }
    case Kind::Pid:
      name += fmt::format(".tmp{}", ::getpid());
      break;
    case Kind::Append:
      // Without a process id the name is not recognised by temporary_owner, so the cleaning leaves
      // it; the next write of the same target truncates and reuses it.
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
  remove_stale_temporaries(folder);
  fs::path temp = temp_name.next_path(target);
  if (auto written = write_file_synced(temp, bytes, access); !written) {
    // A temporary file left on a full disk only takes the space a retry needs.
    const std::error_code code = written.error().code;
    if (remove_temp_on_write_failure || code == std::errc::no_space_on_device ||
        code.value() == EDQUOT)
      remove_quietly(temp);
    return std::unexpected(written.error());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    IoError err = last_error();
    remove_quietly(temp);
    return std::unexpected(err);
  }
  // Comes after the rename, because it is the folder entry that has to be stored.
  sync_folder(folder);
  return {};
}

std::expected<fs::path, IoError> quarantine_at(const fs::path& path, std::uint64_t unix_seconds) {
  std::string name = codec::to_valid_utf8(path.filename().string());
  fs::path candidate = path.parent_path() / fmt::format("{}.bad-{}", name, unix_seconds);
  struct stat st {};
  // rename would replace an existing file, so a free name is sought first; lstat also counts a
  // dangling link as taken. For "a.json" at 100 the names are "a.json.bad-100", then
  // "a.json.bad-100-1".
  for (std::uint32_t n = 1; ::lstat(candidate.c_str(), &st) == 0; ++n) {
    candidate = path.parent_path() / fmt::format("{}.bad-{}-{}", name, unix_seconds, n);
  }
  if (::rename(path.c_str(), candidate.c_str()) != 0) return std::unexpected(last_error());
  return candidate;
}

std::expected<fs::path, IoError> quarantine(const fs::path& path) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives a negative count, which becomes 0 instead of wrapping to a huge
  // number.
  return quarantine_at(path, secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
}

}  // namespace korvik::file_store
