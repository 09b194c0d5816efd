// Start-up state: the instance lock, the render mode (standard, or compatible: the UI
// framework presents every frame whole), the start marker "starting.json"
// that tells a start which died before its first frame, and the remembered mode in
// "render.json".
//
// A leftover marker is taken as proof that the last start in its mode died before its
// first frame, so the next start (when no other instance runs) tries the other mode.
// The instance lock does not stop a second instance; it only keeps one instance from
// taking another running instance's marker for a failed start.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/chain_error.h"
#include "platform/os/io_error.h"

namespace korvik::startup {

using os::IoError;

inline constexpr const char* kLogTarget = "korvik_desktop::startup";
// The UI framework's switch for the compatible display mode; the name is the one users
// and earlier versions set.
inline constexpr const char* kCompatibleDisplaySwitch = "KORVIK_UI_DISABLE_DIRECT_COMPOSITION";
inline constexpr const char* kRetryVariable = "KORVIK_RENDER_RETRY";
inline constexpr const char* kMutexName = "KorvikNative-6F1C2A4E-3B7D-4E58-9A0C-D2E1F4B6A873";

enum class RenderMode : std::uint8_t { Standard = 0, Compatible = 1 };
std::string_view label(RenderMode mode);

enum class RenderReason : std::uint8_t {
  Default = 0,
  Remembered = 1,
  SetBySwitch = 2,
  StandardFailed = 3,     // this run is the compatible relaunch
  PreviousStartDied = 4,  // a start marker was left behind
};
std::string reason_text(RenderReason reason);

struct StatePaths {
  std::filesystem::path marker;  // starting.json
  std::filesystem::path render;  // render.json
};

struct EnvFlags {
  bool switch_set = false;
  bool retry = false;
};

struct Decision {
  RenderMode mode = RenderMode::Standard;
  bool owns_marker = false;
  RenderReason reason = RenderReason::Default;
  bool operator==(const Decision&) const = default;
};

// The rules of the decision. `marker` is the mode of a start marker left behind
// (nullopt: no marker; an unreadable marker counts as standard).
Decision choose(bool retry, bool switch_set, bool another_instance,
                std::optional<RenderMode> marker, RenderMode remembered);

// The outcome of the decision for this run.
class StartupState {
 public:
  std::optional<StatePaths> paths;
  Decision decision;
  RenderMode remembered = RenderMode::Standard;
  bool retry = false;
  std::atomic<bool> marker_written{false};
  std::atomic<bool> first_frame_done{false};
  std::atomic<bool> switch_set_by_us{false};

  // Removes "starting.json" once, and only when this run wrote it and it still names
  // this process.
  void clear_start_marker();
  // Clears the marker and, after a failure-driven choice, remembers the mode.
  void on_first_frame();
};

// Reads the files, decides, logs the decision and writes the marker when owned.
std::unique_ptr<StartupState> settle(std::optional<StatePaths> paths, bool switch_set, bool retry,
                                     bool another_instance);

// True when another instance holds the instance lock.
bool acquire_mutex();
// Reads the switches and removes KORVIK_RENDER_RETRY from the environment.
EnvFlags read_env_flags();
// starting.json and render.json in the data folder; nullopt when it cannot be named.
std::optional<StatePaths> paths();
// settle() and store the state (a second store is dropped).
void decide_render_mode(std::optional<StatePaths> paths, bool switch_set, bool retry,
                        bool another_instance);
StartupState* stored_state();

// The start-up files' atomic write: "<path>.tmp", then rename.
std::expected<void, IoError> write_atomically(const std::filesystem::path& path,
                                              std::string_view bytes);
// The largest start-up file read; a larger one reads as unreadable.
inline constexpr std::size_t kMaxStateFileSize = 65536;

// The file's text; nullopt when missing, empty on any other read error (also for a file
// larger than kMaxStateFileSize or one that is not a regular file).
std::optional<std::string> read_marker(const std::filesystem::path& path);

struct StartMarker {
  std::uint32_t pid = 0;
  RenderMode mode = RenderMode::Standard;
  static std::optional<StartMarker> parse(std::string_view text);
  std::string to_json() const;
};

namespace start_marker {
// nullopt for no text, the marker's mode when readable, Standard when unreadable.
std::optional<RenderMode> mode_of(const std::optional<std::string>& text);
bool names_process(const std::optional<std::string>& text, std::uint32_t pid);
}  // namespace start_marker

struct RenderFile {
  RenderMode mode = RenderMode::Standard;
  // The remembered mode; Standard for no text and unreadable text.
  static RenderMode parse(const std::optional<std::string>& text);
  std::string to_json() const;
};

// "render mode: compatible (previous start died before its first frame)".
std::string render_mode_line(RenderMode mode, bool owns_marker, RenderReason reason);

// On the stored state; no-ops when none is stored.
void on_first_frame();
void clear_start_marker();
// The main window could not be opened: relaunch once in compatible mode, or write the
// start-failure report and exit 1. Never returns.
[[noreturn]] void on_window_failed(const ChainError& error);
// Forgets a remembered compatible mode.
std::expected<void, IoError> reset_render_mode();

}  // namespace korvik::startup
