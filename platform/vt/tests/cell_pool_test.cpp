#include "platform/vt/cell_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "platform/vt/terminal.h"
#include "platform/vt/tests/test_util.h"

using namespace korvik::vt;

TEST(CellPool, BlocksNeverOverlapAndEmptyArenasGoBack) {
  struct Block {
    unsigned char* p;
    size_t n;
    unsigned char tag;
  };
  std::mt19937 rng(5);
  // Row sizes of a few widths; now and then a block that fills a quarter of an
  // arena, or one too large for the pool.
  const size_t sizes[] = {8, 640, 1600, 648};
  const size_t large[] = {CellPool::kMaxBlock, CellPool::kMaxBlock + 8};
  auto check = [&](const Block& b) {
    for (size_t i = 0; i < b.n; i += 61) ASSERT_EQ(b.p[i], b.tag) << "block of " << b.n;
    ASSERT_EQ(b.p[b.n - 1], b.tag);
  };
  // The second pool starts from the arenas the first gave to the shared ones.
  for (int round = 0; round < 2; ++round) {
    CellPool pool;
    std::vector<Block> live;
    for (int step = 0; step < 40000; ++step) {
      if (live.empty() || rng() % 3 != 0) {
        size_t n = step % 500 == 0 ? large[step / 500 % 2] : sizes[rng() % std::size(sizes)];
        auto* p = static_cast<unsigned char*>(pool.allocate(n));
        auto tag = static_cast<unsigned char>(step);
        std::memset(p, tag, n);
        live.push_back({p, n, tag});
      } else {
        size_t i = rng() % live.size();
        check(live[i]);
        pool.deallocate(live[i].p, live[i].n);
        live[i] = live.back();
        live.pop_back();
      }
    }
    for (auto& b : live) check(b);
    EXPECT_GT(pool.arenas(), 2u);
    for (auto& b : live) pool.deallocate(b.p, b.n);
    EXPECT_LE(pool.arenas(), 2u) << "empty arenas beyond the two kept leave the pool";
  }
}

// A full scrollback's real memory (its arenas and ring slots) stays within the limit at
// any width: a narrow pane's rows are mostly fixed cost.
TEST(CellPool, NarrowScrollbackStaysWithinTheLimit) {
  const uint64_t budget = 16'000'000;
  std::string text;
  for (int i = 0; i < 150'000; ++i) text += "y\r\n";
  for (uint16_t w : {2, 7, 80}) {
    Terminal t(w, 24, budget);
    for (int round = 0; round < (w == 80 ? 1 : 2); ++round) t.write(text);
    const Screen& s = t.screen();
    EXPECT_LE(s.scrollback_bytes(), budget);
    // Rows and their cells both live in the pool's arenas; the ring adds a slot a row.
    ASSERT_GE(budget, Screen::kPoolMinScrollback);
    const uint64_t held = s.cell_arenas() * CellPool::kArenaBytes + s.scrollback() * sizeof(Row*);
    EXPECT_LE(held, budget + 2 * CellPool::kArenaBytes) << w << " columns";
  }
}

TEST(CellPool, ScrollbackStaysWithinItsArenasThroughFillsAndResizes) {
  // A scrollback larger than the pool's threshold: every resize reflows all
  // rows into rows of the new width, and the old width's arenas must go back.
  const uint64_t budget = 6'000'000;
  Terminal t(80, 24, budget);
  ASSERT_GE(budget, Screen::kPoolMinScrollback);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\r\n";
  const uint16_t widths[] = {80, 131, 57, 200, 80};
  for (uint16_t w : widths) {
    t.resize(w, 24, 8, 16);
    t.write(text);
    const Screen& s = t.screen();
    EXPECT_LE(s.scrollback_bytes(), budget);
    // The budget's worth of arenas, twice over while a reflow builds the new
    // rows, plus the two kept empty.
    EXPECT_LE(s.cell_arenas(), 2 * budget / CellPool::kArenaBytes + 4) << w;
    EXPECT_EQ(korvik::vt::testing::row_text(s.active(22)), "line 19999") << w;
    EXPECT_EQ(korvik::vt::testing::row_text(s.line(0)),
              "line " + std::to_string(20000 - s.scrollback() - 23))
        << w << ": the oldest row kept is whole";
  }
}

TEST(RowRing, MatchesAQueueThroughGrowthRecyclingAndRotation) {
  // Each row is told apart by its blank style. The operations a screen makes:
  // pushes that grow the ring, recycling the oldest row at the back, dropping
  // at either end (which leaves slots with no object), rotations of a stretch.
  for (bool pooled : {false, true}) {
    CellPool pool;
    CellPool* p = pooled ? &pool : nullptr;
    RowRing ring(p);
    std::deque<StyleId> model;
    std::mt19937 rng(pooled ? 11 : 12);
    StyleId next = 1;
    auto push = [&] {
      Row r{CellAllocator(p)};
      r.reset(3, next);
      ring.push_back(std::move(r));
      model.push_back(next++);
    };
    for (int step = 0; step < 20000; ++step) {
      const unsigned op = rng() % 10;
      if (model.size() < 2 || op < 4) {
        push();
      } else if (op < 6) {
        ring.cycle_front().reset(3, next);
        model.pop_front();
        model.push_back(next++);
      } else if (op == 6) {
        ring.take_front();
        model.pop_front();
      } else if (op == 7) {
        ring.pop_back();
        model.pop_back();
      } else {
        const size_t n = model.size(), first = rng() % n, last = first + 1 + rng() % (n - first);
        const size_t mid = first + rng() % (last - first);
        ring.rotate(first, mid, last);
        std::rotate(model.begin() + first, model.begin() + mid, model.begin() + last);
      }
      ASSERT_EQ(ring.size(), model.size()) << step;
      if (step % 97 == 0 || model.size() < 40) {
        for (size_t i = 0; i < model.size(); ++i)
          ASSERT_EQ(ring[i].cells.blank(), model[i]) << step;
      }
    }
    // More rows than a chunk holds, moved into another ring whole.
    while (model.size() < 3 * RowRing::kChunkRows) push();
    RowRing moved = std::move(ring);
    ASSERT_EQ(moved.size(), model.size());
    for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(moved[i].cells.blank(), model[i]);
  }
}

TEST(CellPool, ATeardownReleasesEveryArenaForTheNextPool) {
  // Blocks given back in a teardown are not linked for reuse; the arenas must
  // still leave as they empty, and serve the next pool whole.
  std::vector<std::pair<void*, size_t>> blocks;
  {
    CellPool pool;
    for (int i = 0; i < 20000; ++i) {
      const size_t n = i % 3 == 0 ? 1600 : 640;
      blocks.emplace_back(pool.allocate(n), n);
    }
    ASSERT_GT(pool.arenas(), 4u);
    pool.begin_teardown();
    for (auto& [p, n] : blocks) pool.deallocate(p, n);
    EXPECT_LE(pool.arenas(), 2u);
  }
  CellPool next;
  std::vector<unsigned char*> again;
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto* p = static_cast<unsigned char*>(next.allocate(640));
    std::memset(p, static_cast<int>(i & 0xff), 640);
    again.push_back(p);
  }
  for (size_t i = 0; i < again.size(); ++i) {
    ASSERT_EQ(again[i][0], static_cast<unsigned char>(i & 0xff)) << "blocks overlap";
    ASSERT_EQ(again[i][639], static_cast<unsigned char>(i & 0xff)) << "blocks overlap";
  }
  for (auto* p : again) next.deallocate(p, 640);
}
