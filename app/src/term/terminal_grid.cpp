/*
 * Builds and draws one pane's terminal. TerminalGrid::prepaint derives the cell size, has the view
 * fit its session to the pane and take a snapshot through sync_and_snapshot, and lets
 * cached_row_pass and place_cursor fill frame_. paint then registers the input listeners and draws
 * that frame_, so it depends on the prepaint before it. The GridSync passed between them holds the
 * cache by shared pointer, because its snapshot pointer points into that cache. Row texts,
 * geometry and title go back to the view at the end through record_grid_frame.
 */
#include "app/src/term/terminal_grid.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "app/src/term/term_view.h"
#include "app/src/term/term_view_support.h"
#include "app/src/term/titles.h"
#include "app/src/widgets/fonts.h"
#include "app/src/widgets/theme_colors.h"
#include "model/theme/terminal_colors.h"
#include "model/theme/theme_store.h"
#include "platform/ui/window.h"

namespace korvik {
namespace terminal_grid {

namespace {

// The largest value a 16-bit column or row count holds, so the cast in fit stays in range.
constexpr float kMaxCells = 65535;

// Rounds to whole physical pixels: 8.4 at scale 1.5 is 12.6, which gives 13. The negated test also
// sends NaN to 0, and large values saturate, because casting an out-of-range double to an integer
// is undefined.
std::uint32_t physical(float logical, float scale) {
  const double v = std::round(double{logical} * scale);
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Whole cells that fit, between `least` and kMaxCells: 800 / 8.4 is 95.2, so 95. NaN, as from 0 /
// 0, is caught first because std::clamp would pass it on to the cast; infinity clamps to 65535.
std::uint16_t fit(float quotient, float least) {
  if (std::isnan(quotient)) return static_cast<std::uint16_t>(least);
  return static_cast<std::uint16_t>(std::clamp(std::floor(quotient), least, kMaxCells));
}

// Process-wide screen-reader answer, asked again at most once a second. This platform
// has no screen-reader query and answers no; the cache keeps the rule for one that has.
bool screen_reader_running() {
  static std::mutex lock;
  static std::optional<std::pair<std::int64_t, bool>> answer;
  static const auto start = std::chrono::steady_clock::now();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
  std::lock_guard guard(lock);
  // `now` was read before the lock was taken, so another thread may have stored a later time
  // meanwhile; the `now < answer->first` test then simply renews the answer.
  if (!answer || now < answer->first || now - answer->first >= 1000) answer = {now, false};
  return answer->second;
}

// The engine's width kinds of a wide character's first cell and of the cell after it.
constexpr std::uint8_t kWideHead = 1, kWideTail = 2;

// A point outside the snapshot counts as 0, neither head nor tail, so place_cursor can ask without
// checking the cursor's position first.
std::uint8_t width_kind(const ghostty::ScreenSnapshot& snap, text_edit::GridPoint p) {
  return p.row < snap.cells.size() && p.column < snap.cells[p.row].size()
             ? snap.cells[p.row][p.column].wide
             : 0;
}

}  // namespace

CellMetrics cell_metrics(ui::Bounds bounds, float scale, float font_size,
                         std::expected<float, ui::TextError> advance_m) {
  CellMetrics m;
  // A zero, negative or non-finite advance would give tens of thousands of columns.
  m.cell_width =
      advance_m && std::isfinite(*advance_m) && *advance_m > 0 ? *advance_m : 0.6f * font_size;
  // The height is rounded in physical pixels and divided back: font size 14 at scale 1.5 gives
  // 27.3, so 27 pixels or 18 logical. With the origin snapped the same way below, row tops fall on
  // whole pixels. The width is left unrounded.
  m.cell_height = std::round(font_size * 1.3f * scale) / scale;
  m.origin = {std::round(bounds.origin.x * scale) / scale,
              std::round(bounds.origin.y * scale) / scale};
  m.columns = fit(bounds.size.width / m.cell_width, 2);
  m.rows = fit(bounds.size.height / m.cell_height, 1);
  // Rounded apart from cell_width, so px_width times the columns can differ slightly from the
  // width the grid is drawn at.
  m.px_width = physical(m.cell_width, scale);
  m.px_height = physical(m.cell_height, scale);
  return m;
}

settings::CursorStyle cursor_style_from_engine(std::uint8_t engine_style) {
  switch (engine_style) {
    case 0:
      return settings::CursorStyle::Bar;
    case 2:
      return settings::CursorStyle::Underline;
    case 3:
      return settings::CursorStyle::BlockHollow;
    // 1 and any number not listed above give the solid block.
    default:
      return settings::CursorStyle::Block;
  }
}

void place_cursor(const CursorInput& in, ui::TextSystem& text_system, GridFrame& frame) {
  const auto& snap = in.snapshot;
  std::optional<text_edit::GridPoint> cell;
  // A composition is placed at the terminal's own cursor position, so it can be drawn even when
  // the snapshot has no cursor. With no cell from either source the frame is left as it was.
  if (in.composition)
    cell = in.terminal_cursor;
  else if (snap.cursor)
    cell = text_edit::GridPoint{snap.cursor->y, snap.cursor->x};
  if (!cell) return;
  const ui::Hsla color =
      (snap.cursor_color ? to_hsla(*snap.cursor_color) : in.theme_cursor).with_alpha(1);
  const float cw = in.cell_width, ch = in.cell_height;
  // Over a wide character the cursor covers both of its cells, from either half.
  float width = cw;
  if (!in.composition) {
    const std::uint8_t kind = width_kind(snap, *cell);
    // For a wide character in columns 4 and 5, a cursor on 5 moves to 4 and becomes two cells
    // wide. The head is checked too, so that a tail without one doesn't pull the cursor onto an
    // unrelated cell.
    if (kind == kWideTail && cell->column > 0 &&
        width_kind(snap, {cell->row, cell->column - 1}) == kWideHead) {
      --cell->column;
      width = 2 * cw;
    } else if (kind == kWideHead) {
      width = 2 * cw;
    }
  }
  const ui::Point at{in.origin.x + static_cast<float>(cell->column) * cw,
                     in.origin.y + static_cast<float>(cell->row) * ch};
  auto hollow = [&](ui::Point p) {
    frame.cursor = GridRect{{p, {cw, ch}}, ui::transparent_black(), 1, color};
  };
  if (in.composition) {
    ui::TextRun style = text_style(in.composition->size(), in.font, to_hsla(snap.foreground));
    style.underline = ui::UnderlineStyle{1.5f, color, false};
    ui::ShapedLine line = text_system.shape_line(*in.composition, in.font_size, {&style, 1});
    // Read before the line is moved into the frame below; the caret is placed from it.
    const float shaped = line.width;
    // At least one cell wide. paint_frame draws it after the grid's lines, so the text under the
    // composition is covered.
    frame.composition_background =
        GridRect::filled({at, {std::max(shaped, cw), ch}}, to_hsla(snap.background));
    // No colour beside the line: paint_frame then draws it in the colours of the style it was
    // shaped with, here the snapshot's foreground.
    frame.composition =
        GlyphLine{std::make_shared<const ui::ShapedLine>(std::move(line)), at, std::nullopt};
    const ui::Point caret{at.x + shaped, at.y};
    if (in.focused)
      frame.cursor = GridRect::filled({caret, {std::min(cw, 2.f), ch}}, color);
    else
      hollow(caret);
    return;
  }
  const auto box = [&](ui::Point p) {
    frame.cursor = GridRect{{p, {width, ch}}, ui::transparent_black(), 1, color};
  };
  // An unfocused pane shows an outline whatever the chosen style, two cells wide over a wide
  // character.
  if (!in.focused) return box(at);
  switch (in.style) {
    case settings::CursorStyle::Block:
      // The cursor is painted above cell backgrounds and selection but below the glyphs; the
      // partial opacity lets the colours beneath show through.
      frame.cursor = GridRect::filled({at, {width, ch}}, color.with_alpha(0.55f));
      break;
    case settings::CursorStyle::Bar:
      frame.cursor = GridRect::filled({at, {std::min(cw, 2.f), ch}}, color);
      break;
    case settings::CursorStyle::Underline: {
      // Sits on the cell's bottom edge: with a cell top at 100 and a height of 18, the line runs
      // from 116 to 118.
      const float h = std::min(ch, 2.f);
      frame.cursor = GridRect::filled({{at.x, at.y + ch - h}, {width, h}}, color);
      break;
    }
    case settings::CursorStyle::BlockHollow:
      box(at);
      break;
  }
}

bool accessible_title_mode(bool focused) {
  // Returning here keeps unfocused panes from asking about a screen reader at all.
  if (!focused) return false;
  return titles::a11y_title_forced() || screen_reader_running();
}

ui::LayoutId TerminalGrid::request_layout(ui::Window& window, ui::App&) {
  ui::LayoutStyle style;
  style.width = ui::Length::percent(1);
  style.height = ui::Length::percent(1);
  return window.request_layout(style, {});
}

void TerminalGrid::prepaint(ui::Bounds bounds, ui::Window& window, ui::App& app) {
  // Cleared before any early return, so that a closed view or a failed snapshot leaves nothing of
  // the previous frame for paint to draw.
  frame_.clear();
  frame_.hit_area = bounds;
  hitbox_ = window.insert_hitbox(bounds, false);
  auto entity = view_.upgrade();
  if (!entity) return;
  const SettingsRecord& s = term_view::settings(app);

  if (app.has_global<SharedSettings>()) {
    const std::uint64_t generation = SettingsService::entity(app).read(app).font_generation();
    // The font is resolved again only when the settings' font generation differs from the one
    // stored with the view's font, not on each frame.
    if (generation != entity->read(app).font_generation_) {
      ui::Font resolved = fonts::terminal_font(s.font_family, app.text_system());
      entity->update(app, [&](TermView& v, ui::Context<TermView>&) {
        v.set_font(std::move(resolved), generation);
      });
    }
  }
  const float font_size = s.font_size;
  // Only this prepaint sets the view's font, above.
  const ui::Font& font = entity->read(app).font_;
  ui::TextSystem& ts = app.text_system();
  const float scale = window.scale_factor();
  const CellMetrics m =
      cell_metrics(bounds, scale, font_size, ts.advance(ts.resolve_font(font), font_size, U'M'));

  GridSync sync = entity->update(app, [&](TermView& v, ui::Context<TermView>&) {
    v.report_window_geometry(window, m.origin);
    // Asks to redraw the last snapshot while output floods in and the window draws early. It is
    // only a request: sync_and_snapshot drops it after a theme or size change, or when the cached
    // rows don't match the snapshot.
    const bool hold = window.drawing_early() && v.output_pace.flooding_at(app.now());
    return v.sync_and_snapshot(m.cell_width, m.cell_height, scale, window, m.columns, m.rows,
                               m.px_width, m.px_height, hold);
  });
  // The view keeps its recorded row texts and geometry, and the window its title, until a later
  // frame has a snapshot.
  if (!sync.snapshot) return;
  const ghostty::ScreenSnapshot& snap = *sync.snapshot;

  const ActiveTheme theme = theme::current();
  std::vector<text_edit::RowSpan> spans;
  if (sync.selection) spans = text_edit::selection_row_spans(*sync.selection, snap.cols);
  const bool accessible = accessible_title_mode(sync.focused);
  std::optional<std::uint16_t> capture;
  // Set only for the title that follows the cursor row. cached_row_pass rebuilds a captured row
  // even if it is unchanged, so capturing has a cost.
  if (sync.focused && accessible && snap.cursor) capture = snap.cursor->y;

  // The cells' default background fills the whole pane, padding included, so that text in
  // the default colours stays readable on the reverse screen.
  if (sync.reverse_screen) {
    const float pad_x = static_cast<float>(s.window_padding_x);
    const float pad_y = static_cast<float>(s.window_padding_y);
    frame_.pane_background =
        GridRect::filled({{bounds.origin.x - pad_x, bounds.origin.y - pad_y},
                          {bounds.size.width + 2 * pad_x, bounds.size.height + 2 * pad_y}},
                         to_hsla(snap.background).with_alpha(theme.theme.background.alpha));
  }
  frame_.line_height = m.cell_height;
  // Taken out of the view by move so that cached_row_pass can keep the unchanged rows' texts
  // without copying them. record_grid_frame must hand the result back below; a return in between
  // would leave the view without texts.
  std::vector<std::u32string> last_texts = entity->update(
      app, [](TermView& v, ui::Context<TermView>&) { return std::move(v.row_texts_); });
  RowPassResult rows =
      cached_row_pass({snap, theme::to_hsla(theme.theme.selection_background),
                       theme::to_hsla(theme.theme.selection_foreground), spans, m.origin,
                       m.cell_width, m.cell_height, font, font_size, capture, &last_texts},
                      ts, *sync.cache, frame_);
  // A cursor style set by the application wins over the one in the settings.
  place_cursor({snap, sync.composition, sync.cursor_cell, theme::to_hsla(theme.theme.cursor_color),
                sync.focused, sync.cursor_style.value_or(s.cursor_style), m.origin, m.cell_width,
                m.cell_height, font, font_size},
               ts, frame_);

  const std::string title = titles::window_title(sync.title, rows.captured, accessible);
  GridGeometry geometry{m.origin.x, m.origin.y, m.cell_width,    m.cell_height,
                        snap.cols,  snap.rows,  sync.cursor_cell};
  const bool changed = entity->update(app, [&](TermView& v, ui::Context<TermView>&) {
    return v.record_grid_frame(std::move(rows.row_texts), geometry, sync.focused, title,
                               window.title());
  });
  if (changed) window.set_title(title);
}

void TerminalGrid::paint(ui::Bounds bounds, ui::Window& window, ui::App& app) {
  auto entity = view_.upgrade();
  if (!entity) return;
  const TermView& view = entity->read(app);
  // Text input goes to the focused pane alone, and the handler is registered anew at each paint.
  if (view.focus_handle_.is_focused(window))
    window.handle_input(view.focus_handle_, TermView::input_handler(view_, app));
  if (frame_.hit_area) {
    const std::size_t hb = hitbox_;
    // The listeners hold the view weakly, so they don't keep a closed pane alive.
    auto weak = view_;
    window.on_mouse_event<ui::MouseDownEvent>(
        [hb, weak](const ui::MouseDownEvent& e, ui::DispatchPhase ph, ui::Window& w, ui::App& a) {
          if (ph != ui::DispatchPhase::Bubble || e.button != ui::MouseButton::Left ||
              !w.is_hovered(hb))
            return;
          weak.update(a, [&](TermView& v, ui::Context<TermView>& cx) { v.on_mouse_down(e, cx); });
        });
    // Moves and releases test for a running drag instead of the hitbox, so a selection started in
    // this pane can be extended and ended with the pointer outside it.
    auto dragging = [weak](ui::App& a) {
      auto v = weak.upgrade();
      return v && v->read(a).drag_mode_ != SelectionMode::None;
    };
    window.on_mouse_event<ui::MouseMoveEvent>([weak, dragging](const ui::MouseMoveEvent& e,
                                                               ui::DispatchPhase ph, ui::Window&,
                                                               ui::App& a) {
      if (ph != ui::DispatchPhase::Bubble || !dragging(a)) return;
      weak.update(a, [&](TermView& v, ui::Context<TermView>& cx) { v.on_mouse_drag(e, cx); });
    });
    window.on_mouse_event<ui::MouseUpEvent>(
        [weak, dragging](const ui::MouseUpEvent& e, ui::DispatchPhase ph, ui::Window&, ui::App& a) {
          if (ph != ui::DispatchPhase::Bubble || e.button != ui::MouseButton::Left || !dragging(a))
            return;
          weak.update(a, [&](TermView& v, ui::Context<TermView>& cx) { v.end_drag(cx); });
        });
  }
  (void)bounds;
  paint_frame(frame_, window);
}

}  // namespace terminal_grid

void TermView::report_window_geometry(const ui::Window& window, ui::Point text_origin) {
  ghostty::TerminalSession* ts = terminal_session();
  if (!ts) return;
  const float scale = window.scale_factor();
  // Positions are signed, since a window can lie left of or above the screen's origin; extents
  // stop at 0. `text_origin` is relative to the window, so the window's origin is added before
  // scaling: (100 + 8) at 1.5 gives 162.
  auto device = [scale](float v) { return static_cast<std::int32_t>(std::lround(v * scale)); };
  auto extent = [scale](float v) {
    return static_cast<std::uint32_t>(std::max(0L, std::lround(v * scale)));
  };
  const ui::Bounds b = window.bounds();
  const ui::Size display = window.display_size().value_or(ui::Size{});
  ts->terminal().set_window_geometry({device(b.origin.x), device(b.origin.y), extent(b.size.width),
                                      extent(b.size.height), device(b.origin.x + text_origin.x),
                                      device(b.origin.y + text_origin.y), extent(display.width),
                                      extent(display.height)});
}

terminal_grid::GridSync TermView::sync_and_snapshot(float cw, float ch, float scale,
                                                    ui::Window& window, std::uint16_t columns,
                                                    std::uint16_t rows, std::uint32_t px_width,
                                                    std::uint32_t px_height, bool hold) {
  scale_factor_ = scale;
  cell_width_ = cw;
  cell_height_ = ch;
  terminal_grid::GridSync out;
  out.focused = focus_handle_.is_focused(window);
  ghostty::TerminalSession* ts = terminal_session();
  if (!ts) return out;

  const std::uint64_t generation = theme::change_count();
  if (generation != applied_theme_generation_) {
    // A held snapshot would still show the old theme's colours, so a theme change forces a fresh
    // one.
    hold = false;
    ts->apply_colors(theme::active_terminal_colors());
    applied_theme_generation_ = generation;
  }
  const auto before = ts->size();
  MirrorSize wanted{columns, rows};
  if (is_local()) {
    // The pane's own size is entered first, then the size wanted among the mirror clients replaces
    // it, if there is one.
    mirror_clients.set_own_size(wanted);
    wanted = mirror_clients.wanted_size().value_or(wanted);
  }
  // A failure keeps the stored size; the next frame tries again.
  (void)ts->resize(std::max<std::uint16_t>(wanted.cols, 2), std::max<std::uint16_t>(wanted.rows, 1),
                   px_width, px_height);
  if (is_local()) {
    // Read back after the resize rather than taken from `wanted`, because a failed resize keeps
    // the old size.
    const auto [c, r] = ts->applied_size();
    mirror_clients.set_view_size(c, r);
  }
  out.title = ts->terminal().title();
  if (!grid_cache_) grid_cache_ = std::make_shared<terminal_grid::GridCache>();
  out.cache = grid_cache_;
  // A failure draws nothing this frame; the next refresh reads every row again.
  ghostty::RenderState& render = ts->render_state();
  // Holding needs an unchanged size and a snapshot whose rows were already built. A snapshot newer
  // than built_seq still has dirty rows that cached_row_pass hasn't used.
  hold = hold && ts->size() == before && grid_cache_->snapshot.seq != 0 &&
         grid_cache_->snapshot.seq == grid_cache_->built_seq;
  // When held, neither call runs and the cached snapshot is used as it stands; otherwise both must
  // succeed, in this order.
  if (hold || (render.update(ts->terminal()) && render.refresh_snapshot(grid_cache_->snapshot)))
    out.snapshot = &grid_cache_->snapshot;
  if (out.snapshot) {
    out.reverse_screen = ts->terminal().mode(5);
    // Left empty when the application set no shape, which lets prepaint fall back to the settings.
    if (ts->terminal().cursor_shape_set())
      out.cursor_style = terminal_grid::cursor_style_from_engine(out.snapshot->cursor_style);
    if (auto pos = ts->terminal().cursor_position())
      out.cursor_cell = text_edit::retain_if_in_rows(*pos, out.snapshot->rows);
  }
  // Selection points name cells of the old grid, so a new size drops them and ends the drag. This
  // comes before the copy into `out`, or this frame would still draw the old selection.
  if (ts->size() != before) {
    selection_.reset();
    drag_mode_ = SelectionMode::None;
  }
  out.composition = composition_;
  out.selection = selection_;
  return out;
}

}  // namespace korvik
