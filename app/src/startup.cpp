/*
 * Settles the display mode of a start and keeps two small files about it: the remembered mode, and
 * a marker that exists from the decision until the first frame. settle() reads both files,
 * choose() picks the mode, and a marker left behind tells the next start that this one died early.
 * The result is stored once by decide_render_mode(), which has to run first, because the
 * first-frame and clear functions do nothing without it. If the window cannot open, the process
 * either relaunches itself in compatible mode or writes a report and exits.
 */
#include "app/src/startup.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "app/src/build_identity.h"
#include "app/src/crash/panic_hook.h"
#include "app/src/crash/reporter_launch.h"
#include "app/src/program_main.h"
#include "model/data_folder.h"
#include "model/file_store.h"
#include "model/logger.h"
#include "platform/codec/json.h"
#include "platform/codec/utf8.h"
#include "platform/os/environment.h"
#include "platform/os/folders.h"
#include "platform/os/instance_lock.h"
#include "platform/os/panic.h"
#include "platform/os/process_launch.h"
#include "platform/os/system_facts.h"

namespace korvik::startup {

namespace fs = std::filesystem;
using codec::Json;

namespace {

// The first stored state wins. g_state owns it, while readers go through the atomic pointer and
// need no lock.
std::once_flag g_state_once;
std::unique_ptr<StartupState> g_state;
std::atomic<StartupState*> g_state_ptr{nullptr};

[[noreturn]] void fatal(const std::string& message) {
  log::error(kLogTarget, "{}", message);
  log::flush();
  os::panic(message);
}

// Takes null for an absent field, so callers can pass a lookup result straight in. Labels must
// match exactly.
std::optional<RenderMode> mode_from_label(const Json* value) {
  if (value == nullptr) return std::nullopt;
  auto text = codec::get_string(*value);
  if (text == "standard") return RenderMode::Standard;
  if (text == "compatible") return RenderMode::Compatible;
  return std::nullopt;
}

// A state record: the object form (unknown keys ignored) or the array form with
// exactly the fields in order; repeated keys and trailing text make it unreadable.
std::optional<Json> parse_record(std::string_view text, std::size_t field_count) {
  auto parsed = codec::parse_json(text, {.reject_duplicate_keys = true,
                                         .max_depth = file_store::kMaxJsonDepth,
                                         .allow_trailing_bom = false});
  if (!parsed) return std::nullopt;
  // An object passes here even when fields are missing; the parse functions look each one up and
  // reject the record there.
  if (parsed->is_object()) return std::move(*parsed);
  if (parsed->is_array() && parsed->size() == field_count) return std::move(*parsed);
  return std::nullopt;
}

// The failure text is a format string picked at run time, hence fmt::runtime, and needs one "{}"
// for the error. A failed write is only logged.
void write_render_file(const StatePaths& paths, RenderMode mode, const char* failure_text) {
  if (auto written = write_atomically(paths.render, RenderFile{mode}.to_json()); !written) {
    log::warn(kLogTarget, fmt::runtime(failure_text), written.error().text());
  }
}

}  // namespace

std::string_view label(RenderMode mode) {
  return mode == RenderMode::Compatible ? "compatible" : "standard";
}

std::string reason_text(RenderReason reason) {
  switch (reason) {
    case RenderReason::Default:
      return "default";
    case RenderReason::Remembered:
      return "remembered";
    case RenderReason::SetBySwitch:
      return fmt::format("set by {}", kCompatibleDisplaySwitch);
    case RenderReason::StandardFailed:
      return "the standard mode could not open the window";
    case RenderReason::PreviousStartDied:
      return "previous start died before its first frame";
  }
  return "default";
}

// The order of the tests is the rule: a retry beats the switch, the switch beats a running
// instance, and only then does the marker count. The second value of each result says whether this
// process writes the marker.
Decision choose(bool retry, bool switch_set, bool another_instance,
                std::optional<RenderMode> marker, RenderMode remembered) {
  const RenderReason from_file =
      remembered == RenderMode::Compatible ? RenderReason::Remembered : RenderReason::Default;
  if (retry) return {RenderMode::Compatible, true, RenderReason::StandardFailed};
  if (switch_set) return {RenderMode::Compatible, !another_instance, RenderReason::SetBySwitch};
  // The marker may belong to the running instance, so it is neither taken as a sign of a dead
  // start nor overwritten.
  if (another_instance) return {remembered, false, from_file};
  if (!marker) return {remembered, true, from_file};
  // A dead start flips to the other mode, whatever is remembered: a marker with "standard" gives
  // Compatible, one with "compatible" gives Standard.
  if (*marker == RenderMode::Compatible)
    return {RenderMode::Standard, true, RenderReason::PreviousStartDied};
  return {RenderMode::Compatible, true, RenderReason::PreviousStartDied};
}

std::optional<StartMarker> StartMarker::parse(std::string_view text) {
  auto record = parse_record(text, 2);
  if (!record) return std::nullopt;
  const Json* pid = codec::record_field(*record, 0, "pid");
  if (pid == nullptr) return std::nullopt;
  auto pid_value = codec::get_u64(*pid);
  // Checked before the cast, which would wrap: 4294967296 would become process 0.
  if (!pid_value || *pid_value > 0xFFFFFFFFull) return std::nullopt;
  auto mode = mode_from_label(codec::record_field(*record, 1, "mode"));
  if (!mode) return std::nullopt;
  return StartMarker{static_cast<std::uint32_t>(*pid_value), *mode};
}

std::string StartMarker::to_json() const {
  Json json = Json::object();
  json["pid"] = pid;
  json["mode"] = std::string(label(mode));
  return codec::to_compact(json);
}

// A missing file, an unreadable record and an unknown label all fall back to Standard, so a
// damaged file cannot stop the start.
RenderMode RenderFile::parse(const std::optional<std::string>& text) {
  if (!text) return RenderMode::Standard;
  auto record = parse_record(*text, 1);
  if (!record) return RenderMode::Standard;
  return mode_from_label(codec::record_field(*record, 0, "mode")).value_or(RenderMode::Standard);
}

std::string RenderFile::to_json() const {
  Json json = Json::object();
  json["mode"] = std::string(label(mode));
  return codec::to_compact(json);
}

namespace start_marker {

// A missing marker gives no mode, but a damaged one counts as a dead standard start, which makes
// choose() pick Compatible.
std::optional<RenderMode> mode_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto marker = StartMarker::parse(*text);
  return marker ? marker->mode : RenderMode::Standard;
}

// A damaged marker names no process, so clear_start_marker() leaves it in place.
bool names_process(const std::optional<std::string>& text, std::uint32_t pid) {
  if (!text) return false;
  auto marker = StartMarker::parse(*text);
  return marker && marker->pid == pid;
}

}  // namespace start_marker

// For example "render mode: compatible (remembered; another Korvik is running)".
std::string render_mode_line(RenderMode mode, bool owns_marker, RenderReason reason) {
  return fmt::format("render mode: {} ({}{})", label(mode), reason_text(reason),
                     owns_marker ? "" : "; another Korvik is running");
}

std::expected<void, IoError> write_atomically(const fs::path& path, std::string_view bytes) {
  return file_store::write_atomically(path, bytes, file_store::TempName::append_tmp(), false);
}

// Keeps "no file" apart from "file there but not readable": the latter gives an empty text, which
// mode_of() still treats as a marker. An oversized file falls in that group too.
std::optional<std::string> read_marker(const fs::path& path) {
  auto file = file_store::read_bounded(path, kMaxStateFileSize);
  if (file.status == file_store::FileRead::Status::Missing) return std::nullopt;
  if (file.status != file_store::FileRead::Status::Read) return std::string();
  return codec::to_valid_utf8(file.bytes);
}

void StartupState::clear_start_marker() {
  // The exchange lets one caller through, and only if this process wrote a marker.
  if (!marker_written.exchange(false) || !paths) return;
  // Another process may have replaced the file since, so it is removed only while it still holds
  // our process id.
  if (!start_marker::names_process(read_marker(paths->marker), os::process_id())) return;
  std::error_code ec;
  fs::remove(paths->marker, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::warn(kLogTarget, "the start marker could not be removed: {}", ec.message());
  }
}

void StartupState::on_first_frame() {
  if (first_frame_done.exchange(true)) return;
  clear_start_marker();
  // A mode is remembered only if a failure forced it and it has now drawn a frame. Example:
  // remembered standard, marker "standard", so Compatible is chosen and saved here, and the next
  // start finds it as Remembered. A mode set by the switch is not saved.
  bool failure_driven = decision.reason == RenderReason::StandardFailed ||
                        decision.reason == RenderReason::PreviousStartDied;
  if (failure_driven && decision.mode != remembered && paths) {
    write_render_file(*paths, decision.mode, "the display mode could not be remembered: {}");
  }
  log::info(kLogTarget, "first frame drawn in {} display mode", label(decision.mode));
}

// Reads the old marker before writing the new one to the same path; the other order would lose the
// trace of a dead start. Without paths the decision still works, with nothing remembered.
std::unique_ptr<StartupState> settle(std::optional<StatePaths> paths, bool switch_set, bool retry,
                                     bool another_instance) {
  auto state = std::make_unique<StartupState>();
  state->paths = std::move(paths);
  state->retry = retry;
  std::optional<RenderMode> marker;
  if (state->paths) {
    state->remembered = RenderFile::parse(read_marker(state->paths->render));
    if (!another_instance) marker = start_marker::mode_of(read_marker(state->paths->marker));
  }
  state->decision = choose(retry, switch_set, another_instance, marker, state->remembered);
  const Decision& d = state->decision;
  log::info(kLogTarget, "{}", render_mode_line(d.mode, d.owns_marker, d.reason));
  if (d.owns_marker && state->paths) {
    auto written =
        write_atomically(state->paths->marker, StartMarker{os::process_id(), d.mode}.to_json());
    // Set only after a successful write, so clearing never touches a marker this process did not
    // write. A failed write does not stop the start.
    if (written) {
      state->marker_written.store(true);
    } else {
      log::warn(kLogTarget, "the start marker could not be written: {}", written.error().text());
    }
  }
  return state;
}

// True only if another process already holds the lock. When the lock cannot be tried or fails, the
// answer is false and the start goes on as if it were alone.
bool acquire_mutex() {
  auto fallback = korvik::paths::data_dir();
  if (!fallback) fallback = os::private_temp_folder();
  if (!fallback) {
    log::warn(kLogTarget, "the app mutex could not be created (error {})",
              fallback.error().code.value());
    return false;
  }
  auto result = os::acquire_named_lock(kMutexName, *fallback);
  switch (result.outcome) {
    case os::NamedLockResult::Outcome::Created:
      return false;
    case os::NamedLockResult::Outcome::AlreadyExists:
      return true;
    case os::NamedLockResult::Outcome::Failed:
      break;
  }
  log::warn(kLogTarget, "the app mutex could not be created (error {})", result.error);
  return false;
}

EnvFlags read_env_flags() {
  EnvFlags flags;
  auto switch_value = os::get_env(kCompatibleDisplaySwitch);
  flags.switch_set = switch_value && codec::is_valid_utf8(*switch_value) &&
                     (*switch_value == "true" || *switch_value == "1");
  flags.retry = os::get_env(kRetryVariable) == "1";
  // Processes started later inherit the environment, and a variable left there would make a Korvik
  // started from one of them look like a retry; failing to remove it is therefore fatal.
  if (!os::unset_env(kRetryVariable))
    fatal(fmt::format("{} could not be removed from the environment", kRetryVariable));
  return flags;
}

std::optional<StatePaths> paths() {
  auto data = korvik::paths::data_dir();
  if (!data) return std::nullopt;
  return StatePaths{*data / "starting.json", *data / "render.json"};
}

void decide_render_mode(std::optional<StatePaths> state_paths, bool switch_set, bool retry,
                        bool another_instance) {
  auto state = settle(std::move(state_paths), switch_set, retry, another_instance);
  std::call_once(g_state_once, [&] {
    g_state = std::move(state);
    // The release store comes after g_state is filled and pairs with the acquire load in
    // stored_state(), so a reader that sees the pointer also sees the finished state.
    g_state_ptr.store(g_state.get(), std::memory_order_release);
  });
}

StartupState* stored_state() { return g_state_ptr.load(std::memory_order_acquire); }

void on_first_frame() {
  if (auto* state = stored_state()) state->on_first_frame();
}

void clear_start_marker() {
  if (auto* state = stored_state()) state->clear_start_marker();
}

// Does not return: it exits with 0 after a successful relaunch and with 1 otherwise.
void on_window_failed(const ChainError& error) {
  log::error(kLogTarget, "the window could not be opened: {}", error.text());
  // The log may be the only other trace, and a start from a terminal should say why.
  std::fprintf(stderr, "korvik-desktop: the window could not be opened: %s\n",
               error.text().c_str());
  StartupState* state = stored_state();
  Decision noted;
  if (state) {
    // Cleared before any relaunch, so a failure handled here is not later read as a start that
    // died.
    state->clear_start_marker();
    noted = state->decision;
  }
  // Only a standard start relaunches. The new process runs in Compatible with the reason
  // StandardFailed, so it cannot get here again and the chain ends after one retry.
  if (noted.reason != RenderReason::StandardFailed && noted.mode == RenderMode::Standard) {
    auto exe = os::executable_path();
    std::expected<void, IoError> started =
        exe ? std::expected<void, IoError>{} : std::unexpected(exe.error());
    if (exe) {
      started = os::spawn_detached(*exe, app::process_arguments(),
                                   {{kRetryVariable, "1"}, {kCompatibleDisplaySwitch, "1"}});
    }
    if (started) {
      log::info(kLogTarget, "relaunched in compatible display mode");
      log::flush();
      std::exit(0);
    }
    log::warn(kLogTarget, "the compatible relaunch did not start: {}", started.error().text());
  }
  // The remembered mode itself failed, so it is set back and the next start tries Standard. A
  // Compatible mode that came from the switch or a retry leaves the file alone.
  if (state && noted.mode == RenderMode::Compatible && noted.reason == RenderReason::Remembered &&
      state->paths) {
    if (auto written =
            write_atomically(state->paths->render, RenderFile{RenderMode::Standard}.to_json())) {
      log::info(kLogTarget, "the remembered compatible display mode is forgotten");
    } else {
      log::warn(kLogTarget, "the display mode could not be reset: {}", written.error().text());
    }
  }
  const app::BuildIdentity* stored = app::stored_identity();
  app::BuildIdentity identity = stored ? *stored : app::build_identity();
  auto report = crash::write_start_failure_report(
      identity, error, render_mode_line(noted.mode, noted.owns_marker, noted.reason));
  if (!crash::claim_reporter_start()) {
    crash::launch_crash_reporter(identity.executable, crash::ReportViewKind::Window, report);
  }
  log::flush();
  std::exit(1);
}

// Writes Standard instead of deleting the file, and needs no stored state. Unlike the writes
// during a start, a failure goes back to the caller.
std::expected<void, IoError> reset_render_mode() {
  auto data = korvik::paths::data_dir();
  if (!data) return std::unexpected(data.error());
  return write_atomically(*data / "render.json", RenderFile{RenderMode::Standard}.to_json());
}

}  // namespace korvik::startup
