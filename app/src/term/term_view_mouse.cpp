// The pointer side of a pane: selecting by character, word or line with the left
// button (Shift extends), copy on select, copy and paste with the right and middle
// buttons, the wheel, and keeping the selection_ on its text when the viewport moves.
// Mouse events never reach the terminal application; its mouse tracking only changes
// what the wheel does on the alternate screen.
#include <cmath>

#include "app/src/term/term_view.h"
#include "app/src/term/term_view_support.h"
#include "model/scroll/scroll.h"

namespace korvik {

namespace {

// One axis of the cell under the pointer; outside the grid, the nearest edge cell.
std::uint16_t cell_along(float pointer, float origin, float cell, std::uint16_t count) {
  const double v = std::floor((double{pointer} - origin) / cell);
  if (!(v >= 0)) return 0;
  const double last = count == 0 ? 0 : count - 1;
  return static_cast<std::uint16_t>(std::min({v, last, 65535.0}));
}

GridPoint cell_under(ui::Point p, const GridGeometry& g) {
  return {cell_along(p.y, g.origin_y, g.cell_height, g.rows),
          cell_along(p.x, g.origin_x, g.cell_width, g.columns)};
}

GridRange range_in_mode(GridPoint cell, SelectionMode mode, const GridGeometry& g,
                        const std::vector<std::u32string>& texts) {
  const std::uint16_t last = g.columns == 0 ? 0 : g.columns - 1;
  switch (mode) {
    case SelectionMode::Word: {
      const std::u32string_view text =
          cell.row < texts.size() ? std::u32string_view(texts[cell.row]) : std::u32string_view();
      const auto [s, e] = text_edit::word_range_at(text, cell.column);
      const std::uint16_t end =
          std::min<std::uint16_t>(last, std::max<std::uint16_t>(s, e ? e - 1 : 0));
      return {{cell.row, s}, {cell.row, end}};
    }
    case SelectionMode::Line:
      return {{cell.row, 0}, {cell.row, last}};
    default:
      return {cell, cell};
  }
}

}  // namespace

void TermView::on_mouse_down(const ui::MouseDownEvent& event, ui::Context<TermView>& cx) {
  if (!grid_geometry_) return;
  const GridPoint cell = cell_under(event.position, *grid_geometry_);
  if (event.modifiers.shift && selection_) {
    // Whatever the earlier mode, a Shift press extends by characters.
    const GridPoint p = selection_->anchor;
    drag_anchor_ = {p, p};
    drag_mode_ = SelectionMode::Char;
    selection_ = text_edit::selection_between(drag_anchor_, {cell, cell});
    if (p == cell) selection_.reset();
  } else {
    drag_mode_ = event.click_count >= 3   ? SelectionMode::Line
                 : event.click_count == 2 ? SelectionMode::Word
                                          : SelectionMode::Char;
    drag_anchor_ = range_in_mode(cell, drag_mode_, *grid_geometry_, row_texts_);
    selection_ = text_edit::selection_between(drag_anchor_, drag_anchor_);
    // A plain click selects nothing; a double click on one character selects it.
    if (drag_mode_ == SelectionMode::Char && selection_->anchor == selection_->head)
      selection_.reset();
  }
  cx.notify();
}

void TermView::on_mouse_drag(const ui::MouseMoveEvent& event, ui::Context<TermView>& cx) {
  if (event.pressed_button != ui::MouseButton::Left) {
    drag_mode_ = SelectionMode::None;
    return;
  }
  if (!grid_geometry_) return;
  const GridRange head = range_in_mode(cell_under(event.position, *grid_geometry_), drag_mode_,
                                       *grid_geometry_, row_texts_);
  const GridSelection next = text_edit::selection_between(drag_anchor_, head);
  if (drag_mode_ == SelectionMode::Char && next.anchor == next.head) {
    if (selection_) {
      selection_.reset();
      cx.notify();
    }
    return;
  }
  if (selection_ && *selection_ == next) return;
  selection_ = next;
  cx.notify();
}

void TermView::set_selection(GridSelection selection, ui::Context<TermView>& cx) {
  selection_ = selection;
  cx.notify();
}

void TermView::end_drag(ui::Context<TermView>& cx) {
  drag_mode_ = SelectionMode::None;
  // A selection is offered as the PRIMARY selection, as X11 terminals do.
  if (selection_) copy_selection(cx, term_view::settings(cx).copy_on_select);
}

void TermView::on_copy_paste_button(bool middle, ui::Window& window, ui::Context<TermView>& cx) {
  if (!focus_handle_.is_focused(window)) {
    window.focus(focus_handle_);
    return;
  }
  if (middle) {
    // The PRIMARY selection where the desktop has one (the text selected last), else
    // the clipboard.
    if (term_view::settings(cx).middle_click_action == settings::MiddleClickAction::PrimaryPaste)
      paste_from_clipboard(cx, true);
    return;
  }
  if (selection_) {
    copy_selection(cx);
    selection_.reset();
    drag_mode_ = SelectionMode::None;
    cx.notify();
    return;
  }
  paste_from_clipboard(cx);
}

void TermView::follow_viewport_shift(std::optional<GhosttyTerminalScrollbar> before,
                                     std::optional<GhosttyTerminalScrollbar> after,
                                     bool line_feed_seen) {
  if (!before || !after || !grid_geometry_) return;
  const auto delta =
      static_cast<std::int64_t>(before->offset) - static_cast<std::int64_t>(after->offset);
  if (delta == 0) {
    // At the bottom of a full history a line feed drops the oldest row without moving
    // the offset: the shift cannot be measured, so the selection_ goes.
    if (line_feed_seen && before->total == after->total && before->total > before->len &&
        before->offset + before->len >= before->total) {
      selection_.reset();
      drag_mode_ = SelectionMode::None;
    }
    return;
  }
  const std::uint16_t rows = grid_geometry_->rows;
  if (selection_) selection_ = text_edit::shift_selection(*selection_, delta, rows);
  if (drag_mode_ != SelectionMode::None) {
    auto s = text_edit::shift_selection({drag_anchor_.start, drag_anchor_.start}, delta, rows);
    auto e = text_edit::shift_selection({drag_anchor_.end, drag_anchor_.end}, delta, rows);
    if (s && e)
      drag_anchor_ = {s->anchor, e->anchor};
    else
      drag_mode_ = SelectionMode::None;
  }
}

void TermView::on_scroll(const ui::ScrollWheelEvent& event, ui::Context<TermView>& cx) {
  ghostty::TerminalSession* ts = terminal_session();
  if (!ts) return;
  const bool alternate = ts->terminal().is_alternate_screen();
  const bool tracking = ts->terminal().mouse_tracking();
  double delta = event.delta.delta.y;
  if (event.delta.unit == ui::ScrollDelta::Unit::Pixels) delta /= cell_height_;
  const std::int32_t lines =
      scroll::wheel_lines(wheel_remainder_, delta * double{term_view::settings(cx).scroll_speed});
  using Kind = scroll::ScrollRequest::Kind;
  scroll::ScrollRequest request;
  if (lines != 0 && !alternate)
    request = {Kind::Lines, lines, 0, ""};
  else if (lines != 0 && !tracking)
    request = {Kind::Keys, 0, static_cast<std::uint32_t>(std::abs(std::int64_t{lines})),
               lines > 0 ? "up" : "down"};
  request = scroll::clamp_scroll_request(std::move(request), ts->size().second);
  if (request.kind == Kind::Lines) {
    const bool follow = selection_ || drag_mode_ != SelectionMode::None;
    auto before = follow ? ts->terminal().scrollbar() : std::nullopt;
    ts->terminal().scroll_by(-std::int64_t{request.lines});
    if (follow) follow_viewport_shift(before, ts->terminal().scrollbar(), false);
    cx.notify();
  } else if (request.kind == Kind::Keys) {
    for (std::uint32_t i = 0; i < request.count; ++i) {
      auto bytes = ts->encode_key(request.key);
      if (!bytes || bytes->empty()) continue;
      ts->terminal().scroll_to_bottom();
      if (ts->io()) ts->io()->write(*bytes);
    }
  }
}

}  // namespace korvik
