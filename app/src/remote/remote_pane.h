// A pane that shows a terminal of a paired Mac: its TerminalSession over the shared
// RemotePaneShared, turning each event of the remote session into a change of the
// pane's terminal and an update for the view.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ghostty-vt/terminal_session.h"
#include "model/remote/remote_pane_event.h"
#include "model/remote/remote_pane_shared.h"

namespace korvik {

// What applying one event means for the view.
struct PaneUpdate {
  struct Reset {};
  struct Fed {
    bool newline = false;
  };
  struct Status {};
  struct Retargeted {
    std::string target;
  };
  struct Ended {};
  std::variant<Reset, Fed, Status, Retargeted, Ended> value;
};

enum class PasteOutcome : std::uint8_t { Pasted = 0, Closed = 1, TooLarge = 2 };

// The largest paste a remote pane takes (8 MiB); larger ones are refused whole.
inline constexpr std::size_t kRemotePasteLimit = 8 * 1024 * 1024;

class RemotePane {
 public:
  static ghostty::SessionResult<RemotePane> create(std::shared_ptr<RemotePaneShared> shared);

  ghostty::SessionResult<PaneUpdate> apply_event(RemotePaneEvent event);
  PasteOutcome paste(std::string_view text);
  // Text that bypasses the key encoder (a committed IME composition).
  bool write_input(std::span<const std::uint8_t> bytes);

  ghostty::TerminalSession& session() { return *session_; }
  const std::shared_ptr<RemotePaneShared>& shared() const { return shared_; }

 private:
  RemotePane(std::unique_ptr<ghostty::TerminalSession> session,
             std::shared_ptr<RemotePaneShared> shared)
      : session_(std::move(session)), shared_(std::move(shared)) {}

  std::unique_ptr<ghostty::TerminalSession> session_;
  std::shared_ptr<RemotePaneShared> shared_;
};

// The pane's event sender that the workspace hands to the remote tabs: false once the
// view's receiving side is gone.
using RemotePaneEventSender = std::function<bool(RemotePaneEvent)>;

}  // namespace korvik
