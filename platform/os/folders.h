// Per-user folders as Linux offers them in place of the Windows known folders.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "platform/os/io_error.h"

namespace korvik::os {

// The base of the per-user data folder, standing in for LOCALAPPDATA: "LOCALAPPDATA"
// when set and not empty (tests set it), else $XDG_DATA_HOME, else $HOME/.local/share.
// nullopt when none of them names a folder.
std::optional<std::filesystem::path> local_app_data();

// The system's temporary folder for the current user ($TMPDIR, else /tmp).
std::filesystem::path temp_dir();

// The runtime folder for locks and sockets ($XDG_RUNTIME_DIR), nullopt when unset.
std::optional<std::filesystem::path> runtime_dir();

// Creates `dir` and every missing parent, each new folder readable by the user only
// (0700). An existing folder is no error; a file in the way is.
std::expected<void, IoError> create_private_dirs(const std::filesystem::path& dir);

}  // namespace korvik::os
