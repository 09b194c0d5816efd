// The C surface as the binding layer drives it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/vt/ghostty_vt.h"

namespace {

// Owns one terminal for a test and gathers in `replies` what it writes back. The object's own
// address is the callback's user data, so a Term must stay where it was built: a copy would free
// the same handle twice and leave replies going to the first object.
struct Term {
  KvtTerminal t = nullptr;
  std::string replies;
  Term(uint16_t cols, uint16_t rows, uint64_t sb = 100000) {
    GhosttyTerminalOptions o{cols, rows, sb};
    EXPECT_EQ(kvt_terminal_new(nullptr, &o, &t), KVT_SUCCESS);
    kvt_terminal_set(t, KVT_OPT_USERDATA, this);
    kvt_terminal_set(t, KVT_OPT_WRITE_FN, reinterpret_cast<const void*>(&Term::on_reply));
  }
  ~Term() {
    // The callback is cleared first, so nothing sent during the free can reach an object that is
    // being destroyed.
    kvt_terminal_set(t, KVT_OPT_WRITE_FN, nullptr);
    kvt_terminal_free(t);
  }
  static void on_reply(void* ud, const uint8_t* p, size_t n) {
    static_cast<Term*>(ud)->replies.append(reinterpret_cast<const char*>(p), n);
  }
  void write(const std::string& s) {
    kvt_terminal_write(t, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  template <class T>
  T get(int id) {
    // T must be the very type that `id` writes, since the call gets only an untyped pointer and a
    // wrong T would still compile.
    T v{};
    EXPECT_EQ(kvt_terminal_get(t, id, &v), KVT_SUCCESS) << id;
    return v;
  }
};

}  // namespace

TEST(CApi, OptionsDataAndModes) {
  Term t(20, 5);
  uint64_t limit = 10'000'000, four = 4096;
  bool off = false, on = true;
  EXPECT_EQ(kvt_terminal_set(t.t, KVT_OPT_KITTY_LIMIT, &limit), KVT_SUCCESS);
  EXPECT_EQ(kvt_terminal_set(t.t, KVT_OPT_KITTY_MAX_IMAGES, &four), KVT_SUCCESS);
  // Each of these options can be turned off but not on; setting it off first shows that the id
  // itself is accepted.
  for (int id : {16, 17, 18}) {
    EXPECT_EQ(kvt_terminal_set(t.t, id, &off), KVT_SUCCESS);
    EXPECT_EQ(kvt_terminal_set(t.t, id, &on), KVT_INVALID_VALUE) << "file media stay refused";
  }
  EXPECT_EQ(kvt_terminal_set(nullptr, KVT_OPT_KITTY_LIMIT, &limit), KVT_INVALID_VALUE);

  // The title holds a byte that is not valid UTF-8 and has to come back unchanged. The cursor goes
  // to row 3, column 7 counted from one, which is y 2, x 6 from zero; three letters then take x to
  // 9.
  t.write(
      "\x1b]2;t\xff"
      "x\x07\x1b[3;7Habc\x1b[?2004h\x1b[?1000h");
  EXPECT_EQ(t.get<uint16_t>(KVT_DATA_COLS), 20);
  EXPECT_EQ(t.get<uint16_t>(KVT_DATA_CURSOR_X), 9);
  EXPECT_EQ(t.get<uint16_t>(KVT_DATA_CURSOR_Y), 2);
  auto title = t.get<KvtString>(KVT_DATA_TITLE);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(title.ptr), title.len),
            "t\xff"
            "x");
  EXPECT_TRUE(t.get<bool>(KVT_DATA_MOUSE_TRACKING));
  bool v = false;
  EXPECT_EQ(kvt_terminal_mode_get(t.t, 2004, &v), KVT_SUCCESS);
  EXPECT_TRUE(v);
  // Mode 4 with bit 15 set is known but off, so the call succeeds and overwrites the true left in
  // `v`; an unknown number is refused instead.
  EXPECT_EQ(kvt_terminal_mode_get(t.t, 4 | (1 << 15), &v), KVT_SUCCESS);
  EXPECT_FALSE(v);
  EXPECT_EQ(kvt_terminal_mode_get(t.t, 31337, &v), KVT_INVALID_VALUE);
  EXPECT_TRUE(t.get<bool>(KVT_DATA_PARSER_GROUND));
  // A sequence cut off between two writes keeps the parser out of its ground state until the `m`
  // ends it. The position query after it is answered through on_reply, counted from one: x 9, y 2
  // becomes row 3, column 10.
  t.write("\x1b[1");
  EXPECT_FALSE(t.get<bool>(KVT_DATA_PARSER_GROUND));
  t.write("m\x1b[6n");
  EXPECT_EQ(t.replies, "\x1b[3;10R");

  uint32_t ids[4];
  ASSERT_EQ(kvt_terminal_get(t.t, KVT_DATA_KITTY_ID_CURSORS, ids), KVT_SUCCESS);
  for (uint32_t id : ids) EXPECT_NE(id, 0u);
  GhosttyColorRgb pal[256], def[256];
  ASSERT_EQ(kvt_terminal_get(t.t, KVT_DATA_DEFAULT_PALETTE, def), KVT_SUCCESS);
  t.write("\x1b]4;3;rgb:12/34/56\x1b\\");
  ASSERT_EQ(kvt_terminal_get(t.t, KVT_DATA_PALETTE, pal), KVT_SUCCESS);
  EXPECT_EQ(pal[3].g, 0x34);
  EXPECT_EQ(def[3].g, 205);
  EXPECT_EQ(kvt_terminal_resize(t.t, 0, 5, 8, 16), KVT_INVALID_VALUE);
  EXPECT_EQ(kvt_terminal_resize(t.t, 30, 6, 8, 16), KVT_SUCCESS);
  EXPECT_EQ(t.get<uint32_t>(KVT_DATA_WIDTH_PX), 240u);
}

TEST(CApi, GridRefsPinsAndCells) {
  Term t(10, 2, 100000);
  // With two rows, the second line feed scrolls `old` into history. On the bottom row a wide
  // character takes columns 0 and 1, the erase paints columns 2 to 9 in background 4, and an `e`
  // with a combining accent then goes into column 2.
  t.write("old\r\n\r\n\x1b[1;38;5;9m\xe4\xb8\xad\x1b[0;44m\x1b[Ke\xcc\x81");
  ASSERT_EQ(t.get<uint64_t>(KVT_DATA_SCROLLBACK_ROWS), 1u);
  GhosttyPoint hist{KVT_POINT_HISTORY, {0, 0}};
  GhosttyGridRef ref{};
  ASSERT_EQ(kvt_terminal_grid_ref(t.t, hist, &ref), KVT_SUCCESS);
  GhosttyCell cell = 0;
  ASSERT_EQ(kvt_grid_ref_cell(t.t, &ref, &cell), KVT_SUCCESS);
  uint32_t cp = 0;
  kvt_cell_get(cell, KVT_CELL_CODEPOINT, &cp);
  EXPECT_EQ(cp, static_cast<uint32_t>('o'));
  GhosttyPoint back{};
  ASSERT_EQ(kvt_terminal_point_from_ref(t.t, &ref, KVT_POINT_SCREEN, &back), KVT_SUCCESS);
  EXPECT_EQ(back.value.y, 0u);

  GhosttyPoint wide{KVT_POINT_VIEWPORT, {0, 1}};
  ASSERT_EQ(kvt_terminal_grid_ref(t.t, wide, &ref), KVT_SUCCESS);
  GhosttyStyle st{};
  st.size = sizeof st;
  ASSERT_EQ(kvt_grid_ref_style(t.t, &ref, &st), KVT_SUCCESS);
  EXPECT_TRUE(st.bold);
  EXPECT_EQ(st.fg_color.tag, static_cast<uint32_t>(KVT_COLOR_PALETTE));
  EXPECT_EQ(st.fg_color.value.palette, 9);
  kvt_grid_ref_cell(t.t, &ref, &cell);
  uint32_t kind = 9;
  kvt_cell_get(cell, KVT_CELL_WIDE, &kind);
  EXPECT_EQ(kind, 1u);
  // The combining sequence sits in one cell.
  GhosttyPoint comb{KVT_POINT_VIEWPORT, {2, 1}};
  ASSERT_EQ(kvt_terminal_grid_ref(t.t, comb, &ref), KVT_SUCCESS);
  uint32_t cps[4];
  size_t n = 0;
  // Room for one code point is too little for the letter and its accent, yet `n` still reports the
  // two needed, so a caller can size its buffer and ask again.
  EXPECT_EQ(kvt_grid_ref_graphemes(t.t, &ref, cps, 1, &n), KVT_OUT_OF_SPACE);
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(kvt_grid_ref_graphemes(t.t, &ref, cps, 4, &n), KVT_SUCCESS);
  EXPECT_EQ(cps[1], 0x301u);
  // A blank cell erased with a background colour is a palette background cell.
  GhosttyPoint bg{KVT_POINT_VIEWPORT, {9, 1}};
  kvt_terminal_grid_ref(t.t, bg, &ref);
  kvt_grid_ref_cell(t.t, &ref, &cell);
  kvt_cell_get(cell, KVT_CELL_CONTENT_KIND, &kind);
  EXPECT_EQ(kind, 2u);
  uint8_t idx = 0;
  kvt_cell_get(cell, KVT_CELL_PALETTE, &idx);
  EXPECT_EQ(idx, 4);

  KvtPin pin = nullptr;
  ASSERT_EQ(kvt_terminal_pin_new(t.t, hist, &pin), KVT_SUCCESS);
  EXPECT_TRUE(kvt_pin_valid(pin));
  Term* keep = &t;
  (void)keep;
  // The pin sits on the `old` row. These lines overrun the terminal's limit of 100000, the oldest
  // row goes, and the pin has to report that. It is still freed afterwards.
  for (int i = 0; i < 500; ++i) t.write("filler line\r\n");
  EXPECT_FALSE(kvt_pin_valid(pin)) << "the row was dropped from the scrollback";
  kvt_pin_free(pin);
  GhosttyPoint bad{KVT_POINT_HISTORY, {0, 100000}};
  EXPECT_EQ(kvt_terminal_grid_ref(t.t, bad, &ref), KVT_INVALID_VALUE);
}

TEST(CApi, ScrollViewport) {
  Term t(10, 3);
  // Ten lines leave eleven rows, the last being the empty one the cursor rests on. With three
  // visible, the bottom offset is 11 - 3 = 8; five rows up gives 3, and fifty more stop at 0.
  for (int i = 0; i < 10; ++i) t.write(std::to_string(i) + "\r\n");
  auto sb = t.get<GhosttyTerminalScrollbar>(KVT_DATA_SCROLLBAR);
  EXPECT_EQ(sb.total, 11u);
  EXPECT_EQ(sb.offset, 8u);
  EXPECT_EQ(sb.len, 3u);
  kvt_terminal_scroll_viewport(t.t, {KVT_SCROLL_DELTA, -5});
  EXPECT_EQ(t.get<GhosttyTerminalScrollbar>(KVT_DATA_SCROLLBAR).offset, 3u);
  kvt_terminal_scroll_viewport(t.t, {KVT_SCROLL_DELTA, -50});
  EXPECT_EQ(t.get<GhosttyTerminalScrollbar>(KVT_DATA_SCROLLBAR).offset, 0u);
  kvt_terminal_scroll_viewport(t.t, {KVT_SCROLL_BOTTOM, 0});
  EXPECT_EQ(t.get<GhosttyTerminalScrollbar>(KVT_DATA_SCROLLBAR).offset, 8u);
}

namespace {

// The active area as "text|background" per row: one character a cell, then
// one letter a cell for its background ('.' default, 'p' palette, 'r' direct).
std::vector<std::string> active_rows(Term& t) {
  const uint16_t cols = t.get<uint16_t>(KVT_DATA_COLS);
  const uint16_t rows = t.get<uint16_t>(KVT_DATA_ROWS);
  std::vector<std::string> out;
  for (uint16_t y = 0; y < rows; ++y) {
    std::string text, bg;
    for (uint16_t x = 0; x < cols; ++x) {
      GhosttyGridRef ref{};
      ref.size = sizeof ref;
      EXPECT_EQ(kvt_terminal_grid_ref(t.t, {KVT_POINT_ACTIVE, {x, y}}, &ref), KVT_SUCCESS);
      GhosttyCell cell = 0;
      kvt_grid_ref_cell(t.t, &ref, &cell);
      uint32_t cp = 0;
      kvt_cell_get(cell, KVT_CELL_CODEPOINT, &cp);
      GhosttyStyle st{};
      st.size = sizeof st;
      kvt_grid_ref_style(t.t, &ref, &st);
      // A cell with code point 0 is shown as a space, so it looks the same as a written space. The
      // cast keeps one byte, which suits ASCII output only.
      text += cp ? static_cast<char>(cp) : ' ';
      bg += st.bg_color.tag == KVT_COLOR_DEFAULT   ? '.'
            : st.bg_color.tag == KVT_COLOR_PALETTE ? 'p'
                                                   : 'r';
    }
    out.push_back(text + "|" + bg);
  }
  return out;
}

}  // namespace

// A reflowed screen shows what the same output written at the new width shows,
// where every line feed scrolled (so each one filled its new row with the pen's
// background): the blanks a line feed or an erase gave a line's last row stay in
// its style at the new width and run on as no cells of their own.
TEST(CApi, ReflowKeepsTheBlanksOfALinesLastRow) {
  struct Case {
    const char* name;
    const char* out;
    uint16_t from, to;
  };
  // The 22 letters fill rows of 10, 10 and 2 at width 10. They become one row at 24, and rows of
  // 7, 7, 7 and 1 at 7, so the resize has to join rows as well as split them.
  const Case cases[] = {
      {"background, wrapped, wider", "\x1b[44m\nabcdefghijklmnopqrstuv\r\nwx", 10, 24},
      {"background, wrapped, narrower", "\x1b[44m\nabcdefghijklmnopqrstuv\r\nwx", 10, 7},
      {"background, one row, wider", "\x1b[44m\nabc\r\nde\r\n\r\nf", 10, 17},
      {"background, one row, narrower", "\x1b[44m\nabc\r\nde\r\n\r\nf", 10, 4},
      {"direct background, wrapped, narrower", "\x1b[48;2;1;2;3m\nabcdefghijkl\r\nm", 10, 4},
      {"erased in the background, wider", "\nabc\x1b[45m\x1b[K\x1b[0m\r\nd", 10, 16},
      {"default pen, wrapped, wider", "\nabcdefghijklmnopqrstuv\r\nwx", 10, 24},
      {"default pen, wrapped, narrower", "\nabcdefghijklmnopqrstuv\r\nwx", 10, 7},
      {"default pen, one row, narrower", "\nabcde\r\nfg", 10, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // From the bottom row on, every line feed scrolls at both widths.
    const std::string out = std::string(4, '\n') + c.out;
    Term reflowed(c.from, 5), fresh(c.to, 5);
    reflowed.write(out);
    // The resize has to follow the write: done first, it would leave nothing to reflow.
    ASSERT_EQ(kvt_terminal_resize(reflowed.t, c.to, 5, 8, 16), KVT_SUCCESS);
    fresh.write(out);
    EXPECT_EQ(active_rows(reflowed), active_rows(fresh));
    EXPECT_EQ(reflowed.get<uint16_t>(KVT_DATA_CURSOR_X), fresh.get<uint16_t>(KVT_DATA_CURSOR_X));
    EXPECT_EQ(reflowed.get<uint16_t>(KVT_DATA_CURSOR_Y), fresh.get<uint16_t>(KVT_DATA_CURSOR_Y));
  }
}
