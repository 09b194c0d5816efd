#include "platform/os/folders.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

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

namespace {

// Usable as a private folder: a folder (not a link) of this user that no one else can
// write into; closed to others on the way.
bool is_own_private_folder(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return (st.st_mode & 077) == 0 || ::chmod(dir.c_str(), 0700) == 0;
}

std::expected<fs::path, IoError> find_private_temp_folder(const fs::path& temp) {
  fs::path shared = temp / "Korvik";
  if (::mkdir(shared.c_str(), 0700) == 0 || errno == EEXIST) {
    if (is_own_private_folder(shared)) return shared;
  }
  std::string pattern = (temp / "Korvik-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(IoError::from_errno(errno));
  return fs::path(pattern);
}

}  // namespace

std::expected<fs::path, IoError> private_temp_folder() {
  static std::mutex mutex;
  static std::optional<std::pair<fs::path, fs::path>> found;  // temporary folder, answer
  std::lock_guard lock(mutex);
  fs::path temp = temp_dir();
  if (found && found->first == temp) return found->second;
  auto folder = find_private_temp_folder(temp);
  if (folder) found.emplace(temp, *folder);
  return folder;
}

std::expected<void, IoError> create_private_dirs(const fs::path& dir) {
  // From the program's own top folder down every folder is ours: one left open to others
  // (0777 "Korvik") would let another user rename what is inside away.
  const std::optional<fs::path> base = local_app_data();
  const std::optional<fs::path> top = base ? std::optional(*base / "Korvik") : std::nullopt;
  bool own = false;
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    own = own || (top && current == *top);
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err != EEXIST) return std::unexpected(IoError::from_errno(err));
    struct stat st {};
    if (own && ::lstat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
      ::chmod(current.c_str(), 0700);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
  return {};
}

}  // namespace korvik::os
