// What the crash path and the start-failure report know about this run, built once by
// the program entry and stored in a set-once cell; and the crash-test kind that the
// entry reads from the command line for the application start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvik::app {

inline constexpr std::string_view kVersion = "1.7.3";
inline constexpr std::string_view kBuildProfile = "release";

struct BuildIdentity {
  std::optional<std::uintptr_t> module_handle;  // the executable's load base
  std::filesystem::path logs_folder;
  std::filesystem::path executable;  // empty when unknown
  std::string version;
  std::string revision;  // 40 hexadecimal digits or "unknown"
  std::string profile;
  std::string windows_version;
  std::optional<std::uint32_t> main_thread_id;
};

// The revision the build baked in, or "unknown" when it is not 40 hexadecimal digits.
std::string source_revision();
std::string checked_revision(std::string_view value);

// Builds a fresh identity on the calling thread.
BuildIdentity build_identity();
// Stores the first identity given; later calls leave it in place.
void store_identity(const BuildIdentity& identity);
const BuildIdentity* stored_identity();

// Set by the entry on the main thread.
void mark_main_thread();
bool is_main_thread();

enum class CrashTestKind : std::uint8_t { None = 0, Panic = 1, Native = 2, Window = 3 };
CrashTestKind crash_test_kind_from(std::string_view value);
void store_crash_test_kind(CrashTestKind kind);
CrashTestKind crash_test_kind();

}  // namespace korvik::app
