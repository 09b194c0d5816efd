// The style table and the pen against plain models: interning, references and
// collections against a map of live styles, SGR against a straightforward
// reading of the parameters, and cell styles through a churning scrollback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/vt/terminal.h"

using namespace korvik::vt;

namespace style_test {

Style random_style(std::mt19937& rng, int variety) {
  Style s;
  int k = static_cast<int>(rng() % static_cast<unsigned>(variety));
  s.fg = Color::direct({static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8), 7});
  // Most with a background too, which the table holds; the rest fit in their ids.
  if (rng() % 4 != 0) s.bg = Color::palette(static_cast<uint8_t>(rng() % 3));
  if (rng() % 5 == 0) s.flags = kBold;
  return s;
}

struct Model {
  StyleId id;
  uint32_t refs = 0;
};

struct ByBytes {
  bool operator()(const Style& a, const Style& b) const {
    return std::memcmp(&a, &b, sizeof a) < 0;
  }
};

// SGR as one plain loop over the parameters, the meaning of each spelled out.
void plain_sgr(Style& pen, const Sequence& s) {
  auto reset = [&] {
    uint32_t link = pen.hyperlink;
    pen = Style{};
    pen.hyperlink = link;
  };
  if (s.count == 0) reset();
  auto clamp8 = [](uint16_t v) { return static_cast<uint8_t>(std::min<uint16_t>(v, 255)); };
  size_t i = 0;
  while (i < s.count) {
    const uint16_t p = s.params[i];
    size_t end = i + 1;  // past the sub-parameters
    while (end < s.count && s.is_sub(end)) ++end;
    size_t next = end;
    if (p == 38 || p == 48 || p == 58) {
      std::optional<Color> col;
      if (end > i + 1) {
        size_t n = end - i - 1;
        if (s.params[i + 1] == 5 && n >= 2) col = Color::palette(clamp8(s.params[i + 2]));
        if (s.params[i + 1] == 2 && n >= 4) {
          size_t o = n >= 5 ? i + 3 : i + 2;
          col = Color::direct(
              {clamp8(s.params[o]), clamp8(s.params[o + 1]), clamp8(s.params[o + 2])});
        }
      } else if (i + 2 < s.count && s.params[i + 1] == 5) {
        col = Color::palette(clamp8(s.params[i + 2]));
        next = i + 3;
      } else if (i + 4 < s.count && s.params[i + 1] == 2) {
        col = Color::direct(
            {clamp8(s.params[i + 2]), clamp8(s.params[i + 3]), clamp8(s.params[i + 4])});
        next = i + 5;
      } else {
        next = s.count;  // a broken colour ends the sequence
      }
      if (col) (p == 38 ? pen.fg : p == 48 ? pen.bg : pen.ul) = *col;
    } else if (p == 0) {
      reset();
    } else if (p == 1) {
      pen.flags |= kBold;
    } else if (p == 2) {
      pen.flags |= kFaint;
    } else if (p == 3) {
      pen.flags |= kItalic;
    } else if (p == 4) {
      pen.underline = end > i + 1 ? (s.params[i + 1] <= 5 ? s.params[i + 1] : 1) : 1;
    } else if (p == 5 || p == 6) {
      pen.flags |= kBlink;
    } else if (p == 7) {
      pen.flags |= kInverse;
    } else if (p == 8) {
      pen.flags |= kInvisible;
    } else if (p == 9) {
      pen.flags |= kStrike;
    } else if (p == 21) {
      pen.underline = 2;
    } else if (p == 22) {
      pen.flags &= static_cast<uint16_t>(~(kBold | kFaint));
    } else if (p == 23) {
      pen.flags &= static_cast<uint16_t>(~kItalic);
    } else if (p == 24) {
      pen.underline = 0;
    } else if (p == 25) {
      pen.flags &= static_cast<uint16_t>(~kBlink);
    } else if (p == 27) {
      pen.flags &= static_cast<uint16_t>(~kInverse);
    } else if (p == 28) {
      pen.flags &= static_cast<uint16_t>(~kInvisible);
    } else if (p == 29) {
      pen.flags &= static_cast<uint16_t>(~kStrike);
    } else if (p == 39) {
      pen.fg = Color{};
    } else if (p == 49) {
      pen.bg = Color{};
    } else if (p == 53) {
      pen.flags |= kOverline;
    } else if (p == 55) {
      pen.flags &= static_cast<uint16_t>(~kOverline);
    } else if (p == 59) {
      pen.ul = Color{};
    } else if (p >= 30 && p <= 37) {
      pen.fg = Color::palette(static_cast<uint8_t>(p - 30));
    } else if (p >= 40 && p <= 47) {
      pen.bg = Color::palette(static_cast<uint8_t>(p - 40));
    } else if (p >= 90 && p <= 97) {
      pen.fg = Color::palette(static_cast<uint8_t>(p - 82));
    } else if (p >= 100 && p <= 107) {
      pen.bg = Color::palette(static_cast<uint8_t>(p - 92));
    }
    i = next;
  }
}

// Keeps the SGR sequences a parser produces.
struct SgrRecorder {
  std::vector<Sequence> seqs;
  void print_ascii(const uint8_t*, size_t, const uint8_t*) {}
  void print(uint32_t) {}
  void print_run(const uint32_t*, size_t) {}
  void execute(uint8_t) {}
  void esc_dispatch(const Sequence&) {}
  void csi_dispatch(const Sequence& s) { seqs.push_back(s); }
  void string_dispatch(StringKind, const Sequence&, std::string_view) {}
};

}  // namespace style_test

using namespace style_test;

TEST(StyleTable, RandomInternsReferencesAndCollectionsMatchAModel) {
  // Enough styles to grow the hash table several times and to free long
  // probe chains out of order.
  StyleTable t;
  std::map<Style, Model, ByBytes> live;
  std::set<StyleId> ids{0};
  std::mt19937 rng(5);
  auto check_all = [&] {
    uint64_t referenced = 0, tabled = 0;
    for (auto& [s, m] : live) {
      ASSERT_EQ(t.get(m.id), s);
      ASSERT_EQ(t.intern(s), m.id) << "a live style keeps its id";
      ASSERT_EQ(StyleTable::is_inline(m.id), s.bg.kind == Color::Default);
      tabled += !StyleTable::is_inline(m.id);
      referenced += m.refs > 0 && !StyleTable::is_inline(m.id);
    }
    ASSERT_EQ(t.size(), tabled + 1);
    EXPECT_EQ(t.scrollback_bytes(), referenced * StyleTable::kStyleBytes);
  };
  for (int round = 0; round < 6; ++round) {
    const int variety = round % 2 ? 300 : 20000;
    for (int op = 0; op < 6000; ++op) {
      if (rng() % 3 != 0 || live.empty()) {
        Style s = random_style(rng, variety);
        StyleId id = t.intern(s);
        auto it = live.find(s);
        if (it != live.end()) {
          ASSERT_EQ(id, it->second.id);
        } else {
          ASSERT_TRUE(ids.insert(id).second) << "a new style gets an id of its own";
          live.emplace(s, Model{id});
        }
        continue;
      }
      auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
      if (it->second.refs > 0 && rng() % 2) {
        --it->second.refs;
        t.unref(it->second.id);
      } else {
        ++it->second.refs;
        t.ref(it->second.id);
      }
    }
    check_all();
    // A collection keeps what is referenced or marked (on screen) and frees the rest.
    t.begin_mark();
    std::vector<Style> gone;
    for (auto& [s, m] : live) {
      bool on_screen = rng() % 4 == 0;
      if (on_screen) t.mark(m.id);
      if (m.refs == 0 && !on_screen && !StyleTable::is_inline(m.id)) gone.push_back(s);
    }
    t.sweep();
    for (auto& s : gone) {
      ids.erase(live[s].id);
      live.erase(s);
    }
    check_all();
  }
}

TEST(StyleTable, StylesHeldInTheirIdsReadBackAndKeepIdentity) {
  auto style = [](Color fg, Color bg, uint16_t flags, uint8_t underline = 0) {
    Style s;
    s.fg = fg;
    s.bg = bg;
    s.flags = flags;
    s.underline = underline;
    return s;
  };
  const Color none{}, p0 = Color::palette(0), p255 = Color::palette(255),
                      black = Color::direct({0, 0, 0}), rgb = Color::direct({255, 0, 1});
  const uint16_t five = kBold | kItalic | kFaint | kBlink | kInverse;
  Style ul_colour = style(p0, none, 0, 1), linked = style(p0, none, 0);
  ul_colour.ul = Color::palette(3);
  linked.hyperlink = 1;
  const struct {
    Style s;
    bool in_id;
  } cases[] = {
      {style(p0, none, 0), true},
      {style(p255, p255, 0xff, 5), true},
      {style(none, p0, 0), true},
      {style(none, none, kBold), true},
      {style(none, none, 0, 3), true},
      {style(rgb, none, five), true},
      {style(black, none, 0), true},
      {style(none, black, kBold), true},
      {style(rgb, none, kInvisible), false},
      {style(rgb, none, 0, 1), false},
      {style(rgb, black, 0), false},
      {style(rgb, p0, 0), false},
      {style(p0, rgb, 0), false},
      {ul_colour, false},
      {linked, false},
  };
  StyleTable t;
  std::set<StyleId> tabled;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const StyleId id = t.intern(cases[i].s);
    if (!cases[i].in_id) tabled.insert(id);
    EXPECT_NE(id, 0u) << i;
    EXPECT_EQ(StyleTable::is_inline(id), cases[i].in_id) << i;
    EXPECT_EQ(t.get(id), cases[i].s) << i;
    EXPECT_EQ(t.intern(cases[i].s), id) << i;
  }
  EXPECT_EQ(t.intern(Style{}), 0u);
  // Random styles over a small range of values: equal ids exactly for equal
  // styles, whichever way each is held, and the table holds only the rest.
  std::mt19937 rng(41);
  auto colour = [&] {
    switch (rng() % 3) {
      case 0:
        return none;
      case 1:
        return Color::palette(static_cast<uint8_t>(rng() % 4 * 85));
      default:
        return Color::direct(
            {static_cast<uint8_t>(rng() % 2 * 255), 0, static_cast<uint8_t>(rng() % 3)});
    }
  };
  std::map<Style, StyleId, ByBytes> by_style;
  std::map<StyleId, Style> by_id;
  for (int i = 0; i < 20000; ++i) {
    Style s =
        style(colour(), colour(), static_cast<uint16_t>(rng() % 4 == 0 ? rng() & 0xff : rng() & 3),
              static_cast<uint8_t>(rng() % 5 == 0 ? rng() % 6 : 0));
    if (rng() % 8 == 0) s.ul = colour();
    const StyleId id = t.intern(s);
    ASSERT_EQ(by_style.emplace(s, id).first->second, id);
    auto jt = by_id.emplace(id, s).first;
    ASSERT_EQ(jt->second, s) << "two styles share id " << id;
    ASSERT_EQ(t.get(id), s);
    if (id != 0 && !StyleTable::is_inline(id)) tabled.insert(id);
  }
  EXPECT_EQ(t.size(), tabled.size() + 1);
  EXPECT_GT(tabled.size(), 100u);
  EXPECT_GT(by_id.size() - tabled.size(), 1000u) << "styles held in their ids";
}

TEST(StyleTable, OneFormPacksAgreeWithPackForAPenJustGivenAColour) {
  // Pens of every kind of colour, the flags and underlines near the forms'
  // limits, some with an underline colour or a link, then given one palette
  // or direct colour on either ground, as a lone colour SGR does: the one
  // form such a pen can take gives pack()'s id, 0 where pack gives 0.
  std::mt19937 rng(57);
  auto colour = [&](unsigned kind) {
    const auto b = [&] { return static_cast<uint8_t>(rng() % 3 == 0 ? rng() % 2 * 255 : rng()); };
    return kind == 0 ? Color{} : kind == 1 ? Color::palette(b()) : Color::direct({b(), b(), b()});
  };
  static const uint16_t kFlags[] = {0, kBold, kInverse, 31, 32, kStrike, 0xff, 0x100};
  size_t fit[3] = {};
  for (int i = 0; i < 200000; ++i) {
    Style s;
    s.fg = colour(rng() % 3);
    s.bg = colour(rng() % 3);
    s.flags = kFlags[rng() % std::size(kFlags)];
    s.underline = static_cast<uint8_t>(rng() % 3 == 0 ? rng() % 9 : 0);
    if (rng() % 16 == 0) s.ul = colour(1 + rng() % 2);
    if (rng() % 16 == 0) s.hyperlink = 1 + rng() % 3;
    const bool bg = rng() % 2, direct = rng() % 2;
    (bg ? s.bg : s.fg) = colour(direct ? 2 : 1);
    const StyleId want = StyleTable::pack(s),
                  got = !direct ? inline_style::pack_form0(s.word(0), s.word(1), s.word(2))
                        : bg    ? inline_style::pack_form2(s.word(0), s.word(1), s.word(2))
                                : inline_style::pack_form1(s.word(0), s.word(1), s.word(2));
    ASSERT_EQ(got, want) << i << " bg " << bg << " direct " << direct;
    fit[!direct ? 0 : bg ? 2 : 1] += want != 0;
  }
  for (size_t n : fit) EXPECT_GT(n, 2000u) << "each form is met";
}

TEST(Sgr, RandomSequencesMatchAPlainReading) {
  // Parameters from the values SGR knows, with both separators, empty and
  // oversized parameters and more of them than a sequence keeps; each
  // sequence cut at random points.
  const char* values[] = {"0",  "1",  "2",  "3",   "4",     "5",     "6",  "7",   "8",   "9",
                          "21", "22", "23", "24",  "25",    "27",    "28", "29",  "31",  "37",
                          "38", "38", "38", "39",  "41",    "48",    "48", "49",  "53",  "55",
                          "58", "59", "92", "97",  "103",   "2",     "5",  "255", "256", "",
                          "",   "12", "99", "300", "65535", "99999", "007"};
  std::mt19937 rng(17);
  Terminal t(40, 3, 0);
  Style pen;
  for (int round = 0; round < 3000; ++round) {
    std::string seq = "\x1b[";
    size_t n = rng() % (round % 10 == 0 ? 40 : 8);
    for (size_t i = 0; i < n; ++i) {
      if (i) seq += rng() % 5 == 0 ? ":" : ";";
      seq += values[rng() % std::size(values)];
    }
    seq += "m";
    SgrRecorder rec;
    Parser p;
    p.feed(rec, reinterpret_cast<const uint8_t*>(seq.data()), seq.size());
    ASSERT_EQ(rec.seqs.size(), 1u) << seq;
    plain_sgr(pen, rec.seqs[0]);
    seq += "x";
    for (size_t off = 0; off < seq.size();) {
      size_t k = std::min(seq.size() - off, size_t{1} + rng() % 12);
      t.write(std::string_view(seq).substr(off, k));
      off += k;
    }
    const Cursor& c = t.screen().cursor;
    ASSERT_EQ(c.pen, pen) << round << ": " << seq.substr(1);
    const Cell& cell = t.screen().active(c.y).cells[c.x - 1];
    ASSERT_EQ(t.style_of(t.screen().active(c.y), cell.style), pen) << round;
    if (c.x > 30) t.write("\r\n");
  }
}

TEST(Sgr, CellStylesSurviveAChurningScrollback) {
  // Lines of runs of fresh direct colours (a new style almost every run) in
  // a small scrollback, once with a hyperlink on every pen (the table holds
  // those: rows leave and drop their references, collections free styles
  // and their ids are reused) and once without (two-colour pens are kept by
  // their rows). Every row still kept, and the screen, must show the colours
  // it was written with, whatever the chunking; the runs start at every
  // offset within a row.
  constexpr uint16_t kCols = 23;
  for (const bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "linked" : "row styles");
    std::mt19937 rng(9);
    std::string in = linked ? "\x1b]8;;http://h/\x1b\\" : "";
    std::vector<std::vector<Style>> want;  // per line, per cell, without the link
    Style pen;
    for (int line = 0; line < 30000; ++line) {
      std::vector<Style> cells;
      while (cells.size() < kCols - 1) {
        switch (rng() % 5) {
          case 0:
            in += "\x1b[0m";
            pen = Style{};
            break;
          case 1:
            in += "\x1b[1m";
            pen.flags |= kBold;
            break;
          default: {
            Rgb c{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                  static_cast<uint8_t>(rng())};
            in += "\x1b[38;2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" +
                  std::to_string(c.b) + "m";
            pen.fg = Color::direct(c);
            // A background as well makes a style that fits no id.
            if (rng() % 2) {
              in += "\x1b[48;2;" + std::to_string(c.g) + ";1;2m";
              pen.bg = Color::direct({c.g, 1, 2});
            }
          }
        }
        size_t n = std::min<size_t>(1 + rng() % 6, kCols - 1 - cells.size());
        for (size_t i = 0; i < n; ++i) {
          in.push_back(static_cast<char>('a' + rng() % 26));
          cells.push_back(pen);
        }
      }
      in += "\r\n";
      want.push_back(std::move(cells));
    }
    Terminal t(kCols, 4, 150'000);
    for (size_t off = 0; off < in.size();) {
      size_t k = std::min(in.size() - off, size_t{1} + rng() % 3000);
      t.write(std::string_view(in).substr(off, k));
      off += k;
    }
    const Screen& s = t.screen();
    ASSERT_GT(s.dropped(), 10000u) << "rows must have left the scrollback";
    ASSERT_GT(s.scrollback(), 100u);
    for (size_t i = 0; i + 1 < s.total(); ++i) {
      const uint64_t line = s.dropped() + i;
      const Row& r = s.line(i);
      for (uint16_t x = 0; x < kCols - 1; ++x) {
        Style got = t.style_of(r, r.cells[x].style);
        ASSERT_EQ(got.hyperlink != 0, linked) << "line " << line << " x " << x;
        got.hyperlink = 0;
        ASSERT_EQ(got, want[line][x]) << "line " << line << " x " << x;
      }
    }
    // Each table style the scrollback shows is counted once (a run it missed
    // would leave it unreferenced, free to go); row styles cost the table nothing.
    std::set<StyleId> held;
    for (size_t i = 0; i < s.scrollback(); ++i)
      for (size_t x = 0; x < s.line(i).cells.size(); ++x)
        if (StyleId id = s.line(i).cells[x].style; StyleTable::is_tabled(id)) held.insert(id);
    if (linked)
      ASSERT_GT(held.size(), 100u) << "the table must hold the linked styles";
    else
      ASSERT_EQ(t.styles().size(), 1u) << "only the default style";
    EXPECT_EQ(t.styles().scrollback_bytes(),
              held.size() * StyleTable::kStyleBytes + (linked ? 64 + 9 : 0));
    EXPECT_LE(t.styles().size(), 3 * StyleTable::kMinCollect);
    if (!linked) continue;
    // The same style interned again finds the id the oldest row holds.
    for (uint16_t x : {0, kCols / 2, kCols - 2}) {
      const Style& oldest = want[s.dropped()][x];
      std::string again = "\x1b[0m";
      if (oldest.flags & kBold) again += "\x1b[1m";
      for (auto [col, lead] : {std::pair{oldest.fg, "38"}, std::pair{oldest.bg, "48"}})
        if (col.kind == Color::Direct)
          again += "\x1b[" + std::string(lead) + ";2;" + std::to_string(col.rgb.r) + ";" +
                   std::to_string(col.rgb.g) + ";" + std::to_string(col.rgb.b) + "m";
      t.write(again + "z");
      const Cursor& c = s.cursor;
      EXPECT_EQ(s.active(c.y).cells[c.x - 1].style, s.line(0).cells[x].style) << x;
    }
  }
}

TEST(Sgr, DenseColourMixReadsBackThroughAChurningScrollback) {
  // A colour change every few characters, as highlighters send it: 256-colour
  // and direct colours for either ground, attributes set and cleared alone or
  // before a colour, resets, sometimes two sequences before a character (the
  // first pen is never printed with). Cut into chunks of any size, so some
  // sequences go through the state machine. The reference pen is a plain
  // reading of each sequence; every kept row must show its pens.
  constexpr uint16_t kCols = 31;
  std::mt19937 rng(23);
  auto num = [&](unsigned n) { return std::to_string(rng() % n); };
  auto rgb = [&] {
    std::string r = num(256);
    r += ";" + num(256);
    return r + ";" + num(256);
  };
  const char* attrs[] = {"1", "2", "3", "4", "7", "9", "22", "23", "24", "27"};
  auto sgr = [&] {
    switch (rng() % 9) {
      case 0:
        return "38;5;" + num(256);
      case 1:
        return "48;5;" + num(256);
      case 2:
        return "38;2;" + rgb();
      case 3:
        return "48;2;" + rgb();
      case 4:
        return std::string(attrs[rng() % std::size(attrs)]);
      case 5:
        return std::string(attrs[rng() % std::size(attrs)]) + ";38;5;" + num(256);
      case 6:
        return "0;" + std::string(attrs[rng() % std::size(attrs)]) + ";48;2;" + rgb();
      case 7:
        return std::to_string(30 + rng() % 8 + 60 * (rng() % 2));
      default:
        return std::string("0");
    }
  };
  std::string in;
  std::vector<std::vector<Style>> want;  // per line, per cell
  Style pen;
  for (int line = 0; line < 20000; ++line) {
    std::vector<Style> cells;
    while (cells.size() < kCols - 1) {
      for (unsigned k = rng() % 5 == 0 ? 2 : 1; k > 0; --k) {
        const std::string seq = "\x1b[" + sgr() + "m";
        SgrRecorder rec;
        Parser p;
        p.feed(rec, reinterpret_cast<const uint8_t*>(seq.data()), seq.size());
        plain_sgr(pen, rec.seqs.at(0));
        in += seq;
      }
      const size_t n = std::min<size_t>(2 + rng() % 5, kCols - 1 - cells.size());
      for (size_t i = 0; i < n; ++i) {
        in.push_back(static_cast<char>('!' + rng() % 94));
        cells.push_back(pen);
      }
    }
    in += "\r\n";
    want.push_back(std::move(cells));
  }
  Terminal t(kCols, 5, 120'000);
  for (size_t off = 0; off < in.size();) {
    const size_t k = std::min(in.size() - off, size_t{1} + rng() % (rng() % 4 ? 4000 : 20));
    t.write(std::string_view(in).substr(off, k));
    off += k;
  }
  const Screen& s = t.screen();
  ASSERT_GT(s.dropped(), 5000u) << "rows must have left the scrollback";
  size_t own = 0;
  for (size_t i = 0; i + 1 < s.total(); ++i) {
    const uint64_t line = s.dropped() + i;
    const Row& r = s.line(i);
    for (uint16_t x = 0; x < kCols - 1; ++x) {
      const StyleId id = r.cells[x].style;
      ASSERT_EQ(t.style_of(r, id), want[line][x]) << "line " << line << " x " << x;
      own += row_style::is(id);
    }
    // A row's list holds no more than its runs need.
    ASSERT_LE(r.styles.size(), kCols) << "line " << line;
  }
  ASSERT_GT(own, 1000u) << "the rows must keep some of the styles";
  EXPECT_EQ(t.styles().size(), 1u) << "nothing in the table but the default style";
  EXPECT_EQ(t.styles().scrollback_bytes(), 0u);
}

TEST(Sgr, WholeSequencesMatchTheStateMachine) {
  // SGR read straight from the chunk (with a memo of repeated sequences)
  // against the state machine, which a byte at a time always takes: every
  // cell's style and the pen must agree, whatever the chunking. The
  // sequences mix the forms that may be read directly with malformed ones
  // (colons, markers, other finals, controls, long numbers, too many
  // parameters) and repeat some from a small pool.
  const char* values[] = {"0",  "1",  "3",  "4",   "7",     "9",     "22",  "24",   "31",
                          "37", "38", "38", "38",  "39",    "41",    "48",  "48",   "49",
                          "58", "59", "92", "103", "5",     "5",     "2",   "2",    "255",
                          "",   "",   "12", "300", "65535", "65536", "007", "1234", "99999"};
  const char* finals[] = {"m", "m", "m", "m", "m", "m", " m", "H", "\x01m", "$m"};
  std::mt19937 rng(23);
  auto sequence = [&] {
    std::string seq = "\x1b[";
    if (rng() % 16 == 0) seq += "?>"[rng() % 2];
    size_t n = rng() % (rng() % 12 == 0 ? 40 : 7);
    for (size_t i = 0; i < n; ++i) {
      if (i) seq += rng() % 12 == 0 ? ":" : ";";
      seq += values[rng() % std::size(values)];
    }
    if (rng() % 4 == 0) {
      // A colour alone or after up to four attributes (read on from them).
      static const char* attrs[] = {"0;", "1;", "3;", "22;", "31;", "103;", ";"};
      std::string head = "\x1b[";
      for (size_t i = 0, k = rng() % 3 == 0 ? rng() % 5 : 0; i < k; ++i)
        head += attrs[rng() % std::size(attrs)];
      seq = head + std::string(rng() % 2 ? "3" : "4") + "8;" +
            (rng() % 2 ? "5;" + std::to_string(rng() % 300)
                       : "2;" + std::to_string(rng() % 300) + ";" + std::to_string(rng() % 256) +
                             ";" + std::to_string(rng() % 256));
    }
    if (rng() % 16 == 0) {
      // One byte off a lone colour's first five ("38;5;", "48;2;"), which are
      // told apart from others by a test on their bytes together.
      static const char* near[] = {"08;5;1",     "18;5;1",  "28;5;1", "78;5;1", "38;0;1",
                                   "38;1;1",     "38;3;1",  "48;4;1", "48;6;1", "38;7;1",
                                   "58;5;1",     "38;5:1",  "3;5;1",  "31;5;1", "48;2;1;2",
                                   "47;2;1;2;3", "38;25;1", "48;;1"};
      seq = std::string("\x1b[") + near[rng() % std::size(near)];
    }
    if (rng() % 16 == 0) {
      // Around the most parameters a sequence keeps, the last ones visible.
      seq = "\x1b[";
      for (size_t i = 0, n = 29 + rng() % 6; i < n; ++i) seq += "0;";
      seq += std::to_string(1 + rng() % 9) + ";3" + std::to_string(rng() % 8);
    }
    return seq + finals[rng() % std::size(finals)];
  };
  std::vector<std::string> pool;
  for (int i = 0; i < 40; ++i) pool.push_back(sequence());
  for (int round = 0; round < 6; ++round) {
    std::string in;
    for (int k = 0; k < 3000; ++k) {
      in += rng() % 2 ? pool[rng() % pool.size()] : sequence();
      in.append(rng() % 4, static_cast<char>('a' + rng() % 26));
      if (rng() % 40 == 0) in += "\r\n";
      // Links, which a reset keeps and the table holds.
      if (rng() % 30 == 0) in += "\x1b]8;;http://h/" + std::to_string(rng() % 3) + "\x1b\\";
      if (rng() % 60 == 0) in += "\x1b]8;;\x1b\\";
    }
    Terminal whole(60, 8, 50'000'000), split(60, 8, 50'000'000);
    // Round 0 in one write; later rounds cut at random, some into long chunks.
    for (size_t off = 0; off < in.size();) {
      size_t k = round == 0 ? in.size() : size_t{1} + rng() % (round % 2 ? 64 : 4096);
      k = std::min(k, in.size() - off);
      whole.write(std::string_view(in).substr(off, k));
      off += k;
    }
    for (char c : in) split.write(std::string_view(&c, 1));
    ASSERT_EQ(whole.screen().cursor.pen, split.screen().cursor.pen) << round;
    ASSERT_EQ(whole.screen().total(), split.screen().total());
    for (size_t i = 0; i < whole.screen().total(); ++i) {
      const Row &a = whole.screen().line(i), &b = split.screen().line(i);
      for (uint16_t x = 0; x < 60; ++x) {
        ASSERT_EQ(whole.style_of(a, a.cells[x].style), split.style_of(b, b.cells[x].style))
            << "round " << round << " line " << i << " x " << x;
        // A style held in its id has that id whichever way it was read.
        if (StyleTable::is_inline(a.cells[x].style) || StyleTable::is_inline(b.cells[x].style)) {
          ASSERT_EQ(a.cells[x].style, b.cells[x].style)
              << "round " << round << " line " << i << " x " << x;
        }
      }
    }
  }
}
