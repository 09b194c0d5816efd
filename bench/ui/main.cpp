// bench-ui: the cost of one terminal-sized frame and of laying out a 1,000-element
// tree. A frame is a 200x60 grid of shaped monospace runs with a colour change every
// 8 cells (1,500 runs, 12,000 glyphs) on cell backgrounds, drawn into a 1920x1080
// image; every frame changes every colour, so everything is redrawn.
//
//   bench-ui [frames] [frame.png]   (build Release without sanitizers for numbers that count)
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "platform/ui/layout.h"
#include "platform/ui/renderer.h"
#include "platform/ui/test_app.h"
#include "platform/ui/text_system.h"

namespace ui = korvik::ui;
using Clock = std::chrono::steady_clock;

namespace {

// Times two things in turn: drawing a window filled with coloured text, and computing the layout
// of a fixed tree of boxes. Each round of the frame test changes the grid and notifies before the
// clock starts, so only the window's draw is measured. The display list left by the last draw is
// then replayed through a separate renderer, which gives the painting share on its own. The layout
// test needs no window and shares only the timing helper.
constexpr int kCols = 200, kRows = 60, kRunCells = 8;

struct Grid {
  int frame = 0;
  ui::Font font{"DejaVu Sans Mono", {}, 400, ui::FontStyle::Normal};
  std::vector<std::string> rows;

  Grid() {
    for (int r = 0; r < kRows; ++r) {
      std::string row;
      // The characters run from '!' (33) to 'z' (122), so each cell is one printable byte and a
      // run's length counts bytes and cells alike.
      for (int c = 0; c < kCols; ++c) row += static_cast<char>('!' + (r * 7 + c * 3) % 90);
      rows.push_back(row);
    }
  }

  ui::AnyElement render(ui::Window&, ui::Context<Grid>&) {
    // Shared by both canvas callbacks, which run after render has returned: the first fills it,
    // the second paints from it.
    auto lines = std::make_shared<std::vector<ui::ShapedLine>>();
    // Copied so that shaping and painting use the same frame number.
    const int f = frame;
    return ui::div()
        .size_full()
        .bg(ui::rgb(0x101010))
        .child(ui::canvas(
                   [this, lines, f](ui::Bounds, ui::Window&, ui::App& app) {
                     auto& ts = app.text_system();
                     std::vector<ui::TextRun> runs;
                     for (int r = 0; r < kRows; ++r) {
                       runs.clear();
                       for (int c = 0; c < kCols; c += kRunCells) {
                         // Each frame moves every run one step round 24 hues: at c = 16, r = 3 the
                         // hue is 5/24 in frame 0 and 6/24 in frame 1.
                         const float hue = static_cast<float>((c / kRunCells + r + f) % 24) / 24.f;
                         // The 25 runs of 8 cover the 200 characters of a row exactly; a kCols
                         // that is no multiple of kRunCells would make the last run overshoot the
                         // text.
                         runs.push_back({kRunCells, font, ui::hsla(hue, 0.7f, 0.7f, 1),
                                         std::nullopt, std::nullopt, std::nullopt});
                       }
                       lines->push_back(ts.shape_line(rows[static_cast<size_t>(r)], 14, runs));
                     }
                   },
                   [lines, f](ui::Bounds b, ui::Window& w, ui::App&) {
                     // The cell width is the first shaped line's width over 200 columns, which
                     // holds only while the font is monospace.
                     const float cell_w = (*lines)[0].width / kCols, cell_h = 18;
                     for (int r = 0; r < kRows; ++r) {
                       // A background rectangle every other run, as a terminal with colours has.
                       for (int c = (r + f) % 2 * kRunCells; c < kCols; c += 2 * kRunCells)
                         w.paint_quad(
                             {{{b.left() + static_cast<float>(c) * cell_w,
                                b.top() + static_cast<float>(r) * cell_h},
                               {cell_w * kRunCells, cell_h}},
                              ui::hsla(static_cast<float>((r + f) % 12) / 12.f, 0.4f, 0.2f, 1),
                              {},
                              {},
                              {}});
                       // Painted after the row's rectangles, so the glyphs lie on top of them.
                       w.paint_line((*lines)[static_cast<size_t>(r)],
                                    {b.left(), b.top() + static_cast<float>(r) * cell_h}, cell_h);
                     }
                   })
                   .size_full());
  }
};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Needs frames to be at least 1, since the means divide by it.
void bench_frame(int frames, const char* png) {
  ui::TestApp t(ui::TestApp::Text::System);
  auto grid = t.app().new_entity<Grid>([](ui::Context<Grid>&) { return Grid{}; });
  auto t0 = Clock::now();
  auto w = t.open_window({1920, 1080}, [&](ui::Window&, ui::App&) { return ui::AnyView(grid); });
  // Covers opening the window, and stays out of the mean and best.
  const double first = ms_since(t0);
  double total = 0, best = 1e9;
  for (int i = 0; i < frames; ++i) {
    grid.update(t.app(), [](Grid& g, ui::Context<Grid>& cx) {
      ++g.frame;
      cx.notify();
    });
    auto s = Clock::now();
    w.window().draw();
    const double ms = ms_since(s);
    total += ms;
    best = std::min(best, ms);
  }
  size_t glyphs = 0;
  // Counts the last frame only; rectangles and other primitives are skipped.
  for (const auto& p : w.window().scene().primitives())
    if (auto* g = std::get_if<ui::GlyphRunPrim>(&p.kind)) glyphs += g->glyphs.size();
  fmt::print(
      "frame 200x60 grid, 1920x1080: first {:.2f} ms, mean {:.2f} ms, best {:.2f} ms over {} "
      "frames "
      "({} primitives, {} glyphs)\n",
      first, total / frames, best, frames, w.window().scene().size(), glyphs);
  // The renderer alone, on the last frame's display list.
  auto renderer = ui::make_cairo_renderer(t.app().text_system_ptr());
  ui::Image target(1920, 1080);
  double render_total = 0;
  for (int i = 0; i < frames; ++i) {
    auto s = Clock::now();
    renderer->draw(w.window().scene(), target, 1, ui::rgb(0x101010), std::nullopt);
    render_total += ms_since(s);
  }
  fmt::print("  of which drawing the display list: mean {:.2f} ms\n", render_total / frames);
  if (png) {
    // A failed save is only reported; the benchmark goes on to the layout test.
    if (auto r = w.save_png(png); !r) fmt::print(stderr, "bench-ui: {}\n", r.error());
  }
}

// Builds the tree once, children before parents because add takes the children's ids, then times
// compute on the unchanged tree.
void bench_layout(int rounds) {
  ui::LayoutEngine engine;
  // 1 root, 100 rows, 9 boxes per row (one growing, one with padding and gap): 1,001 boxes.
  std::vector<ui::LayoutId> rows;
  for (int r = 0; r < 100; ++r) {
    std::vector<ui::LayoutId> cells;
    for (int c = 0; c < 9; ++c) {
      ui::LayoutStyle s;
      if (c == 0)
        s.grow = 1, s.min_width = ui::Length::px(0);
      else
        s.width = ui::Length::px(static_cast<float>(20 + c * 3));
      if (c == 4) s.padding = ui::Edges<ui::Length>::all(ui::Length::px(2));
      s.height = ui::Length::px(18);
      cells.push_back(engine.add(s));
    }
    ui::LayoutStyle row;
    row.column_gap = ui::Length::px(4);
    row.align_items = ui::Align::Center;
    row.padding = ui::Edges<ui::Length>::all(ui::Length::px(2));
    rows.push_back(engine.add(row, cells));
  }
  ui::LayoutStyle root;
  root.direction = ui::FlexDirection::Column;
  root.width = ui::Length::px(1920);
  root.overflow_y = ui::Overflow::Scroll;
  const ui::LayoutId root_id = engine.add(root, rows);
  double total = 0, best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto s = Clock::now();
    engine.compute(root_id, {1920, 1080});
    const double ms = ms_since(s);
    total += ms;
    best = std::min(best, ms);
  }
  fmt::print("layout of {} boxes: mean {:.3f} ms, best {:.3f} ms over {} rounds\n", engine.size(),
             total / rounds, best, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number gives 0 from atoi and is raised to 1.
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  bench_frame(frames, argc > 2 ? argv[2] : nullptr);
  // Ten layout rounds per frame, so 500 by default.
  bench_layout(frames * 10);
  return 0;
}
