// A plain render and text input for the pane until the grid element, the selection
// handling and the IME handler land: the rows of the terminal as text lines, keys and
// typed text going to the shell. Weak definitions, so the full ones replace them; this
// file goes away with them.
#include <cmath>

#include "app/src/term/term_view.h"
#include "app/src/term/term_view_support.h"
#include "app/src/ui/controls/theme_colors.h"
#include "model/theme/theme_store.h"

namespace korvik {
namespace {

// Typed and committed text goes to the shell as UTF-8; compositions are not shown.
class PlainInput final : public ui::InputHandler {
 public:
  PlainInput(ui::WeakEntity<TermView> view, ui::App& app) : view_(std::move(view)), app_(app) {}
  std::optional<ui::Utf16Selection> selected_text_range() override { return ui::Utf16Selection{}; }
  std::optional<ui::Utf16Range> marked_text_range() override { return std::nullopt; }
  // No editable text is kept here, so whatever range is asked for, the answer is an empty string
  // and a default range.
  std::optional<std::string> text_for_range(ui::Utf16Range, ui::Utf16Range* adjusted) override {
    if (adjusted) *adjusted = {};
    return std::string();
  }
  // The range to replace is ignored: text can only be sent on to the shell, not put in place of
  // something already sent.
  void replace_text_in_range(std::optional<ui::Utf16Range>, std::string_view text) override {
    view_.update(app_, [&](TermView& view, ui::Context<TermView>&) {
      std::string clean;
      // Control bytes other than tab are dropped, so "ls" followed by a line feed leaves "ls". The
      // byte is read as unsigned so that UTF-8 passes: the two bytes of "é", C3 and A9, would be
      // negative as signed chars and fail the 0x20 test.
      for (unsigned char c : text)
        if (c == '\t' || (c >= 0x20 && c != 0x7F)) clean += static_cast<char>(c);
      auto* terminal = view.terminal_session();
      // Leaves before the size or the viewport is touched when there is nothing to send or nowhere
      // to send it.
      if (clean.empty() || !terminal || !terminal->io()) return;
      // Typing at this pane takes the size back from a phone, before the shell receives the text.
      view.mirror_clients.clear_override();
      view.apply_size();
      terminal->terminal().scroll_to_bottom();
      terminal->io()->write(
          std::span(reinterpret_cast<const std::uint8_t*>(clean.data()), clean.size()));
    });
  }
  // Ignored, so only text committed through replace_text_in_range() reaches the shell.
  void replace_and_mark_text_in_range(std::optional<ui::Utf16Range>, std::string_view,
                                      std::optional<ui::Utf16Range>) override {}
  void unmark_text() override {}
  std::optional<ui::Bounds> bounds_for_range(ui::Utf16Range) override { return std::nullopt; }
  std::optional<size_t> character_index_for_point(ui::Point) override { return std::nullopt; }

 private:
  ui::WeakEntity<TermView> view_;
  ui::App& app_;
};

}  // namespace

// The scrollbar readings are not compared here: any call drops the selection and ends the drag
// instead of moving them with the text.
[[gnu::weak]] void TermView::follow_viewport_shift(std::optional<GhosttyTerminalScrollbar>,
                                                   std::optional<GhosttyTerminalScrollbar>, bool) {
  selection.reset();
  drag_mode = SelectionMode::None;
}

[[gnu::weak]] ui::AnyElement TermView::render(ui::Window&, ui::Context<TermView>& cx) {
  const float font_size = term_view::settings(cx).font_size;
  // Cell sizes are estimated from the font size, not measured: 14 gives a width of 8.4 and a
  // height of 18.2, rounded to 18.
  const float cell_w = font_size * 0.6f;
  const float cell_h = std::round(font_size * 1.3f);
  auto weak = cx.weak_entity();
  // Shared by the canvas's two callbacks, which run after render() has returned: the first fills
  // it and the second paints it. It stays empty when no row texts can be had, and then no line is
  // painted.
  auto rows = std::make_shared<std::vector<std::string>>();
  auto grid =
      ui::canvas(
          [weak, rows, cell_w, cell_h](ui::Bounds bounds, ui::Window&, ui::App& app) {
            weak.update(app, [&](TermView& view, ui::Context<TermView>&) {
              view.cell_width = cell_w;
              view.cell_height = cell_h;
              // Partial cells are cut off: a width of 850 at 8.4 a cell gives 101 columns. The
              // clamp keeps a tiny pane at 2 columns or more and the value well inside 16 bits.
              auto cols = static_cast<std::uint16_t>(
                  std::clamp(std::floor(bounds.size.width / cell_w), 2.f, 1000.f));
              auto lines = static_cast<std::uint16_t>(
                  std::clamp(std::floor(bounds.size.height / cell_h), 1.f, 1000.f));
              // Only a local pane takes its size from these bounds; a remote one is drawn at
              // whatever size it has.
              if (view.is_local()) {
                view.mirror_clients.set_own_size({cols, lines});
                view.apply_size();
              }
              // Read after apply_size(), so the rows match the grid just resized.
              if (auto* terminal = view.terminal_session())
                if (auto texts = terminal->render_row_texts()) *rows = std::move(*texts);
            });
          },
          [weak, rows, font_size, cell_h](ui::Bounds bounds, ui::Window& window, ui::App& app) {
            auto view = weak.upgrade();
            if (!view) return;
            // Only the focused pane registers for text input, so typed text goes to one pane.
            if (view->read(app).focus_handle.is_focused(window))
              window.handle_input(view->read(app).focus_handle,
                                  std::make_shared<PlainInput>(weak, app));
            const ui::Font font = view->read(app).font;
            const ui::Hsla color = theme::to_hsla(theme::current().theme.foreground);
            for (std::size_t r = 0; r < rows->size(); ++r) {
              const std::string& text = (*rows)[r];
              // One run spans the row's whole byte length, so each row is drawn in the theme's
              // foreground colour alone.
              ui::TextRun run{text.size(), font, color};
              auto line = app.text_system().shape_line(text, font_size, {&run, 1});
              // Rows are placed by index: with a cell height of 18, row 3 starts 54 below the top.
              window.paint_line(line, {bounds.origin.x, bounds.origin.y + cell_h * float(r)},
                                cell_h);
            }
          })
          .size_full();
  return ui::div()
      .id("term-view")
      .size_full()
      .bg(theme::to_hsla(theme::current().theme.background))
      .track_focus(focus_handle)
      .key_context("Terminal")
      .on_key_down(cx.listener<ui::KeyDownEvent>(
          [](TermView& view, const ui::KeyDownEvent& e, ui::Window& window,
             ui::Context<TermView>& vcx) { view.on_key_down(e, window, vcx); }))
      .on_mouse_down(ui::MouseButton::Left,
                     [handle = focus_handle](const ui::MouseDownEvent&, ui::Window& window,
                                             ui::App&) { window.focus(handle); })
      .child(std::move(grid));
}

}  // namespace korvik
