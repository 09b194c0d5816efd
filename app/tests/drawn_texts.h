// The texts of a window's last frame, one per glyph run (the test text system's glyph
// ids are the code points).
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/codec/utf8.h"
#include "platform/ui/scene.h"
#include "platform/ui/window.h"

namespace korvik {

inline std::vector<std::string> drawn_texts(const ui::Window& window) {
  std::vector<std::string> out;
  for (const auto& p : window.scene().primitives())
    if (const auto* run = std::get_if<ui::GlyphRunPrim>(&p.kind)) {
      std::u32string text;
      for (const auto& g : run->glyphs) text.push_back(static_cast<char32_t>(g.id));
      out.push_back(codec::encode_utf8(text));
    }
  return out;
}

// Whether `text` is among the drawn texts, spaces left out: a text wrapped over lines or
// cut into runs still counts.
inline bool drawn(const std::vector<std::string>& texts, std::string_view text) {
  auto squeeze = [](std::string_view s) {
    std::string out;
    for (char c : s)
      if (c != ' ') out.push_back(c);
    return out;
  };
  std::string all;
  for (const auto& t : texts) all += squeeze(t);
  return all.find(squeeze(text)) != std::string::npos;
}

}  // namespace korvik
