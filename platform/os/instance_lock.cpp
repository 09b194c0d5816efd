/*
 * Opens a lock file and tries an exclusive flock on it without blocking, so a lock held elsewhere
 * is reported at once. The lock belongs to the open descriptor, not to the file's existence. The
 * file is never removed here, and one left by an ended process does not stop the next from taking
 * the lock.
 */
#include "platform/os/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>

#include "platform/os/folders.h"

namespace korvik::os {

NamedLockResult acquire_named_lock(const std::string& name,
                                   const std::filesystem::path& fallback_folder) {
  std::filesystem::path folder;
  if (auto runtime = runtime_dir()) {
    folder = *runtime;
  } else {
    folder = fallback_folder;
    if (auto made = create_private_dirs(folder); !made) {
      return {NamedLockResult::Outcome::Failed, made.error().code.value()};
    }
  }
  std::filesystem::path file = folder / name;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {NamedLockResult::Outcome::Failed, errno};
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0)
    return {NamedLockResult::Outcome::Created,
            0};  // fd stays open: the lock lives with the process
  // Saved first, since close may change errno.
  int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return {NamedLockResult::Outcome::AlreadyExists, 0};
  return {NamedLockResult::Outcome::Failed, err};
}

}  // namespace korvik::os
