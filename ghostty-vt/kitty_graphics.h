// The bindings' side of kitty graphics: the engine's image storage read into records
// the program owns, with a per-terminal cache so pixel data is copied out only once per
// image, and the change check the render state runs on every update.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ghostty-vt/vt_error.h"
#include "platform/vt/ghostty_vt.h"

namespace korvik::ghostty {

class Terminal;

enum class KittyFormat : std::uint8_t { Rgb = 0, Rgba = 1 };

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct KittyImage {
  SharedBytes data;  // rows top to bottom, no padding; never null
  std::uint64_t length = 0;
  std::uint64_t stamp = 0;  // ordering and cache key
  std::uint32_t id = 0;
  std::uint32_t number = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  KittyFormat format = KittyFormat::Rgba;

  std::uint32_t bytes_per_pixel() const { return format == KittyFormat::Rgb ? 3 : 4; }
};

struct KittyPlacement {
  std::uint32_t kind = 1;        // 1: anchored on the grid
  std::uint32_t anchor_row = 0;  // screen point row (from the oldest scrollback row)
  std::uint16_t anchor_col = 0;
  std::uint32_t image_id = 0;
  std::uint32_t placement_id = 0;
  std::uint32_t occurrence = 0;
  std::uint32_t x_offset = 0;
  std::uint32_t y_offset = 0;
  std::uint32_t source_x = 0;
  std::uint32_t source_y = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::uint32_t grid_columns = 0;
  std::uint32_t grid_rows = 0;
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
  std::int32_t viewport_col = 0;
  std::int32_t viewport_row = 0;
  bool visible = false;
  std::int32_t z = 0;
  bool id_flag = false;  // the placement id was not given by the program

  bool operator==(const KittyPlacement&) const = default;
};

using KittyPlacementKey =
    std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;  // image, placement, occurrence

struct KittyCollection {
  std::vector<KittyImage> images;                                                // ascending id
  std::vector<KittyPlacement> placements;                                        // engine order
  std::map<KittyPlacementKey, std::pair<std::uint32_t, std::uint16_t>> anchors;  // (row, column)
};

// stamp -> pixels; holds only images the last collection saw.
struct KittyImageCache {
  std::unordered_map<std::uint64_t, std::pair<SharedBytes, std::uint64_t>> entries;
};

namespace kitty {

// What a render update found.
struct Unchanged {};
struct Current {
  std::vector<KittyImage> images;
  std::vector<KittyPlacement> placements;
};
using RenderUpdate = std::variant<Unchanged, Current>;

VtResult<KittyImage> read_image(KvtKittyImage image, KittyImageCache& cache);
// With replay set every stored image is read, else only images that have placements.
VtResult<KittyCollection> collect(Terminal& terminal, bool replay);
VtResult<RenderUpdate> render_update(Terminal& terminal, bool force);

}  // namespace kitty
}  // namespace korvik::ghostty
