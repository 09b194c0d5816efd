/*
 * Exercises the kitty graphics protocol from escape sequence to stored image, and the placement
 * list on its own. Most tests write graphics commands to a terminal made through the C API, then
 * read back the collected replies, the image ids and the placement count. They cover chunked data,
 * refused media, eviction, PNG decoding through a hook, and what scrolling, the alternate screen
 * and a reset do to images. The last test drives KittyPlacements directly with a small cap and
 * compares its contents with the expected order after each change.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/vt/ghostty_vt.h"
#include "platform/vt/kitty_graphics.h"

namespace {

struct Term {
  KvtTerminal t = nullptr;
  std::string replies;
  explicit Term(uint64_t sb = 100000) {
    GhosttyTerminalOptions o{20, 5, sb};
    EXPECT_EQ(kvt_terminal_new(nullptr, &o, &t), KVT_SUCCESS);
    // The terminal keeps this pointer for its reply callback and the destructor frees the handle,
    // so a Term must stay where it was built and not be copied.
    kvt_terminal_set(t, KVT_OPT_USERDATA, this);
    kvt_terminal_set(t, KVT_OPT_WRITE_FN, reinterpret_cast<const void*>(&Term::on_reply));
    // Cells become 10 by 20 pixels, which the pixel sizes of placements are worked out from.
    kvt_terminal_resize(t, 20, 5, 10, 20);
  }
  ~Term() { kvt_terminal_free(t); }
  // Replies pile up over the whole life of the Term; nothing empties the string between writes.
  static void on_reply(void* ud, const uint8_t* p, size_t n) {
    static_cast<Term*>(ud)->replies.append(reinterpret_cast<const char*>(p), n);
  }
  void write(const std::string& s) {
    kvt_terminal_write(t, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  // Asked for anew on each use, because the main and alternate screens have separate storage.
  KvtKittyStorage storage() {
    KvtKittyStorage s = nullptr;
    EXPECT_EQ(kvt_terminal_get(t, KVT_DATA_KITTY_STORAGE, &s), KVT_SUCCESS);
    return s;
  }
  std::vector<uint32_t> image_ids() {
    std::vector<uint32_t> ids;
    KvtKittyImageIter it;
    kvt_kitty_image_iter_new(nullptr, storage(), &it);
    KvtKittyImage img;
    while (kvt_kitty_image_iter_next(it, &img)) {
      uint32_t id = 0;
      kvt_kitty_image_get(img, KVT_IMG_ID, &id);
      ids.push_back(id);
    }
    kvt_kitty_image_iter_free(it);
    return ids;
  }
  size_t placements() {
    KvtKittyPlacementIter it;
    kvt_kitty_placement_iter_new(nullptr, &it);
    // The new iterator has nothing to walk until this call attaches it to the storage's
    // placements.
    kvt_kitty_storage_get(storage(), KVT_KITTY_PLACEMENT_ITER, &it);
    size_t n = 0;
    while (kvt_kitty_placement_iter_next(it)) ++n;
    kvt_kitty_placement_iter_free(it);
    return n;
  }
};

// Stands in for a PNG decoder: it looks at the length and first byte only and answers with one
// RGBA pixel. The pixel memory comes from the caller's allocator and no pointer is kept here, so
// releasing it is up to the receiver.
bool fake_png(void*, const GhosttyAllocator* alloc, const uint8_t* png, uint64_t len,
              KvtPngResult* out) {
  if (len < 4 || png[0] != 0x89) return false;
  auto* px = static_cast<uint8_t*>(kvt_alloc(alloc, 4));
  if (!px) return false;
  px[0] = 10, px[1] = 20, px[2] = 30, px[3] = 255;
  *out = {1, 1, px, 4};
  return true;
}

}  // namespace

TEST(KittyGraphics, TransmitAndPlace) {
  Term t;
  // The cursor goes to column 2, row 1 counted from zero, which becomes the image's anchor. Two
  // RGB pixels take 2 * 1 * 3 = 6 bytes, the length of the 8 base64 characters.
  t.write("\x1b[2;3H\x1b_Ga=T,f=24,s=2,v=1,i=7,c=3,r=2,z=-1;AQIDBAUG\x1b\\");
  EXPECT_EQ(t.replies, "\x1b_Gi=7;OK\x1b\\");
  KvtKittyImage img = nullptr;
  ASSERT_EQ(kvt_kitty_image_by_id(t.storage(), 7, &img), KVT_SUCCESS);
  // The format starts at 9 because 0 is the expected answer; a call that wrote nothing would
  // otherwise pass.
  uint32_t w = 0, fmt = 9;
  uint64_t len = 0, stamp = 0;
  const uint8_t* data = nullptr;
  kvt_kitty_image_get(img, KVT_IMG_WIDTH, &w);
  kvt_kitty_image_get(img, KVT_IMG_FORMAT, &fmt);
  kvt_kitty_image_get(img, KVT_IMG_DATA_LEN, &len);
  kvt_kitty_image_get(img, KVT_IMG_DATA, &data);
  kvt_kitty_image_get(img, KVT_IMG_STAMP, &stamp);
  EXPECT_EQ(w, 2u);
  EXPECT_EQ(fmt, 0u);
  ASSERT_EQ(len, 6u);
  EXPECT_EQ(data[5], 6);
  EXPECT_NE(stamp, 0u);

  KvtKittyPlacementIter it;
  ASSERT_EQ(kvt_kitty_placement_iter_new(nullptr, &it), KVT_SUCCESS);
  ASSERT_EQ(kvt_kitty_storage_get(t.storage(), KVT_KITTY_PLACEMENT_ITER, &it), KVT_SUCCESS);
  ASSERT_TRUE(kvt_kitty_placement_iter_next(it));
  int32_t z = 0;
  bool implicit = false;
  kvt_kitty_placement_get(it, KVT_PL_Z, &z);
  kvt_kitty_placement_get(it, KVT_PL_ID_IMPLICIT, &implicit);
  EXPECT_EQ(z, -1);
  // The command gave no p key, so the placement has no id chosen by the program.
  EXPECT_TRUE(implicit);
  KvtPlacementRenderInfo info{};
  info.size = sizeof info;
  ASSERT_EQ(kvt_kitty_placement_render_info(it, t.t, &info), KVT_SUCCESS);
  EXPECT_EQ(info.grid_cols, 3u);
  EXPECT_EQ(info.grid_rows, 2u);
  // Three columns of 10 pixels each, from c=3, rather than the image's own width of 2.
  EXPECT_EQ(info.pixel_width, 30u);
  EXPECT_EQ(info.viewport_col, 2);
  EXPECT_EQ(info.viewport_row, 1);
  EXPECT_TRUE(info.visible);
  GhosttySelection rect{};
  ASSERT_EQ(kvt_kitty_placement_rect(it, t.t, &rect), KVT_SUCCESS);
  GhosttyPoint anchor{};
  // Nothing has scrolled yet, so the row in the whole screen equals the row in the viewport.
  ASSERT_EQ(kvt_terminal_point_from_ref(t.t, &rect.start, KVT_POINT_SCREEN, &anchor), KVT_SUCCESS);
  EXPECT_EQ(anchor.value.x, 2);
  EXPECT_EQ(anchor.value.y, 1u);
  EXPECT_FALSE(kvt_kitty_placement_iter_next(it));
  kvt_kitty_placement_iter_free(it);
  uint16_t cy = 0;
  kvt_terminal_get(t.t, KVT_DATA_CURSOR_Y, &cy);
  EXPECT_EQ(cy, 2) << "the cursor moves past the image unless C=1";

  bool dirty = false;
  kvt_kitty_storage_get(t.storage(), KVT_KITTY_DIRTY, &dirty);
  EXPECT_TRUE(dirty);
  bool off = false;
  kvt_kitty_storage_set(t.storage(), KVT_KITTY_DIRTY, &off);
  t.write("\x1b_Ga=d,d=I,i=7,q=2\x1b\\");
  EXPECT_TRUE(t.image_ids().empty());
  EXPECT_EQ(t.placements(), 0u);
}

TEST(KittyGraphics, ChunkedTransmissionAndQuiet) {
  Term t;
  // Three RGB pixels need 9 bytes: 6 arrive here and the last 3 in the next chunk, which carries
  // just m and relies on the keys given here.
  t.write("\x1b_Ga=t,f=24,s=3,v=1,i=3,q=2,m=1;AQIDBAUG\x1b\\");
  EXPECT_TRUE(t.image_ids().empty()) << "nothing is stored before the last chunk";
  t.write("\x1b_Gm=0;BwgJ\x1b\\");
  EXPECT_EQ(t.image_ids(), std::vector<uint32_t>{3});
  EXPECT_EQ(t.replies, "") << "q=2 suppresses every reply";
  t.write("\x1b_Ga=p,i=3,p=5,C=1\x1b_Ga=p,i=3,p=5,C=1\x1b\\");
  EXPECT_EQ(t.placements(), 1u) << "a placement id replaces the earlier placement";
}

TEST(KittyGraphics, RefusesFileMediaAndBadData) {
  Term t;
  // File, shared memory and temporary file media name something for the terminal to open instead
  // of carrying pixels. None of them may store an image.
  t.write("\x1b_Ga=T,t=f,f=24,s=1,v=1,i=1;L2V0Yy9wYXNzd2Q=\x1b\\");
  t.write("\x1b_Ga=T,t=s,f=24,s=1,v=1,i=2;L2Rldi9zaG0veA==\x1b\\");
  t.write("\x1b_Ga=T,t=t,f=24,s=1,v=1,i=3;L3RtcC94\x1b\\");
  // A 5 by 5 RGB image needs 75 bytes, but the payload holds 3.
  t.write("\x1b_Ga=T,f=24,s=5,v=5,i=4;AQID\x1b\\");
  EXPECT_TRUE(t.image_ids().empty());
  EXPECT_NE(t.replies.find("i=1;EBADF"), std::string::npos);
  EXPECT_NE(t.replies.find("i=4;EINVAL"), std::string::npos);
}

TEST(KittyGraphics, StorageLimitEvictsOldest) {
  Term t;
  uint64_t limit = 20;
  ASSERT_EQ(kvt_terminal_set(t.t, KVT_OPT_KITTY_LIMIT, &limit), KVT_SUCCESS);
  // Each image takes 6 bytes. Three fit in the limit of 20 with 18; the fourth would make 24, so
  // image 1 leaves.
  for (int id = 1; id <= 4; ++id)
    t.write("\x1b_Ga=t,f=24,s=2,v=1,q=2,i=" + std::to_string(id) + ";AQIDBAUG\x1b\\");
  EXPECT_EQ(t.image_ids(), (std::vector<uint32_t>{2, 3, 4}));
  uint64_t max_images = 2;
  kvt_terminal_set(t.t, KVT_OPT_KITTY_MAX_IMAGES, &max_images);
  // With room for two images, adding 9 leaves only the newest earlier one, 4, beside it.
  t.write("\x1b_Ga=t,f=24,s=2,v=1,q=2,i=9;AQIDBAUG\x1b\\");
  EXPECT_EQ(t.image_ids(), (std::vector<uint32_t>{4, 9}));
}

TEST(KittyGraphics, PngGoesThroughTheHook) {
  Term t;
  t.write("\x1b_Ga=t,f=100,i=5;iVBORw==\x1b\\");
  EXPECT_TRUE(t.image_ids().empty()) << "no hook, no PNG";
  ASSERT_EQ(kvt_set_hook(KVT_HOOK_PNG_DECODE, reinterpret_cast<void*>(&fake_png), nullptr),
            KVT_SUCCESS);
  t.write("\x1b_Ga=t,f=100,i=5,q=2;iVBORw==\x1b\\");
  // The hook belongs to no single terminal, so it is removed before the checks below, any of which
  // could end the test early and leave it set for later ones.
  kvt_set_hook(KVT_HOOK_PNG_DECODE, nullptr, nullptr);
  ASSERT_EQ(t.image_ids(), std::vector<uint32_t>{5});
  KvtKittyImage img;
  kvt_kitty_image_by_id(t.storage(), 5, &img);
  uint32_t fmt = 0;
  const uint8_t* data = nullptr;
  kvt_kitty_image_get(img, KVT_IMG_FORMAT, &fmt);
  kvt_kitty_image_get(img, KVT_IMG_DATA, &data);
  EXPECT_EQ(fmt, 1u);
  EXPECT_EQ(data[2], 30);
}

TEST(KittyGraphics, PlacementsLeaveWithTheirRows) {
  Term t(3000);
  t.write("\x1b_Ga=T,f=24,s=2,v=1,i=1,q=2,C=1;AQIDBAUG\x1b\\");
  EXPECT_EQ(t.placements(), 1u);
  // The cursor starts on row 0 of 5, so the first 4 line feeds move it down and the other 46
  // scroll, more than the small scrollback can hold.
  for (int i = 0; i < 50; ++i) t.write("line\r\n");
  EXPECT_EQ(t.placements(), 0u) << "its row was dropped from the scrollback";
  EXPECT_EQ(t.image_ids(), std::vector<uint32_t>{1}) << "the image itself stays";
  t.write("\x1b_Ga=T,f=24,s=2,v=1,i=1,q=2,C=1;AQIDBAUG\x1b\\\x1b[?1049h");
  KvtKittyStorage alt = t.storage();
  EXPECT_TRUE(t.image_ids().empty()) << "the alternate screen has its own storage";
  (void)alt;
  // The main screen still holds image 1, so it is left active before ESC c; otherwise an empty
  // list could just mean the alternate screen. The literal is split because a c right after \x1b
  // would be read as another hex digit.
  t.write(
      "\x1b[?1049l\x1b"
      "c");
  EXPECT_TRUE(t.image_ids().empty()) << "a full reset clears images";
}

namespace korvik::vt {
namespace {

// The placement list's O(1) paths against what a plain list would hold: order kept, a
// reused explicit id replaces its placement, the oldest leave past the cap, and rows
// leaving the screen take their placements in or out of row order.
TEST(KittyPlacements, BehavesLikeAPlainOrderedList) {
  auto place = [](uint32_t id, uint64_t row) {
    KittyPlacement p;
    p.image_id = 1;
    p.id = id;
    // Id 0 marks a placement without an id of its own; such placements never replace one another.
    p.implicit_id = id == 0;
    p.row = row;
    return p;
  };
  auto ids_rows = [](const KittyPlacements& list) {
    std::vector<std::pair<uint32_t, uint64_t>> out;
    for (const KittyPlacement& p : list.to_vector()) out.emplace_back(p.id, p.row);
    return out;
  };
  using List = std::vector<std::pair<uint32_t, uint64_t>>;
  KittyPlacements list;
  for (uint32_t i = 1; i <= 5; ++i) list.add(place(i, i), 4);
  EXPECT_EQ(ids_rows(list), (List{{2, 2}, {3, 3}, {4, 4}, {5, 5}})) << "the oldest left";
  // The list is full at 4, but replacing id 3 frees its place, so id 2 stays and the new entry
  // goes to the end.
  list.add(place(3, 9), 4);
  EXPECT_EQ(ids_rows(list), (List{{2, 2}, {4, 4}, {5, 5}, {3, 9}})) << "id 3 replaced";
  list.add(place(0, 1), 4);  // implicit, and out of row order
  list.add(place(0, 1), 4);
  EXPECT_EQ(ids_rows(list), (List{{5, 5}, {3, 9}, {0, 1}, {0, 1}}));
  // Both row 1 entries sit behind one on row 9, so a sweep that stopped at the first row it keeps
  // would miss them.
  EXPECT_TRUE(list.drop_rows_below(2));
  EXPECT_EQ(ids_rows(list), (List{{5, 5}, {3, 9}}));
  // The bound is exclusive: the placement on row 5 itself stays.
  EXPECT_FALSE(list.drop_rows_below(5)) << "nothing above row 5";
  list.add(place(5, 10), 4);  // replaced again after the sweep renumbered it
  EXPECT_EQ(ids_rows(list), (List{{3, 9}, {5, 10}}));
  EXPECT_TRUE(list.erase_if([](const KittyPlacement& p) { return p.id == 3; }));
  EXPECT_EQ(list.size(), 1u);
  // Many replacements leave gaps that are swept out, not kept.
  for (int i = 0; i < 10000; ++i) list.add(place(7, 20), 4);
  // Id 5 is still here after 10,000 adds, so the cap of 4 counts live placements and not the gaps
  // left by replaced ones.
  EXPECT_EQ(ids_rows(list), (List{{5, 10}, {7, 20}}));
  list.clear();
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace korvik::vt
