/*
 * Copies the engine's kitty images and their placements into records the program owns. A render
 * update first asks whether the storage changed, then runs a collection, which walks the
 * placements and reads the images they use; a replay collection walks the stored images first.
 * Both work on the terminal's image cache, keyed by stamp, so an image already held shares its
 * pixels instead of being copied. A finished collection trims that cache, and the change flag is
 * cleared after it has succeeded.
 */
#include "ghostty-vt/kitty_graphics.h"

#include <map>
#include <unordered_set>

#include "ghostty-vt/terminal.h"

namespace korvik::ghostty::kitty {

namespace {

template <class T>
VtResult<T> image_prop(KvtKittyImage image, int prop) {
  // T must be the type the engine writes for this property, as it stores through the bare address.
  T value{};
  if (auto r = check(kvt_kitty_image_get(image, prop, &value)); !r)
    return std::unexpected(r.error());
  return value;
}

template <class T>
VtResult<T> placement_prop(KvtKittyPlacementIter it, int prop) {
  T value{};
  if (auto r = check(kvt_kitty_placement_get(it, prop, &value)); !r)
    return std::unexpected(r.error());
  return value;
}

// The storage of the active screen; null when the screen has none.
VtResult<KvtKittyStorage> active_storage(KvtTerminal t) {
  KvtKittyStorage storage = nullptr;
  const int rc = kvt_terminal_get(t, KVT_DATA_KITTY_STORAGE, &storage);
  // -4 is taken as a screen without storage, a normal result that callers test for as null.
  if (rc == -4) return nullptr;
  if (rc != 0) return std::unexpected(VtError::from_code(rc));
  return storage;
}

// Expands to several statements that declare names in the enclosing scope, so it needs a braced
// block and an unused name; on error it returns from the calling function.
#define KORVIK_TRY_ASSIGN(var, expr)                               \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = *var##_result

}  // namespace

VtResult<KittyImage> read_image(KvtKittyImage image, KittyImageCache& cache) {
  KittyImage out;
  KORVIK_TRY_ASSIGN(id, image_prop<std::uint32_t>(image, KVT_IMG_ID));
  KORVIK_TRY_ASSIGN(number, image_prop<std::uint32_t>(image, KVT_IMG_NUMBER));
  KORVIK_TRY_ASSIGN(stamp, image_prop<std::uint64_t>(image, KVT_IMG_STAMP));
  KORVIK_TRY_ASSIGN(width, image_prop<std::uint32_t>(image, KVT_IMG_WIDTH));
  KORVIK_TRY_ASSIGN(height, image_prop<std::uint32_t>(image, KVT_IMG_HEIGHT));
  KORVIK_TRY_ASSIGN(format, image_prop<std::uint32_t>(image, KVT_IMG_FORMAT));
  // Checked before bytes_per_pixel is used, which would count an unknown format as four bytes.
  if (format > 1) return std::unexpected(VtError::invalid_value());
  KORVIK_TRY_ASSIGN(data, image_prop<const std::uint8_t*>(image, KVT_IMG_DATA));
  KORVIK_TRY_ASSIGN(length, image_prop<std::uint64_t>(image, KVT_IMG_DATA_LEN));
  out.id = id;
  out.number = number;
  out.stamp = stamp;
  out.width = width;
  out.height = height;
  out.format = format == 0 ? KittyFormat::Rgb : KittyFormat::Rgba;

  // A hit skips both the copy and the size checks, which passed when the entry was made; this
  // relies on a stamp changing whenever the pixels do.
  if (auto hit = cache.entries.find(stamp); hit != cache.entries.end()) {
    out.data = hit->second.first;
    out.length = hit->second.second;
    return out;
  }
  if (!data && length != 0) return std::unexpected(VtError::invalid_value());
  const std::uint64_t bpp = out.bytes_per_pixel();
  std::uint64_t expected = 0;
  // Two 32-bit sides cannot overflow 64 bits, but the factor of 3 or 4 can. A 10 by 4 RGB image
  // must bring exactly 120 bytes.
  if (__builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{height}, &expected) ||
      __builtin_mul_overflow(expected, bpp, &expected))
    return std::unexpected(VtError::invalid_value());
  if (length != expected) return std::unexpected(VtError::invalid_value());
  // Null data gets this far only with length 0 and gives an empty vector, so the shared pointer
  // itself is not null.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(data, data + length);
  out.data = bytes;
  out.length = length;
  cache.entries[stamp] = {bytes, length};
  return out;
}

VtResult<KittyCollection> collect(Terminal& terminal, bool replay) {
  KittyCollection result;
  KittyImageCache& cache = terminal.kitty_cache();
  KvtTerminal t = terminal.raw();
  KORVIK_TRY_ASSIGN(storage, active_storage(t));
  if (!storage) return result;
  KvtKittyStorage table = nullptr;
  if (auto r = check(kvt_kitty_storage_get(storage, KVT_KITTY_IMAGES, &table)); !r)
    return std::unexpected(r.error());
  if (!table) {
    cache.entries.clear();
    return result;
  }

  // Keyed by id, so an image is listed once and the result comes out in ascending order.
  std::map<std::uint32_t, KittyImage> images;
  if (replay) {
    KvtKittyImageIter it = nullptr;
    if (auto r = check(kvt_kitty_image_iter_new(nullptr, table, &it)); !r)
      return std::unexpected(r.error());
    Owned<KvtKittyImageIter, kvt_kitty_image_iter_free> owned(it);
    KvtKittyImage image = nullptr;
    while (kvt_kitty_image_iter_next(it, &image)) {
      KORVIK_TRY_ASSIGN(read, read_image(image, cache));
      images.insert_or_assign(read.id, std::move(read));
    }
  }

  KvtKittyPlacementIter pit = nullptr;
  if (auto r = check(kvt_kitty_placement_iter_new(nullptr, &pit)); !r)
    return std::unexpected(r.error());
  Owned<KvtKittyPlacementIter, kvt_kitty_placement_iter_free> owned_pit(pit);
  if (auto r = check(kvt_kitty_storage_get(storage, KVT_KITTY_PLACEMENT_ITER, &pit)); !r)
    return std::unexpected(r.error());
  while (kvt_kitty_placement_iter_next(pit)) {
    KORVIK_TRY_ASSIGN(image_id, placement_prop<std::uint32_t>(pit, KVT_PL_IMAGE_ID));
    KORVIK_TRY_ASSIGN(placement_id, placement_prop<std::uint32_t>(pit, KVT_PL_ID));
    KORVIK_TRY_ASSIGN(is_virtual, placement_prop<bool>(pit, KVT_PL_VIRTUAL));
    // Virtual placements are shown through placeholder characters in the text and have no grid
    // anchor of their own.
    if (is_virtual) continue;
    KvtKittyImage image = nullptr;
    if (kvt_kitty_image_by_id(table, image_id, &image) != 0 || !image) continue;
    if (!images.contains(image_id)) {
      KORVIK_TRY_ASSIGN(read, read_image(image, cache));
      images.insert_or_assign(image_id, std::move(read));
    }
    KvtPlacementRenderInfo info{};
    // The size field tells the engine the caller's struct layout, so it is set before the call;
    // the nested refs below need theirs too.
    info.size = sizeof info;
    if (auto r = check(kvt_kitty_placement_render_info(pit, t, &info)); !r)
      return std::unexpected(r.error());
    GhosttySelection rect{};
    rect.size = sizeof rect;
    rect.start.size = sizeof rect.start;
    rect.end.size = sizeof rect.end;
    if (auto r = check(kvt_kitty_placement_rect(pit, t, &rect)); !r)
      return std::unexpected(r.error());
    GhosttyPoint anchor{};
    // The rectangle's start is converted to screen coordinates, which scrolling the viewport does
    // not change; the viewport position is stored separately.
    if (auto r = check(kvt_terminal_point_from_ref(t, &rect.start, KVT_POINT_SCREEN, &anchor)); !r)
      return std::unexpected(r.error());
    KORVIK_TRY_ASSIGN(id_flag, placement_prop<bool>(pit, KVT_PL_ID_IMPLICIT));
    KORVIK_TRY_ASSIGN(x_offset, placement_prop<std::uint32_t>(pit, KVT_PL_X_OFFSET));
    KORVIK_TRY_ASSIGN(y_offset, placement_prop<std::uint32_t>(pit, KVT_PL_Y_OFFSET));
    KORVIK_TRY_ASSIGN(columns, placement_prop<std::uint32_t>(pit, KVT_PL_COLS));
    KORVIK_TRY_ASSIGN(rows, placement_prop<std::uint32_t>(pit, KVT_PL_ROWS));
    KORVIK_TRY_ASSIGN(z, placement_prop<std::int32_t>(pit, KVT_PL_Z));

    KittyPlacement p;
    p.kind = 1;
    p.anchor_row = anchor.value.y;
    p.anchor_col = anchor.value.x;
    p.image_id = image_id;
    p.placement_id = placement_id;
    p.x_offset = x_offset;
    p.y_offset = y_offset;
    p.source_x = info.source_x;
    p.source_y = info.source_y;
    p.source_width = info.source_width;
    p.source_height = info.source_height;
    p.columns = columns;
    p.rows = rows;
    p.grid_columns = info.grid_cols;
    p.grid_rows = info.grid_rows;
    p.pixel_width = info.pixel_width;
    p.pixel_height = info.pixel_height;
    p.viewport_col = info.viewport_col;
    p.viewport_row = info.viewport_row;
    p.visible = info.visible;
    p.z = z;
    p.id_flag = id_flag;
    result.placements.push_back(p);
  }

  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> seen;
  for (KittyPlacement& p : result.placements) {
    // Placements with equal ids are numbered in engine order: two with image 7 and placement 0 get
    // occurrences 0 and 1. Without this the second would overwrite the first in anchors.
    p.occurrence = seen[{p.image_id, p.placement_id}]++;
    result.anchors[{p.image_id, p.placement_id, p.occurrence}] = {p.anchor_row, p.anchor_col};
  }

  std::unordered_set<std::uint64_t> stamps;
  for (const auto& [id, image] : images) stamps.insert(image.stamp);
  // Entries not read in this run are dropped to bound the cache. Without replay that includes
  // images with no placement, which are copied again when next read.
  std::erase_if(cache.entries, [&](const auto& entry) { return !stamps.contains(entry.first); });

  result.images.reserve(images.size());
  for (auto& [id, image] : images) result.images.push_back(std::move(image));
  return result;
}

VtResult<RenderUpdate> render_update(Terminal& terminal, bool force) {
  KORVIK_TRY_ASSIGN(storage, active_storage(terminal.raw()));
  if (!storage) {
    if (!force) return Unchanged{};
    // collect is not reached on this path, so the cache is emptied here.
    terminal.kitty_cache().entries.clear();
    return Current{};
  }
  if (!force) {
    bool dirty = false;
    if (auto r = check(kvt_kitty_storage_get(storage, KVT_KITTY_DIRTY, &dirty)); !r)
      return std::unexpected(r.error());
    if (!dirty) return Unchanged{};
  }
  KORVIK_TRY_ASSIGN(collection, collect(terminal, false));
  const bool clear = false;
  // Cleared after the collection, so a failed one leaves the flag set and the next update tries
  // again.
  if (auto r = check(kvt_kitty_storage_set(storage, KVT_KITTY_DIRTY, &clear)); !r)
    return std::unexpected(r.error());
  return Current{std::move(collection.images), std::move(collection.placements)};
}

}  // namespace korvik::ghostty::kitty

#undef KORVIK_TRY_ASSIGN
