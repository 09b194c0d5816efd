#include "platform/os/folders.h"

#include <sys/stat.h>
#include <cerrno>

#include "platform/os/environment.h"

namespace korvik::os {

namespace fs = std::filesystem;

std::optional<fs::path> local_app_data() {
  if (auto v = get_env_nonempty("LOCALAPPDATA")) return fs::path(*v);
  if (auto v = get_env_nonempty("XDG_DATA_HOME")) return fs::path(*v);
  if (auto v = get_env_nonempty("HOME")) return fs::path(*v) / ".local" / "share";
  return std::nullopt;
}

fs::path temp_dir() {
  if (auto v = get_env_nonempty("TMPDIR")) return fs::path(*v);
  return fs::path("/tmp");
}

std::optional<fs::path> runtime_dir() {
  if (auto v = get_env_nonempty("XDG_RUNTIME_DIR")) return fs::path(*v);
  return std::nullopt;
}

std::expected<void, IoError> create_private_dirs(const fs::path& dir) {
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err != EEXIST) return std::unexpected(IoError::from_errno(err));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
  return {};
}

}  // namespace korvik::os
