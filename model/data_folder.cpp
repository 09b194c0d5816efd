/*
 * Derives each folder from data_dir(), which builds its path from the operating system's base
 * folder. The remote, core and link folders are created on request through one helper, while the
 * others are only named; errors go back to the caller except in logs_dir.
 */
#include "model/data_folder.h"

#include "platform/os/folders.h"

namespace korvik::paths {

namespace fs = std::filesystem;

namespace {

std::expected<fs::path, IoError> created_subdir(const char* name) {
  auto base = data_dir();
  if (!base) return std::unexpected(base.error());
  fs::path dir = *base / name;
  // Creation is repeated on each call, so a folder deleted while the program runs comes back at
  // the next request.
  if (auto made = os::create_private_dirs(dir); !made) return std::unexpected(made.error());
  return dir;
}

}  // namespace

std::expected<fs::path, IoError> data_dir() {
  auto base = os::local_app_data();
  if (!base) {
    return std::unexpected(IoError{std::make_error_code(std::errc::no_such_file_or_directory),
                                   "LOCALAPPDATA is not set"});
  }
  return *base / "Korvik" / "native";
}

std::expected<fs::path, IoError> remote_dir() { return created_subdir("remote"); }
std::expected<fs::path, IoError> core_dir() { return created_subdir("core"); }
std::expected<fs::path, IoError> link_dir() { return created_subdir("link"); }

fs::path logs_dir() {
  if (auto base = data_dir()) return *base / "logs";
  // Tried only when the data folder can't be named. Callers must handle the empty path returned if
  // this fails too.
  if (auto own = os::private_temp_folder()) return *own / "logs";
  return {};
}

std::expected<fs::path, IoError> themes_dir() {
  auto base = data_dir();
  if (!base) return std::unexpected(base.error());
  return *base / "themes";
}

}  // namespace korvik::paths
