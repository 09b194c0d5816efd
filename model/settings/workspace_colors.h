// Workspace colours: the 16 named colours a workspace can carry, the user's overrides
// of them ("workspaceColors.colors"), the vivid form used for indicators, and how the
// sidebar marks a coloured workspace's row (rail, fill, border).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "model/settings/settings.h"
#include "model/theme/colors.h"

namespace korvik {

struct WorkspaceColors {
  using Overrides = std::map<std::string, RgbColor>;
  // The override of the name, else its palette default, else the colour of "Purple"
  // (also when no name is given).
  static RgbColor lookup(const Overrides& overrides, std::optional<std::string_view> name);
};

struct WorkspacePaletteEntry {
  std::string_view name;
  RgbColor default_color;
  RgbColor color;
};

struct MarkedPaletteEntry {
  std::string_view name;
  RgbColor color;
  bool selected = false;
};

struct WorkspaceIndicator {
  std::optional<RgbColor> rail;
  std::optional<RgbColor> fill;
  std::optional<RgbColor> border;

  bool operator==(const WorkspaceIndicator&) const = default;
};

inline constexpr std::size_t kWorkspacePaletteSize = 16;

}  // namespace korvik

namespace korvik::workspace_colors {

// The palette names in order ("Red" ... "Charcoal") with their default colours.
std::span<const std::pair<std::string_view, RgbColor>> palette_defaults();

// The new "workspaceColors.colors" JSON object with name set to colour; a palette
// colour set back to its default loses its override. The settings are not changed.
settings::Json set_color(const settings::Settings& settings, std::string_view name, RgbColor color);

}  // namespace korvik::workspace_colors

namespace korvik::colors {

std::array<WorkspacePaletteEntry, kWorkspacePaletteSize> workspace_palette(
    const settings::Settings& settings);
// The entries marked against a selected name (exact), and whether one was given.
std::pair<std::array<MarkedPaletteEntry, kWorkspacePaletteSize>, bool> workspace_palette_marked(
    const settings::Settings& settings, std::optional<std::string_view> selected);

// The vivid form: more saturated (greys excepted) and brighter.
RgbColor brighten(RgbColor color);

WorkspaceIndicator workspace_indicator(const settings::Settings& settings, const UiPalette& palette,
                                       RgbColor color, bool selected);

}  // namespace korvik::colors
