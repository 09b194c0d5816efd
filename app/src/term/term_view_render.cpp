// The element tree of one pane, rebuilt from the view's fields on every notify: a
// focusable root with the pane's listeners, the grid or the held-pane panel, the status
// overlay, and at the bottom the paste bar or a notice (the paste bar wins).
#include "app/src/term/term_view.h"
#include "app/src/term/term_view_support.h"
#include "app/src/term/terminal_grid.h"
#include "app/src/widgets/button.h"
#include "app/src/widgets/fonts.h"
#include "app/src/widgets/theme_colors.h"
#include "model/i18n/formatting.h"
#include "model/i18n/messages.h"
#include "model/shell/shell_problem_text.h"
#include "model/theme/theme_store.h"

namespace korvik {

namespace {

using ui::px;
using Msg = i18n::MessageId;

ui::Font ui_font() { return theme::ui_font(theme::kUiFamily, theme::kUiFallback); }

// The raised boxes over a pane: the overlay card, the paste bar and the notice.
ui::Div& raised(ui::Div& d, float pad_y, float pad_x, float radius) {
  // Styles d in place and returns a reference to it, not a new box. Callers therefore keep a named
  // Div alive, chain further calls on the result, and move it out at the end.
  return d.mx(px(16))
      .py(px(pad_y))
      .px(px(pad_x))
      .rounded(px(radius))
      .border_1()
      .border_color(theme::border())
      .bg(theme::surface_raised())
      .font(ui_font());
}

// Stands in for the grid when the shell could not start or ended at once. The caller picks the
// message and the detail lines; the retry hint and both buttons are the same in each case.
ui::Div held_panel(std::string message, const std::vector<std::string>& details, bool english,
                   ui::Context<TermView>& cx) {
  ui::Div panel = ui::div();
  panel.flex().flex_col().gap(px(10)).p(px(16)).font(ui_font()).text_size(13).child(
      ui::div().text_color(theme::danger_text()).child(std::move(message)));
  // An empty list simply adds no lines, as for the panels that have only a message.
  for (const auto& line : details)
    panel.child(ui::div().text_size(11).text_color(theme::text_muted()).child(line));
  panel.child(ui::div()
                  .text_size(11)
                  .text_color(theme::text_muted())
                  .child(std::string(i18n::text(english, Msg::PressAnyKeyToRetry))));
  // Retry runs restart_shell(), while the other button goes through start_command_prompt(). Both
  // act on the view the listener is handed at the click, so the panel itself holds no reference to
  // it.
  panel.child(
      ui::div()
          .flex()
          .flex_row()
          .gap(px(8))
          .child(button::button("held-retry", std::string(i18n::text(english, Msg::Retry)), false,
                                false)
                     .on_click(cx.listener<ui::ClickEvent>(
                         [](TermView& v, const ui::ClickEvent&, ui::Window&,
                            ui::Context<TermView>& vcx) { v.restart_shell(vcx); })))
          .child(button::button("held-cmd",
                                std::string(i18n::text(english, Msg::OpenCommandPrompt)), true,
                                false)
                     .on_click(cx.listener<ui::ClickEvent>(
                         [](TermView& v, const ui::ClickEvent&, ui::Window&,
                            ui::Context<TermView>& vcx) { v.start_command_prompt(vcx); }))));
  return panel;
}

ui::Div overlay_layer(const StatusOverlay& overlay, bool english) {
  // The danger colours are the starting point, so a tone that is neither Progress nor Notice is
  // shown as an error.
  ui::Hsla dot = theme::danger(), message = theme::danger_text();
  // The comma keeps both assignments under the one if. With a semicolon in its place, the message
  // colour would change for every tone.
  if (overlay.tone == OverlayTone::Progress) dot = theme::warning(), message = theme::text_strong();
  if (overlay.tone == OverlayTone::Notice)
    dot = theme::text_muted(), message = theme::text_strong();
  ui::Div card = ui::div();
  raised(card, 8, 14, 10)
      .flex()
      .flex_col()
      .items_center()
      .gap(px(4))
      .max_w(px(440))
      .text_size(13)
      .line_height_relative(1.4f)
      .child(ui::div()
                 .flex()
                 .flex_row()
                 .items_center()
                 .gap(px(8))
                 .child(ui::div().size(px(8)).rounded(px(9999)).flex_none().bg(dot))
                 .child(ui::div().text_color(message).child(
                     std::string(i18n::text(english, overlay.message)))));
  for (const auto& line : overlay.lines)
    card.child(ui::div().text_size(11).text_color(theme::text_muted()).child(line));
  // Stretched over the whole pane and positioned absolutely, so the card is centred without
  // pushing the grid aside. The root's relative_pos() makes the pane the frame it is measured
  // against.
  return std::move(ui::div().absolute().inset(px(0)).flex().items_center().justify_center().child(
      std::move(card)));
}

// The strip at the bottom that centres the paste bar or the notice.
ui::Div bottom_strip(ui::AnyElement child) {
  // Anchored to both sides so that its child can be centred across the full width, 12 pixels above
  // the pane's bottom edge.
  return std::move(
      ui::div().absolute().left(px(0)).right(px(0)).bottom(px(12)).flex().justify_center().child(
          std::move(child)));
}

// Takes only the line count. The text itself stays in the view's pending_paste, where
// confirm_paste() picks it up and cancel_paste() discards it, so the bar can be rebuilt on any
// repaint without copying the paste.
ui::Div paste_bar(std::size_t lines, bool english, ui::Context<TermView>& cx) {
  ui::Div bar = ui::div();
  return std::move(
      raised(bar, 10, 14, 10)
          .id("paste-bar")
          .flex()
          .flex_col()
          .gap(px(8))
          .text_size(13)
          .child(ui::div()
                     .text_color(theme::text_strong())
                     .child(i18n::paste_lines_confirm_text(english, lines)))
          .child(
              ui::div()
                  .flex()
                  .flex_row()
                  .items_center()
                  .gap(px(8))
                  .child(button::button("paste-confirm",
                                        std::string(i18n::text(english, Msg::Paste)), false, false)
                             .on_click(cx.listener<ui::ClickEvent>(
                                 [](TermView& v, const ui::ClickEvent&, ui::Window&,
                                    ui::Context<TermView>& vcx) { v.confirm_paste(vcx); })))
                  .child(button::button("paste-cancel",
                                        std::string(i18n::text(english, Msg::Cancel)), true, false)
                             .on_click(cx.listener<ui::ClickEvent>(
                                 [](TermView& v, const ui::ClickEvent&, ui::Window&,
                                    ui::Context<TermView>& vcx) { v.cancel_paste(vcx); })))
                  .child(ui::div()
                             .text_size(11)
                             .text_color(theme::text_muted())
                             .child(std::string(i18n::text(english, Msg::PasteConfirmKeys))))));
}

ui::Div notice_box(const std::string& text) {
  ui::Div box = ui::div();
  return std::move(
      raised(box, 5, 12, 8).id("notice").text_size(11).text_color(theme::text()).child(text));
}

}  // namespace

// Only builds elements from the current fields and changes none of them, so a field altered
// elsewhere shows up after the next notify.
ui::AnyElement TermView::render(ui::Window&, ui::Context<TermView>& cx) {
  const bool english = term_view::english(cx);
  const SettingsRecord& s = term_view::settings(cx);
  const ActiveTheme active = theme::current();
  ui::Div root = ui::div();
  root.id("term-view")
      .relative_pos()
      .size_full()
      .bg(theme::to_hsla(active.theme.background))
      .text_color(theme::to_hsla(active.theme.foreground))
      .py(px(static_cast<float>(s.window_padding_y)))
      .px(px(static_cast<float>(s.window_padding_x)))
      .cursor(ui::CursorStyle::IBeam)
      .track_focus(focus_handle_)
      .key_context("Terminal")
      .on_key_down(cx.listener<ui::KeyDownEvent>(
          [](TermView& v, const ui::KeyDownEvent& e, ui::Window& w, ui::Context<TermView>& vcx) {
            v.on_key_down(e, w, vcx);
          }))
      .on_scroll_wheel(cx.listener<ui::ScrollWheelEvent>(
          [](TermView& v, const ui::ScrollWheelEvent& e, ui::Window&, ui::Context<TermView>& vcx) {
            v.on_scroll(e, vcx);
          }))
      .on_mouse_down(ui::MouseButton::Left,
                     [handle = focus_handle_](const ui::MouseDownEvent&, ui::Window& w, ui::App&) {
                       // Captures a copy of the focus handle and not the view. This listener only
                       // moves the focus; it starts no selection.
                       w.focus(handle);
                     })
      // In the capture phase, before the root's own focusing, so that a press on an
      // unfocused pane only focuses it.
      .capture_mouse_down(
          ui::MouseButton::Right,
          cx.listener<ui::MouseDownEvent>(
              [](TermView& v, const ui::MouseDownEvent&, ui::Window& w,
                 ui::Context<TermView>& vcx) { v.on_copy_paste_button(false, w, vcx); }))
      .capture_mouse_down(
          ui::MouseButton::Middle,
          cx.listener<ui::MouseDownEvent>(
              [](TermView& v, const ui::MouseDownEvent&, ui::Window& w,
                 ui::Context<TermView>& vcx) { v.on_copy_paste_button(true, w, vcx); }));

  // held may be empty, hence the test before get_if. It holds one alternative at a time, so at
  // most one of failed and problem is set.
  const StartFailed* failed = held ? std::get_if<StartFailed>(&*held) : nullptr;
  const auto* problem = held ? std::get_if<shell::ResolveError>(&*held) : nullptr;
  // Left empty when there is no resolve error. An error whose text comes back empty counts as none
  // in the chain below, and the grid is shown.
  std::string problem_text = problem ? shell::shell_problem_text(english, *problem) : "";
  // The first match wins: an ended shell hides a start failure, which comes before a resolve
  // error. The grid is built only when none applies, so a held pane has no grid element at all.
  if (ended)
    root.child(
        held_panel(std::string(i18n::text(english, Msg::ShellExitsAtStart)), {}, english, cx));
  else if (failed)
    root.child(held_panel(std::string(i18n::text(english, Msg::ShellCannotStart)), failed->lines,
                          english, cx));
  else if (!problem_text.empty())
    root.child(held_panel(std::move(problem_text), {}, english, cx));
  else
    root.child(terminal_grid::TerminalGrid(cx.weak_entity()));

  // A copy, because a remote pane replaces it below and the view's own overlay field must stay as
  // it is.
  std::optional<StatusOverlay> shown = overlay;
  // A remote pane ignores the stored overlay and works its own out on each render. The status is
  // the copy last saved by apply_remote_event(), while the attachment is read from the shared
  // state at this moment.
  if (auto* remote = std::get_if<std::unique_ptr<RemotePaneState>>(&session)) {
    const auto& shared = (*remote)->pane.shared();
    // Both are required: a pane that is open but has no sink counts as detached, and so does a
    // closed one.
    const bool attached = !shared->closed() && shared->has_sink();
    shown = remote_tabs::status_overlay((*remote)->status, attached, english);
  }
  // Chosen independently of the branch above, so an overlay can appear with a held panel as well
  // as with the grid.
  if (shown) root.child(overlay_layer(*shown, english));

  // A notice hidden by the paste bar keeps its timer running, so it may expire without having been
  // seen. If the bar goes first, the notice appears for the time it has left.
  if (pending_paste)
    root.child(bottom_strip(paste_bar(pending_paste->line_count, english, cx)));
  else if (notice)
    root.child(bottom_strip(notice_box(*notice)));
  return root;
}

}  // namespace korvik
