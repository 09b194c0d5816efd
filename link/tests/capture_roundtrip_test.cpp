// Random screens and edits through capture, the frame codec and the test phone's own
// reassembly: after every frame the phone shows exactly the screen.
#include <gtest/gtest.h>

#include <random>

#include "link/capture.h"
#include "link/codec.h"
#include "link/tests/view_fixtures.h"
#include "testing/test_phone.h"

namespace korvik::link {
namespace {

using testing::PhoneCell;
using testing::PhoneJson;
using testing::PhoneRow;

// The style object a phone should see, written here from the wire rules.
PhoneJson expected_style(const CellStyle& s) {
  // A default style is null on the wire rather than an empty object, and expected_screen tells an
  // unstyled cell by that null.
  if (s.is_default()) return nullptr;
  PhoneJson o = PhoneJson::object();
  // Each colour sets at most one of its two keys. A CellColor that holds neither a palette index
  // nor an RGB value sets none.
  auto colour = [&](const CellColor& c, const char* index_key, const char* rgb_key) {
    if (auto* p = std::get_if<color::Palette>(&c)) o[index_key] = p->index;
    if (auto* rgb = std::get_if<Rgb>(&c)) {
      // The "#", six hex digits and the closing NUL fill exactly 8 bytes.
      char buf[8];
      std::snprintf(buf, sizeof buf, "#%02x%02x%02x", rgb->r, rgb->g, rgb->b);
      o[rgb_key] = buf;
    }
  };
  colour(s.fg, "fg", "fg_rgb");
  colour(s.bg, "bg", "bg_rgb");
  PhoneJson attrs = PhoneJson::array();
  if (s.bold) attrs.push_back("bold");
  if (s.italic) attrs.push_back("italic");
  if (s.underline) attrs.push_back("underline");
  if (s.inverse) attrs.push_back("inverse");
  if (!attrs.empty()) o["attrs"] = attrs;
  return o;
}

// Starts from default cells, so what the grid does not hold is expected as blank, and what lies
// beyond rows and cols is ignored.
std::vector<PhoneRow> expected_screen(const ViewSnapshot& s) {
  std::vector<PhoneRow> out(s.rows, PhoneRow(s.cols));
  for (std::size_t y = 0; y < s.grid.size() && y < s.rows; ++y)
    for (std::size_t x = 0; x < s.grid[y].size() && x < s.cols; ++x) {
      const ViewCell& c = s.grid[y][x];
      if (c.spacer) {
        out[y][x] = PhoneCell{"", nullptr, 1, true};
        continue;
      }
      PhoneJson style = expected_style(c.style);
      std::string text = c.text;
      // An unstyled blank may be "" or " " in the grid, and both count as "". With a style the
      // blank is visible, so the next line makes it a space.
      if (style.is_null() && (text == " " || text.empty()) && !c.wide) text.clear();
      if (!style.is_null() && text.empty()) text = " ";
      out[y][x] = PhoneCell{text, style, c.wide ? 2 : 1, false};
    }
  return out;
}

// Random choices go through pick and the one rng_, so a seed gives the same run again. One more
// pick anywhere shifts the choices that come after it.
class Screens {
 public:
  explicit Screens(unsigned seed) : rng_(seed) {}

  CellStyle style() {
    CellStyle s;
    switch (pick(6)) {
      case 0:
        s.bold = true;
        break;
      case 1:
        s.fg = color::Palette{static_cast<std::uint8_t>(pick(256))};
        break;
      case 2:
        s.bg = Rgb{static_cast<std::uint8_t>(pick(256)), 7, static_cast<std::uint8_t>(pick(3))};
        s.italic = true;
        break;
      case 3:
        s.underline = s.inverse = true;
        break;
      default:
        break;  // default, most often
    }
    return s;
  }
  ViewRow row(std::uint16_t cols) {
    ViewRow r;
    const std::size_t len = pick(cols + 1);
    while (r.size() < len) {
      const unsigned kind = pick(20);
      // With 20 columns a pair can start at size 17 at the latest and ends at 19, so it never
      // passes the edge. Without that room, kind 0 falls through to the blank branch.
      if (kind == 0 && r.size() + 2 < cols) {  // a wide character and its spacer
        r.push_back(ViewCell{"\xe4\xb8\x80", style(), true, false});
        r.push_back(ViewCell{"", {}, false, true});
      } else if (kind == 1) {
        r.push_back(ViewCell{"e\xcc\x81", style(), false, false});  // e and a combining mark
      } else if (kind < 8) {
        r.push_back(ViewCell{pick(2) ? " " : "", {}, false, false});  // blank
      } else {
        r.push_back(
            ViewCell{std::string(1, static_cast<char>('a' + pick(26))), style(), false, false});
      }
    }
    while (r.size() > cols) r.pop_back();
    if (!r.empty() && r.back().wide) r.back() = ViewCell{"z", {}, false, false};
    return r;
  }
  ViewSnapshot first() {
    auto s =
        screen(static_cast<std::uint16_t>(20 + pick(60)), static_cast<std::uint16_t>(5 + pick(15)));
    for (int y = 0; y < s.rows; ++y) s.grid.push_back(row(s.cols));
    return s;
  }
  void edit(ViewSnapshot& s) {
    switch (pick(6)) {
      case 0: {  // output scrolls a few rows
        // k runs from 1 to rows. At k == rows the whole screen is replaced.
        const unsigned k = 1 + pick(s.rows);
        s.grid.erase(s.grid.begin(), s.grid.begin() + std::min<std::size_t>(k, s.grid.size()));
        while (s.grid.size() < s.rows) s.grid.push_back(row(s.cols));
        // The history must grow by the same k, since that growth is how capture learns of a
        // scroll.
        s.history_rows += k;
        break;
      }
      case 1:
        s.cursor->x = static_cast<std::uint16_t>(pick(s.cols));
        break;
      case 2:
        // Flipping the lowest bit makes the entry differ whatever its value was.
        s.palette[pick(256)].r ^= 1;
        break;  // a snapshot follows
      case 3:
        break;  // unchanged
      default:
        for (unsigned n = 1 + pick(4); n > 0; --n) s.grid[pick(s.rows)] = row(s.cols);
    }
  }

 private:
  // Gives 0 to n - 1. For n == 0 the bound n - 1 would wrap to the largest unsigned value, hence
  // the early 0.
  unsigned pick(unsigned n) {
    return n == 0 ? 0 : std::uniform_int_distribution<unsigned>(0, n - 1)(rng_);
  }
  std::mt19937 rng_;
};

TEST(CaptureRoundTrip, PhoneShowsEveryScreen) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    Screens gen(seed);
    // The capture state and the phone live through the 20 steps, so an error in one delta also
    // shows in later screens.
    CaptureState st;
    testing::PhoneScreen phone;
    ViewSnapshot s = gen.first();
    for (int step = 0; step < 20; ++step) {
      for (auto& part : view::capture(st, "t1", s, {})) {
        auto text = HostFrame{ViewFrame{std::move(part)}}.encode();
        ASSERT_TRUE(text);
        phone.take(PhoneJson::parse(*text));
      }
      ASSERT_TRUE(phone.errors.empty()) << "seed " << seed << ": " << phone.errors[0];
      // Sizes are asserted first because the loops below index the phone's screen by the
      // snapshot's rows and cols.
      ASSERT_EQ(phone.cols, s.cols);
      ASSERT_EQ(phone.rows, s.rows);
      auto want = expected_screen(s);
      for (int y = 0; y < s.rows; ++y)
        for (int x = 0; x < s.cols; ++x)
          ASSERT_EQ(phone.screen[y][x], want[y][x])
              << "seed " << seed << " step " << step << " at " << x << "," << y << ": phone "
              << phone.screen[y][x].text << phone.screen[y][x].style.dump() << " want "
              << want[y][x].text << want[y][x].style.dump();
      EXPECT_EQ(phone.revision, st.revision);
      // The edit comes after the checks, so step 0 tests the very first snapshot.
      gen.edit(s);
    }
  }
}

}  // namespace
}  // namespace korvik::link
