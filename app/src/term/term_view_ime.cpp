// Text input of a pane: committed text (typed characters, AltGr characters, IME results)
// goes to the session as UTF-8; a running composition_ is held in the view and drawn at
// the cursor, and the terminal sees nothing of it until it is committed. Only the
// composition_ is ever offered to the system, never the terminal's content.
#include <memory>
#include <span>

#include "app/src/term/term_view.h"
#include "app/src/term/term_view_support.h"

namespace korvik {

namespace {

// UTF-16 writes a character above U+FFFF as a surrogate pair, so U+1F600 counts 2 where U+00E9
// counts 1.
std::size_t units(char32_t c) { return c > 0xFFFF ? 2 : 1; }

// The byte offset of the first character whose UTF-16 start is at or past `wanted`.
std::size_t byte_offset(std::string_view text, std::size_t wanted) {
  // `i` counts bytes and `u` UTF-16 units, moving together one character at a time. For "a",
  // U+1F600, "b" and a `wanted` of 2, `u` goes 0, 1, 3 and the result is byte 5: an offset inside
  // a surrogate pair rounds up past the whole character. A `wanted` beyond the end gives
  // text.size().
  std::size_t i = 0, u = 0;
  while (i < text.size() && u < wanted) {
    const std::size_t start = i;
    const char32_t c = ui::decode_utf8(text, i);
    // Steps over a byte the decoder did not advance past; without this the loop would never end.
    if (i == start) ++i;
    u += units(c);
  }
  return i;
}

// Holds the view weakly, so a handler still registered does not keep a closed pane alive.
// Questions go through read(), edits through the entity's update, which supplies the context the
// view needs to repaint.
class PaneInput final : public ui::InputHandler {
 public:
  PaneInput(ui::WeakEntity<TermView> view, ui::App& app) : view_(std::move(view)), app_(app) {}

  std::optional<ui::Utf16Selection> selected_text_range() override {
    return read([](const TermView& v) { return std::optional(v.selected_text_range()); });
  }
  std::optional<ui::Utf16Range> marked_text_range() override {
    return read([](const TermView& v) { return v.marked_text_range(); });
  }
  std::optional<std::string> text_for_range(ui::Utf16Range range, ui::Utf16Range* used) override {
    return read([&](const TermView& v) { return std::optional(v.text_for_range(range, used)); });
  }
  // The replacement range is ignored: no terminal text can be replaced, and a commit always ends
  // the whole composition.
  void replace_text_in_range(std::optional<ui::Utf16Range>, std::string_view text) override {
    view_.update(
        app_, [&](TermView& v, ui::Context<TermView>& cx) { v.replace_text_in_range(text, cx); });
  }
  // Here too the range is dropped, so `text` must be the complete new composition, not a change to
  // part of it.
  void replace_and_mark_text_in_range(std::optional<ui::Utf16Range>, std::string_view text,
                                      std::optional<ui::Utf16Range> selected) override {
    view_.update(app_, [&](TermView& v, ui::Context<TermView>& cx) {
      v.replace_and_mark_text_in_range(text, selected, cx);
    });
  }
  void unmark_text() override {
    view_.update(app_, [&](TermView& v, ui::Context<TermView>& cx) { v.unmark_text(cx); });
  }
  std::optional<ui::Bounds> bounds_for_range(ui::Utf16Range range) override {
    return read([&](const TermView& v) { return v.bounds_for_range(range); });
  }
  std::optional<size_t> character_index_for_point(ui::Point point) override {
    return read([&](const TermView& v) { return v.character_index_for_point(point); });
  }

 private:
  // The return type is whatever `f` returns, and it must be an optional so that nullopt can stand
  // for a view that is gone. That is why the callers wrap plain results in std::optional.
  template <typename F>
  auto read(F&& f) -> decltype(f(std::declval<const TermView&>())) {
    auto v = view_.upgrade();
    if (!v) return std::nullopt;
    return f(v->read(app_));
  }

  ui::WeakEntity<TermView> view_;
  // A plain reference, so the app must outlive every handler made for it.
  ui::App& app_;
};

}  // namespace

std::shared_ptr<ui::InputHandler> TermView::input_handler(ui::WeakEntity<TermView> view,
                                                          ui::App& app) {
  return std::make_shared<PaneInput>(std::move(view), app);
}

ui::Utf16Selection TermView::selected_text_range() const {
  if (composition_selected_) return {*composition_selected_, false};
  // With no selection given by the IME the caret sits after the composition: two characters of one
  // unit each give {2, 2}, and no composition gives {0, 0}.
  const std::size_t n = composition_ ? ui::utf16_len(*composition_) : 0;
  return {{n, n}, false};
}

std::optional<ui::Utf16Range> TermView::marked_text_range() const {
  if (!composition_) return std::nullopt;
  // Offsets count from the start of the composition, so the marked range begins at 0 wherever the
  // cursor is in the grid.
  return ui::Utf16Range{0, ui::utf16_len(*composition_)};
}

std::string TermView::text_for_range(ui::Utf16Range range, ui::Utf16Range* used) const {
  if (!composition_) {
    if (used) *used = {0, 0};
    return {};
  }
  const std::string_view text = *composition_;
  // Both ends round up to whole characters and `used` reports the range really returned. For "a",
  // U+1F600, "b" and the range {2, 4}, the bytes are 5 to 6, the text is "b" and `used` is {3, 4}.
  const std::size_t a = byte_offset(text, range.start);
  // A reversed range becomes an empty one; otherwise b - a would wrap around and return the rest
  // of the text.
  const std::size_t b = std::max(a, byte_offset(text, range.end));
  if (used) *used = {ui::utf8_to_utf16_offset(text, a), ui::utf8_to_utf16_offset(text, b)};
  return std::string(text.substr(a, b - a));
}

void TermView::replace_text_in_range(std::string_view text, ui::Context<TermView>& cx) {
  // A commit counts as typing: a phone's size gives way to the pane's own.
  auto* terminal = terminal_session();
  // Taken before apply_size() so that the redraw test below can tell whether the size changed.
  const auto size = terminal ? terminal->size() : std::pair<std::uint16_t, std::uint16_t>{};
  // Must come before apply_size(), which prefers a phone's override while one is set.
  mirror_clients.clear_override();
  apply_size();
  // Only a composition_ on screen or a new size changes the frame; the typed text shows
  // with its echo.
  const bool redraw = composition_.has_value() || (terminal && terminal->size() != size) ||
                      term_view::scrolled_back(terminal);
  // `redraw` is settled before this call because commit_text clears composition_ and scrolls a
  // local pane to the bottom, after which those conditions would no longer show.
  const int written = commit_text(text);
  if (written != 0) drop_selection_after_input(cx);
  if (written == 2) show_notice(cx);
  if (redraw) cx.notify();
}

void TermView::replace_and_mark_text_in_range(std::string_view text,
                                              std::optional<ui::Utf16Range> new_selected,
                                              ui::Context<TermView>& cx) {
  // Empty text only ends the composition and returns false, which leaves the user's selection in
  // place.
  if (set_marked_text(text, new_selected)) drop_selection_after_input(cx);
  cx.notify();
}

void TermView::unmark_text(ui::Context<TermView>& cx) {
  // The marked text is discarded here, not committed: nothing is written to the session.
  composition_.reset();
  composition_selected_.reset();
  cx.notify();
}

bool TermView::set_marked_text(std::string_view text, std::optional<ui::Utf16Range> new_selected) {
  if (text.empty()) {
    composition_.reset();
    composition_selected_.reset();
    return false;
  }
  // The composition is drawn at the cursor, so the viewport returns to the bottom where the cursor
  // is.
  if (auto* ts = terminal_session()) ts->terminal().scroll_to_bottom();
  composition_ = std::string(text);
  composition_selected_ = new_selected;
  return true;
}

int TermView::commit_text(std::string_view text) {
  // Cleared before anything is filtered or written, so the composition ends even when the result
  // is 0 or 2.
  composition_.reset();
  composition_selected_.reset();
  std::string filtered;
  filtered.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = ui::decode_utf8(text, i);
    if (i == start) ++i;
    // Drops the C0 controls except tab, DEL, and the C1 range, so committed text cannot press
    // Enter or begin an escape sequence: "a", CR, "b" is sent as "ab". U+00E9 lies above 0x9F and
    // stays.
    const bool control = (c < 0x20 && c != U'\t') || (c >= 0x7F && c <= 0x9F);
    if (!control) filtered.append(text.substr(start, i - start));
  }
  if (filtered.empty()) return 0;
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(filtered.data()), filtered.size());
  if (auto* local = std::get_if<LocalPaneSession>(&session)) {
    local->terminal->terminal().scroll_to_bottom();
    if (local->terminal->io()) local->terminal->io()->write(bytes);
    return 1;
  }
  if (auto* remote = std::get_if<std::unique_ptr<RemotePaneState>>(&session))
    return (*remote)->pane.write_input(bytes) ? 1 : 2;
  return 1;
}

std::optional<ui::Bounds> TermView::bounds_for_range(ui::Utf16Range range) const {
  // Positions come from the last painted frame, so there is no answer before the first one or when
  // it recorded no cursor.
  if (!grid_geometry_ || !grid_geometry_->cursor) return std::nullopt;
  const GridGeometry& g = *grid_geometry_;
  const text_edit::ImeRect r = text_edit::ime_cursor_rect(
      g.cursor->row, g.cursor->column, g.origin_x, g.origin_y, g.cell_width, g.cell_height,
      composition_ ? std::string_view(*composition_) : std::string_view(), range.start, range.end);
  // Half a cell lower than the cells, so the candidate window clears the cursor row.
  return ui::Bounds{{r.x, r.y + 0.5f * r.height}, {r.width, r.height}};
}

std::optional<std::size_t> TermView::character_index_for_point(ui::Point point) const {
  // Only the composition can be hit; without one there is no text to index, even when the point
  // lies on terminal cells.
  if (!grid_geometry_ || !grid_geometry_->cursor || !composition_) return std::nullopt;
  const GridGeometry& g = *grid_geometry_;
  return text_edit::point_in_row_text(point.x, point.y, g.cursor->row, g.cursor->column, g.origin_x,
                                      g.origin_y, g.cell_width, g.cell_height, *composition_);
}

}  // namespace korvik
