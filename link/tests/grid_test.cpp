/*
 * Checks how screen rows become JSON runs, how styles get ids and how a frame is split into parts.
 * Small builders make rows, which `row_runs` or `collect_rows` turns into runs while a
 * `StyleTable` hands out the ids those runs refer to. `frame_parts` then takes the runs and the
 * table's styles, so the rows must be collected before `styles()` is read. The splitting tests put
 * the parts together again and compare them with the source rows. The expected strings are exact
 * compact JSON, so key order matters as much as the values.
 */
#include "link/grid.h"

#include <gtest/gtest.h>

#include <random>

#include "link/codec.h"

namespace korvik::link {
namespace {

using codec::Json;

CellStyle bold() {
  CellStyle s;
  s.bold = true;
  return s;
}
// A background alone makes a space something to send, which the coloured spaces case relies on.
CellStyle on_blue() {
  CellStyle s;
  s.bg = color::Palette{4};
  return s;
}

// One cell per character of `text` (ASCII), all in one style.
ViewRow cells(std::string_view text, CellStyle style = {}) {
  ViewRow row;
  for (char c : text) row.push_back(ViewCell{std::string(1, c), style});
  return row;
}
// The left row is taken by value and extended, so chained sums leave their operands unchanged and
// a base row can be reused after `base + blanks(7)`.
ViewRow operator+(ViewRow a, const ViewRow& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
ViewRow blanks(std::size_t n) { return ViewRow(n, ViewCell{}); }
// A wide character fills two cells: the first holds the text and the wide flag, the second is an
// empty spacer with the other flag. Column counts in the cases therefore go up by two.
ViewRow wide(std::string text) {
  return ViewRow{ViewCell{std::move(text), {}, true, false}, ViewCell{"", {}, false, true}};
}
ViewRow one(std::string text) { return ViewRow{ViewCell{std::move(text)}}; }

// Gives the row's run objects as one compact array, or "none" when `row_runs` returns nothing.
// Without a shared table each call starts a new one, so the first style met has id 1 in every
// case. Pass `shared` to look at the table afterwards or to use one with styles turned off.
std::string runs_text(const ViewRow& row, std::uint32_t cols, bool keep_empty = false,
                      StyleTable* shared = nullptr) {
  StyleTable local;
  auto r = grid::row_runs(0, row, cols, shared ? *shared : local, keep_empty);
  if (!r) return "none";
  Json a = Json::array();
  for (const auto& run : r->runs) a.push_back(run.object);
  return codec::to_compact(a);
}

TEST(GridRows, RunsOfOneRow) {
  const std::string cluster = "e\xcc\x81";  // e and a combining acute accent
  struct Case {
    const char* name;
    ViewRow row;
    std::uint32_t cols;
    std::string want;
  };
  // A run has "x" only when it does not start where the run before it ended, counting from column
  // 0. After "ab" and 9 blanks the next run starts at 2 + 9 = 11, so "x" is 11. In the wide case
  // "abcd" ends at 4 and the wide cell takes columns 4 and 5, so "e" at 6 needs no "x". With 4
  // columns the wide cell would start at column 3 and its spacer would fall outside, so neither is
  // sent.
  Case cases[] = {
      {"gap of 8 joins", cells("ab") + blanks(8) + cells("cd"), 80, R"([{"t":"ab        cd"}])"},
      {"gap of 9 splits", cells("ab") + blanks(9) + cells("cd"), 80,
       R"([{"t":"ab"},{"t":"cd","x":11}])"},
      {"leading blanks", blanks(3) + cells("hi"), 80, R"([{"t":"hi","x":3}])"},
      {"blank row", blanks(10), 80, "none"},
      {"coloured spaces are sent", cells("  ", on_blue()), 80, R"([{"t":"  ","s":1}])"},
      {"styled runs never bridge a gap", cells("ab", bold()) + blanks(1) + cells("cd", bold()), 80,
       R"([{"t":"ab","s":1},{"t":"cd","x":3,"s":1}])"},
      {"wide cell is its own run", cells("abcd") + wide("漢") + cells("e"), 80,
       R"([{"t":"abcd"},{"t":"漢","w":2},{"t":"e"}])"},
      {"wide cell in the last column ends the row", cells("abc") + wide("漢"), 4,
       R"([{"t":"abc"}])"},
      {"cluster is a cell run of width 1", cells("a") + one(cluster) + cells("b"), 80,
       R"([{"t":"a"},{"t":")" + cluster + R"(","w":1},{"t":"b"}])"},
      {"trailing blanks and spacers dropped", cells("x") + blanks(5), 80, R"([{"t":"x"}])"},
      {"row cut at cols", cells("abcdef"), 3, R"([{"t":"abc"}])"},
      {"empty text with a style is a space", ViewRow{ViewCell{"", bold()}}, 80,
       R"([{"t":" ","s":1}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(runs_text(c.row, c.cols), c.want) << c.name;

  // With `keep_empty` a blank row gives an empty list of runs instead of no result, so a caller
  // can still send a line for it.
  EXPECT_EQ(runs_text(blanks(4), 80, /*keep_empty=*/true), "[]");
  // A cell run's text is cut to whole characters within 32 bytes.
  std::string long_cluster = "a";
  for (int i = 0; i < 20; ++i) long_cluster += "\xcc\x81";  // 41 bytes
  StyleTable t;
  auto r = grid::row_runs(0, one(long_cluster), 80, t, false);
  ASSERT_TRUE(r);
  // The "a" takes 1 byte and each accent 2, so 15 accents reach 31 bytes and a sixteenth would
  // reach 33. The cut falls at 31 because byte 32 would be half a character.
  EXPECT_EQ(r->runs[0].object["t"].get<std::string>(), long_cluster.substr(0, 31));
}

TEST(GridStyles, ObjectsAndTableLimits) {
  StyleTable t;
  CellStyle s;
  s.fg = color::Palette{4};
  s.bg = Rgb{0, 0, 128};
  s.underline = s.strikethrough = s.bold = s.blink = true;
  EXPECT_EQ(t.intern(s), 1);
  // The default style gets no id and uses none up, so the next new style is 2. Interning the first
  // style again returns its old id.
  EXPECT_EQ(t.intern(CellStyle{}), std::nullopt);
  EXPECT_EQ(t.intern(bold()), 2);
  EXPECT_EQ(t.intern(s), 1);
  // Palette colours are written as a number under "fg" and RGB ones as a hex string under
  // "bg_rgb", where 128 becomes 80. The attributes come in a fixed order, whatever order the
  // fields were set in.
  EXPECT_EQ(codec::to_compact(t.styles()[0]),
            R"({"id":1,"fg":4,"bg_rgb":"#000080","attrs":["bold","underline","blink","strike"]})");
  EXPECT_EQ(codec::to_compact(t.styles()[1]), R"({"id":2,"attrs":["bold"]})");

  // A table made with false gives no ids, so the run keeps its text and loses only "s".
  StyleTable off(false);
  EXPECT_EQ(runs_text(cells("ab", bold()), 80, false, &off), R"([{"t":"ab"}])");
  EXPECT_TRUE(off.styles().empty());

  StyleTable full;
  for (std::uint32_t i = 0; i < StyleTable::kMaxStyles; ++i) {
    CellStyle c;
    // The counter is spread over red and green, so each turn makes a style not seen before and
    // fills one more place in the table.
    c.fg = Rgb{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0};
    c.bold = true;
    ASSERT_TRUE(full.intern(c));
  }
  // Plain bold has no foreground and so is not among the styles just added. A full table refuses
  // it with no id instead of reusing one.
  EXPECT_EQ(full.intern(bold()), std::nullopt);
}

TEST(GridRows, Equality) {
  auto base = cells("ab", bold()) + cells("c");
  // Blank cells at the end do not count as a difference, so rows of unequal length can be equal.
  EXPECT_TRUE(grid::rows_equal(base, base + blanks(7)));
  auto other = base;
  other[0].style.fg = Rgb{0, 0, 1};
  auto other2 = other;
  // Only the blue channel differs, by one, so the comparison has to look at the colour's value and
  // not just at whether one is set.
  other2[0].style.fg = Rgb{0, 0, 2};
  EXPECT_FALSE(grid::rows_equal(other, other2));
  EXPECT_FALSE(grid::rows_equal(base, cells("ab")));
}

TEST(GridHead, CursorAndPalette) {
  EXPECT_EQ(codec::to_compact(grid::cursor_object(std::nullopt)),
            R"({"x":0,"y":0,"shape":"block","visible":false,"blink":false})");
  EXPECT_EQ(codec::to_compact(grid::cursor_object(ViewCursor{3, 4, CursorShape::Bar, true, true})),
            R"({"x":3,"y":4,"shape":"bar","visible":true,"blink":true})");
  PaletteInput p;
  p.fg = {255, 0, 16};
  // The last index is set to show that the list holds all 256 entries in order.
  p.colors[255] = {1, 2, 3};
  auto o = grid::palette_object(p);
  EXPECT_EQ(o["fg"], "#ff0010");
  EXPECT_EQ(o["bg"], "#000000");
  EXPECT_EQ(o["colors"].size(), 256u);
  EXPECT_EQ(o["colors"][255], "#010203");
  // The cursor colour is optional: its key is left out until a value is set, while an unset
  // background is written as black.
  EXPECT_FALSE(o.contains("cursor"));
  p.cursor = Rgb{9, 9, 9};
  EXPECT_EQ(grid::palette_object(p)["cursor"], "#090909");
}

// The head is passed through as given, and its keys come out in the order they are set here.
Json head() {
  Json h = Json::object();
  h["kind"] = "snapshot";
  h["cols"] = 80;
  h["rows"] = 24;
  h["alt"] = false;
  return h;
}

TEST(GridParts, FrameWithoutRowsIsOnePart) {
  // A frame with no rows still needs one part to carry the head. The "lines" and "styles" keys are
  // then left out, not sent empty.
  auto parts = grid::frame_parts("t1", 5, head(), {}, {});
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(
      codec::to_compact(parts[0]),
      R"({"terminal_id":"t1","revision":5,"part":0,"parts":1,"head":{"kind":"snapshot","cols":80,"rows":24,"alt":false}})");
}

// Rebuilds rows from parts as a receiver does: each run at "x" or where the last ended.
std::map<int, std::string> reassemble(const std::vector<Json>& parts) {
  std::map<int, std::string> screen;
  // The column where each row's last run ended is kept across parts, so a row may continue in a
  // later part. Columns are counted in bytes here, which holds only while the text is ASCII.
  std::map<int, std::size_t> end;
  for (const auto& p : parts)
    for (const auto& line : p.value("lines", Json::array())) {
      int y = line["y"];
      auto& text = screen[y];
      for (const auto& run : line.value("runs", Json::array())) {
        std::size_t x = run.contains("x") ? run["x"].get<std::size_t>() : end[y];
        std::string t = run["t"];
        // Blanks are not sent, so the gap before a run is filled with spaces before its text is
        // written.
        if (text.size() < x) text.resize(x, ' ');
        text.replace(x, std::min(t.size(), text.size() - x), t);
        end[y] = x + t.size();
      }
    }
  return screen;
}

TEST(GridParts, LargeFramesSplitWithinTheLimitAndKeepStylesOnce) {
  // 16 rows of 2,000 columns, alternating styles per cell: each row is ~2000 runs,
  // far more than one part holds.
  std::vector<ViewRow> rows;
  // The fixed seed gives the same rows on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int y = 0; y < 16; ++y) {
    ViewRow row;
    for (int x = 0; x < 2000; ++x) {
      CellStyle s;
      s.fg = color::Palette{static_cast<std::uint8_t>(rng() % 3)};
      row.push_back(ViewCell{std::string(1, static_cast<char>('a' + rng() % 26)), s});
    }
    rows.push_back(std::move(row));
  }
  StyleTable table;
  std::vector<std::pair<std::int32_t, const ViewRow*>> refs;
  // The pointers are taken once `rows` is complete, since a later push_back could move the rows.
  // Subtracting 10 numbers them -10 to 5, which covers negative row numbers too.
  for (int y = 0; y < 16; ++y) refs.emplace_back(y - 10, &rows[y]);
  auto collected = grid::collect_rows(refs, 2000, table, false);
  auto parts = grid::frame_parts("t1", 9, head(), collected, table.styles());
  // At least three parts means there is one in the middle, neither first nor last.
  ASSERT_GT(parts.size(), 2u);

  std::set<int> style_ids;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i]["part"], i);
    EXPECT_EQ(parts[i]["parts"], parts.size());
    EXPECT_EQ(parts[i].contains("head"), i == 0);
    // Encoding the whole frame checks the real size, wrapper included, and not just the budget
    // `frame_parts` works with.
    auto bytes = HostFrame{ViewFrame{parts[i]}}.encode();
    ASSERT_TRUE(bytes) << "part " << i << " exceeds the frame limit";
    for (const auto& s : parts[i].value("styles", Json::array()))
      EXPECT_TRUE(style_ids.insert(s["id"].get<int>()).second) << "style sent twice";
  }
  // No id came twice, so equal counts mean that each style in the table was sent.
  EXPECT_EQ(style_ids.size(), table.styles().size());

  auto screen = reassemble(parts);
  for (int y = 0; y < 16; ++y) {
    std::string want;
    for (const auto& c : rows[y]) want += c.text;
    EXPECT_EQ(screen[y - 10], want) << y;
  }
}

TEST(GridParts, ContinuedRowCarriesX) {
  // One row whose runs overflow part 0: the first run of the next part has "x".
  ViewRow row;
  for (int x = 0; x < 12000; ++x) {
    CellStyle s;
    // Neighbouring cells always differ in style, so none of them join and the row makes 12,000
    // runs of one cell.
    s.bold = x % 2;
    row.push_back(ViewCell{"w", s});
  }
  StyleTable table;
  auto rr = grid::row_runs(0, row, 12000, table, false);
  ASSERT_TRUE(rr);
  auto parts = grid::frame_parts("t", 1, head(), {*rr}, table.styles());
  ASSERT_GE(parts.size(), 2u);
  const auto& first = parts[1]["lines"][0];
  EXPECT_EQ(first["y"], 0);
  // The run directly follows the last one of part 0, where "x" would normally be left out. A new
  // part has to name the column itself.
  EXPECT_TRUE(first["runs"][0].contains("x"));
  EXPECT_FALSE(parts[1].contains("styles"));  // both styles went in part 0
}

TEST(GridParts, JsonLengthIsTheCompactTextsLength) {
  // The part budget counts lengths instead of writing the text: every escape, number and
  // nesting must count as the serializer writes it, invalid UTF-8 as it is replaced.
  const Json cases[] = {
      Json::object(),
      Json::array(),
      nullptr,
      true,
      false,
      0,
      -1,
      std::int64_t{-9'223'372'036'854'775'807} - 1,
      std::uint64_t{18'446'744'073'709'551'615u},
      1.5,
      "",
      "plain text",
      std::string("quote\" back\\ \b\f\n\r\t ctl\x01\x1f del\x7f"),
      std::string("\0 nul", 5),
      "caf\u00e9 \u4e2d \U0001F600",
      std::string("bad \xff\xfe utf-8 \xe4\xb8"),
      Json{{"t", "ab\"c"}, {"x", 12}, {"s", 65535}, {"w", 2}},
      Json{{"y", -240}, {"runs", Json::array({Json{{"t", "x"}}, Json{{"t", "\x02"}}})}},
      Json{{"attrs", Json::array({"bold", "strike"})}, {"fg_rgb", "#0a0b0c"}, {"n", nullptr}},
  };
  // Both sides count bytes, not characters: `null` is 4 and an empty array is 2.
  for (const Json& j : cases)
    EXPECT_EQ(grid::json_length(j), codec::to_compact(j).size()) << codec::to_compact(j);
}

}  // namespace
}  // namespace korvik::link
