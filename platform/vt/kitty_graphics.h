// Kitty graphics: images and placements per screen, and the APC command
// handler. Storage is bounded (bytes, image count, placement count) and
// evicts the oldest images first. Only direct (t=d) media are accepted:
// program output must never make the engine read local files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvik::vt {

class Terminal;

struct KittyImage {
  uint32_t id = 0;
  uint32_t number = 0;
  uint32_t width = 0, height = 0;
  uint8_t format = 1;  // 0 RGB, 1 RGBA
  std::vector<uint8_t> data;
  uint64_t stamp = 0;
  bool implicit_id = false;
};

struct KittyPlacement {
  uint32_t image_id = 0;
  uint32_t id = 0;
  bool implicit_id = false;
  bool is_virtual = false;
  uint64_t row = 0;  // global row of the anchor
  uint16_t col = 0;
  uint32_t x_offset = 0, y_offset = 0;
  uint32_t src_x = 0, src_y = 0, src_w = 0, src_h = 0;
  uint32_t cols = 0, rows = 0;
  int32_t z = 0;
};

class KittyStorage {
 public:
  std::map<uint32_t, KittyImage> images;
  std::vector<KittyPlacement> placements;
  bool dirty = false;
  uint64_t bytes = 0;
  uint64_t next_stamp = 1;
  uint32_t next_id = 1;     // ids handed to images sent without one
  uint32_t replay_id = 1;   // kept for the replay's id cursors

  void scrolled(uint16_t) { dirty = dirty || !placements.empty(); }
  void erase_placements() {
    if (!placements.empty()) dirty = true;
    placements.clear();
  }
  void clear() {
    images.clear();
    placements.clear();
    bytes = 0;
    dirty = true;
  }
};

// Parses and executes "APC G ..." commands for a terminal.
class KittyHandler {
 public:
  explicit KittyHandler(Terminal& t) : term_(t) {}
  void handle(std::string_view command);

 private:
  Terminal& term_;
  std::string pending_;  // payload of a chunked (m=1) transmission
  std::string pending_control_;
  bool chunking_ = false;
};

}  // namespace korvik::vt
