// The pane mirror: a phone's view of one local pane. Two threads per view: "link-mirror-tap"
// forwards the pane's output and sizes, "link-mirror" feeds them into a terminal of its own
// (a second copy of the pane's screen, fed the same bytes in the same order), makes paced
// snapshots of it and writes the phone's input to the pane's shell. The handle is the
// view's source on the link host's runtime and only sends on channels.
//
// Nothing waits on the phone: the pane's channel is drained at once, a snapshot is made
// only when the view took the previous one (so the next one shows the newest state), and
// output the mirror has not fed yet is counted: past the backlog cap the mirror drops it and
// asks the pane for a replay (ResyncMirror), starting over from that; the pane's output
// that comes before the replay is dropped too. Only when the pane cannot be asked is the
// client given up (the view ends "gone").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/link_host/link_bridge.h"
#include "app/src/term/mirror_clients.h"
#include "ghostty-vt/render_state.h"
#include "ghostty-vt/terminal_session.h"
#include "link/surface_provider.h"

namespace korvik::link_host {

inline constexpr std::uint64_t kMirrorBacklogCap = 16u << 20;

struct MirrorOptions {
  std::optional<std::uint64_t> scrollback_bytes;  // else the terminal setting
  std::uint64_t backlog_cap = kMirrorBacklogCap;
  // Runs on "link-mirror" before each command it takes (tests hold the thread with it).
  std::function<void()> before_command;
};

// Starts the two threads over an attached pane; the handle is returned even when they
// could not start (the view then ends at its first snapshot).
std::unique_ptr<link::ViewSource> open_mirror(MirrorAttachment attachment, std::string terminal_id,
                                              LinkRequestSender requests, std::uint64_t owner,
                                              MirrorOptions options = {});

namespace mirror {

// One engine row as the link carries it.
link::ViewRow view_row(const std::vector<ghostty::SnapshotCell>& cells);
// The paintable parts of a screen snapshot; the caller adds history and palette.
link::ViewSnapshot view_snapshot(const ghostty::ScreenSnapshot& screen);
// The session's screen with its palette, read through `kept` (the screen read last, so
// that only the rows changed since are read again); the caller adds history. None when
// the engine fails.
std::optional<link::ViewSnapshot> screen_view(ghostty::TerminalSession& session,
                                              ghostty::ScreenSnapshot& kept);

}  // namespace mirror
}  // namespace korvik::link_host
