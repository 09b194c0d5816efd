// "settings.json": where it lives, how it is read (a regular file of 64 KiB at most, an
// optional UTF-8 byte-order mark, JSON nested 128 levels at most) and how changes are
// merged into it.
//
// A write reads the current file under one process-wide lock, moves an unusable file
// aside (and logs where it went), applies the changed keys along their dots, skips the
// write when nothing changed and otherwise replaces the file through a temporary file.
// Members the program does not know, and the shell state's top-level "shell", are kept.
//
//   auto ok = settings_store::write(settings_store::path(), {{"app.language", Json("vi")}});
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/codec/json.h"
#include "platform/os/io_error.h"

namespace korvik::settings_store {

using codec::Json;
using os::IoError;

inline constexpr std::size_t kMaxFileSize = 65536;

enum class InvalidKind {
  NotJson = 0,
  NotObject = 1,
  TooLarge = 2,
  NotRegularFile = 3,  // a FIFO, device or socket in the file's place
  TooDeep = 4,         // nested deeper than file_store::kMaxJsonDepth
};
// "is not JSON", "is JSON but not an object", "is larger than 64 KiB", ...
std::string_view invalid_text(InvalidKind kind);

struct Absent {};
struct Document {
  Json object;
};
struct Invalid {
  InvalidKind kind;
};
// Missing or blank file; the object; an unusable file; the file exists but cannot be read.
using ReadResult = std::variant<Absent, Document, Invalid, IoError>;

// One changed key; no value removes it.
using Change = std::pair<std::string, std::optional<Json>>;

// "settings.json" in the data folder, or none when the data folder cannot be named.
std::optional<std::filesystem::path> path();

// Never changes the file.
ReadResult read(const std::filesystem::path& path);
// The reading rules applied to a file's bytes (never an IoError).
ReadResult parse(std::string_view bytes);

// Merges the changes in order; with no path fails with not-found "LOCALAPPDATA is not set".
// A result the reader would refuse (larger than 64 KiB) is not written: file-too-large.
std::expected<void, IoError> write(const std::optional<std::filesystem::path>& path,
                                   const std::vector<Change>& changes);

}  // namespace korvik::settings_store
