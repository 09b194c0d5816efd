/*
 * Drives view::capture and the functions around it with hand-made screens and checks the JSON
 * parts they return. A CaptureState remembers what was sent: its first capture gives a snapshot
 * with revision 1, and later ones give a delta, a new snapshot or nothing. While scrollback is
 * still unsent, the state's backfill is active and history_frame is called in a loop with ever
 * older rows. The order of calls on one state therefore matters, and no state is shared between
 * tests.
 */
#include <gtest/gtest.h>

#include "link/capture.h"
#include "link/codec.h"
#include "link/tests/view_fixtures.h"

namespace korvik::link {
namespace {

using codec::Json;

// Lines of all parts of a frame, in order.
std::vector<Json> lines_of(const std::vector<Json>& parts) {
  std::vector<Json> out;
  for (const auto& p : parts)
    if (p.contains("lines"))
      for (const auto& l : p["lines"]) out.push_back(l);
  return out;
}

// The y of each line, in sending order. Screen rows count from 0 at the top, and history rows are
// negative with -1 just above the screen.
std::vector<int> ys(const std::vector<Json>& parts) {
  std::vector<int> out;
  for (const auto& l : lines_of(parts)) out.push_back(l["y"].get<int>());
  return out;
}

std::vector<ViewRow> history_for(const ViewSnapshot& s) {
  // What the source would give for the capture's read: the newest rows that are asked.
  return numbered_rows(std::min<std::uint32_t>(s.history_rows, 2'000));
}

TEST(Capture, FirstFrameIsASnapshotWithRevisionOne) {
  CaptureState st;
  auto parts = view::capture(st, "t1", screen(80, 24), {});
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]["revision"], 1);
  EXPECT_EQ(parts[0]["head"]["kind"], "snapshot");
  EXPECT_FALSE(parts[0].contains("lines"));  // an empty terminal: only the head
  EXPECT_TRUE(parts[0]["head"].contains("palette"));
  EXPECT_FALSE(parts[0]["head"].contains("history"));
  // The same capture again: no frame, no revision.
  EXPECT_TRUE(view::capture(st, "t1", screen(80, 24), {}).empty());
  // The unchanged capture used up no revision, which is why the cursor delta below is number 2.
  EXPECT_EQ(st.revision, 1u);
  // The cursor alone moving is a change.
  auto moved = screen(80, 24);
  moved.cursor->x = 5;
  auto delta = view::capture(st, "t1", moved, {});
  ASSERT_EQ(delta.size(), 1u);
  EXPECT_EQ(delta[0]["head"]["kind"], "delta");
  EXPECT_EQ(delta[0]["head"]["cursor"]["x"], 5);
  EXPECT_EQ(delta[0]["revision"], 2);
}

// Both sides must be 1 to 1000, ends included, and each is tested on its own: 1000x1 passes while
// 1001x24 and 80x1001 do not.
TEST(Capture, SizeLimits) {
  struct Case {
    std::uint16_t cols, rows;
    bool ok;
  };
  for (auto c : {Case{1000, 1, true}, Case{1001, 24, false}, Case{80, 0, false}, Case{0, 24, false},
                 Case{1, 1000, true}, Case{80, 1001, false}}) {
    auto s = screen(c.cols, c.rows);
    EXPECT_EQ(view::size_acceptable(s), c.ok) << c.cols << "x" << c.rows;
  }
}

// The scroll is the growth of the history, 103 - 100 = 3. New row y is then compared with old row
// y + 3, so rows 1 to 20 match and stay unsent, row 0 was edited, and rows 21 to 23 are new.
TEST(Capture, ScrollOfThreeSendsOnlyRowsThatDifferAfterTheShift) {
  std::vector<std::string> lines;
  for (int i = 0; i < 24; ++i) lines.push_back("line " + std::to_string(i));
  CaptureState st;
  (void)view::capture(st, "t", screen(80, 24, lines, 100), numbered_rows(100));
  // Three new lines at the bottom; everything else moved up by three.
  std::vector<std::string> next(lines.begin() + 3, lines.end());
  for (int i = 24; i < 27; ++i) next.push_back("line " + std::to_string(i));
  next[0] = "changed";  // one moved row also changed
  auto parts = view::capture(st, "t", screen(80, 24, next, 103), {});
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]["head"]["kind"], "delta");
  EXPECT_EQ(parts[0]["head"]["scroll"], 3);
  EXPECT_FALSE(parts[0]["head"].contains("history"));
  EXPECT_EQ(ys(parts), (std::vector<int>{0, 21, 22, 23}));
}

TEST(Capture, ScrollOfThreeThousandCarriesTheNewestTwoThousandUnseenRows) {
  CaptureState st;
  (void)view::capture(st, "t", screen(80, 24, {"a"}, 10), numbered_rows(10));
  auto next = screen(80, 24, {"b"}, 3'010);
  auto unseen = view::unseen_history(st, next);
  ASSERT_TRUE(unseen);
  // The pair is the first row, counted from the oldest, and the number of rows: 1,010 and 2,000,
  // which ends at the newest row, 3,010.
  EXPECT_EQ(unseen->first, 3'010u - 2'000u);
  EXPECT_EQ(unseen->second, 2'000);
  auto parts = view::capture(st, "t", next, numbered_rows(2'000));
  // The scroll is the full 3,010 - 10, though the frame carries history for just 2,000 of those
  // rows.
  EXPECT_EQ(parts[0]["head"]["scroll"], 3'000);
  EXPECT_EQ(parts[0]["head"]["history"], 2'000);
  auto y = ys(parts);
  ASSERT_FALSE(y.empty());
  EXPECT_EQ(y.front(), -2'000);
  EXPECT_EQ(std::count_if(y.begin(), y.end(), [](int v) { return v < 0; }), 2'000);
  // Lines start at y -2,000, so index 1999 is y -1.
  EXPECT_EQ(lines_of(parts)[1999]["runs"][0]["t"], "h1999");  // -1 is the newest
}

TEST(Capture, AlternateScreenHasNoScrollNorHistory) {
  CaptureState st;
  auto alt = screen(80, 24, {"vim"}, 500);
  alt.alternate_screen = true;
  auto snap = view::capture(st, "t", alt, {});
  EXPECT_FALSE(snap[0]["head"].contains("history"));
  EXPECT_FALSE(st.backfill.active);
  auto next = alt;
  // On the main screen this growth from 500 to 900 would count as a scroll of 400.
  next.history_rows = 900;
  next.grid[0] = text_row("vim2");
  auto parts = view::capture(st, "t", next, {});
  EXPECT_EQ(parts[0]["head"]["kind"], "delta");
  EXPECT_FALSE(parts[0]["head"].contains("scroll"));
  EXPECT_FALSE(parts[0]["head"].contains("history"));
}

TEST(Capture, ColourAndScrollbackChangesForceASnapshot) {
  struct Case {
    const char* name;
    void (*edit)(ViewSnapshot&);
  };
  // Each edit changes one thing against a base that was already captured. The XOR edits flip a
  // bit, so they differ whatever colours the fixture holds.
  const Case cases[] = {
      {"palette entry", [](ViewSnapshot& s) { s.palette[200].g ^= 1; }},
      {"foreground", [](ViewSnapshot& s) { s.foreground.r ^= 1; }},
      {"background", [](ViewSnapshot& s) { s.background.b ^= 1; }},
      {"cursor colour set",
       [](ViewSnapshot& s) {
         s.cursor_color = Rgb{1, 2, 3};
       }},
      {"scrollback cleared", [](ViewSnapshot& s) { s.history_rows = 0; }},
      {"scrollback replaced", [](ViewSnapshot& s) { s.history_id = 9; }},
      {"size", [](ViewSnapshot& s) { s.cols = 81; }},
      {"screen", [](ViewSnapshot& s) { s.alternate_screen = true; }},
  };
  for (const auto& c : cases) {
    CaptureState st;
    auto base = screen(80, 24, {"x"}, 50);
    (void)view::capture(st, "t", base, numbered_rows(50));
    auto next = base;
    c.edit(next);
    // Asked before the capture, because capture stores the new screen in the state and the
    // difference would be gone.
    EXPECT_TRUE(view::needs_snapshot(st, next)) << c.name;
    auto parts = view::capture(st, "t", next, {});
    EXPECT_EQ(parts[0]["head"]["kind"], "snapshot") << c.name;
  }
}

// The snapshot's 240 rows count towards the 4,000. That leaves 3,760, which is 15 batches of 240
// and a last one of 160, so 16 frames follow and the revision ends at 1 + 16 = 17.
TEST(Capture, BackfillOfTenThousandRowsStopsAtFourThousand) {
  CaptureState st;
  const auto hist = numbered_rows(10'000);
  auto snap_rows = std::vector<ViewRow>(hist.end() - 240, hist.end());
  auto snap = view::capture(st, "t", screen(80, 24, {"$"}, 10'000), snap_rows);
  EXPECT_EQ(snap[0]["head"]["history"], 240);
  EXPECT_EQ(ys(snap).front(), -240);
  EXPECT_TRUE(st.backfill.active);
  EXPECT_EQ(st.backfill.remaining, 9'760u);
  std::vector<int> sizes;
  while (st.backfill.active) {
    const auto& b = st.backfill;
    const std::uint32_t k = std::min({b.remaining, 4'000 - b.sent, 240u});
    // Batches are taken from the newest unsent row backwards: with 9,760 remaining and k = 240
    // this is rows 9,520 to 9,759, oldest first.
    std::vector<ViewRow> batch(hist.begin() + (b.remaining - k), hist.begin() + b.remaining);
    auto parts = view::history_frame(st, "t", batch);
    if (!parts) break;
    EXPECT_EQ((*parts)[0]["head"]["kind"], "history");
    // Pushed before the next check, which counts this frame too. After the first push it expects
    // 10,000 - 240 - 0 - 1, that is h9759.
    sizes.push_back((*parts)[0]["head"]["history"].get<int>());
    // -1 is the row right above what was sent before.
    EXPECT_EQ(lines_of(*parts).back()["runs"][0]["t"],
              "h" + std::to_string(10'000 - 240 - (sizes.size() - 1) * 240 - 1));
  }
  EXPECT_EQ(sizes.size(), 16u);
  EXPECT_EQ(sizes.back(), 160);
  EXPECT_EQ(st.backfill.sent, 4'000u);
  EXPECT_EQ(st.revision, 17u);
}

TEST(Capture, BackfillStopsBeforeTheByteBudget) {
  CaptureState st;
  const ViewRow wide = text_row(std::string(200, 'w'));
  (void)view::capture(st, "t", screen(200, 24, {"$"}, 4'000), {});
  std::uint64_t frames = 0;
  while (st.backfill.active) {
    const auto& b = st.backfill;
    const std::uint32_t k = std::min({b.remaining, 4'000 - b.sent, 240u});
    const std::vector<ViewRow> batch(k, wide);
    const auto revision = st.revision;
    // An empty result means that this batch was refused, so nothing may be counted for it.
    if (!view::history_frame(st, "t", batch)) {
      EXPECT_EQ(st.revision, revision);  // the dropped frame takes no revision
      break;
    }
    ++frames;
  }
  // The loop may have left by the break, so this shows that the refusal itself ends the backfill.
  EXPECT_FALSE(st.backfill.active);
  EXPECT_LE(st.backfill.bytes, 262'144u);
  // 240 rows of ~220 bytes make ~53 KB a frame: the fifth would pass 262,144.
  EXPECT_EQ(frames, 4u);
  EXPECT_EQ(st.backfill.sent, 4 * 240u);  // the snapshot itself was given none
}

TEST(Capture, FramesBeyond256PartsGoUnstyledThenAreCut) {
  // 260 rows of one bold 33 KB run (8,200 four-byte characters) need 260 parts:
  // too many styled, still too many unstyled, so the first 256 unstyled parts are kept.
  CellStyle bold;
  bold.bold = true;
  const ViewRow row(8'200, ViewCell{"\xf0\x9f\x98\x80", bold, false, false});
  std::vector<FrameLine> lines;
  // The lines hold a pointer to the one shared row, which must outlive them.
  for (int i = 0; i < 260; ++i) lines.emplace_back(i, &row);
  auto parts =
      view::encode_parts("t", 1, Json::object({{"kind", "snapshot"}}), lines, 8'200, false);
  ASSERT_EQ(parts.size(), 256u);
  for (const auto& p : parts) {
    // The count in each part is that of the parts kept, not the 260 that were needed.
    EXPECT_EQ(p["parts"], 256);
    EXPECT_FALSE(p.contains("styles"));
    ASSERT_TRUE(p.contains("lines"));
    EXPECT_FALSE(p["lines"][0]["runs"][0].contains("s"));
  }
  EXPECT_EQ(parts[255]["part"], 255);
  EXPECT_EQ(parts[255]["lines"][0]["y"], 255);
}

}  // namespace
}  // namespace korvik::link
