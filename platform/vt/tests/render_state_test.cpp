#include <gtest/gtest.h>

#include <string>

#include "platform/vt/ghostty_vt.h"

namespace {

struct Fixture {
  KvtTerminal t = nullptr;
  KvtRenderState rs = nullptr;
  KvtRowIterator it = nullptr;
  KvtRowCells cells = nullptr;
  Fixture(uint16_t cols, uint16_t rows) {
    GhosttyTerminalOptions o{cols, rows, 10000};
    kvt_terminal_new(nullptr, &o, &t);
    kvt_render_state_new(nullptr, &rs);
    kvt_row_iterator_new(nullptr, &it);
    kvt_row_cells_new(nullptr, &cells);
  }
  ~Fixture() {
    kvt_row_cells_free(cells);
    kvt_row_iterator_free(it);
    kvt_render_state_free(rs);
    kvt_terminal_free(t);
  }
  void write(const std::string& s) {
    kvt_terminal_write(t, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  uint32_t dirty() {
    uint32_t d = 9;
    kvt_render_state_get(rs, KVT_RS_DIRTY, &d);
    return d;
  }
  void clear() {
    bool f = false;
    kvt_render_state_set(rs, KVT_RS_DIRTY_CLEAR, &f);
    kvt_render_state_get(rs, KVT_RS_ROW_ITERATOR, &it);
    while (kvt_row_iterator_next(it)) kvt_row_iterator_set(it, KVT_ROW_DIRTY_CLEAR, &f);
  }
  std::vector<int> dirty_rows() {
    std::vector<int> out;
    kvt_render_state_get(rs, KVT_RS_ROW_ITERATOR, &it);
    for (int y = 0; kvt_row_iterator_next(it); ++y) {
      bool d = false;
      kvt_row_iterator_get(it, KVT_ROW_DIRTY, &d);
      if (d) out.push_back(y);
    }
    return out;
  }
};

}  // namespace

TEST(RenderState, DirtyTracking) {
  Fixture f(10, 4);
  kvt_render_state_update(f.rs, f.t);
  EXPECT_EQ(f.dirty(), 2u);
  f.clear();
  kvt_render_state_update(f.rs, f.t);
  EXPECT_EQ(f.dirty(), 0u);
  EXPECT_TRUE(f.dirty_rows().empty());
  f.write("\x1b[3;1Hx");
  kvt_render_state_update(f.rs, f.t);
  EXPECT_EQ(f.dirty(), 1u);
  EXPECT_EQ(f.dirty_rows(), std::vector<int>{2});
  f.clear();
  // A key scrolls to the bottom first: a view already there keeps its one dirty row,
  // a view in the scrollback comes down whole.
  kvt_terminal_scroll_viewport(f.t, {KVT_SCROLL_BOTTOM, 0});
  f.write("y");
  kvt_render_state_update(f.rs, f.t);
  EXPECT_EQ(f.dirty(), 1u);
  EXPECT_EQ(f.dirty_rows(), std::vector<int>{2});
  f.clear();
  f.write("\r\n\r\n\r\n");
  kvt_terminal_scroll_viewport(f.t, {KVT_SCROLL_DELTA, -2});
  kvt_render_state_update(f.rs, f.t);
  f.clear();
  kvt_terminal_scroll_viewport(f.t, {KVT_SCROLL_BOTTOM, 0});
  kvt_render_state_update(f.rs, f.t);
  EXPECT_EQ(f.dirty(), 2u);
  f.clear();
  f.write("\x1b]11;#000010\x07");
  kvt_render_state_update(f.rs, f.t);
  EXPECT_EQ(f.dirty(), 2u) << "a default colour change repaints everything";
  f.clear();
  f.write("\x1b[?1049h");
  kvt_render_state_update(f.rs, f.t);
  EXPECT_EQ(f.dirty(), 2u);
}

TEST(RenderState, ResolvedColoursAndCursor) {
  Fixture f(10, 2);
  GhosttyColorRgb fg{200, 200, 200}, bg{1, 2, 3};
  kvt_terminal_set(f.t, KVT_OPT_DEFAULT_FG, &fg);
  kvt_terminal_set(f.t, KVT_OPT_DEFAULT_BG, &bg);
  f.write("a\x1b[31mb\x1b[7mc\x1b[0;48;2;9;8;7m\x1b[K\x1b[?25l\x1b[5 q");
  kvt_render_state_update(f.rs, f.t);
  GhosttyColorRgb c{};
  ASSERT_EQ(kvt_render_state_get(f.rs, KVT_RS_BG, &c), KVT_SUCCESS);
  EXPECT_EQ(c.b, 3);
  bool visible = true;
  kvt_render_state_get(f.rs, KVT_RS_CURSOR_VISIBLE, &visible);
  EXPECT_FALSE(visible);
  uint32_t style = 9;
  kvt_render_state_get(f.rs, KVT_RS_CURSOR_STYLE, &style);
  EXPECT_EQ(style, 0u);
  EXPECT_EQ(kvt_render_state_get(f.rs, KVT_RS_CURSOR_COLOR, &c), KVT_NO_VALUE);

  kvt_render_state_get(f.rs, KVT_RS_ROW_ITERATOR, &f.it);
  ASSERT_TRUE(kvt_row_iterator_next(f.it));
  kvt_row_iterator_get(f.it, KVT_ROW_CELLS, &f.cells);
  ASSERT_TRUE(kvt_row_cells_next(f.cells));
  EXPECT_EQ(kvt_row_cells_get(f.cells, KVT_RC_FG, &c), KVT_NO_VALUE) << "default colour";
  ASSERT_TRUE(kvt_row_cells_next(f.cells));
  ASSERT_EQ(kvt_row_cells_get(f.cells, KVT_RC_FG, &c), KVT_SUCCESS);
  EXPECT_EQ(c.r, 205);
  ASSERT_TRUE(kvt_row_cells_next(f.cells));
  ASSERT_EQ(kvt_row_cells_get(f.cells, KVT_RC_FG, &c), KVT_SUCCESS);
  EXPECT_EQ(c.r, 205) << "an inverse cell keeps its colours as set";
  EXPECT_EQ(kvt_row_cells_get(f.cells, KVT_RC_BG, &c), KVT_NO_VALUE);
  ASSERT_TRUE(kvt_row_cells_next(f.cells));
  GhosttyCell raw = 0;
  kvt_row_cells_get(f.cells, KVT_RC_RAW, &raw);
  uint32_t kind = 0;
  kvt_cell_get(raw, KVT_CELL_CONTENT_KIND, &kind);
  EXPECT_EQ(kind, 3u);
  uint32_t len = 9;
  kvt_row_cells_get(f.cells, KVT_RC_GRAPHEME_LEN, &len);
  EXPECT_EQ(len, 0u);
  ASSERT_EQ(kvt_row_cells_get(f.cells, KVT_RC_BG, &c), KVT_SUCCESS);
  EXPECT_EQ(c.r, 9);
  int n = 4;
  while (kvt_row_cells_next(f.cells)) ++n;
  EXPECT_EQ(n, 10);

  // The reverse screen swaps the defaults; cells keep "default" for the reader to apply.
  f.write("\x1b[?5h");
  kvt_render_state_update(f.rs, f.t);
  ASSERT_EQ(kvt_render_state_get(f.rs, KVT_RS_BG, &c), KVT_SUCCESS);
  EXPECT_EQ(c.r, 200);
  kvt_render_state_get(f.rs, KVT_RS_ROW_ITERATOR, &f.it);
  ASSERT_TRUE(kvt_row_iterator_next(f.it));
  kvt_row_iterator_get(f.it, KVT_ROW_CELLS, &f.cells);
  ASSERT_TRUE(kvt_row_cells_next(f.cells));
  EXPECT_EQ(kvt_row_cells_get(f.cells, KVT_RC_FG, &c), KVT_NO_VALUE);
  EXPECT_EQ(kvt_row_cells_get(f.cells, KVT_RC_BG, &c), KVT_NO_VALUE);
}
