/*
 * Resolves workspace colour names and derives from a colour what a sidebar row shows. A name is
 * looked up in the user's overrides first and then in kPalette, whose order is also the order of
 * the lists handed out. workspace_indicator() does not resolve names: it takes a finished colour,
 * runs it through brighten() where the style asks for it and combines it with the theme's palette.
 * The settings passed in stay unchanged; set_color() works on a copy and returns JSON for the
 * caller to store.
 */
#include "model/settings/workspace_colors.h"

#include <algorithm>
#include <cmath>

#include "platform/codec/json.h"

namespace korvik {

namespace {

// The names double as keys of the user's overrides, so renaming an entry cuts it off from the
// override saved under the old name.
constexpr std::array<std::pair<std::string_view, RgbColor>, kWorkspacePaletteSize> kPalette = {{
    {"Red", RgbColor::hex(0xC0392B)},
    {"Crimson", RgbColor::hex(0x922B21)},
    {"Orange", RgbColor::hex(0xA04000)},
    {"Amber", RgbColor::hex(0x7D6608)},
    {"Olive", RgbColor::hex(0x4A5C18)},
    {"Green", RgbColor::hex(0x196F3D)},
    {"Teal", RgbColor::hex(0x006B6B)},
    {"Aqua", RgbColor::hex(0x0E6B8C)},
    {"Blue", RgbColor::hex(0x1565C0)},
    {"Navy", RgbColor::hex(0x1A5276)},
    {"Indigo", RgbColor::hex(0x283593)},
    {"Purple", RgbColor::hex(0x6A1B9A)},
    {"Magenta", RgbColor::hex(0xAD1457)},
    {"Rose", RgbColor::hex(0x880E4F)},
    {"Brown", RgbColor::hex(0x7B3F00)},
    {"Charcoal", RgbColor::hex(0x3E4B5E)},
}};

// Must be a name in kPalette: lookup() dereferences its palette default without a test.
constexpr std::string_view kFallbackName = "Purple";

std::optional<RgbColor> palette_default(std::string_view name) {
  for (const auto& [entry, colour] : kPalette)
    if (entry == name) return colour;
  return std::nullopt;
}

// Rounds to nearest, so 0.5 becomes 128. The clamp comes before the cast because converting an
// out-of-range float to an integer type is undefined.
std::uint8_t to_byte(float channel) {
  return static_cast<std::uint8_t>(std::clamp(std::round(channel * 255.0f), 0.0f, 255.0f));
}

}  // namespace

RgbColor WorkspaceColors::lookup(const Overrides& overrides, std::optional<std::string_view> name) {
  if (name) {
    if (auto it = overrides.find(std::string(*name)); it != overrides.end()) return it->second;
    if (auto colour = palette_default(*name)) return *colour;
  }
  if (auto it = overrides.find(std::string(kFallbackName)); it != overrides.end())
    return it->second;
  return *palette_default(kFallbackName);
}

namespace workspace_colors {

std::span<const std::pair<std::string_view, RgbColor>> palette_defaults() { return kPalette; }

settings::Json set_color(const settings::Settings& settings, std::string_view name,
                         RgbColor color) {
  auto overrides = settings.workspace_colors;
  auto fallback = palette_default(name);
  // Only an opaque match drops the override: "Red" set to C0392B at alpha 0.5 is stored. A name
  // outside the palette has no default to match and is stored too.
  if (color.alpha == 1.0f && fallback && color.same_rgb(*fallback))
    overrides.erase(std::string(name));
  else
    overrides[std::string(name)] = color;
  settings::Settings result;
  result.workspace_colors = std::move(overrides);
  return result.to_json(settings::SettingId::WorkspaceColors);
}

}  // namespace workspace_colors

namespace colors {

std::array<WorkspacePaletteEntry, kWorkspacePaletteSize> workspace_palette(
    const settings::Settings& settings) {
  std::array<WorkspacePaletteEntry, kWorkspacePaletteSize> entries;
  for (std::size_t i = 0; i < kPalette.size(); ++i) {
    const auto& [name, fallback] = kPalette[i];
    auto it = settings.workspace_colors.find(std::string(name));
    entries[i] = {name, fallback, it != settings.workspace_colors.end() ? it->second : fallback};
  }
  return entries;
}

// A selected name that is not in the palette marks no entry, yet the flag is still true, which
// tells it apart from no selection.
std::pair<std::array<MarkedPaletteEntry, kWorkspacePaletteSize>, bool> workspace_palette_marked(
    const settings::Settings& settings, std::optional<std::string_view> selected) {
  std::array<MarkedPaletteEntry, kWorkspacePaletteSize> marked;
  auto entries = workspace_palette(settings);
  for (std::size_t i = 0; i < entries.size(); ++i)
    marked[i] = {entries[i].name, entries[i].color, selected && *selected == entries[i].name};
  return {marked, selected.has_value()};
}

// Goes from RGB to hue, saturation and value, raises the last two and converts back; hue runs from
// 0 to 6, one unit per sextant, and alpha is kept. Blue 1565C0 has h 3.53, s 0.891 and v 0.753; s
// rises to 0.904 and v to 0.822, which gives 146DD2.
RgbColor brighten(RgbColor color) {
  float r = static_cast<float>(color.red) / 255.0f;
  float g = static_cast<float>(color.green) / 255.0f;
  float b = static_cast<float>(color.blue) / 255.0f;
  float v = std::max({r, g, b});
  float delta = v - std::min({r, g, b});
  float s = v == 0.0f ? 0.0f : delta / v;
  float h = 0.0f;
  if (delta != 0.0f) {
    if (v == r) {
      // fmod keeps the sign of its dividend, so a red leaning to blue comes out negative: Rose
      // 880E4F gives -0.53, moved to 5.47.
      h = std::fmod((g - b) / delta, 6.0f);
      if (h < 0.0f) h += 6.0f;
    } else if (v == g) {
      h = (b - r) / delta + 2.0f;
    } else {
      h = (r - g) / delta + 4.0f;
    }
  }

  // A pure grey has h = 0, which is red, so adding saturation to it would tint it; near-greys are
  // left alone as well.
  if (s > 0.08f) s = std::min(s + (1.0f - s) * 0.12f, 1.0f);
  // The lift is computed from the old value: black goes from 0 to 0.62 + 0.28 = 0.90, while white
  // stays at 1.
  v = std::min(std::max(v, 0.62f) + (1.0f - v) * 0.28f, 1.0f);

  float i = std::floor(h);
  float f = h - i;
  float p = v * (1.0f - s);
  float q = v * (1.0f - f * s);
  float t = v * (1.0f - (1.0f - f) * s);
  float out_r, out_g, out_b;
  switch (static_cast<int>(i)) {
    case 0:
      out_r = v, out_g = t, out_b = p;
      break;
    case 1:
      out_r = q, out_g = v, out_b = p;
      break;
    case 2:
      out_r = p, out_g = v, out_b = t;
      break;
    case 3:
      out_r = p, out_g = q, out_b = v;
      break;
    case 4:
      out_r = t, out_g = p, out_b = v;
      break;
    default:
      out_r = v, out_g = p, out_b = q;
      break;
  }
  return {color.alpha, to_byte(out_r), to_byte(out_g), to_byte(out_b)};
}

WorkspaceIndicator workspace_indicator(const settings::Settings& settings, const UiPalette& palette,
                                       RgbColor color, bool selected) {
  const bool dark_sidebar = best_extreme(palette.sidebar_background) == kOpaqueWhite;
  const RgbColor accent = palette.accent;
  WorkspaceIndicator indicator;

  if (settings.indicator_style == settings::IndicatorStyle::SolidFill) {
    if (selected) {
      indicator.fill = settings.selection_color.value_or(accent);
      indicator.border = palette.sidebar_text.with_alpha(0.5f);
    } else {
      float opacity = settings.unselected_fill_opacity;
      // Tested for finiteness first because clamp passes NaN through. Infinity also becomes 0.7,
      // whereas 1.4 is clamped to 1.
      opacity = std::isfinite(opacity) ? std::clamp(opacity, 0.0f, 1.0f) : 0.7f;
      RgbColor base = (dark_sidebar && settings.brighten_in_dark_mode) ? brighten(color) : color;
      indicator.fill = base.with_alpha(opacity);
    }
    return indicator;
  }

  // The rail is brightened on light sidebars too, whatever brighten_in_dark_mode says.
  indicator.rail = brighten(color).with_alpha(0.95f);
  if (!selected) return indicator;
  // The user's own selection colour wins over subtle_selection and gets no border.
  if (settings.selection_color) {
    indicator.fill = *settings.selection_color;
  } else if (settings.subtle_selection) {
    indicator.fill = accent.with_alpha(dark_sidebar ? 0.14f : 0.11f);
    indicator.border = accent.with_alpha(0.6f);
  } else {
    indicator.fill =
        dark_sidebar ? mix(palette.sidebar_background, accent, 0.22f).with_alpha(1.0f) : accent;
  }
  return indicator;
}

}  // namespace colors

}  // namespace korvik
