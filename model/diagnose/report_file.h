// The diagnostics module's file and text routines: the report written whole through a
// ".tmp" file, the log read as lines, a command's captured output decoded, and the stamp
// field of a report file name. Stateless; any thread.
//
// Files of the data folder are outside input: a log is read only when it is a regular
// file, opened without blocking, and only its last kLogTailBytes (a healthy log rotates
// at 1 MiB), so a FIFO or a link to a device in its place neither stalls nor floods.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "model/diagnose/report.h"
#include "platform/os/io_error.h"

namespace korvik::diagnose {

inline constexpr std::size_t kLogTailBytes = 2 * 1024 * 1024;

// Renders the report into "{path}.tmp" and renames it over `path`.
std::expected<void, os::IoError> write_report(const std::filesystem::path& path,
                                              const DiagnosticsReport& report);

// The lines of "korvik.log.1", then those of "korvik.log".
std::vector<std::string> read_log_lines(const std::filesystem::path& logs_dir);
// The file's lines (LF ends a line, a CR before it goes); empty when unreadable. Of a
// file longer than `max_bytes` only the whole lines of its last `max_bytes` are read.
std::vector<std::string> read_lines(const std::filesystem::path& path,
                                    std::size_t max_bytes = kLogTailBytes);

// UTF-16LE when the bytes start with FF FE or their second byte is 0, else UTF-8;
// undecodable input becomes U+FFFD.
std::string decode_command_output(std::string_view bytes);

// The text between the first and the second '.' ("" without a '.').
std::string name_stamp(std::string_view file_name);

}  // namespace korvik::diagnose
