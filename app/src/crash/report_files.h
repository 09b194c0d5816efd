// Writing a crash report file: created new (never over an older report), readable by
// the user only, with a numbered name when the plain one is taken.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace korvik::crash {

// The highest numbered name tried; the plain name counts as number 1.
inline constexpr unsigned kMaxReportNames = 99;

// Creates `folder` (0700) and a new file (0600) named `name` or its numbered variant
// 2 to 99, and writes `text`. The path created, or nullopt when no name could be
// created. A failure while writing still answers the path.
std::optional<std::filesystem::path> write_report_file(const std::filesystem::path& folder,
                                                       std::string_view name,
                                                       std::string_view text);
// The same in a folder that exists, which is left as it is (the shared temporary
// folder is not ours to create or close).
std::optional<std::filesystem::path> write_report_file_in(const std::filesystem::path& folder,
                                                          std::string_view name,
                                                          std::string_view text);

// Writes all of it, again after an interruption; stops at the first failure.
// Async-signal-safe.
void write_fully(int fd, const char* data, std::size_t size);

// Appends `text` to an existing file that is no link; every failure is ignored.
void append_to_file(const std::filesystem::path& path, std::string_view text);

}  // namespace korvik::crash
