// The per-user data folder and its fixed subfolders. Nothing is cached: every call
// reads the environment afresh, so tests can point LOCALAPPDATA at a temporary folder.
//
//   data folder   <LOCALAPPDATA>/Korvik/native   settings.json, ui-state.json, starting.json,
//   render.json remote        <data>/remote                  created by remote_dir() core
//   <data>/core                    created by core_dir() link          <data>/link created by
//   link_dir() logs          <data>/logs                    created by the logger, not by
//   logs_dir() themes        <data>/themes                  made by the user, never created here
//
// On Linux "LOCALAPPDATA" falls back to $XDG_DATA_HOME, then $HOME/.local/share; new
// folders are created 0700.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/os/io_error.h"

namespace korvik::paths {

using os::IoError;

// <base>/Korvik/native; fails with not-found "LOCALAPPDATA is not set" when no base
// folder can be named. Creates nothing.
std::expected<std::filesystem::path, IoError> data_dir();
// The subfolders, created with all parents on every call.
std::expected<std::filesystem::path, IoError> remote_dir();
std::expected<std::filesystem::path, IoError> core_dir();
std::expected<std::filesystem::path, IoError> link_dir();
// <data>/logs, or "logs" in the private temporary folder (os::private_temp_folder) when
// the data folder cannot be named; empty when neither exists. Creates only that folder.
std::filesystem::path logs_dir();
// <data>/themes (not created).
std::expected<std::filesystem::path, IoError> themes_dir();

}  // namespace korvik::paths
