// The core's state folder: a handful of small files under a fixed name rule, read whole
// with a cap and replaced atomically, so a reader never sees half a file and a crash
// leaves at most a stray "{name}.tmp.{hex}" beside the target.
//
// The folder and its "tickets" folder are created 0700 and every file 0600 from its
// first byte (the temporary file is created exclusively with that mode): sessions, keys
// and tickets are secrets.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "model/core_api/core_err.h"

namespace korvik {

struct StateDir {
  std::filesystem::path root;
};
using StateDirHandle = std::shared_ptr<const StateDir>;

// Overwrites the whole allocation of a text that held a secret, then empties it.
void wipe_text(std::string& text);

// Lower-case hexadecimal, two digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

namespace state_files {

inline constexpr std::size_t kReadLimit = 1048576;

// "io" "{action} {path}: {error}".
CoreErr io_error(std::string_view action, const std::filesystem::path& path, std::error_code error);

// A plain name: 1 to 64 bytes of a-z 0-9 - . _, the first a letter or digit.
bool is_ticket_name(std::string_view name);
// A plain name other than "tickets", or "tickets/" and a plain name.
bool is_state_name(std::string_view name);

// Creates "tickets" (and the folder itself) when missing; "mkdir" error otherwise.
std::expected<StateDirHandle, CoreErr> open_dir(const std::filesystem::path& state_dir);
// "invalid_params" "invalid state file name" for a bad name.
std::expected<std::filesystem::path, CoreErr> resolve(const StateDir& dir, std::string_view name);

// The whole file, none when it does not exist, "{path}: file too large" above the cap.
std::expected<std::optional<std::string>, CoreErr> read(const StateDir& dir, std::string_view name);

struct Written {
  std::filesystem::path path;
  bool created = false;  // exclusive: false when the target already existed
};
// Temporary sibling, fsync, then rename over the target; with `exclusive` a hard link
// that never replaces an existing target.
std::expected<Written, CoreErr> write_atomically(const StateDir& dir, std::string_view name,
                                                 std::string_view bytes, bool exclusive);
std::expected<std::filesystem::path, CoreErr> write_json(const StateDir& dir, std::string_view name,
                                                         std::string_view bytes);
// A missing file counts as removed.
std::expected<void, CoreErr> remove(const StateDir& dir, std::string_view name);

}  // namespace state_files
}  // namespace korvik
