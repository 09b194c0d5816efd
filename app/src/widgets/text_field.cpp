/*
 * Edits one line of text held in edit_ and draws it scrolled sideways to keep the caret in view.
 * Command keys and the mouse act on edit_ directly, while typed and composed text comes through
 * TextFieldInput, which paint installs when the field has focus. In each frame prepaint shapes the
 * line and places scroll, caret and selection; paint then stores line, bounds and scroll in the
 * field. Mouse hits and input method queries read those, so they answer for the last painted
 * frame. Text offsets are mapped to display offsets before they meet the shaped line.
 */
#include "app/src/widgets/text_field.h"

#include <algorithm>

#include "app/src/widgets/theme_colors.h"
#include "model/controls/value_text.h"
#include "model/theme/theme_store.h"
#include "platform/ui/window.h"

namespace korvik {

using text_edit::Range;

TextField::TextField(std::string placeholder_text, ui::Context<TextField>&)
    : placeholder_(std::move(placeholder_text)) {}

ui::Entity<TextField> TextField::create(ui::App& app, std::string placeholder) {
  return app.new_entity<TextField>(
      [&](ui::Context<TextField>& cx) { return TextField(std::move(placeholder), cx); });
}

void TextField::set_placeholder(std::string_view text, ui::Context<TextField>& cx) {
  if (text == placeholder_) return;
  placeholder_ = text;
  cx.notify();
}

void TextField::set_text(std::string_view text, ui::Context<TextField>& cx) {
  edit_.set_text(text);
  // The old scroll belonged to the old line; the next prepaint scrolls again if the caret needs
  // it.
  scroll_x_ = 0;
  cx.notify();
}

void TextField::clear(ui::Context<TextField>& cx) {
  edit_.clear();
  scroll_x_ = 0;
  cx.notify();
}

void TextField::set_enabled(bool enabled, ui::Context<TextField>& cx) {
  if (disabled_ == !enabled) return;
  disabled_ = !enabled;
  cx.notify();
}

void TextField::set_invalid(bool value, ui::Context<TextField>& cx) {
  if (invalid_ == value) return;
  invalid_ = value;
  cx.notify();
}

// Empties and enables the field for a new use; the placeholder and the invalid mark stay as they
// were.
void TextField::reset(ui::Context<TextField>& cx) {
  clear(cx);
  set_enabled(true, cx);
}

// With keep_text the typed text is left alone, so a half-typed number is not overwritten by the
// formatted value; the enabled state is applied either way. Equal text is not set again, because
// set_text would reset the scroll and redraw.
void TextField::sync_number(float value, bool keep_text, bool disabled_now,
                            ui::Context<TextField>& cx) {
  if (!keep_text) {
    const std::string text = controls::format_number(value);
    if (edit_.text() != text) set_text(text, cx);
  }
  set_enabled(!disabled_now, cx);
}

void TextField::set_selection(std::size_t anchor, std::size_t head, ui::Context<TextField>& cx) {
  // The anchor has to go first, since select_to extends from where move_to left the caret.
  edit_.move_to(anchor);
  edit_.select_to(head);
  cx.notify();
}

void TextField::on_key_down(const ui::KeyDownEvent& e, ui::Window& window,
                            ui::Context<TextField>& cx) {
  const auto& k = e.keystroke;
  const auto& m = k.modifiers;
  if (m.alt || m.platform) return;
  auto end_with = [&](TextFieldEvent ev) {
    window.stop_propagation();
    cx.emit(ev);
  };
  // Enter, Escape and Tab are handled before the disabled test, so a disabled field that has the
  // focus can still be left by keyboard. They do not touch the text: the owner decides what each
  // event means.
  if (k.key == "enter" && !m.control) return end_with(TextFieldEvent::Submit);
  if (k.key == "escape") return end_with(TextFieldEvent::Cancel);
  if (k.key == "tab" && !m.control)
    return end_with(m.shift ? TextFieldEvent::FocusPrevious : TextFieldEvent::FocusNext);
  if (disabled_) return;

  ui::App& app = cx.app();
  // With nothing selected there is no text to write, and the clipboard keeps what it had; cut
  // follows the same rule.
  auto copy = [&] {
    if (auto t = edit_.selected_text()) app.write_clipboard(*t);
  };
  auto cut = [&] {
    if (auto t = edit_.cut()) app.write_clipboard(*t);
  };
  auto paste = [&] {
    // Empty clipboard text never reaches insert_text, so the selection stays as it is.
    if (auto t = app.read_clipboard(); t && !t->empty()) edit_.insert_text(*t);
  };
  const bool c = m.control, s = m.shift;
  const std::string& key = k.key;
  bool handled = true;
  // Ctrl+C and Ctrl+V match with or without Shift, while Ctrl+A and Ctrl+X need it up.
  // Ctrl+Insert, Shift+Insert and Shift+Delete are the second set of keys for copy, paste and cut.
  // With the arrows, Home and End, Shift extends the selection instead of moving the caret.
  if (key == "a" && c && !s)
    edit_.select_all();
  else if (key == "c" && c)
    copy();
  else if (key == "x" && c && !s)
    cut();
  else if (key == "v" && c)
    paste();
  else if (key == "insert" && c && !s)
    copy();
  else if (key == "insert" && !c && s)
    paste();
  else if (key == "delete" && !c)
    s ? cut() : edit_.delete_forward();
  else if (key == "backspace" && !c)
    edit_.delete_backward();
  else if (key == "left" && !c)
    s ? edit_.select_left() : edit_.move_left();
  else if (key == "right" && !c)
    s ? edit_.select_right() : edit_.move_right();
  else if (key == "home" && !c)
    s ? edit_.select_to(0) : edit_.move_to_start();
  else if (key == "end" && !c)
    s ? edit_.select_to(edit_.text().size()) : edit_.move_to_end();
  else
    handled = false;
  // Other keys travel on, printable ones among them, whose text arrives through TextFieldInput. A
  // matched key is used up even if it had no effect, such as Left at the start.
  if (!handled) return;
  window.stop_propagation();
  cx.notify();
}

size_t TextField::offset_for_point(ui::Point p) const {
  // With empty text the last layout is that of the placeholder, whose positions mean nothing in
  // edit_.
  if (edit_.text().empty() || !last_bounds_ || !last_layout_) return 0;
  // Above the line counts as the start and below it as the end, so a drag up or down selects all
  // the text on that side.
  if (p.y < last_bounds_->top()) return 0;
  if (p.y > last_bounds_->bottom()) return edit_.text().size();
  // Undoes the scroll: with the left edge at 10 and a scroll of 30, a pointer at 60 is 80 px into
  // the line. The layout knows the displayed string only, so its index is mapped back to a text
  // offset.
  const float x = p.x - last_bounds_->left() + scroll_x_;
  return edit_.offset_from_display(last_layout_->closest_index_for_x(x));
}

void TextField::on_mouse_down(const ui::MouseDownEvent& e, ui::Window& window,
                              ui::Context<TextField>& cx) {
  window.focus(focus_handle_);
  is_selecting_ = true;
  const size_t at = offset_for_point(e.position);
  // With Shift the anchor stays and only the moving end goes to the pointer.
  if (e.modifiers.shift)
    edit_.select_to(at);
  else
    edit_.move_to(at);
  cx.notify();
}

void TextField::on_mouse_move(const ui::MouseMoveEvent& e, ui::Context<TextField>& cx) {
  if (!is_selecting_) return;
  edit_.select_to(offset_for_point(e.position));
  cx.notify();
}

// The field's side of the window's text input, bound to the element bounds of the
// frame that installed it.
class TextFieldInput final : public ui::InputHandler {
 public:
  // The field is held weakly because the window keeps this handler. app is held by reference and
  // must outlive it.
  TextFieldInput(ui::WeakEntity<TextField> field, ui::App& app, ui::Bounds bounds)
      : field_(std::move(field)), app_(app), bounds_(bounds) {}

  // Offsets in edit_ count bytes, those of the input method UTF-16 units: in UTF-8 the end of "éa"
  // is 3 in the one and 2 in the other. Ranges are converted on the way out.
  std::optional<ui::Utf16Selection> selected_text_range() override {
    return read<ui::Utf16Selection>([](const TextField& f) {
      auto [a, b] = f.edit_.range_to_utf16(f.edit_.selection());
      return ui::Utf16Selection{{a, b}, f.edit_.selection_reversed()};
    });
  }
  std::optional<ui::Utf16Range> marked_text_range() override {
    auto r = read<std::optional<ui::Utf16Range>>(
        [](const TextField& f) -> std::optional<ui::Utf16Range> {
          auto m = f.edit_.marked_range();
          if (!m) return std::nullopt;
          auto [a, b] = f.edit_.range_to_utf16(*m);
          return ui::Utf16Range{a, b};
        });
    // Two levels of optional meet here: the outer is empty when the field is gone, the inner when
    // no text is marked. The caller sees the same nullopt for both.
    return r ? *r : std::nullopt;
  }
  std::optional<std::string> text_for_range(ui::Utf16Range range,
                                            ui::Utf16Range* adjusted) override {
    auto r = read<std::optional<std::pair<std::string, Range>>>([&](const TextField& f) {
      return f.edit_.text_for_utf16_range({range.start, range.end});
    });
    if (!r || !*r) return std::nullopt;
    // Hands back the range that came with the text; a caller with no use for it may pass null.
    if (adjusted) *adjusted = {(*r)->second.first, (*r)->second.second};
    return std::move((*r)->first);
  }
  void replace_text_in_range(std::optional<ui::Utf16Range> range, std::string_view text) override {
    update([&](TextField& f, ui::Context<TextField>& cx) {
      // Typed text does not pass through on_key_down, so the disabled test is needed here as well.
      if (f.disabled_) return;
      f.edit_.replace_text_in_range(to_range(range), text);
      cx.notify();
    });
  }
  // Takes text still being composed. It stays marked, and prepaint underlines it, until it is
  // replaced or unmarked.
  void replace_and_mark_text_in_range(std::optional<ui::Utf16Range> range, std::string_view text,
                                      std::optional<ui::Utf16Range> selected) override {
    update([&](TextField& f, ui::Context<TextField>& cx) {
      if (f.disabled_) return;
      f.edit_.replace_and_mark_text_in_range(to_range(range), text, to_range(selected));
      cx.notify();
    });
  }
  void unmark_text() override {
    update([](TextField& f, ui::Context<TextField>&) { f.edit_.unmark(); });
  }
  // Tells the input method where a range stands on screen, so that it can put its own window
  // there. Across, it uses the last painted line less the scroll; down, the box starts at half the
  // field's height: bounds at y = 100 and 18 px high give 109 to 127. An empty range still gets a
  // width of 1 px.
  std::optional<ui::Bounds> bounds_for_range(ui::Utf16Range range) override {
    auto r = read<std::optional<ui::Bounds>>([&](const TextField& f) -> std::optional<ui::Bounds> {
      auto [a, b] = f.edit_.range_from_utf16({range.start, range.end});
      if (!f.last_layout_ || !f.last_bounds_) return std::nullopt;
      auto x_of = [&](size_t off) {
        return f.last_layout_->x_for_index(f.edit_.text().empty() ? 0
                                                                  : f.edit_.display_offset(off));
      };
      const float start = f.last_bounds_->left() + x_of(a) - f.scroll_x_;
      const float end = f.last_bounds_->left() + x_of(b) - f.scroll_x_;
      return ui::Bounds{{start, bounds_.origin.y + 0.5f * bounds_.size.height},
                        {std::max(end, start + 1) - start, bounds_.size.height}};
    });
    return r ? *r : std::nullopt;
  }
  // Stricter than offset_for_point: a point outside the bounds or over no character gives nothing
  // instead of the nearest offset.
  std::optional<size_t> character_index_for_point(ui::Point p) override {
    auto r = read<std::optional<size_t>>([&](const TextField& f) -> std::optional<size_t> {
      if (!f.last_bounds_ || !f.last_layout_) return std::nullopt;
      const ui::Bounds& b = *f.last_bounds_;
      if (p.x < b.left() || p.x > b.right() || p.y < b.top() || p.y > b.bottom())
        return std::nullopt;
      if (f.edit_.text().empty()) return std::nullopt;
      auto d = f.last_layout_->index_for_x(p.x - b.left() + f.scroll_x_);
      if (!d) return std::nullopt;
      return f.edit_.offset_to_utf16(f.edit_.offset_from_display(*d));
    });
    return r ? *r : std::nullopt;
  }

 private:
  // Changes the type only: the numbers are still UTF-16 offsets when they reach the replace calls
  // of edit_.
  static std::optional<Range> to_range(std::optional<ui::Utf16Range> r) {
    if (!r) return std::nullopt;
    return Range{r->start, r->end};
  }
  template <typename R, typename F>
  std::optional<R> read(F f) {
    // The field may be gone while the window still has this handler; a read then gives nothing and
    // an update is dropped. The upgraded handle keeps the field alive during the call.
    auto e = field_.upgrade();
    if (!e) return std::nullopt;
    return f(e->read(app_));
  }
  template <typename F>
  void update(F f) {
    if (auto e = field_.upgrade()) e->update(app_, f);
  }

  ui::WeakEntity<TextField> field_;
  ui::App& app_;
  ui::Bounds bounds_;
};

namespace {

// Carries one frame's results from prepaint to paint. Either cursor or selection is set, not both,
// and their positions already include the scroll.
struct FieldLayout {
  ui::ShapedLine line;
  std::optional<ui::QuadPrim> cursor, selection;
  float scroll = 0;
};

}  // namespace

// Lives for one frame, as render makes a new one each time. The steps rely on their order:
// request_layout saves the style, prepaint fills layout_ with it, and paint draws that and writes
// back to the field what must last.
class TextFieldElement final : public ui::Element {
 public:
  explicit TextFieldElement(ui::Entity<TextField> field) : field_(std::move(field)) {}

  ui::LayoutId request_layout(ui::Window& w, ui::App&) override {
    // The text style the root box sets is in force only while the tree is laid out.
    style_ = w.text_style();
    ui::LayoutStyle s;
    // Full width and one line high, so the length of the text never changes the size of the field.
    s.width = ui::Length::percent(1);
    s.height = ui::Length::px(w.text_style().line_height.resolve(w.text_style().size));
    return w.request_layout(s, {});
  }

  void prepaint(ui::Bounds bounds, ui::Window&, ui::App& app) override {
    const TextField& f = field_.read(app);
    const ui::TextStyle& ts = style_;
    const bool empty = f.edit_.text().empty();
    const std::string display = empty ? f.placeholder_ : f.edit_.display_text();
    const ui::Hsla color = empty ? theme::text_muted() : theme::text_strong();
    const ui::TextRun base{0, ts.font, color, std::nullopt, std::nullopt, std::nullopt};
    std::vector<ui::TextRun> runs;
    auto add = [&](size_t len, bool underline) {
      if (len == 0) return;
      ui::TextRun r = base;
      r.len = len;
      if (underline) r.underline = ui::UnderlineStyle{1, color, false};
      runs.push_back(r);
    };
    // The runs must add up to the length of the display text. A 10-byte text marked from 4 to 7
    // gives runs of 4, 3 underlined and 3; a mark at either end leaves an empty run, which add
    // drops.
    if (!empty && f.edit_.marked_range()) {
      auto [ds, de] = f.edit_.display_range(*f.edit_.marked_range());
      add(ds, false);
      add(de - ds, true);
      add(display.size() - de, false);
    } else {
      add(display.size(), false);
    }
    // An empty placeholder produces no run at all; the zero-length one still gives the shaper a
    // font.
    if (runs.empty()) runs.push_back(base);
    layout_.line = app.text_system().shape_line(display, ts.size, runs);

    float cursor_x = 0, scroll = 0;
    if (!empty) {
      // The caret sits at the moving end of the selection, which is the first offset when the
      // selection is reversed.
      const size_t cursor =
          f.edit_.selection_reversed() ? f.edit_.selection().first : f.edit_.selection().second;
      cursor_x = layout_.line.x_for_index(f.edit_.display_offset(cursor));
      const float width = bounds.size.width;
      // The old scroll is kept while the caret is visible and otherwise moved just far enough. In
      // a field 100 wide with scroll 0, a caret at 150 gives 150 - 100 + 2 = 52 and is drawn at
      // 98, which leaves room for its 1.5 px. A line that fits is not scrolled.
      if (layout_.line.width > width) {
        scroll = f.scroll_x_;
        if (cursor_x - scroll > width - 2) scroll = cursor_x - width + 2;
        if (cursor_x < scroll) scroll = cursor_x;
      }
    }
    layout_.scroll = scroll;
    const float origin = bounds.origin.x - scroll;
    auto [ss, se] = f.edit_.selection();
    layout_.cursor.reset();
    layout_.selection.reset();
    if (!empty && ss < se) {
      auto [ds, de] = f.edit_.display_range({ss, se});
      const float x0 = origin + layout_.line.x_for_index(ds);
      const float x1 = origin + layout_.line.x_for_index(de);
      layout_.selection = ui::QuadPrim{{{x0, bounds.origin.y}, {x1 - x0, bounds.size.height}},
                                       theme::to_hsla(theme::current().palette.accent_selection),
                                       {},
                                       ui::transparent_black(),
                                       {}};
    } else {
      layout_.cursor =
          ui::QuadPrim{{{origin + cursor_x, bounds.origin.y}, {1.5f, bounds.size.height}},
                       theme::accent(),
                       {},
                       ui::transparent_black(),
                       {}};
    }
  }

  void paint(ui::Bounds bounds, ui::Window& w, ui::App& app) override {
    const bool focused = field_.read(app).focus_handle_.is_focused(w);
    // Without this handler no typed text reaches the field, so it is installed in each painted
    // frame that has the focus.
    if (focused)
      w.handle_input(field_.read(app).focus_handle_,
                     std::make_shared<TextFieldInput>(field_.downgrade(), app, bounds));
    // Clips the scrolled line to the field; the pop below must match it. The selection goes under
    // the text and the caret over it.
    w.push_content_mask(bounds);
    if (layout_.selection) w.paint_quad(*layout_.selection);
    const float lh = style_.line_height.resolve(style_.size);
    w.paint_line(layout_.line, {bounds.origin.x - layout_.scroll, bounds.origin.y}, lh);
    if (focused && layout_.cursor) w.paint_quad(*layout_.cursor);
    w.pop_content_mask();
    // Saved after painting, so that hits are tested against what is on screen. There is no notify,
    // since asking for a redraw from paint would make every frame cause another.
    field_.update(app, [&](TextField& f, ui::Context<TextField>&) {
      f.last_layout_ = layout_.line;
      f.last_bounds_ = bounds;
      f.scroll_x_ = layout_.scroll;
    });
  }

 private:
  ui::Entity<TextField> field_;
  ui::TextStyle style_;
  FieldLayout layout_;
};

ui::AnyElement TextField::render(ui::Window& window, ui::Context<TextField>& cx) {
  // render runs again and again, so the subscription is kept and made anew only when the field
  // turns up in another window; emplace drops the old one. The callback holds the field weakly,
  // because the field owns the subscription and a strong handle would keep both alive.
  if (!blur_subscription_ || blur_subscription_->first != window.id()) {
    auto weak = cx.weak_entity();
    ui::Subscription sub = window.on_focus_out(focus_handle_, [weak](ui::Window&, ui::App& app) {
      weak.update(app,
                  [](TextField&, ui::Context<TextField>& c) { c.emit(TextFieldEvent::Blurred); });
    });
    blur_subscription_.emplace(window.id(), std::move(sub));
  }
  // The invalid mark wins over focus, so an error stays visible while the user is typing.
  const ui::Hsla border = invalid_                           ? theme::danger()
                          : focus_handle_.is_focused(window) ? theme::accent_border()
                                                             : theme::border();
  ui::Div root = ui::div();
  root.flex()
      .w_full()
      .key_context("TextField")
      .track_focus(focus_handle_)
      .cursor(ui::CursorStyle::IBeam)
      .px(ui::px(8))
      .py(ui::px(5))
      .bg(theme::background())
      .border_1()
      .border_color(border)
      .rounded(ui::px(6))
      .text_size(13)
      .line_height(ui::px(18));
  if (disabled_) root.opacity(0.6f);
  // Releases are heard inside and outside the field, so a selection drag let go elsewhere also
  // ends.
  root.on_key_down(cx.listener<ui::KeyDownEvent>([](TextField& f, const ui::KeyDownEvent& e,
                                                    ui::Window& w, ui::Context<TextField>& c) {
        if (f.focus_handle_.contains_focused(w)) f.on_key_down(e, w, c);
      }))
      .on_mouse_down(ui::MouseButton::Left,
                     cx.listener<ui::MouseDownEvent>(
                         [](TextField& f, const ui::MouseDownEvent& e, ui::Window& w,
                            ui::Context<TextField>& c) { f.on_mouse_down(e, w, c); }))
      .on_mouse_up(ui::MouseButton::Left, cx.listener<ui::MouseUpEvent>(
                                              [](TextField& f, const ui::MouseUpEvent&, ui::Window&,
                                                 ui::Context<TextField>&) { f.on_mouse_up(); }))
      .on_mouse_up_out(
          ui::MouseButton::Left,
          cx.listener<ui::MouseUpEvent>([](TextField& f, const ui::MouseUpEvent&, ui::Window&,
                                           ui::Context<TextField>&) { f.on_mouse_up(); }))
      .on_mouse_move(cx.listener<ui::MouseMoveEvent>(
          [](TextField& f, const ui::MouseMoveEvent& e, ui::Window&, ui::Context<TextField>& c) {
            f.on_mouse_move(e, c);
          }));
  root.child(TextFieldElement(cx.entity()));
  return root;
}

}  // namespace korvik
