// What a terminal pane needs of the remote Mac sessions until they exist: the handle of
// a Mac's session with its status, the result of opening a remote pane, the card shown
// over a pane and the two texts the pane takes from the remote tabs.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/i18n/message_id.h"
#include "model/remote/remote_pane_shared.h"

namespace korvik {

enum class ConnectionPhase : std::uint8_t {
  Disconnected,
  Connecting,
  Connected,
  Reconnecting,
  Offline,
  Ended,
};

// The state of a remote session as its panes show it.
struct SessionStatus {
  ConnectionPhase phase = ConnectionPhase::Disconnected;
  std::optional<std::string> error;       // none while all is well
  std::optional<std::string> save_error;  // why saving the access failed
  bool finished = false;                  // the session has ended
  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

// The shared handle of one session to one Mac. The sends post to the session's manager
// thread and answer false once that thread has ended.
class RemoteSession {
 public:
  virtual ~RemoteSession() = default;
  virtual SessionStatus status() const = 0;
  virtual bool set_mac_online(bool) { return false; }
  virtual bool close() { return false; }
};

// A message with its tone (0 warning, 1 neutral, 2 danger) and detail lines, drawn over
// a pane.
struct PaneStatusOverlay {
  std::vector<std::string> detail_lines;
  i18n::MessageId message = i18n::MessageId::Error;
  std::uint8_t tone = 2;
  friend bool operator==(const PaneStatusOverlay&, const PaneStatusOverlay&) = default;
};

struct RemotePaneOpened {
  std::shared_ptr<RemoteSession> session;
  std::shared_ptr<RemotePaneShared> pane;
};
struct RemotePaneOpenFailed {
  std::optional<std::string> text;
};
using RemotePaneOpen = std::expected<RemotePaneOpened, RemotePaneOpenFailed>;

namespace remote_tabs {

inline constexpr std::size_t kTitleLimit = 200;

// Trimmed of white space, cut to at most 200 characters with "…" added when cut.
std::string ellipsize_title(std::string_view text);
// Nothing is shown over a live remote pane until the remote sessions report states.
std::optional<PaneStatusOverlay> status_overlay(const SessionStatus& status, bool attached,
                                                bool english);

}  // namespace remote_tabs
}  // namespace korvik
