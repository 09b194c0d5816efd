// The user's theme files from the "themes" folder of the data folder. A theme is named
// by its file name (extension included). Limits keep a crowded folder from stalling the
// start: at most 5,000 entries examined, files of at most 64 KiB, at most 500 read.
#pragma once

#include <filesystem>
#include <vector>

#include "model/theme/theme_file.h"

namespace korvik::user_themes {

// Never fails: every problem yields fewer or no themes.
std::vector<ThemeEntry> load();
// The same for a given folder.
std::vector<ThemeEntry> load_from(const std::filesystem::path& folder);

}  // namespace korvik::user_themes
