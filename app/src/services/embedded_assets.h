// The images the UI draws, all compiled into the program: 28 SVG icons in their listing
// order and the sign-in mark PNG. EmbeddedAssets is the asset source the UI framework is
// given; paths are ASCII keys compared byte for byte.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvik {

class EmbeddedAssets {
 public:
  // The bytes of an asset, borrowed; nothing (not an error) for any other path.
  std::optional<std::span<const std::uint8_t>> load(std::string_view path) const;
  // The icon paths that begin with `prefix`, in listing order; the PNG is never listed.
  std::vector<std::shared_ptr<const std::string>> list(std::string_view prefix) const;
};

namespace icons {

std::optional<std::span<const std::uint8_t>> embedded_asset(std::string_view path);
// Whether the bytes are an SVG document with a viewBox: UTF-8, then optional byte-order
// marks, XML declarations and comments before the svg element.
bool svg_has_view_box(std::span<const std::uint8_t> bytes);

}  // namespace icons
}  // namespace korvik
