/*
 * Plays the events of a remote terminal into a local TerminalSession and reports to the view what
 * changed, while pasted and typed bytes travel the other way through the shared object. A Reset
 * replaces the whole session, so a reference taken from session() must not be kept across
 * apply_event.
 */
#include "app/src/remote/remote_pane.h"

#include <algorithm>

#include "ghostty-vt/paste.h"
#include "ghostty-vt/terminal_settings.h"
#include "model/theme/terminal_colors.h"

namespace korvik {
namespace {

// The terminal answers no queries itself: the Mac's terminal does.
ghostty::SessionResult<std::unique_ptr<ghostty::TerminalSession>> new_session(
    const std::shared_ptr<RemotePaneShared>& shared, std::uint16_t cols, std::uint16_t rows) {
  auto session = ghostty::TerminalSession::create(shared, cols, rows, /*replies=*/false,
                                                  terminal_settings::scrollback_bytes(),
                                                  theme::active_terminal_colors());
  if (!session) return std::unexpected(session.error());
  return std::make_unique<ghostty::TerminalSession>(std::move(*session));
}

}  // namespace

ghostty::SessionResult<RemotePane> RemotePane::create(std::shared_ptr<RemotePaneShared> shared) {
  auto [cols, rows] = shared->size();
  auto session = new_session(shared, cols, rows);
  if (!session) return std::unexpected(session.error());
  return RemotePane(std::move(*session), std::move(shared));
}

ghostty::SessionResult<PaneUpdate> RemotePane::apply_event(RemotePaneEvent event) {
  return std::visit(
      [this](auto& e) -> ghostty::SessionResult<PaneUpdate> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, RemotePaneEvent::Reset>) {
          // The new session is built before the old one is dropped, so a failure leaves the pane
          // with its present terminal and contents.
          auto fresh = new_session(shared_, e.cols, e.rows);
          if (!fresh) return std::unexpected(fresh.error());
          session_ = std::move(*fresh);
          return PaneUpdate{PaneUpdate::Reset{}};
        } else if constexpr (std::is_same_v<E, RemotePaneEvent::Replay> ||
                             std::is_same_v<E, RemotePaneEvent::Output>) {
          session_->terminal().feed(e.bytes);
          // Replay and Output look the same to the view. Byte 10 cannot be part of a longer UTF-8
          // character, so a plain byte search is enough: {97, 10, 98} reports a newline.
          bool newline =
              std::find(e.bytes.begin(), e.bytes.end(), std::uint8_t{10}) != e.bytes.end();
          return PaneUpdate{PaneUpdate::Fed{newline}};
        } else if constexpr (std::is_same_v<E, RemotePaneEvent::Status>) {
          return PaneUpdate{PaneUpdate::Status{}};
        } else if constexpr (std::is_same_v<E, RemotePaneEvent::Retarget>) {
          // The event was taken by value and is visited by reference, so its target can be moved
          // out.
          return PaneUpdate{PaneUpdate::Retargeted{std::move(e.target)}};
        } else {
          return PaneUpdate{PaneUpdate::Ended{}};
        }
      },
      event.value);
}

PasteOutcome RemotePane::paste(std::string_view text) {
  if (shared_->closed() || !shared_->has_sink()) return PasteOutcome::Closed;
  // Mode 2004 is bracketed paste, which the program in the terminal turns on. The limit below is
  // applied to the resulting payload, not to the text as given: 8388608 bytes pass, one more is
  // refused.
  auto payload = paste::payload(text, session_->terminal().mode(2004));
  if (payload.size() > kRemotePasteLimit) return PasteOutcome::TooLarge;
  // An empty payload still counts as Pasted, but writes nothing and leaves the scroll position
  // alone.
  if (!payload.empty()) {
    session_->terminal().scroll_to_bottom();
    shared_->write(payload);
  }
  return PasteOutcome::Pasted;
}

bool RemotePane::write_input(std::span<const std::uint8_t> bytes) {
  if (shared_->closed() || !shared_->has_sink()) return false;
  // Empty input succeeds only on an open pane with a sink, because that check comes first.
  if (bytes.empty()) return true;
  session_->terminal().scroll_to_bottom();
  shared_->write(bytes);
  return true;
}

}  // namespace korvik
