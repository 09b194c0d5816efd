// What a terminal pane takes from the remote Mac sessions: the session handle and its
// status, the result of opening a remote pane, and the card drawn over a remote pane with
// the two texts it shows.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/i18n/message_id.h"
#include "model/remote/remote_pane_shared.h"
#include "remote/remote_session.h"
#include "remote/session_status.h"

namespace korvik {

using remote::ConnectionPhase;
using remote::RemoteSession;
using remote::SessionStatus;
using remote::TerminalTarget;

// How a status message reads: work in progress, a notice, or a problem.
enum class OverlayTone : std::uint8_t { Progress, Notice, Problem };

// A message with its tone and detail lines, drawn over a pane.
struct StatusOverlay {
  i18n::MessageId message = i18n::MessageId::Error;
  OverlayTone tone = OverlayTone::Problem;
  std::vector<std::string> lines;
  friend bool operator==(const StatusOverlay&, const StatusOverlay&) = default;
};

struct OpenedPane {
  std::shared_ptr<RemoteSession> session;
  std::shared_ptr<RemotePaneShared> pane;
  std::uint64_t terminal_id = 0;
};

struct OpenPaneError {
  // No link is known for the Mac and no live session serves it.
  struct NoLink {};
  struct Failed {
    std::string text;
  };
  std::variant<NoLink, Failed> value;
};
using RemotePaneOpen = std::expected<OpenedPane, OpenPaneError>;

namespace remote_tabs {

inline constexpr std::size_t kTitleLimit = 200;

// Trimmed of white space, cut to at most 200 characters with "…" added when cut.
std::string ellipsize_title(std::string_view text);
// What is drawn over a remote pane in this state; none over a connected, attached pane.
std::optional<StatusOverlay> status_overlay(const SessionStatus& status, bool attached,
                                            bool english);

}  // namespace remote_tabs
}  // namespace korvik
