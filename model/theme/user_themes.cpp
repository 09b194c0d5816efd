/*
 * Loads theme files in two passes: the first walks the folder and keeps candidates by type, name
 * and size, the second reads the contents in sorted order. A file that fails a check is dropped
 * and the others carry on.
 */
#include "model/theme/user_themes.h"

#include <algorithm>

#include "model/data_folder.h"
#include "model/file_store.h"
#include "model/text/unicode_text.h"
#include "model/text/utf8_text.h"
#include "model/theme/themes.h"
#include "platform/codec/utf8.h"

namespace korvik::user_themes {

namespace {

constexpr std::size_t kMaxEntriesExamined = 5000;
constexpr std::uintmax_t kMaxFileSize = 65536;
constexpr std::size_t kMaxThemes = 500;

struct Candidate {
  std::string name;
  std::filesystem::path path;
};

}  // namespace

std::vector<ThemeEntry> load() {
  auto folder = paths::themes_dir();
  if (!folder) return {};
  return load_from(*folder);
}

std::vector<ThemeEntry> load_from(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};

  std::vector<Candidate> kept;
  std::size_t examined = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Skipped entries count as well, so a folder full of other files also ends the walk.
    if (examined++ == kMaxEntriesExamined) break;
    const auto& entry = *it;
    // Separate from ec, so trouble with one entry does not end the walk.
    std::error_code entry_ec;
    // Links are not followed: only a plain file counts.
    if (!entry.is_regular_file(entry_ec) || entry.is_symlink(entry_ec)) continue;
    auto name = entry.path().filename().string();
    // The file name becomes the theme name, so it must be valid UTF-8; names with a leading dot
    // are left out.
    if (name.empty() || name.front() == '.' || !codec::is_valid_utf8(name)) continue;
    auto size = entry.file_size(entry_ec);
    if (entry_ec || size > kMaxFileSize) continue;
    kept.push_back({std::move(name), entry.path()});
  }

  // Directory order is unspecified, so sorting comes before the cut; otherwise the file system
  // would decide which 500 candidates stay.
  std::sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
    return themes::name_less(a.name, b.name);
  });
  if (kept.size() > kMaxThemes) kept.resize(kMaxThemes);

  std::vector<ThemeEntry> loaded;
  for (auto& candidate : kept) {
    // Read again without blocking and within the limit: the file may have changed since.
    auto file = file_store::read_bounded(candidate.path, kMaxFileSize);
    if (file.status != file_store::FileRead::Status::Read || !codec::is_valid_utf8(file.bytes))
      continue;
    loaded.push_back({std::move(candidate.name), std::move(file.bytes)});
  }
  return loaded;
}

}  // namespace korvik::user_themes
