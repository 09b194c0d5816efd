/*
 * Checks what a renderer sees through the render state: which rows need repainting, and the
 * colours, styles and text of each cell. Data flows one way: bytes are written to the terminal,
 * kvt_render_state_update brings the state up to date, then a row iterator and a cell cursor read
 * it. An update must therefore come between a write and the reads that expect it. The last test
 * reads the same rows cell by cell and in runs, and requires equal results.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "platform/vt/ghostty_vt.h"

namespace {

// Holds one set of handles that the tests point at new rows again and again. The destructor frees
// them in the reverse order of creation, so a Fixture must not be copied.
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
  // 0 means nothing changed, 1 that some rows did, and 2 that the whole view must be repainted.
  // The start value 9 is none of these, so a failed read shows up.
  uint32_t dirty() {
    uint32_t d = 9;
    kvt_render_state_get(rs, KVT_RS_DIRTY, &d);
    return d;
  }
  // Dirtiness is kept at two levels, the state as a whole and each row, and both are cleared here.
  // Without the row loop, dirty_rows would go on reporting rows already handled.
  void clear() {
    bool f = false;
    kvt_render_state_set(rs, KVT_RS_DIRTY_CLEAR, &f);
    kvt_render_state_get(rs, KVT_RS_ROW_ITERATOR, &it);
    while (kvt_row_iterator_next(it)) kvt_row_iterator_set(it, KVT_ROW_DIRTY_CLEAR, &f);
  }
  std::vector<int> dirty_rows() {
    std::vector<int> out;
    kvt_render_state_get(rs, KVT_RS_ROW_ITERATOR, &it);
    // Rows carry no number here; y is counted from the top of the view as the iterator advances.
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
  // The first update has nothing earlier to compare with, so it reports a full repaint.
  kvt_render_state_update(f.rs, f.t);
  EXPECT_EQ(f.dirty(), 2u);
  f.clear();
  kvt_render_state_update(f.rs, f.t);
  EXPECT_EQ(f.dirty(), 0u);
  EXPECT_TRUE(f.dirty_rows().empty());
  // Row 3 of the escape sequence is index 2 in the list below.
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
  // From row 2 of 4, the first line feed reaches the last row and the other two scroll, leaving
  // two lines of history for the view to move up into.
  f.write("\r\n\r\n\r\n");
  kvt_terminal_scroll_viewport(f.t, {KVT_SCROLL_DELTA, -2});
  // Takes in the scrolled view and clears it, so that the next check measures the return to the
  // bottom alone.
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
  // Leaves four kinds of cell: a in default colours, b in red, c in red and inverse, and from
  // column 3 on erased cells that hold just a background. The last two sequences hide the cursor
  // and make it a bar.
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
  // No cursor colour was set, which is reported as having no value instead of as some fallback
  // colour.
  EXPECT_EQ(kvt_render_state_get(f.rs, KVT_RS_CURSOR_COLOR, &c), KVT_NO_VALUE);

  kvt_render_state_get(f.rs, KVT_RS_ROW_ITERATOR, &f.it);
  ASSERT_TRUE(kvt_row_iterator_next(f.it));
  kvt_row_iterator_get(f.it, KVT_ROW_CELLS, &f.cells);
  ASSERT_TRUE(kvt_row_cells_next(f.cells));
  EXPECT_EQ(kvt_row_cells_get(f.cells, KVT_RC_FG, &c), KVT_NO_VALUE) << "default colour";
  ASSERT_TRUE(kvt_row_cells_next(f.cells));
  ASSERT_EQ(kvt_row_cells_get(f.cells, KVT_RC_FG, &c), KVT_SUCCESS);
  // The palette index 31 selects is already resolved to RGB here; 205 is the red part of entry 1.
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
  // An erased cell with a direct colour has a content kind of its own: it carries a background but
  // no text, hence the grapheme length of 0 below.
  EXPECT_EQ(kind, 3u);
  uint32_t len = 9;
  kvt_row_cells_get(f.cells, KVT_RC_GRAPHEME_LEN, &len);
  EXPECT_EQ(len, 0u);
  ASSERT_EQ(kvt_row_cells_get(f.cells, KVT_RC_BG, &c), KVT_SUCCESS);
  EXPECT_EQ(c.r, 9);
  // Four cells have been stepped over already, so the six left bring the count to the full width
  // of 10.
  int n = 4;
  while (kvt_row_cells_next(f.cells)) ++n;
  EXPECT_EQ(n, 10);

  // The reverse screen swaps the defaults; cells keep "default" for the reader to apply.
  f.write("\x1b[?5h");
  kvt_render_state_update(f.rs, f.t);
  ASSERT_EQ(kvt_render_state_get(f.rs, KVT_RS_BG, &c), KVT_SUCCESS);
  // The background now reads as the default foreground set at the start.
  EXPECT_EQ(c.r, 200);
  kvt_render_state_get(f.rs, KVT_RS_ROW_ITERATOR, &f.it);
  ASSERT_TRUE(kvt_row_iterator_next(f.it));
  kvt_row_iterator_get(f.it, KVT_ROW_CELLS, &f.cells);
  ASSERT_TRUE(kvt_row_cells_next(f.cells));
  EXPECT_EQ(kvt_row_cells_get(f.cells, KVT_RC_FG, &c), KVT_NO_VALUE);
  EXPECT_EQ(kvt_row_cells_get(f.cells, KVT_RC_BG, &c), KVT_NO_VALUE);
}

namespace {

// What a reader learns of one cell: its parts, style, colours and code points.
struct CellRead {
  KvtRowCell parts{};
  bool bold = false;
  uint32_t fg_tag = 9, underline = 9;
  int fg = 0, bg = 0;  // the call's result
  GhosttyColorRgb fg_rgb{}, bg_rgb{};
  std::vector<uint32_t> codepoints;
  // A colour is compared only where its call returned 0; after any other result the RGB fields
  // hold nothing worth comparing.
  bool operator==(const CellRead& o) const {
    return parts.raw == o.parts.raw && parts.codepoint == o.parts.codepoint &&
           parts.style_id == o.parts.style_id && parts.content_kind == o.parts.content_kind &&
           parts.wide == o.parts.wide && bold == o.bold && fg_tag == o.fg_tag &&
           underline == o.underline && fg == o.fg && bg == o.bg &&
           (fg != 0 || (fg_rgb.r == o.fg_rgb.r && fg_rgb.g == o.fg_rgb.g)) &&
           (bg != 0 || (bg_rgb.r == o.bg_rgb.r && bg_rgb.b == o.bg_rgb.b)) &&
           codepoints == o.codepoints;
  }
};

// The style, colours and code points at the cursor, into `out`.
void read_at_cursor(KvtRowCells rc, CellRead& out) {
  GhosttyStyle st{};
  // The size has to be filled in before the call, as it tells the library which version of the
  // record it is given.
  st.size = sizeof st;
  kvt_row_cells_get(rc, KVT_RC_STYLE, &st);
  out.bold = st.bold;
  out.fg_tag = st.fg_color.tag;
  out.underline = static_cast<uint32_t>(st.underline);
  out.fg = kvt_row_cells_get(rc, KVT_RC_FG, &out.fg_rgb);
  out.bg = kvt_row_cells_get(rc, KVT_RC_BG, &out.bg_rgb);
  // The length is asked for first so that the vector is big enough before the code points are
  // copied into it. An empty cell has length 0 and skips the copy. The parts field is left for the
  // caller to fill.
  uint32_t len = 0;
  kvt_row_cells_get(rc, KVT_RC_GRAPHEME_LEN, &len);
  out.codepoints.assign(len, 0);
  if (len) kvt_row_cells_get(rc, KVT_RC_GRAPHEMES, out.codepoints.data());
}

}  // namespace

// The rows read in runs give what they give read cell by cell: runs of one style, cut at the
// cap and after a grapheme cluster, with the cursor on the run's last cell.
TEST(RenderState, RowsReadInRunsGiveWhatCellReadsGive) {
  Fixture f(12, 3);
  // The accented e is one cell, so the text takes 6 of the 12 columns and the erase the other 6.
  // The x has the style of the cells before it but still starts a new run, because the cluster
  // ends one.
  f.write("ab\x1b[31mcde\xcc\x81x\x1b[1;4;44m\x1b[K\r\n");  // stored cells, a coloured erase
  f.write("\x1b[0mmnopqrstu\xe4\xb8\xad\r\n");              // a run past the cap, a wide character
  f.write("\x1b[48;2;1;2;3m  \x1b[0m");                     // a direct background, then blanks
  kvt_render_state_update(f.rs, f.t);
  kvt_render_state_get(f.rs, KVT_RS_ROW_ITERATOR, &f.it);
  // A second cursor over the same row, so that reading in runs starts at column 0 whatever the
  // first one has done.
  KvtRowCells runs = nullptr;
  ASSERT_EQ(kvt_row_cells_new(nullptr, &runs), KVT_SUCCESS);
  for (int y = 0; kvt_row_iterator_next(f.it); ++y) {
    kvt_row_iterator_get(f.it, KVT_ROW_CELLS, &f.cells);
    std::vector<CellRead> one_by_one;
    for (uint16_t x = 0; kvt_row_cells_next(f.cells); ++x) {
      CellRead& c = one_by_one.emplace_back();
      kvt_row_cells_get(f.cells, KVT_RC_CELL, &c.parts);
      read_at_cursor(f.cells, c);
      // The render state's copy holds what the terminal's own cell holds.
      GhosttyGridRef ref{};
      ref.size = sizeof ref;
      GhosttyCell raw = 0;
      GhosttyStyle st{};
      st.size = sizeof st;
      ASSERT_EQ(kvt_terminal_grid_ref(f.t, {KVT_POINT_ACTIVE, {x, static_cast<uint32_t>(y)}}, &ref),
                KVT_SUCCESS);
      ASSERT_EQ(kvt_grid_ref_cell(f.t, &ref, &raw), KVT_SUCCESS);
      ASSERT_EQ(kvt_grid_ref_style(f.t, &ref, &st), KVT_SUCCESS);
      EXPECT_EQ(c.parts.raw, raw) << "cell " << x << "," << y;
      EXPECT_EQ(c.bold, st.bold) << "cell " << x << "," << y;
      EXPECT_EQ(c.fg_tag, st.fg_color.tag) << "cell " << x << "," << y;
    }
    kvt_row_iterator_get(f.it, KVT_ROW_CELLS, &runs);
    std::vector<CellRead> by_runs;
    // Four is less than the 9 letters of the second row, so their run has to be delivered in
    // pieces.
    KvtRowCell parts[4];
    size_t n = 9;
    // The end of a row is a success with a count of 0, not an error, so both have to be tested.
    while (kvt_row_cells_next_run(runs, parts, std::size(parts), &n) == KVT_SUCCESS && n > 0) {
      CellRead last;
      read_at_cursor(runs, last);
      for (size_t i = 0; i < n; ++i) {
        // Cells of a run share style and colours, so what was read at its last cell holds for the
        // others too. Only the parts, and the code points of the cells before the last, differ.
        CellRead c = last;
        c.parts = parts[i];
        if (i + 1 < n) {
          EXPECT_NE(parts[i].content_kind, 1) << "a grapheme ends its run";
          // The cursor never stops on these cells, so their text comes from the parts: one code
          // point, or none where it is 0.
          c.codepoints = parts[i].codepoint ? std::vector<uint32_t>{parts[i].codepoint}
                                            : std::vector<uint32_t>{};
        }
        by_runs.push_back(c);
      }
    }
    EXPECT_EQ(n, 0u) << "the end of the row";
    EXPECT_EQ(by_runs.size(), 12u);
    EXPECT_TRUE(by_runs == one_by_one) << "row " << y;
  }
  EXPECT_EQ(kvt_row_cells_next_run(runs, nullptr, 4, nullptr), KVT_INVALID_VALUE);
  KvtRowCell one;
  size_t n = 0;
  // Room for no cells is refused, since a count of 0 would look like the end of the row.
  EXPECT_EQ(kvt_row_cells_next_run(runs, &one, 0, &n), KVT_INVALID_VALUE);
  kvt_row_cells_free(runs);
}
