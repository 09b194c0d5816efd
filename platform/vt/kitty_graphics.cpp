/*
 * Runs the kitty graphics protocol: it parses commands, gathers chunked payloads, decodes and
 * stores images, and anchors placements to rows of the screen. A command passes from handle to
 * run, which changes the active screen's KittyStorage and answers through respond. The storage
 * owns images and placements, holds them within limits and raises a dirty flag on change. Rows are
 * counted from the first line the screen ever had, so anchors stay put while old lines are
 * dropped. The C functions then let a renderer walk images and placements and turn anchors into
 * viewport positions.
 */
#include "platform/vt/kitty_graphics.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <new>
#include <optional>

#include "platform/vt/c_api_internal.h"
#include "platform/vt/terminal.h"

namespace korvik::vt {

namespace {

// Standard base64 as kitty sends it (padding optional); none on bad input.
std::optional<std::vector<uint8_t>> decode_base64(std::string_view text) {
  // Built once, on the first call. Characters outside the alphabet map to -1.
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One leftover character holds 6 bits, too few for a byte, so such a length can't be valid. Two
  // or three leftovers give one or two bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v = table[static_cast<uint8_t>(ch)];
    if (v < 0) return std::nullopt;
    // Bits above the unread ones have already been written out, so masking them off loses nothing.
    // For "TWE" the first two values give 19 << 6 | 22 = 1238, and 1238 >> 4 is 77, 'M'; the third
    // completes 'a' and its last two bits are dropped.
    acc = ((acc << 6) | static_cast<uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// One decoder for the whole process, shared by all terminals, hence atomic.
std::atomic<KvtPngDecodeFn> g_png_hook{nullptr};
std::atomic<void*> g_png_userdata{nullptr};

}  // namespace

// front_seq_ may keep its value, because explicit_ no longer holds any sequence number that refers
// to it.
void KittyPlacements::clear() {
  slots_.clear();
  explicit_.clear();
  live_ = 0;
  min_row_ = last_row_ = 0;
  in_row_order_ = true;
}

// Marks the slot dead without moving the others, so indexes held by a running loop stay valid. The
// slot must be live, or live_ would be reduced twice; trim reclaims the space later.
void KittyPlacements::kill(size_t index) {
  Slot& slot = slots_[index];
  slot.live = false;
  --live_;
  if (slot.p.implicit_id) return;
  auto it = explicit_.find(key(slot.p));
  // The map entry goes only if it still names this very slot, since a newer placement may have
  // taken over the key.
  if (it != explicit_.end() && it->second == front_seq_ + index) explicit_.erase(it);
}

// explicit_ stores sequence numbers, where a slot's number is front_seq_ plus its index. Popping
// the front therefore has to advance front_seq_.
void KittyPlacements::trim() {
  while (!slots_.empty() && !slots_.front().live) {
    slots_.pop_front();
    ++front_seq_;
  }
  // Dead slots in the middle are tolerated until they outnumber the live ones by more than 64,
  // which spreads the cost of compacting: with 10 live slots it happens at 75 dead.
  if (slots_.size() - live_ <= live_ + 64) return;
  std::deque<Slot> kept;
  for (Slot& slot : slots_)
    if (slot.live) kept.push_back(std::move(slot));
  slots_ = std::move(kept);
  // Compacting moved the slots, so their sequence numbers are recorded again.
  for (size_t i = 0; i < slots_.size(); ++i)
    if (!slots_[i].p.implicit_id) explicit_[key(slots_[i].p)] = front_seq_ + i;
}

// An explicit placement replaces an earlier one with the same key and goes to the end of the
// deque, so it counts as the newest. Implicit ones just accumulate until max.
void KittyPlacements::add(const KittyPlacement& p, size_t max) {
  if (!p.implicit_id)
    if (auto it = explicit_.find(key(p)); it != explicit_.end()) kill(it->second - front_seq_);
  if (live_ == 0) {
    min_row_ = p.row;
    in_row_order_ = true;
  } else {
    min_row_ = std::min(min_row_, p.row);
    // Compared with the row of the previous add, whether or not that placement is still live.
    in_row_order_ = in_row_order_ && p.row >= last_row_;
  }
  last_row_ = p.row;
  slots_.push_back({p, true});
  ++live_;
  if (!p.implicit_id) explicit_[key(p)] = front_seq_ + slots_.size() - 1;
  while (live_ > max) {
    // Trimming first makes slot 0 a live one, as kill needs; it is also the oldest. With a max of
    // 0 the placement just added goes as well.
    trim();
    kill(0);
  }
  trim();
}

bool KittyPlacements::drop_rows_below(uint64_t row) {
  // Returns before touching a slot when nothing lies above the given row, so repeated calls cost
  // little.
  if (live_ == 0 || row <= min_row_) return false;
  bool any = false;
  if (in_row_order_) {
    // In row order the scan can stop at the first live slot that stays. Dead slots are stepped
    // over.
    for (size_t i = 0; i < slots_.size() && (!slots_[i].live || slots_[i].p.row < row); ++i)
      if (slots_[i].live) kill(i), any = true;
    trim();
  } else {
    any = erase_if([&](const KittyPlacement& p) { return p.row < row; });
  }
  // The lowest anchor left: the front one when they are in row order, else found (with
  // whether they are in order now) by one pass.
  if (in_row_order_) {
    // trim has removed dead slots from the front, so the first slot, if there is one, is live.
    min_row_ = slots_.empty() ? 0 : slots_.front().p.row;
    return any;
  }
  min_row_ = UINT64_MAX;
  in_row_order_ = true;
  uint64_t previous = 0;
  for (const Slot& slot : slots_) {
    if (!slot.live) continue;
    min_row_ = std::min(min_row_, slot.p.row);
    in_row_order_ = in_row_order_ && slot.p.row >= previous;
    previous = slot.p.row;
  }
  if (live_ == 0) min_row_ = 0;
  return any;
}

// Returns copies in the order of adding, without the dead slots.
std::vector<KittyPlacement> KittyPlacements::to_vector() const {
  std::vector<KittyPlacement> out;
  out.reserve(live_);
  for (const Slot& slot : slots_)
    if (slot.live) out.push_back(slot.p);
  return out;
}

void KittyStorage::erase_placements() {
  // An erase that finds nothing leaves the flag alone, so no needless redraw is asked for.
  if (!placements.empty()) dirty = true;
  placements.clear();
}

// The id and stamp counters are not reset, so numbers handed out before the clear are not started
// over.
void KittyStorage::clear() {
  images.clear();
  placements.clear();
  bytes = 0;
  dirty = true;
}

void KittyStorage::drop_rows_below(uint64_t global_row) {
  if (placements.drop_rows_below(global_row)) dirty = true;
}

// Takes the image's placements with it, so none is left pointing at a missing image. The byte
// count is held at zero rather than wrapping below it.
void KittyStorage::remove_image(uint32_t id) {
  auto it = images.find(id);
  if (it == images.end()) return;
  bytes -= std::min<uint64_t>(bytes, it->second.data.size());
  images.erase(it);
  placements.erase_if([&](const KittyPlacement& p) { return p.image_id == id; });
  dirty = true;
}

void KittyStorage::add_image(KittyImage img) {
  // Removing the old image with this id first keeps its bytes from being counted twice. Its
  // placements go too, even though the id lives on.
  remove_image(img.id);
  // Stamps rise with every add, which gives eviction its order and lets a reader notice new data
  // under an old id.
  img.stamp = next_stamp++;
  bytes += img.data.size();
  // Copied out beforehand because the image is moved in the same call that uses the id.
  uint32_t id = img.id;
  images.emplace(id, std::move(img));
  dirty = true;
  evict();
}

void KittyStorage::evict() {
  // Oldest first (lowest stamp), never below one image.
  while ((bytes > limit || images.size() > max_images) && images.size() > 1) {
    // The newest image has the highest stamp, so it is the one that outlasts this loop. With a
    // limit of 100 and sizes 60 then 50, the 60 goes and 50 bytes remain.
    auto oldest = std::min_element(images.begin(), images.end(), [](auto& a, auto& b) {
      return a.second.stamp < b.second.stamp;
    });
    remove_image(oldest->first);
  }
  // A single image larger than the limit is removed as well, so after add_image the new image may
  // already be gone.
  if (bytes > limit && !images.empty()) remove_image(images.begin()->first);
}

void KittyStorage::add_placement(const KittyPlacement& p) {
  placements.add(p, max_placements);
  dirty = true;
}

// Number of cells a placement covers. Given cols and rows win; otherwise the source size plus the
// offset into the first cell is rounded up. 100 pixels at offset 4 with 8-pixel cells give (100 +
// 4 + 7) / 8 = 13. The result is at least 1, which callers rely on when they subtract one.
void KittyStorage::grid_size(const KittyImage& img, const KittyPlacement& p, uint32_t cw,
                             uint32_t ch, uint32_t* cols, uint32_t* rows) {
  // An unset cell size of 0 counts as one pixel, which avoids dividing by zero.
  cw = std::max<uint32_t>(cw, 1);
  ch = std::max<uint32_t>(ch, 1);
  // Without a given width the source runs to the image's edge; a start beyond the edge leaves 0
  // instead of wrapping.
  uint32_t sw = p.src_w ? p.src_w : (img.width > p.src_x ? img.width - p.src_x : 0);
  uint32_t sh = p.src_h ? p.src_h : (img.height > p.src_y ? img.height - p.src_y : 0);
  *cols = p.cols ? p.cols
                 : static_cast<uint32_t>((static_cast<uint64_t>(sw) + p.x_offset + cw - 1) / cw);
  *rows = p.rows ? p.rows
                 : static_cast<uint32_t>((static_cast<uint64_t>(sh) + p.y_offset + ch - 1) / ch);
  *cols = std::max<uint32_t>(*cols, 1);
  *rows = std::max<uint32_t>(*rows, 1);
}

// One command's keys, with the values that hold when a key is absent. The has_ flags tell a key
// given as 0 from one that was not given, which decides whether and how a reply is made.
struct KittyHandler::Control {
  char action = 't';
  char medium = 'd';
  char compression = 0;
  char del = 'a';
  uint32_t format = 32, width = 0, height = 0, id = 0, number = 0, placement = 0;
  uint32_t x = 0, y = 0, w = 0, h = 0, X = 0, Y = 0, cols = 0, rows = 0, more = 0, quiet = 0;
  uint32_t cursor_move = 0, virt = 0;
  int32_t z = 0;
  bool has_id = false, has_number = false, has_placement = false;
};

namespace {

bool parse_control(std::string_view s, KittyHandler::Control& c);

}  // namespace

void KittyHandler::respond(const Control& c, std::string_view msg, bool error) {
  // Level 1 silences success replies, level 2 errors too. A command with neither id nor number
  // gets no reply, since the program could not match it to anything.
  if (c.quiet >= 2 || (c.quiet == 1 && !error)) return;
  if (!c.has_id && !c.has_number) return;
  std::string r = "\x1b_G";
  if (c.has_id || c.id) r += fmt::format("i={}", c.id);
  // The prefix is three bytes long, so a longer string means i= was written and a comma is needed.
  // Id 7 with number 3 gives i=7,I=3.
  if (c.has_number) r += fmt::format("{}I={}", r.size() > 3 ? "," : "", c.number);
  if (c.has_placement) r += fmt::format(",p={}", c.placement);
  r += fmt::format(";{}\x1b\\", msg);
  term_.reply(r);
}

void KittyHandler::handle(std::string_view command) {
  size_t semi = command.find(';');
  std::string_view control = command.substr(0, semi);
  std::string_view payload =
      semi == std::string_view::npos ? std::string_view{} : command.substr(semi + 1);
  Control c;
  if (!parse_control(control, c)) return;
  // While a transfer is open every command counts as its continuation, whatever action it names.
  if (chunking_) {
    // Continuation chunks carry only m (and q); the first chunk's keys hold.
    size_t limit = term_.kitty_limits.bytes / 3 * 4 + 8;
    // Overflow is only noted here. The error goes out with the final chunk, so the program gets
    // one reply for the transfer.
    if (pending_.size() + payload.size() > limit)
      pending_overflow_ = true;
    else
      pending_.append(payload);
    if (c.more) return;
    chunking_ = false;
    Control first;
    // The first chunk's keys are parsed again from the saved copy. Its m=1 does no harm, as run
    // doesn't look at it.
    parse_control(pending_control_, first);
    // The buffer is moved out and emptied before running, so the next transfer starts clean.
    std::string data = std::move(pending_);
    pending_.clear();
    if (pending_overflow_) {
      pending_overflow_ = false;
      respond(first, "EFBIG:image too large", true);
      return;
    }
    run(first, data);
    return;
  }
  // Only transmissions can open a chunked transfer; other actions run at once even with m set.
  if (c.more && (c.action == 't' || c.action == 'T')) {
    chunking_ = true;
    pending_overflow_ = false;
    pending_control_.assign(control);
    pending_.assign(payload);
    return;
  }
  run(c, payload);
}

void KittyHandler::run(const Control& c0, std::string_view payload) {
  Control c = c0;
  // Images belong to the active screen. The limits are copied in on each command, so a changed
  // setting takes effect with the next one.
  KittyStorage& st = *term_.screen().kitty;
  st.limit = term_.kitty_limits.bytes;
  st.max_images = term_.kitty_limits.images;
  st.max_placements = term_.kitty_limits.placements;
  if (c.action == 'd') {
    // 'I' also frees the image, but when a placement id is given both letters remove just that
    // placement. 'A' drops images and placements; any other value drops the placements and keeps
    // the images. Deletes send no reply.
    switch (c.del) {
      case 'i':
      case 'I':
        if (c.placement) {
          st.placements.erase_if(
              [&](auto& p) { return p.image_id == c.id && p.id == c.placement; });
          st.dirty = true;
        } else if (c.del == 'I') {
          st.remove_image(c.id);
        } else {
          st.placements.erase_if([&](auto& p) { return p.image_id == c.id; });
          st.dirty = true;
        }
        break;
      case 'A':
        st.clear();
        break;
      default:
        st.erase_placements();
        break;
    }
    return;
  }
  uint32_t image_id = c.id;
  if (c.action == 't' || c.action == 'T' || c.action == 'q') {
    // Pixel data must come inside the command itself; no file or shared memory is opened.
    if (c.medium != 'd') {
      respond(c, "EBADF:only direct transmission is allowed", true);
      return;
    }
    if (c.compression) {
      respond(c, "EINVAL:compression is not supported", true);
      return;
    }
    auto raw = decode_base64(payload);
    if (!raw) {
      respond(c, "EINVAL:bad base64 data", true);
      return;
    }
    KittyImage img;
    if (c.format == 100) {
      KvtPngDecodeFn hook = g_png_hook.load();
      KvtPngResult res{};
      // The encoded size is checked before the hook runs, the decoded size further down, because
      // PNG data grows when unpacked.
      if (!hook || raw->size() > term_.kitty_limits.bytes ||
          !hook(g_png_userdata.load(), nullptr, raw->data(), raw->size(), &res) || !res.data) {
        respond(c, "EBADPNG:cannot decode the PNG data", true);
        return;
      }
      // The hook must deliver exactly four bytes per pixel. The product is taken in 64 bits so
      // that large sizes don't wrap.
      bool ok =
          res.width && res.height && res.len == static_cast<uint64_t>(res.width) * res.height * 4;
      if (ok) img.data.assign(res.data, res.data + res.len);
      // The result is copied first and then released, also when its size was wrong. The hook must
      // therefore allocate in a way that kvt_free with a null allocator can release.
      kvt_free(nullptr, res.data);
      if (!ok) {
        respond(c, "EBADPNG:bad decoded size", true);
        return;
      }
      img.width = res.width;
      img.height = res.height;
      img.format = 1;
    } else if (c.format == 24 || c.format == 32) {
      uint64_t bpp = c.format == 24 ? 3 : 4;
      // The length must match exactly: 2 by 2 pixels at 3 bytes each need 12 bytes.
      if (!c.width || !c.height || static_cast<uint64_t>(c.width) * c.height * bpp != raw->size()) {
        respond(c, "EINVAL:data size does not match the image size", true);
        return;
      }
      img.width = c.width;
      img.height = c.height;
      // Stored format 0 means three bytes per pixel, 1 means four.
      img.format = c.format == 24 ? 0 : 1;
      img.data = std::move(*raw);
    } else {
      respond(c, "EINVAL:unsupported format", true);
      return;
    }
    if (img.data.size() > term_.kitty_limits.bytes) {
      respond(c, "EFBIG:image too large", true);
      return;
    }
    // A query goes through all the checks above and stores nothing.
    if (c.action == 'q') {
      respond(c, "OK", false);
      return;
    }
    if (!image_id) {
      // Zero means no id, so the counter skips it when it wraps. For a command with a number, c.id
      // is filled in so that the reply tells the program which id was chosen.
      image_id = st.next_id++;
      if (st.next_id == 0) st.next_id = 1;
      if (c.has_number) c.id = image_id;
    }
    img.id = image_id;
    img.number = c.number;
    st.add_image(std::move(img));
    // 'T' carries on from here and places the image it has just stored.
    if (c.action == 't') {
      respond(c, "OK", false);
      return;
    }
  } else if (c.action == 'p') {
    // The number is consulted only when no id was given; an id takes precedence.
    if (!image_id && c.has_number) {
      for (auto& [id, im] : st.images)
        if (im.number == c.number) image_id = id;
    }
    if (!st.images.count(image_id)) {
      respond(c, "ENOENT:no such image", true);
      return;
    }
  } else {
    return;
  }
  // Place at the cursor.
  Screen& s = term_.screen();
  KittyPlacement p;
  p.image_id = image_id;
  // A missing or zero placement id makes the placement implicit. It gets a fresh id from
  // replay_id, so several can show the same image, while an explicit id replaces its predecessor.
  p.implicit_id = !c.has_placement || c.placement == 0;
  p.id = p.implicit_id ? st.replay_id++ : c.placement;
  if (st.replay_id == 0) st.replay_id = 1;
  p.is_virtual = c.virt != 0;
  // With 100 lines dropped, 50 in scrollback and the cursor on row 3 the anchor is 153, and it
  // stays right when more lines are dropped.
  p.row = s.dropped() + s.scrollback() + s.cursor.y;
  p.col = s.cursor.x;
  p.x_offset = c.X;
  p.y_offset = c.Y;
  p.src_x = c.x;
  p.src_y = c.y;
  p.src_w = c.w;
  p.src_h = c.h;
  p.cols = c.cols;
  p.rows = c.rows;
  p.z = c.z;
  st.add_placement(p);
  // The reply is sent before the cursor moves, so it doesn't depend on the line feeds below.
  respond(c, "OK", false);
  if (c.cursor_move != 1 && !p.is_virtual) {
    auto img = st.images.find(image_id);
    if (img == st.images.end()) return;
    uint32_t cols = 0, rows = 0;
    KittyStorage::grid_size(img->second, p, term_.cell_size.w, term_.cell_size.h, &cols, &rows);
    // Leaves the cursor on the image's last row, scrolling if need be. rows is at least 1, so the
    // subtraction can't wrap.
    term_.line_feeds(rows - 1);
    // The column after the image, held to the last one: from column 70 of 80, a 20-cell image ends
    // at 79. A pending wrap belongs to the old position and would push the next character a line
    // down.
    s.cursor.x = static_cast<uint16_t>(std::min<uint32_t>(s.cursor.x + cols, s.cols() - 1u));
    s.cursor.pending_wrap = false;
  }
}

namespace {

// Reads comma-separated key=value pairs. Unknown keys and malformed pairs are skipped, and a
// repeated key overrides the earlier one.
bool parse_control(std::string_view s, KittyHandler::Control& c) {
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view kv = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
    // Three characters are the least for a key, '=' and a value, which makes v[0] valid in the
    // cases below.
    if (kv.size() < 3 || kv[1] != '=') continue;
    char key = kv[0];
    std::string_view v = kv.substr(2);
    // A value that is not entirely a number leaves the field as it was, so defaults survive bad
    // input.
    auto num = [&](uint32_t& out) {
      uint32_t n = 0;
      auto r = std::from_chars(v.data(), v.data() + v.size(), n);
      if (r.ec == std::errc() && r.ptr == v.data() + v.size()) out = n;
      return r.ec == std::errc();
    };
    switch (key) {
      case 'a':
        c.action = v[0];
        break;
      case 't':
        c.medium = v[0];
        break;
      case 'o':
        c.compression = v[0];
        break;
      case 'd':
        c.del = v[0];
        break;
      case 'f':
        num(c.format);
        break;
      case 's':
        num(c.width);
        break;
      case 'v':
        num(c.height);
        break;
      case 'i':
        c.has_id = num(c.id);
        break;
      case 'I':
        c.has_number = num(c.number);
        break;
      case 'p':
        c.has_placement = num(c.placement);
        break;
      case 'x':
        num(c.x);
        break;
      case 'y':
        num(c.y);
        break;
      case 'w':
        num(c.w);
        break;
      case 'h':
        num(c.h);
        break;
      case 'X':
        num(c.X);
        break;
      case 'Y':
        num(c.Y);
        break;
      case 'c':
        num(c.cols);
        break;
      case 'r':
        num(c.rows);
        break;
      case 'm':
        num(c.more);
        break;
      case 'q':
        num(c.quiet);
        break;
      case 'C':
        num(c.cursor_move);
        break;
      case 'U':
        num(c.virt);
        break;
      // z may be negative, so it can't go through the unsigned helper.
      case 'z': {
        int32_t z = 0;
        auto r = std::from_chars(v.data(), v.data() + v.size(), z);
        if (r.ec == std::errc()) c.z = z;
        break;
      }
      default:
        break;
    }
  }
  return true;
}

}  // namespace

}  // namespace korvik::vt

// ---------------------------------------------------------------- C surface

using namespace korvik::vt;

// Holds pointers into the storage, not copies, so images must not be removed or replaced while the
// iterator is in use.
struct KvtKittyImageIterImpl {
  std::vector<const KittyImage*> images;
  size_t next = 0;
};
// Placements are copied when the iterator is filled, but images are still looked up through
// storage, which has to outlive it. An index of SIZE_MAX means before the first placement.
struct KvtKittyPlacementIterImpl {
  KittyStorage* storage = nullptr;
  std::vector<KittyPlacement> placements;
  size_t index = SIZE_MAX;
};

static KittyStorage* storage_of(KvtKittyStorage s) { return reinterpret_cast<KittyStorage*>(s); }
static const KittyImage* image_of(KvtKittyImage i) {
  return reinterpret_cast<const KittyImage*>(i);
}

extern "C" {

int kvt_set_hook(int hook, void* fn, void* userdata) {
  if (hook != KVT_HOOK_PNG_DECODE) return KVT_INVALID_VALUE;
  // The userdata is stored first, so a thread that already sees the new function also finds the
  // data that belongs to it.
  g_png_userdata.store(userdata);
  g_png_hook.store(reinterpret_cast<KvtPngDecodeFn>(fn));
  return KVT_SUCCESS;
}

int kvt_kitty_storage_get(KvtKittyStorage s, int query, void* out) {
  KittyStorage* st = storage_of(s);
  if (!st || !out) return KVT_INVALID_VALUE;
  switch (query) {
    case KVT_KITTY_PLACEMENT_ITER: {
      // Here out is read as well as used: it points to an iterator made earlier, which is refilled
      // and put back before its first element.
      KvtKittyPlacementIter it = *static_cast<KvtKittyPlacementIter*>(out);
      if (!it) return KVT_INVALID_VALUE;
      it->storage = st;
      it->placements = st->placements.to_vector();
      it->index = SIZE_MAX;
      return KVT_SUCCESS;
    }
    case KVT_KITTY_IMAGES:
      *static_cast<KvtKittyStorage*>(out) = s;
      return KVT_SUCCESS;
    case KVT_KITTY_DIRTY:
      *static_cast<bool*>(out) = st->dirty;
      return KVT_SUCCESS;
    default:
      return KVT_INVALID_VALUE;
  }
}

// The dirty flag is the one writable property. The storage only raises it, so a reader lowers it
// here once it has drawn.
int kvt_kitty_storage_set(KvtKittyStorage s, int query, const void* value) {
  KittyStorage* st = storage_of(s);
  if (!st || !value || query != KVT_KITTY_DIRTY) return KVT_INVALID_VALUE;
  st->dirty = *static_cast<const bool*>(value);
  return KVT_SUCCESS;
}

int kvt_kitty_image_iter_new(const GhosttyAllocator* alloc, KvtKittyStorage s,
                             KvtKittyImageIter* out) {
  KittyStorage* st = storage_of(s);
  if (alloc || !st || !out) return KVT_INVALID_VALUE;
  auto* it = new (std::nothrow) KvtKittyImageIterImpl;
  if (!it) return KVT_OUT_OF_MEMORY;
  for (auto& [id, img] : st->images) it->images.push_back(&img);
  *out = it;
  return KVT_SUCCESS;
}

// Returns false at the end and leaves *image untouched.
bool kvt_kitty_image_iter_next(KvtKittyImageIter it, KvtKittyImage* image) {
  if (!it || !image || it->next >= it->images.size()) return false;
  *image = reinterpret_cast<KvtKittyImage>(const_cast<KittyImage*>(it->images[it->next++]));
  return true;
}

void kvt_kitty_image_iter_free(KvtKittyImageIter it) { delete it; }

int kvt_kitty_image_by_id(KvtKittyStorage s, uint32_t id, KvtKittyImage* out) {
  KittyStorage* st = storage_of(s);
  if (!st || !out) return KVT_INVALID_VALUE;
  auto found = st->images.find(id);
  if (found == st->images.end()) return KVT_NO_VALUE;
  *out = reinterpret_cast<KvtKittyImage>(&found->second);
  return KVT_SUCCESS;
}

int kvt_kitty_image_get(KvtKittyImage image, int prop, void* out) {
  const KittyImage* img = image_of(image);
  if (!img || !out) return KVT_INVALID_VALUE;
  // Copies as many bytes as the value's type has, so out must point to a variable of the same
  // width as the property.
  auto put = [&](auto v) { return capi::copy_out(out, &v, sizeof v); };
  switch (prop) {
    case KVT_IMG_ID:
      return put(img->id);
    case KVT_IMG_NUMBER:
      return put(img->number);
    case KVT_IMG_WIDTH:
      return put(img->width);
    case KVT_IMG_HEIGHT:
      return put(img->height);
    case KVT_IMG_FORMAT:
      return put(static_cast<uint32_t>(img->format));
    case KVT_IMG_DATA:
      // The pointer refers to the image's own buffer and lasts no longer than the image; empty
      // data gives null.
      return put(img->data.empty() ? static_cast<const uint8_t*>(nullptr) : img->data.data());
    case KVT_IMG_DATA_LEN:
      return put(static_cast<uint64_t>(img->data.size()));
    case KVT_IMG_STAMP:
      return put(img->stamp);
    default:
      return KVT_INVALID_VALUE;
  }
}

// A new iterator is empty: next returns false until kvt_kitty_storage_get has filled it.
int kvt_kitty_placement_iter_new(const GhosttyAllocator* alloc, KvtKittyPlacementIter* out) {
  if (alloc || !out) return KVT_INVALID_VALUE;
  *out = new (std::nothrow) KvtKittyPlacementIterImpl;
  return *out ? KVT_SUCCESS : KVT_OUT_OF_MEMORY;
}

bool kvt_kitty_placement_iter_next(KvtKittyPlacementIter it) {
  if (!it) return false;
  size_t next = it->index == SIZE_MAX ? 0 : it->index + 1;
  if (next >= it->placements.size()) {
    // Parks the index past the end, so the getters report an error instead of repeating the last
    // placement.
    it->index = it->placements.size();
    return false;
  }
  it->index = next;
  return true;
}

void kvt_kitty_placement_iter_free(KvtKittyPlacementIter it) { delete it; }

// Null before the first next call and after the last, since SIZE_MAX and the end index both fail
// the range test.
static const KittyPlacement* current(KvtKittyPlacementIter it) {
  if (!it || it->index >= it->placements.size()) return nullptr;
  return &it->placements[it->index];
}

int kvt_kitty_placement_get(KvtKittyPlacementIter it, int prop, void* out) {
  const KittyPlacement* p = current(it);
  if (!p || !out) return KVT_INVALID_VALUE;
  auto put = [&](auto v) { return capi::copy_out(out, &v, sizeof v); };
  switch (prop) {
    case KVT_PL_IMAGE_ID:
      return put(p->image_id);
    case KVT_PL_ID:
      return put(p->id);
    case KVT_PL_VIRTUAL:
      return put(p->is_virtual);
    case KVT_PL_X_OFFSET:
      return put(p->x_offset);
    case KVT_PL_Y_OFFSET:
      return put(p->y_offset);
    case KVT_PL_SRC_X:
      return put(p->src_x);
    case KVT_PL_SRC_Y:
      return put(p->src_y);
    case KVT_PL_SRC_W:
      return put(p->src_w);
    case KVT_PL_SRC_H:
      return put(p->src_h);
    case KVT_PL_COLS:
      return put(p->cols);
    case KVT_PL_ROWS:
      return put(p->rows);
    case KVT_PL_Z:
      return put(p->z);
    case KVT_PL_ID_IMPLICIT:
      return put(p->implicit_id);
    default:
      return KVT_INVALID_VALUE;
  }
}

int kvt_kitty_placement_render_info(KvtKittyPlacementIter it, KvtTerminal t,
                                    KvtPlacementRenderInfo* out) {
  const KittyPlacement* p = current(it);
  // The caller sets size beforehand; a smaller struct is refused, as the whole of info is written
  // to it.
  if (!p || !t || !out || out->size < sizeof(KvtPlacementRenderInfo)) return KVT_INVALID_VALUE;
  // The placement is a copy, so its image may have been removed since the iterator was filled.
  auto img = it->storage->images.find(p->image_id);
  if (img == it->storage->images.end()) return KVT_NO_VALUE;
  const KittyImage& im = img->second;
  const Terminal& term = t->term;
  const Screen& s = term.screen();
  // The anchor row no longer exists. This test also keeps the unsigned subtraction for screen_row
  // from wrapping.
  if (p->row < s.dropped()) return KVT_NO_VALUE;
  uint32_t cw = std::max<uint32_t>(term.cell_size.w, 1),
           ch = std::max<uint32_t>(term.cell_size.h, 1);
  KvtPlacementRenderInfo info{};
  info.size = sizeof info;
  // Holding the start inside the image keeps the remaining width and height from wrapping. Of a
  // 100-pixel image with start 80 and width 50, 20 pixels are left.
  info.source_x = std::min(p->src_x, im.width);
  info.source_y = std::min(p->src_y, im.height);
  uint32_t sw = p->src_w ? p->src_w : im.width - info.source_x;
  uint32_t sh = p->src_h ? p->src_h : im.height - info.source_y;
  info.source_width = std::min(sw, im.width - info.source_x);
  info.source_height = std::min(sh, im.height - info.source_y);
  KittyStorage::grid_size(im, *p, cw, ch, &info.grid_cols, &info.grid_rows);
  // Given cells stretch the image to whole cells; otherwise it is drawn at its source size.
  info.pixel_width = p->cols ? p->cols * cw : info.source_width;
  info.pixel_height = p->rows ? p->rows * ch : info.source_height;
  auto screen_row = static_cast<int64_t>(p->row - s.dropped());
  // Signed, because a placement may begin above the viewport.
  int64_t vrow = screen_row - static_cast<int64_t>(s.viewport_first());
  info.viewport_col = p->col;
  info.viewport_row = static_cast<int32_t>(std::clamp<int64_t>(vrow, INT32_MIN, INT32_MAX));
  // Visible when its rows overlap the viewport's: starting at -2 with 3 rows, -2 + 3 = 1 is above
  // 0, so one row shows. Columns play no part.
  info.visible = vrow < s.rows() && vrow + static_cast<int64_t>(info.grid_rows) > 0;
  *out = info;
  return KVT_SUCCESS;
}

int kvt_kitty_placement_rect(KvtKittyPlacementIter it, KvtTerminal t, GhosttySelection* out) {
  const KittyPlacement* p = current(it);
  if (!p || !t || !out) return KVT_INVALID_VALUE;
  auto img = it->storage->images.find(p->image_id);
  if (img == it->storage->images.end()) return KVT_NO_VALUE;
  const Screen& s = t->term.screen();
  // The anchor must be a row the screen still holds, as the selection refers to real rows.
  if (p->row < s.dropped() || p->row - s.dropped() >= s.total()) return KVT_NO_VALUE;
  uint32_t cols = 0, rows = 0;
  KittyStorage::grid_size(img->second, *p, t->term.cell_size.w, t->term.cell_size.h, &cols, &rows);
  // An image can reach past the last row or column, so both ends are cut to the screen before they
  // become cell references.
  uint64_t last_row = std::min<uint64_t>(p->row + rows - 1, s.dropped() + s.total() - 1);
  auto last_col = static_cast<uint16_t>(std::min<uint32_t>(p->col + cols - 1, s.cols() - 1u));
  GhosttySelection sel{};
  sel.size = sizeof sel;
  // The node encodes the absolute row and which screen it is on, while the last field counts from
  // the oldest row still held.
  sel.start = {sizeof(GhosttyGridRef), capi::encode_node(p->row, s.alternate()), p->col,
               static_cast<uint16_t>(p->row - s.dropped())};
  sel.end = {sizeof(GhosttyGridRef), capi::encode_node(last_row, s.alternate()), last_col,
             static_cast<uint16_t>(last_row - s.dropped())};
  sel.rectangle = true;
  *out = sel;
  return KVT_SUCCESS;
}

}  // extern "C"
