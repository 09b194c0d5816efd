// Copy of the selected cells and paste of the clipboard, with the confirmation bar for
// a paste that would run several commands.
#include "app/src/term/term_view.h"
#include "app/src/term/term_view_support.h"
#include "model/i18n/messages.h"
#include "model/logger.h"
#include "model/text_edit/grid_text.h"

namespace korvik {

void TermView::copy_selection(ui::App& app, bool clipboard) {
  if (!selection_ || !grid_geometry_) return;
  const GridPoint start = selection_->start();
  const GridPoint end = selection_->end();
  const std::uint16_t columns = grid_geometry_->columns;
  // For 80 columns this is 79; without the guard, zero columns would wrap round to 65535.
  const std::uint16_t last_column = columns == 0 ? 0 : columns - 1;
  // Stays unset when there is no terminal or its read fails, and row_texts_ then supplies the text
  // instead.
  std::optional<std::string> text;
  if (auto* terminal = terminal_session()) {
    if (auto cells = terminal->terminal().selection_text(
            start.column, start.row, std::min(end.column, last_column), end.row))
      text = text_edit::to_crlf(*cells);
  }
  if (!text) {
    text = text_edit::grid_selection_text(*selection_, row_texts_, columns);
    std::erase(*text, '\0');  // the second half of a wide character
  }
  // With nothing to copy, the clipboard and the PRIMARY selection keep what they had.
  if (text->empty()) return;
  if (clipboard) app.write_clipboard(*text);
  // Written even when clipboard is false: end_drag() counts on this to offer a selection while
  // copy on select is off.
  app.write_primary(*text);
}

void TermView::copy_and_clear_selection(ui::Context<TermView>& cx) {
  const bool had = selection_.has_value();
  copy_selection(cx);
  selection_.reset();
  drag_mode_ = SelectionMode::None;
  if (had) cx.notify();
}

void TermView::paste_from_clipboard(ui::Context<TermView>& cx, bool primary) {
  ui::App& app = cx;
  // The text arrives through a callback, so the view is held weakly and a pane closed in the
  // meantime is skipped.
  auto then = [weak = cx.weak_entity()](ui::ClipboardRead read, ui::App& app) {
    weak.update(app, [&](TermView& v, ui::Context<TermView>& cx) {
      // A failed read puts up a notice; a read that succeeds without any text falls through both
      // branches silently.
      if (!read) {
        log::warn(term_view::kLogTarget, "paste: {}", read.error().text());
        v.set_notice(
            std::string(i18n::text(term_view::english(cx), i18n::MessageId::PasteUnreadable)), cx);
      } else if (*read) {
        v.paste_clipboard_text(std::move(**read), cx);
      }
    });
  };
  if (primary)
    app.read_primary_whole(kClipboardReadLimit, std::move(then));
  else
    app.read_clipboard_whole(kClipboardReadLimit, std::move(then));
}

void TermView::paste_clipboard_text(std::string text, ui::Context<TermView>& cx) {
  // Tested before the confirmation, so a disconnected pane never asks about a paste it cannot
  // send.
  if (remote_disconnected()) {
    show_notice(cx);
    return;
  }
  auto* terminal = terminal_session();
  if (!terminal) return;
  const bool bracketed = terminal->terminal().mode(2004);
  if (paste::needs_confirmation(text, bracketed, term_view::settings(cx).confirm_unsafe_paste)) {
    // Nothing has been sent yet. The text waits here for confirm_paste() or cancel_paste(), and a
    // later paste that needs confirming replaces it.
    pending_paste = PendingPaste::make(std::move(text));
    cx.notify();
    return;
  }
  paste_text(text, cx);
}

void TermView::paste_text(std::string_view text, ui::Context<TermView>& cx) {
  if (pending_paste) {
    pending_paste.reset();
    cx.notify();
  }
  // A paste at this pane ends the phone's size override, and the size is settled before the text
  // goes in.
  mirror_clients.clear_override();
  apply_size();
  if (auto* local = std::get_if<LocalPaneSession>(&session)) {
    local->terminal->paste(text);
  } else if (auto* remote = std::get_if<std::unique_ptr<RemotePaneState>>(&session)) {
    switch ((*remote)->pane.paste(text)) {
      case PasteOutcome::Pasted:
        break;
      // A refused remote paste returns early, so the selection survives it.
      case PasteOutcome::Closed:
        show_notice(cx);
        return;
      case PasteOutcome::TooLarge:
        set_notice(std::string(i18n::text(term_view::english(cx), i18n::MessageId::PasteTooLarge)),
                   cx);
        return;
    }
  }
  selection_.reset();
  drag_mode_ = SelectionMode::None;
  cx.notify();
}

void TermView::confirm_paste(ui::Context<TermView>& cx) {
  // Moved out first because paste_text() resets pending_paste: a view into the member's own text
  // would dangle before it was sent.
  auto pending = std::exchange(pending_paste, std::nullopt);
  cx.notify();
  if (pending) paste_text(pending->text, cx);
}

void TermView::cancel_paste(ui::Context<TermView>& cx) {
  pending_paste.reset();
  cx.notify();
}

}  // namespace korvik
