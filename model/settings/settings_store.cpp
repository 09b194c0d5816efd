/*
 * Turns the settings file into a tagged result and merges single changes back into it. read() maps
 * the outcome of the bounded file read to a variant alternative and hands the bytes to parse(),
 * which holds the rules for the content. write() calls read() afresh each time, so a merge starts
 * from what is on disk, and the alternative it gets decides whether it gives up, moves the file
 * aside or merges. read() takes no lock itself, so write() can call it while holding g_file_lock.
 */
#include "model/settings/settings_store.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include "model/data_folder.h"
#include "model/file_store.h"
#include "model/logger.h"
#include "model/settings/settings.h"

namespace korvik::settings_store {

namespace {

constexpr std::string_view kLogTarget = "korvik_desktop::settings_store";

// Held for a whole read-merge-write, so writers in this process never lose each
// other's keys.
std::mutex g_file_lock;
std::atomic<std::uint64_t> g_temp_counter{0};

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::string_view invalid_text(InvalidKind kind) {
  switch (kind) {
    case InvalidKind::NotJson:
      return "is not JSON";
    case InvalidKind::NotObject:
      return "is JSON but not an object";
    case InvalidKind::TooLarge:
      return "is larger than 64 KiB";
    case InvalidKind::NotRegularFile:
      return "is not a regular file";
    case InvalidKind::TooDeep:
      return "is nested more than 128 levels deep";
  }
  return "is not JSON";
}

std::optional<std::filesystem::path> path() {
  auto data = paths::data_dir();
  if (!data) return std::nullopt;
  return *data / "settings.json";
}

ReadResult read(const std::filesystem::path& path) {
  auto file = file_store::read_bounded(path, kMaxFileSize);
  switch (file.status) {
    case file_store::FileRead::Status::Read:
      return parse(file.bytes);
    case file_store::FileRead::Status::Missing:
      return Absent{};
    case file_store::FileRead::Status::NotRegular:
      return Invalid{InvalidKind::NotRegularFile};
    case file_store::FileRead::Status::TooLarge:
      return Invalid{InvalidKind::TooLarge};
    case file_store::FileRead::Status::Failed:
      break;
  }
  return file.error;
}

ReadResult parse(std::string_view text) {
  if (text.size() > kMaxFileSize) return Invalid{InvalidKind::TooLarge};
  // Removed before the blank test, so a file holding just the mark and a line break counts as
  // Absent.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Absent and not NotJson: write() then starts from an empty object without moving the file
  // aside.
  if (is_blank(text)) return Absent{};
  auto parsed = codec::parse_json(text, {.reject_duplicate_keys = false,
                                         .max_depth = file_store::kMaxJsonDepth,
                                         .allow_trailing_bom = false});
  if (!parsed) {
    bool deep = parsed.error().kind == codec::JsonErrorKind::TooDeep;
    return Invalid{deep ? InvalidKind::TooDeep : InvalidKind::NotJson};
  }
  if (!parsed->is_object()) return Invalid{InvalidKind::NotObject};
  return Document{std::move(*parsed)};
}

std::expected<void, IoError> write(const std::optional<std::filesystem::path>& path,
                                   const std::vector<Change>& changes) {
  if (!path)
    return std::unexpected(IoError{std::make_error_code(std::errc::no_such_file_or_directory),
                                   "LOCALAPPDATA is not set"});

  std::lock_guard lock(g_file_lock);
  Json document = Json::object();
  auto current = read(*path);
  // A failed read says nothing about the content, so stop here: merging into the empty object
  // would replace settings that may be intact.
  if (auto* error = std::get_if<IoError>(&current)) return std::unexpected(*error);
  if (auto* invalid = std::get_if<Invalid>(&current)) {
    // Has to succeed before going on, or the write below would replace the unusable file with no
    // copy kept.
    auto moved = file_store::quarantine(*path);
    if (!moved) return std::unexpected(moved.error());
    log::warn(kLogTarget, "korvik: settings.json {}; moved it to {} and started from the defaults",
              invalid_text(invalid->kind), moved->string());
  } else if (auto* doc = std::get_if<Document>(&current)) {
    document = std::move(doc->object);
  }

  // The changes are applied in place, so the comparison below needs its own copy.
  const Json before = document;
  for (const auto& [key, value] : changes) settings::json_set_dotted(document, key, value);
  if (settings::json_same(document, before)) return {};

  std::string text = codec::to_pretty(document);
  // Measured on the exact text to be written, against the limit parse() applies: 65536 bytes pass,
  // 65537 do not.
  if (text.size() > kMaxFileSize)
    return std::unexpected(IoError{std::make_error_code(std::errc::file_too_large),
                                   "the settings would be larger than 64 KiB"});
  return file_store::write_atomically(*path, text,
                                      file_store::TempName::pid_and_counter(g_temp_counter), true);
}

}  // namespace korvik::settings_store
