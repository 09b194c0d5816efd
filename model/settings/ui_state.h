// "ui-state.json": the settings window's last frame and section. Not a setting: it is
// read when the settings window opens and rewritten whole when it moves or changes
// section. Reading never fails (problems give absent fields: also a file larger than
// 64 KiB, nested more than 128 levels or not a regular file); a failed save is logged.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace korvik::ui_state {

struct UiState {
  std::optional<std::string> settings_section;         // the section id shown last
  std::optional<std::array<float, 4>> settings_frame;  // x, y, width, height; width and height > 0

  // Writes the state (compact JSON) through a temporary file; failures are logged.
  void save() const;

  bool operator==(const UiState&) const = default;
};

UiState load();
// The fields a file's bytes give.
UiState parse(std::string_view bytes);

inline constexpr std::size_t kMaxFileSize = 65536;

}  // namespace korvik::ui_state
