#include "model/settings/settings_store.h"

#include <fcntl.h>
#include <unistd.h>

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

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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
  }
  return "is not JSON";
}

std::optional<std::filesystem::path> path() {
  auto data = paths::data_dir();
  if (!data) return std::nullopt;
  return *data / "settings.json";
}

ReadResult read(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Absent{};
    return IoError::from_errno(errno);
  }
  // One byte more than the limit tells a file of exactly 64 KiB from a larger one.
  std::string bytes(kMaxFileSize + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kMaxFileSize) return Invalid{InvalidKind::TooLarge};
  bytes.resize(filled);

  std::string_view text = bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (is_blank(text)) return Absent{};
  auto parsed = codec::parse_json(text);
  if (!parsed) return Invalid{InvalidKind::NotJson};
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
  if (auto* error = std::get_if<IoError>(&current)) return std::unexpected(*error);
  if (auto* invalid = std::get_if<Invalid>(&current)) {
    auto moved = file_store::quarantine(*path);
    if (!moved) return std::unexpected(moved.error());
    log::warn(kLogTarget, "korvik: settings.json {}; moved it to {} and started from the defaults",
              invalid_text(invalid->kind), moved->string());
  } else if (auto* doc = std::get_if<Document>(&current)) {
    document = std::move(doc->object);
  }

  const Json before = document;
  for (const auto& [key, value] : changes) settings::json_set_dotted(document, key, value);
  if (settings::json_same(document, before)) return {};

  return file_store::write_atomically(*path, codec::to_pretty(document),
                                      file_store::TempName::pid_and_counter(g_temp_counter), true);
}

}  // namespace korvik::settings_store
