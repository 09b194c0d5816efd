// Kitty graphics: images and placements per screen, and the APC command
// handler. Storage is bounded (bytes, image count, placement count) and
// evicts the oldest images first. Only direct (t=d) media are accepted:
// program output must never make the engine read local files or shared
// memory. PNG data is decoded by the process-wide hook (kvt_set_hook).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
};

struct KittyPlacement {
  uint32_t image_id = 0;
  uint32_t id = 0;
  bool implicit_id = false;
  bool is_virtual = false;
  uint64_t row = 0;  // global row of the anchor cell
  uint16_t col = 0;
  uint32_t x_offset = 0, y_offset = 0;
  uint32_t src_x = 0, src_y = 0, src_w = 0, src_h = 0;
  uint32_t cols = 0, rows = 0;  // as given (0: from the image size)
  int32_t z = 0;
};

// A screen's placements in the order they were made. A program may send placement
// commands as fast as it can, so each command costs O(1): the oldest goes from the front
// of a deque, a placement replaced through its id is found by its sequence number and
// left as a gap, and gaps are swept out once they outnumber the live placements.
class KittyPlacements {
 public:
  bool empty() const { return live_ == 0; }
  size_t size() const { return live_; }
  void clear();
  // Adds `p` (replacing the placement of the same image and explicit id) and drops the
  // oldest beyond `max`.
  void add(const KittyPlacement& p, size_t max);
  // Removes the placements `drop` picks; whether any went.
  template <class F>
  bool erase_if(F drop) {
    bool any = false;
    for (size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].live && drop(std::as_const(slots_[i].p))) kill(i), any = true;
    trim();
    return any;
  }
  // Removes those anchored above `row`; the common case (placements made in row order)
  // takes them from the front without a sweep.
  bool drop_rows_below(uint64_t row);
  std::vector<KittyPlacement> to_vector() const;

 private:
  struct Slot {
    KittyPlacement p;
    bool live = true;
  };
  static uint64_t key(const KittyPlacement& p) { return uint64_t{p.image_id} << 32 | p.id; }
  void kill(size_t index);
  void trim();

  std::deque<Slot> slots_;
  uint64_t front_seq_ = 0;                           // sequence number of slots_.front()
  std::unordered_map<uint64_t, uint64_t> explicit_;  // key -> sequence number
  size_t live_ = 0;
  uint64_t min_row_ = 0;  // at most the lowest live anchor row
  uint64_t last_row_ = 0;
  bool in_row_order_ = true;
};

class KittyStorage {
 public:
  std::map<uint32_t, KittyImage> images;
  KittyPlacements placements;
  bool dirty = false;
  uint64_t bytes = 0;
  uint64_t next_stamp = 1;
  uint32_t next_id = 1;    // ids handed to images sent without one
  uint32_t replay_id = 1;  // next implicit placement id
  uint64_t limit = 320ull * 1024 * 1024;
  uint64_t max_images = 4096, max_placements = 16384;

  void scrolled(uint16_t) { dirty = dirty || !placements.empty(); }
  void erase_placements();
  void clear();
  // Drops placements anchored in rows that left the screen.
  void drop_rows_below(uint64_t global_row);
  void add_image(KittyImage img);
  void remove_image(uint32_t id);
  void add_placement(const KittyPlacement& p);
  // Grid size a placement covers for a cell size.
  static void grid_size(const KittyImage& img, const KittyPlacement& p, uint32_t cell_w,
                        uint32_t cell_h, uint32_t* cols, uint32_t* rows);

 private:
  void evict();
};

// Parses and executes "APC G ..." commands for a terminal.
class KittyHandler {
 public:
  explicit KittyHandler(Terminal& t) : term_(t) {}
  void handle(std::string_view command);
  void reset() {
    chunking_ = false;
    pending_.clear();
    pending_.shrink_to_fit();
  }
  struct Control;

 private:
  void run(const Control& c, std::string_view payload);
  void respond(const Control& c, std::string_view msg, bool error);

  Terminal& term_;
  std::string pending_;  // base64 payload of a chunked (m=1) transmission
  std::string pending_control_;
  bool chunking_ = false;
  bool pending_overflow_ = false;
};

}  // namespace korvik::vt
