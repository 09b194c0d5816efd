#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "ghostty-vt/kitty_graphics.h"
#include "ghostty-vt/kitty_tracker.h"
#include "ghostty-vt/png_decoder.h"
#include "ghostty-vt/render_state.h"
#include "ghostty-vt/tests/png_builder.h"
#include "ghostty-vt/tests/support.h"
#include "platform/codec/base64.h"
#include "testing/thread_cpu_clock.h"

namespace korvik::ghostty {
namespace {

using testing::bytes_of;
using testing::make_png;
using testing::make_terminal;
using testing::PngSpec;
using testing::text_of;

// ---- tracker ----

TEST(KittyTracker, ChunkedTransmissionIsPendingUntilTheLastChunk) {
  KittyTracker k;
  k.scan(bytes_of("\x1b_Ga=t,m=1;AAAA\x1b\\"));
  k.scan(bytes_of("\x1b_Gm=1;BBBB\x1b\\"));
  EXPECT_TRUE(k.tracking());
  EXPECT_EQ(text_of(k.pending()), "\x1b_Ga=t,m=1;AAAA\x1b\\\x1b_Gm=1;BBBB\x1b\\");
  k.scan(bytes_of("\x1b_Gm=0;CCCC\x1b\\"));
  EXPECT_FALSE(k.tracking());
  EXPECT_TRUE(k.pending().empty());
}

TEST(KittyTracker, CommandCutAtTheChunkEndIsCollected) {
  KittyTracker k;
  k.scan(bytes_of("x\x1b_Ga=t,m=1;AA"));
  auto parts = k.pending_parts(1000);
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->first.empty());
  EXPECT_EQ(text_of(parts->second), "\x1b_Ga=t,m=1;AA");
  k.scan(bytes_of("BB\x1b\\"));
  EXPECT_EQ(text_of(k.pending()), "\x1b_Ga=t,m=1;AABB\x1b\\");
  EXPECT_FALSE(k.pending_parts(5)) << "more than the budget";
  k.scan(bytes_of("\x1b"));
  EXPECT_EQ(text_of(k.pending_parts(1000)->second), "\x1b");
  k.scan(bytes_of("c"));
  EXPECT_FALSE(k.tracking()) << "a full reset clears the transmission";
  EXPECT_TRUE(k.pending().empty());
}

TEST(KittyTracker, OverflowAndUtf8) {
  KittyTracker k;
  // 0x9F as a continuation byte does not start a command.
  k.scan(bytes_of("\xc3\x9fG a=t,m=1;x\x9c"));
  EXPECT_FALSE(k.tracking());
  // Nor does U+009F after ESC, which the engine drops, so ESC _ still starts one.
  k.scan(bytes_of("\x1b\xc2\x9f_Ga=t,m=1;x\x1b\\"));
  EXPECT_TRUE(k.tracking());
  k.scan(bytes_of("\x1b_Gm=0;y\x1b\\"));
  EXPECT_FALSE(k.tracking());
  std::string big = "\x1b_Ga=t,m=1;";
  big.append(KittyTracker::kLimit, 'A');
  big += "\x1b\\";
  k.scan(bytes_of(big));
  EXPECT_TRUE(k.overflowed());
  EXPECT_FALSE(k.pending_parts(~0ull));
  k.scan(bytes_of("\x1b_Gm=0;A\x1b\\"));
  EXPECT_FALSE(k.overflowed());
  EXPECT_TRUE(k.pending_parts(10));
}

// ---- PNG hook ----

struct Decoded {
  bool ok = false;
  KvtPngResult result{7, 7, nullptr, 7};
  std::vector<std::uint8_t> bytes() const { return {result.data, result.data + result.len}; }
  ~Decoded() {
    if (ok) kvt_free(nullptr, result.data);
  }
};

std::unique_ptr<Decoded> decode(const std::vector<std::uint8_t>& png) {
  auto d = std::make_unique<Decoded>();
  d->ok = kitty::decode_png(nullptr, nullptr, png.data(), png.size(), &d->result);
  return d;
}

TEST(PngDecoder, ColourTypesBecomeRgba) {
  struct Case {
    const char* name;
    PngSpec spec;
    std::vector<std::uint8_t> rgba;
  };
  const Case cases[] = {
      {"rgb", {2, 1, 8, 2, {0xff, 0, 0, 0, 0xff, 0}, {}, {}}, {0xff, 0, 0, 0xff, 0, 0xff, 0, 0xff}},
      {"rgba", {1, 1, 8, 6, {1, 2, 3, 4}, {}, {}}, {1, 2, 3, 4}},
      {"grey", {1, 1, 8, 0, {0x40}, {}, {}}, {0x40, 0x40, 0x40, 0xff}},
      {"grey+alpha", {1, 1, 8, 4, {0x40, 0x80}, {}, {}}, {0x40, 0x40, 0x40, 0x80}},
      {"palette", {2, 1, 8, 3, {1, 0}, {9, 9, 9, 5, 6, 7}, {}}, {5, 6, 7, 0xff, 9, 9, 9, 0xff}},
      {"palette+tRNS",
       {2, 1, 8, 3, {1, 0}, {9, 9, 9, 5, 6, 7}, {0x10}},
       {5, 6, 7, 0xff, 9, 9, 9, 0x10}},
      {"16-bit",
       {1, 1, 16, 2, {0xab, 0xcd, 0x12, 0x34, 0x56, 0x78}, {}, {}},
       {0xab, 0x12, 0x56, 0xff}},
      {"grey 1-bit", {2, 1, 1, 0, {0x80}, {}, {}}, {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0xff}},
  };
  for (const Case& c : cases) {
    auto d = decode(make_png(c.spec));
    ASSERT_TRUE(d->ok) << c.name;
    EXPECT_EQ(d->result.width, c.spec.width) << c.name;
    EXPECT_EQ(d->result.height, c.spec.height) << c.name;
    EXPECT_EQ(d->bytes(), c.rgba) << c.name;
  }
}

TEST(PngDecoder, RejectsBadInputWithoutTouchingTheResult) {
  const auto good = make_png({2, 1, 8, 2, {1, 2, 3, 4, 5, 6}, {}, {}});
  std::vector<std::vector<std::uint8_t>> bad = {
      std::vector<std::uint8_t>(good.begin(), good.begin() + 11),
      std::vector<std::uint8_t>(good.begin(), good.begin() + 23),
      std::vector<std::uint8_t>(good.begin(), good.end() - 20),  // cut inside the image data
      std::vector<std::uint8_t>(10'000'001, 0),
  };
  auto not_first = good;
  not_first[12] = 'X';  // the first chunk is not the image header
  bad.push_back(not_first);
  for (std::uint32_t w : {0u, 2000u}) {
    auto sized = good;
    const std::uint32_t h = w == 0 ? 1 : 1251;
    for (int i = 0; i < 4; ++i) {
      sized[16 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
      sized[20 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
    }
    bad.push_back(sized);
  }
  for (const auto& png : bad) {
    auto d = decode(png);
    EXPECT_FALSE(d->ok);
    EXPECT_EQ(d->result.width, 7u);
    EXPECT_EQ(d->result.len, 7u);
  }
  KvtPngResult r{};
  EXPECT_FALSE(kitty::decode_png(nullptr, nullptr, nullptr, 100, &r));
  EXPECT_FALSE(kitty::decode_png(nullptr, nullptr, good.data(), good.size(), nullptr));
}

TEST(PngDecoder, LargestAllowedHeaderPassesTheSizeCheck) {
  // 2000 x 1250 grey: all zero rows compress to almost nothing.
  PngSpec spec{2000, 1250, 8, 0, std::vector<std::uint8_t>(2000u * 1250u, 0), {}, {}};
  auto d = decode(make_png(spec));
  ASSERT_TRUE(d->ok);
  EXPECT_EQ(d->result.len, 10'000'000u);
}

// ---- images in a terminal ----

std::string transmit(std::uint32_t id, const std::string& format, std::uint32_t w, std::uint32_t h,
                     const std::vector<std::uint8_t>& data, const std::string& extra = "a=T") {
  return "\x1b_G" + extra + ",f=" + format + ",i=" + std::to_string(id) +
         ",s=" + std::to_string(w) + ",v=" + std::to_string(h) + ",q=2;" +
         codec::base64_encode(std::span(data)) + "\x1b\\";
}

TEST(KittyImages, PngAndRawImagesReachTheSnapshot) {
  Terminal t = make_terminal(20, 5);
  auto rs = RenderState::create();
  ASSERT_TRUE(rs);
  const auto png = make_png({2, 1, 8, 2, {0xff, 0, 0, 0, 0xff, 0}, {}, {}});
  t.feed("\x1b_Ga=T,f=100,i=7,q=2;" + codec::base64_encode(std::span(png)) + "\x1b\\");
  t.feed(transmit(9, "24", 1, 1, {1, 2, 3}));
  ASSERT_TRUE(rs->update(t));
  auto snap = rs->screen_snapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->kitty->images.size(), 2u);
  const KittyImage& a = snap->kitty->images[0];
  EXPECT_EQ(a.id, 7u);
  EXPECT_EQ(a.format, KittyFormat::Rgba);
  EXPECT_EQ(*a.data, (std::vector<std::uint8_t>{0xff, 0, 0, 0xff, 0, 0xff, 0, 0xff}));
  EXPECT_EQ(snap->kitty->images[1].format, KittyFormat::Rgb);
  ASSERT_EQ(snap->kitty->placements.size(), 2u);
  EXPECT_EQ(snap->kitty->placements[0].image_id, 7u);
  EXPECT_EQ(snap->kitty->placements[0].anchor_row, 0u);
  EXPECT_TRUE(snap->kitty->placements[0].visible);
  EXPECT_EQ(snap->kitty_changes->changed, (std::vector<std::uint32_t>{7, 9}));
  EXPECT_EQ(snap->kitty_changes->updates, 1u);

  // No change: the render update leaves the records alone.
  ASSERT_TRUE(rs->update(t));
  EXPECT_EQ(rs->kitty_changes()->updates, 1u);
  // A second placement of the same image and placement id counts its occurrence.
  t.feed("\x1b_Ga=p,i=9,q=2;\x1b\\");
  ASSERT_TRUE(rs->update(t));
  EXPECT_EQ(rs->kitty_changes()->updates, 2u);
  EXPECT_EQ(rs->kitty_changes()->placement_changes, 2u);
  EXPECT_TRUE(rs->kitty_changes()->changed.empty());
  const auto& pl = rs->kitty_current()->placements;
  ASSERT_EQ(pl.size(), 3u);
  std::set<KittyPlacementKey> keys;
  for (const KittyPlacement& p : pl) keys.insert({p.image_id, p.placement_id, p.occurrence});
  EXPECT_EQ(keys.size(), pl.size()) << "image, placement and occurrence identify a placement";

  t.feed("\x1b_Ga=d,d=I,i=7,q=2;\x1b\\");
  ASSERT_TRUE(rs->update(t));
  EXPECT_EQ(rs->kitty_changes()->removed, (std::vector<std::uint32_t>{7}));
}

// A program may send placement commands as fast as it can; every such stream keeps at
// least 5 MB/s through the binding, with a frame's render update at 60 Hz (a fifth of
// that in the sanitizer build, which runs the scanners several times slower). They once
// cost a scan and a shift of the whole placement list each (0.1 MB/s here).
// A placement that cost time in the number of placements made before it turns a flood
// quadratic. Wall-clock rates move with the machine's load (and the sanitizers), so the
// test compares a flood with one a tenth of its size: a cost per command that grows with the
// placements held made the large flood 20 to 50 times slower; a constant one keeps it within
// a few times (memory and the sanitizers). The absolute
// floor holds only for an optimised build.
TEST(KittyImages, PlacementFloodsKeepTheirPace) {
  struct Flood {
    const char* name;
    std::string (*command)(int);
  };
  const Flood floods[] = {
      {"implicit ids, answered", [](int) { return std::string("\x1b_Ga=p,i=1\x1b\\"); }},
      {"fresh explicit ids",
       [](int i) { return "\x1b_Ga=p,i=1,q=2,p=" + std::to_string(i + 1) + "\x1b\\"; }},
      {"ids reused below the cap",
       [](int i) { return "\x1b_Ga=p,i=1,q=2,p=" + std::to_string(i % 10000 + 1) + "\x1b\\"; }},
      {"one a row, scrolling", [](int) { return std::string("\x1b_Ga=p,i=1,q=2\x1b\\\n"); }},
      {"out of row order, scrolling",
       [](int i) {
         return std::string(i % 2 ? "\x1b[5A" : "") + "\x1b_Ga=p,i=1,q=2\x1b\\\n\n\n\n\n\n";
       }},
  };
  // Bytes per second of a flood of `count` commands, fed in pty-sized chunks with a render-state
  // update after each chunk. A wall-clock frame cadence would give the larger flood more
  // frames per byte on a loaded machine, and the ratio would measure the load.
  const auto rate_of = [](const Flood& f, int count) {
    Terminal t = make_terminal(80, 24, 1 << 16);
    auto rs = RenderState::create();
    EXPECT_TRUE(rs);
    t.feed(transmit(1, "24", 1, 1, {1, 2, 3}));
    std::string stream;
    for (int i = 0; i < count; ++i) stream += f.command(i);
    // CPU time: under load the wall clock also counts the waits for a core.
    const auto start = korvik::testing::ThreadCpuClock::now();
    for (std::size_t at = 0; at < stream.size(); at += 65536) {
      t.feed(std::string_view(stream).substr(at, 65536));
      EXPECT_TRUE(rs->update(t));
    }
    const double seconds =
        std::chrono::duration<double>(korvik::testing::ThreadCpuClock::now() - start).count();
    return static_cast<double>(stream.size()) / seconds / 1e6;
  };
  for (const Flood& f : floods) {
    // The best of two of each size, taken in turn, so a busy spell does not decide.
    double small = 0, large = 0;
    for (int round = 0; round < 2; ++round) {
      small = std::max(small, rate_of(f, 4'000));
      large = std::max(large, rate_of(f, 40'000));
    }
    std::printf("%-30s %6.1f MB/s (%6.1f MB/s at a tenth)\n", f.name, large, small);
    EXPECT_GE(large, small / 10) << f.name << ": the cost of a placement grows with the flood";
#if !defined(__SANITIZE_ADDRESS__) && defined(NDEBUG)
    EXPECT_GE(large, 5.0) << f.name;
#endif
  }
}

TEST(KittyImages, ReplayCollectionReadsImagesWithoutPlacements) {
  Terminal t = make_terminal(20, 5);
  t.feed(transmit(3, "32", 2, 2, std::vector<std::uint8_t>(16, 0x11), "a=t"));
  auto plain = kitty::collect(t, false);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->images.empty());
  auto all = kitty::collect(t, true);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->images.size(), 1u);
  EXPECT_EQ(all->images[0].length, 16u);
  EXPECT_EQ(t.kitty_cache().entries.size(), 1u);
  auto again = kitty::collect(t, true);
  EXPECT_EQ(again->images[0].data, all->images[0].data) << "served from the cache";
}

}  // namespace
}  // namespace korvik::ghostty
