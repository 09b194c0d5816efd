/*
 * Finds a compiled-in asset by a linear scan for its exact path, and answers listings from the
 * head of the same table. The view-box check works on its own: it steps over what may precede the
 * svg element without parsing XML.
 */
#include "app/src/services/embedded_assets.h"

#include "assets/embedded.h"
#include "platform/codec/utf8.h"

namespace korvik {
namespace {

// Listings stop after this many table entries, so a file that is not an icon must come after the
// icons in assets::ui_files.
constexpr std::size_t kIconCount = 28;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::optional<std::span<const std::uint8_t>> EmbeddedAssets::load(std::string_view path) const {
  return icons::embedded_asset(path);
}

std::vector<std::shared_ptr<const std::string>> EmbeddedAssets::list(
    std::string_view prefix) const {
  std::vector<std::shared_ptr<const std::string>> out;
  auto files = assets::ui_files();
  for (std::size_t i = 0; i < kIconCount && i < files.size(); ++i) {
    if (files[i].path.starts_with(prefix))
      out.push_back(std::make_shared<const std::string>(files[i].path));
  }
  return out;
}

namespace icons {

std::optional<std::span<const std::uint8_t>> embedded_asset(std::string_view path) {
  for (const auto& file : assets::ui_files())
    if (file.path == path) return file.bytes;
  return std::nullopt;
}

bool svg_has_view_box(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!codec::is_valid_utf8(text)) return false;
  auto text32 = codec::decode_utf8_lossy(text);
  std::u32string_view rest = text32;
  while (!rest.empty() && rest.front() == 0xFEFF) rest.remove_prefix(1);
  // Each pass drops one declaration or comment with the space before it. At the end of the input
  // no prefix matches, so the answer is false.
  while (true) {
    while (!rest.empty() && is_white_space(rest.front())) rest.remove_prefix(1);
    if (rest.starts_with(U"<?xml")) {
      auto end = rest.find(U"?>", 5);
      if (end == std::u32string_view::npos) return false;
      rest.remove_prefix(end + 2);
    } else if (rest.starts_with(U"<!--")) {
      // Searching from offset 4 keeps the opener's own dashes, at offsets 2 and 3, from counting
      // as part of the closer.
      auto end = rest.find(U"-->", 4);
      if (end == std::u32string_view::npos) return false;
      rest.remove_prefix(end + 3);
    } else if (rest.starts_with(U"<svg")) {
      return rest.find(U"viewBox") != std::u32string_view::npos;
    } else {
      return false;
    }
  }
}

}  // namespace icons
}  // namespace korvik
