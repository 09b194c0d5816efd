// Keys of a focused pane: a pane without a running shell, the paste bar, the key map's
// commands, and terminal input through the key encoder.
#include "app/src/term/term_view.h"
#include "app/src/term/term_view_support.h"

namespace korvik {

bool TermView::on_key_down(const ui::KeyDownEvent& event, ui::Window& window,
                           ui::Context<TermView>& cx) {
  const ui::Keystroke& k = event.keystroke;
  // The exchange empties handed_route_ whether or not it matches, so a route left from one key
  // cannot be applied to a later one. A mismatch in key, modifiers or repeat falls through to
  // routing here.
  if (auto handed = std::exchange(handed_route_, std::nullopt); handed && handed->is_for(event))
    return on_routed_key(event, handed->route, window, cx);
  const KeyPress press{k.key,
                       k.modifiers.control,
                       k.modifiers.alt,
                       k.modifiers.shift,
                       k.modifiers.platform,
                       k.modifiers.alt_gr};
  return on_routed_key(event, settings_service::keymap(cx).route_key(press, key_state()), window,
                       cx);
}

// The stages run in order: stopped pane, paste bar, commands, then the key encoder. True always
// comes with stopped propagation; false leaves the key to other listeners.
bool TermView::on_routed_key(const ui::KeyDownEvent& event, const KeyRoute& route,
                             ui::Window& window, ui::Context<TermView>& cx) {
  const auto& stroke = event.keystroke;
  const auto& mods = stroke.modifiers;
  auto consume = [&] {
    window.stop_propagation();
    return true;
  };

  // A stopped pane handles its keys entirely in this block, so none reaches the paste bar or the
  // encoder.
  if (ended || held) {
    const StoppedPaneKey outcome = keymap::stopped_pane_key(route, stroke.key, event.is_repeat);
    switch (outcome.kind) {
      case StoppedPaneKey::Kind::RunCommand:
        cx.emit(TermViewEvent{TermViewEvent::Kind::Command, outcome.command});
        return consume();
      case StoppedPaneKey::Kind::PassOn:
        return false;
      case StoppedPaneKey::Kind::Press:
        // `ended` is tested first, so a pane with both states set asks to be closed and starts no
        // shell.
        if (ended)
          cx.emit(TermViewEvent{TermViewEvent::Kind::CloseEndedPane});
        else
          start_local_session(
              shells::launch_command_for_new_terminal(*shells::ShellState::global()), cx);
        return consume();
      case StoppedPaneKey::Kind::Repeat:
        return consume();  // a held-down key acts once
    }
    return false;
  }

  // While text is being composed the bar does not take keys, so Enter and Escape cannot answer it
  // by accident.
  if (!composition_ && pending_paste) {
    switch (paste::confirm_bar_key(stroke.key, mods.control, mods.alt, mods.shift, mods.platform)) {
      case paste::PasteBarKey::Paste:
        confirm_paste(cx);
        return consume();
      case paste::PasteBarKey::Cancel:
        cancel_paste(cx);
        return consume();
      case paste::PasteBarKey::Ignore:
        // Any other key dismisses the paste and is still handled: this break leaves only the inner
        // switch, and the key goes on to its route below.
        pending_paste.reset();
        cx.notify();
        break;
    }
  }

  switch (route.kind) {
    case KeyRoute::Kind::Text:
    case KeyRoute::Kind::Ignore:
      // Text is not written here; it reaches the session as a commit through
      // replace_text_in_range.
      return false;
    case KeyRoute::Kind::Command:
      if (route.command == AppCommand::Copy) {
        // Copying comes before the reset below, while selection_ still holds the range.
        copy_selection(cx);
        if (selection_) {
          selection_.reset();
          cx.notify();
        }
        drag_mode_ = SelectionMode::None;
      } else if (route.command == AppCommand::Paste) {
        paste_from_clipboard(cx);
      } else {
        cx.emit(TermViewEvent{TermViewEvent::Kind::Command, route.command});
      }
      return consume();
    case KeyRoute::Kind::Terminal:
      break;
  }

  // Read before the key is written, though the notice waits until after the write.
  const bool disconnected = remote_disconnected();
  // A key typed on the desktop takes the pane back from a phone's size to its own.
  mirror_clients.clear_override();
  apply_size();
  auto* terminal = terminal_session();
  if (!terminal) return false;
  const TerminalKey& key = route.key;
  const auto spec = ghostty::key_spec::of(key.key, key.ctrl, key.alt, key.shift);
  auto bytes = spec ? terminal->encode_key(*spec) : std::nullopt;
  // A key without an encoding is not consumed, and neither scrolls the pane nor drops the
  // selection.
  if (!bytes) return false;
  // Checked before scroll_to_bottom(), which would make the test false and lose the repaint.
  if (term_view::scrolled_back(terminal)) cx.notify();
  terminal->terminal().scroll_to_bottom();
  if (terminal->io()) terminal->io()->write(*bytes);
  drop_selection_after_input(cx);
  if (disconnected) show_notice(cx);
  return consume();
}

void TermView::drop_selection_after_input(ui::Context<TermView>& cx) {
  // Reset even without a selection, so a drag in progress does not go on selecting after input;
  // the repaint is needed only if a selection was showing.
  drag_mode_ = SelectionMode::None;
  if (!selection_) return;
  selection_.reset();
  cx.notify();
}

}  // namespace korvik
