// Files compiled into the program: the UI's icons and images, and the fonts. The bytes
// live in read-only data for the life of the process, so callers borrow them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvik::assets {

struct EmbeddedFile {
  std::string_view path;
  std::span<const std::uint8_t> bytes;
};

// The 28 icons in their listing order, then "google/google-g.png".
std::span<const EmbeddedFile> ui_files();
// JetBrains Mono Regular, Bold, Italic, Bold Italic, Space Grotesk Bold, Roboto Medium.
std::span<const EmbeddedFile> font_files();

}  // namespace korvik::assets
