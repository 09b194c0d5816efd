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

// A folder of this user's own in the temporary folder, for the log and the lock when no
// data folder can be named: "<temp>/Korvik" when it is missing (then created 0700) or
// is a real folder of this user that others cannot write (then closed to them, 0700);
// otherwise, as someone else may control it, a fresh private "<temp>/Korvik-XXXXXX".
// The answer is kept for the rest of the process (per temporary folder).
std::expected<std::filesystem::path, IoError> private_temp_folder();

// Creates `dir` and every missing parent, each new folder readable by the user only
// (0700). An existing folder is no error; a file in the way is. When `dir` itself is
// this user's and open to others it is closed to them (0700), and so is every folder of
// this user's between it and the program's own top folder (<local_app_data>/Korvik).
std::expected<void, IoError> create_private_dirs(const std::filesystem::path& dir);

}  // namespace korvik::os
