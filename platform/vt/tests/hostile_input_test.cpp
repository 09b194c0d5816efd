// Hostile output: each input once took seconds (or grew without bound) and
// must now finish quickly with a sound screen. The time bounds are generous
// for a two-core machine running the sanitizer build, and count the thread's CPU
// time: on a loaded machine the wall clock also counts the wait for a core.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "platform/vt/terminal.h"
#include "platform/vt/tests/test_util.h"

using namespace korvik::vt;
using korvik::vt::testing::row_text;

namespace {

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct HostileCase {
  const char* name;
  uint16_t cols, rows;
  uint64_t scrollback;
  std::function<std::string()> make;
  std::function<void(const Terminal&)> check;
  double max_seconds;
};

}  // namespace

TEST(HostileOutput, FinishesQuicklyWithASoundScreen) {
  const HostileCase cases[] = {
      {"REP of the largest count, over and over", 200, 60, 1 << 20,
       [] { return "x" + repeat("\x1b[65535b", 2000); },
       [](const Terminal& t) {
         // 1 + 2000 * 12000 copies: full rows, and one on the last row.
         EXPECT_EQ(row_text(t.screen().active(0)), std::string(200, 'x'));
         EXPECT_EQ(row_text(t.screen().active(58)), std::string(200, 'x'));
         EXPECT_EQ(row_text(t.screen().active(59)), "x");
         EXPECT_EQ(t.screen().cursor.x, 1);
       },
       2.0},
      {"REP of a wide character in insert mode", 200, 60, 1 << 20,
       [] { return "\x1b[4h\xe4\xb8\xad" + repeat("\x1b[65535b", 300); },
       [](const Terminal& t) {
         EXPECT_EQ(t.screen().active(30).cells[0].cp, 0x4e2du);
         EXPECT_EQ(t.screen().active(30).cells[1].wide, kSpacerTail);
       },
       2.0},
      {"wide characters written over each other's halves", 200, 60, 1 << 20,
       [] {
         // Each row of them shifted by one column from the one before.
         return repeat("\x1b[1;1H" + repeat("\xe4\xb8\xad", 100) + "\x1b[1;2H" +
                           repeat("\xf0\x9f\x98\x80", 99),
                       3000);
       },
       [](const Terminal& t) {
         const Row& r = t.screen().active(0);
         // The first head's tail was overwritten, and the last tail's head went
         // too: each a written space, as xterm leaves them.
         EXPECT_EQ(r.cells[0].cp, uint32_t{' '});
         EXPECT_EQ(r.cells[0].wide, kNarrow);
         EXPECT_EQ(r.cells[1].cp, 0x1f600u);
         EXPECT_EQ(r.cells[199].wide, kNarrow);
         EXPECT_EQ(r.cells[199].cp, uint32_t{' '});
         EXPECT_EQ(t.screen().cursor.x, 199);
       },
       2.0},
      {"kitty placements with a huge row count", 200, 60, 1 << 20,
       [] {
         return "\x1b_Ga=T,f=24,s=1,v=1,i=1,q=2;AAAA\x1b\\" +
                repeat("\x1b_Ga=p,i=1,r=65535,q=2\x1b\\", 2000) + "z";
       },
       [](const Terminal& t) {
         EXPECT_EQ(t.screen().cursor.y, 59);
         EXPECT_TRUE(t.parser_ground());
       },
       2.0},
      // Placement floods keep 5 MB/s or more (2.4 MB each): a placement once cost a scan
      // and a shift of the whole 16,384-entry list.
      {"kitty placements past the cap", 80, 24, 1 << 16,
       [] {
         std::string s = "\x1b_Ga=T,f=24,s=1,v=1,i=1,q=2;AAAA\x1b\\";
         for (int i = 0; i < 100000; ++i)
           s += "\x1b_Ga=p,i=1,q=2,p=" + std::to_string(i + 1) + "\x1b\\";
         return s;
       },
       [](const Terminal& t) { EXPECT_TRUE(t.parser_ground()); }, 0.5},
      {"kitty placement ids reused below the cap", 80, 24, 1 << 16,
       [] {
         std::string s = "\x1b_Ga=T,f=24,s=1,v=1,i=1,q=2;AAAA\x1b\\";
         for (int i = 0; i < 100000; ++i)
           s += "\x1b_Ga=p,i=1,q=2,p=" + std::to_string(i % 10000 + 1) + "\x1b\\";
         return s;
       },
       [](const Terminal& t) { EXPECT_TRUE(t.parser_ground()); }, 0.5},
      {"kitty placements out of row order, scrolling", 80, 24, 1 << 16,
       [] {
         std::string s = "\x1b_Ga=T,f=24,s=1,v=1,i=1,q=2;AAAA\x1b\\";
         for (int i = 0; i < 60000; ++i)
           s += std::string(i % 2 ? "\x1b[5A" : "") + "\x1b_Ga=p,i=1,q=2\x1b\\\n\n\n\n\n\n";
         return s;
       },
       [](const Terminal& t) { EXPECT_TRUE(t.parser_ground()); }, 0.5},
      {"hyperlinks past the link table's cap", 80, 24, 1 << 20,
       [] {
         std::string s;
         for (int i = 0; i < 24000; ++i)
           s += "\x1b]8;;http://h/" + std::to_string(i) + "\x1b\\a\r\n";
         return s;
       },
       [](const Terminal& t) {
         EXPECT_LE(t.styles().link_count(), StyleTable::kMaxLinks);
         // The newest lines are still linked: dead links were collected.
         const Row& r = t.screen().active(22);
         const Hyperlink* h = t.hyperlink(t.styles().get(r.cells[0].style).hyperlink);
         ASSERT_NE(h, nullptr);
         EXPECT_EQ(h->uri, "http://h/23999");
       },
       3.0},
      {"long hyperlinks count towards the scrollback budget", 80, 24, 1 << 20,
       [] {
         std::string s, uri(4000, 'u');
         for (int i = 0; i < 1500; ++i)
           s += "\x1b]8;;http://h/" + std::to_string(i) + uri + "\x1b\\a\r\n";
         return s;
       },
       [](const Terminal& t) {
         // Links are held within the larger of the budget and a 4 MiB floor.
         EXPECT_LE(t.styles().link_count() * 4000, 4u << 20);
         EXPECT_LE(t.screen().scrollback_bytes(), 1u << 20);
       },
       3.0},
      {"DECALN over and over", 200, 60, 1 << 20, [] { return repeat("\x1b#8", 5000) + "\x1b#8A"; },
       [](const Terminal& t) {
         EXPECT_EQ(row_text(t.screen().active(0)), "A" + std::string(199, 'E'));
         EXPECT_EQ(row_text(t.screen().active(59)), std::string(200, 'E'));
       },
       2.0},
      {"random direct colours", 200, 60, 1 << 20,
       [] {
         std::string s;
         uint32_t x = 1;
         for (int i = 0; i < 100000; ++i) {
           x = x * 1664525u + 1013904223u;
           // Half with a background: those the rows keep.
           s += "\x1b[38;2;" + std::to_string(x >> 24) + ";" + std::to_string(x >> 16 & 255) + ";" +
                std::to_string(x >> 8 & 255) + (i % 2 ? ";48;5;1m#" : "m#");
         }
         return s;
       },
       [](const Terminal& t) {
         // Styles kept for the scrollback are paid from its budget; the rest are collected.
         EXPECT_LE(t.screen().scrollback_bytes() + t.styles().scrollback_bytes(), 1u << 20);
         EXPECT_LE(t.styles().size(), 3 * StyleTable::kMinCollect);
       },
       3.0},
      {"one row rewritten with fresh two-colour styles", 200, 2, 1 << 20,
       [] {
         std::string s;
         uint32_t x = 1;
         for (int i = 0; i < 100000; ++i) {
           x = x * 1664525u + 1013904223u;
           if (i % 199 == 0) s += "\r";
           s += "\x1b[38;2;" + std::to_string(x >> 24) + ";" + std::to_string(x >> 16 & 255) + ";" +
                std::to_string(x >> 8 & 255) + ";48;5;1m#";
         }
         return s;
       },
       [](const Terminal& t) {
         // Styles no cell uses any more are dropped: about one kept per cell.
         const Row& r = t.screen().active(0);
         EXPECT_LE(r.styles.capacity(), 4u * 200);
         EXPECT_EQ(t.styles().size(), 1u);
       },
       3.0},
  };
  // The same machine's pace on coloured lines, measured beside the cases: a loaded machine
  // slows both alike, so a case may take its bound or its multiple of this, whichever is
  // larger (a quadratic path stays far above either).
  const double reference_sec = [] {
    std::string lines = repeat("\x1b[38;5;12mx\x1b[0;1mabc\r\n", 100000);
    Terminal t(80, 24, 1 << 16);
    const double t0 = thread_seconds();
    t.write(lines);
    return thread_seconds() - t0;
  }();
  std::printf("%-55s %8.3f s\n", "coloured lines of the same size (reference)", reference_sec);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input = c.make();
    Terminal t(c.cols, c.rows, c.scrollback);
    const double t0 = thread_seconds();
    t.write(input);
    const double sec = thread_seconds() - t0;
    std::printf("%-55s %8.3f s\n", c.name, sec);
    c.check(t);
    EXPECT_LT(sec, std::max(c.max_seconds, 30 * reference_sec));
  }
}
