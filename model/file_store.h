// Whole-file replacement of state files and quarantine of unusable ones.
//
// A state file is never written in place: the bytes go to a temporary file in the
// target's folder, which is flushed to disk and then renamed over the target, and the
// folder is synced after the rename. A crash or a full disk leaves either the old or the
// new content, never an empty or half-written file.
//
// A state file that cannot be used is never deleted: quarantine() moves it aside as
// "<name>.bad-<unix seconds>" (or "<name>.bad-<seconds>-<n>" when that is taken).
//
//   static std::atomic<std::uint64_t> counter{0};
//   auto ok = file_store::write_atomically(path, text,
//   file_store::TempName::pid_and_counter(counter), true); if (!ok)
//   log::warn("korvik_desktop::settings_store", "... {}", ok.error().text());
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/os/io_error.h"

namespace korvik::file_store {

using os::IoError;

// How a writer names its temporary file beside the target.
class TempName {
 public:
  // "<name>.tmp<pid>-<n>", n taken atomically from the store's own counter
  // (settings.json.tmp4242-0, then ...-1). For stores written from several threads.
  static TempName pid_and_counter(std::atomic<std::uint64_t>& counter) {
    return TempName(Kind::PidCounter, &counter);
  }
  // "<name>.tmp<pid>" (ui-state.json.tmp4242).
  static TempName pid_only() { return TempName(Kind::Pid, nullptr); }
  // "<name>.tmp", the same for every instance (render.json.tmp).
  static TempName append_tmp() { return TempName(Kind::Append, nullptr); }

  // The temporary path for `target`; takes the next counter value when it has one.
  std::filesystem::path next_path(const std::filesystem::path& target) const;

 private:
  enum class Kind { PidCounter, Pid, Append };
  TempName(Kind kind, std::atomic<std::uint64_t>* counter) : kind_(kind), counter_(counter) {}
  Kind kind_;
  std::atomic<std::uint64_t>* counter_;
};

// Who may read the written file.
enum class FileAccess {
  Normal,   // 0644 less the umask
  Private,  // 0600: session, device key, host key, tickets, invitations
};

// Writes `bytes` as the new content of `target` (creating missing parent folders).
// When the temporary file cannot be written it is removed only if
// `remove_temp_on_write_failure` or the disk is full; when the rename fails it is always
// removed. The old
// target is untouched on every failure.
std::expected<void, IoError> write_atomically(const std::filesystem::path& target,
                                              std::string_view bytes, const TempName& temp_name,
                                              bool remove_temp_on_write_failure,
                                              FileAccess access = FileAccess::Normal);

// The deepest nesting a state file's JSON may have; a deeper file is unusable.
inline constexpr std::size_t kMaxJsonDepth = 128;

// What a bounded read of a state file found.
struct FileRead {
  enum class Status {
    Read,        // `bytes` holds the whole file
    Missing,     // no file of that name
    NotRegular,  // a FIFO, device or socket in the file's place
    TooLarge,    // more than the limit
    Failed,      // the file exists but cannot be opened or read (`error`), or is a folder
  };
  Status status = Status::Failed;
  std::string bytes;
  IoError error;
};

// Reads a whole state file of at most `max_bytes`. The file is opened without blocking
// and read only when it is a regular file, so a FIFO or device planted in its place
// neither stalls nor floods the reader.
FileRead read_bounded(const std::filesystem::path& path, std::size_t max_bytes);

// Removes the temporary files ("<name>.tmp<pid>" and "<name>.tmp<pid>-<n>") that
// writes of processes no longer running left in `folder`: only regular files of this
// user, and only once per folder and process. write_atomically calls it.
void remove_stale_temporaries(const std::filesystem::path& folder);

// Moves a bad state file aside and returns where it went.
std::expected<std::filesystem::path, IoError> quarantine(const std::filesystem::path& path);
// The same with the time given, for tests.
std::expected<std::filesystem::path, IoError> quarantine_at(const std::filesystem::path& path,
                                                            std::uint64_t unix_seconds);

}  // namespace korvik::file_store
