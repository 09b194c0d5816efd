/*
 * Builds the font descriptions given to the text system, picks out the installed families of even
 * width, and loads the fonts carried in the program. Nothing is cached here: each lookup asks the
 * text system for its names again, so a family added to it later is found by the next call.
 */
#include "app/src/widgets/fonts.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "assets/embedded.h"
#include "model/logger.h"

namespace korvik::theme {

ui::Font ui_font(std::string_view family, std::string_view fallback) {
  ui::Font f;
  f.family = std::string(family);
  f.fallbacks = {std::string(fallback)};
  f.weight = 400;
  f.style = ui::FontStyle::Normal;
  return f;
}

}  // namespace korvik::theme

namespace korvik::fonts {

bool is_installed(std::string_view family, ui::TextSystem& text_system) {
  const auto names = text_system.all_font_names();
  return std::find(names.begin(), names.end(), family) != names.end();
}

ui::Font terminal_font(const std::optional<std::string>& configured, ui::TextSystem& text_system) {
  ui::Font f;
  // An unset setting short-circuits before it is dereferenced.
  f.family = configured && is_installed(*configured, text_system)
                 ? *configured
                 : std::string(kDefaultTerminalFamily);
  f.fallbacks.assign(std::begin(kTerminalFallbacks), std::end(kTerminalFallbacks));
  return f;
}

std::vector<std::string> monospace_families(ui::TextSystem& text_system) {
  constexpr float kSize = 16;
  std::vector<std::string> out;
  for (const std::string& name : text_system.all_font_names()) {
    if (!name.empty()) {
      size_t i = 0;
      // Decodes just the first code point, so names led by "." or "@" drop out before the font is
      // resolved and measured.
      const char32_t first = ui::decode_utf8(name, i);
      if (first == U'.' || first == U'@') continue;
    }
    ui::Font f;
    f.family = name;
    const ui::FontId id = text_system.resolve_font(f);
    auto narrow = text_system.advance(id, kSize, U'i');
    auto wide = text_system.advance(id, kSize, U'M');
    // A missing or zero advance disqualifies the family. At 16 px, widths of 9.600 and 9.605 pass
    // as equal, while 9.60 and 9.62 do not.
    if (!narrow || !wide || *narrow <= 0 || std::fabs(*narrow - *wide) >= 0.01f) continue;
    out.push_back(name);
  }
  // std::unique drops only adjacent duplicates, so the sort has to come first.
  std::stable_sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::span<const std::uint8_t>> embedded_fonts() {
  std::vector<std::span<const std::uint8_t>> out;
  for (const auto& file : assets::font_files()) out.push_back(file.bytes);
  return out;
}

bool register_embedded_fonts(ui::TextSystem& text_system) {
  // The text system keeps its own copies of the files.
  std::vector<std::vector<std::uint8_t>> files;
  for (auto bytes : embedded_fonts()) files.emplace_back(bytes.begin(), bytes.end());
  auto added = text_system.add_fonts(std::move(files));
  if (!added) {
    log::warn("korvik_desktop::ui::fonts", "failed to register the embedded fonts: {}",
              ui::text(added.error()));
    return false;
  }
  return true;
}

}  // namespace korvik::fonts
