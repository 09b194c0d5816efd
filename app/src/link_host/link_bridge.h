// The root view's side of the phone link's UI bridge: the ids the link gives workspaces
// ("w" and the TabId) and terminals ("t" and the PaneId), trimmed texts, the workspace
// listing the phones see (workspaces with local panes only), and the request channel
// through which the link host asks the UI thread to change workspaces and open views.
//
//   auto link = link_bridge::new_request_channel();   // once, at start
//   // link.bridge -> the link host; link.requests and link.feed -> the root view
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/src/term/mirror_clients.h"
#include "link/session.h"
#include "link/surface.h"
#include "link/surface_provider.h"
#include "model/workspace/tabs.h"
#include "platform/async/channel_oneshot.h"
#include "platform/async/channel_watch.h"
#include "platform/ui/task.h"

namespace korvik::link_host {
struct MirrorOptions;
}

namespace korvik::link_bridge {

std::optional<std::uint64_t> parse_workspace_id(std::string_view text);
std::optional<std::uint64_t> parse_terminal_id(std::string_view text);
// Trimmed of Unicode white space; none when nothing is left.
std::optional<std::string> non_empty_string(std::string_view text);

struct Lookups {
  std::function<std::string(TabId)> workspace_title;
  // The workspace's folder and branch.
  std::function<std::pair<std::optional<std::string>, std::optional<std::string>>(TabId)>
      workspace_place;
  std::function<std::string(PaneId)> pane_title;
};

std::vector<link::SurfaceWorkspace> workspace_list(const Tabs& tabs, const Lookups& lookups);

}  // namespace korvik::link_bridge

namespace korvik {

// Where the root view publishes the listing the phone link reads; an unchanged listing
// wakes no reader.
struct WorkspaceFeed {
  async::watch::Sender<std::vector<link::SurfaceWorkspace>> sender;
  void publish(std::vector<link::SurfaceWorkspace> listing) {
    sender.send_if_modified([&](std::vector<link::SurfaceWorkspace>& current) {
      if (current == listing) return false;
      current = std::move(listing);
      return true;
    });
  }
};

}  // namespace korvik

namespace korvik {

// The link's outcome codes: 0 ok, 1 not_found, 2 refused (3 busy, 4 failed are the
// link host's own).
using LinkErrorCode = link::Outcome;

// One request of the link host to the UI thread. Ids are texts as the phone sent them.
// Each reply is single-use; the link host waits on its other end.
struct LinkRequest {
  template <typename T>
  using Reply = async::oneshot::Sender<T>;
  using Attached = std::expected<MirrorAttachment, LinkErrorCode>;

  struct CreateWorkspace {
    Reply<link::CreateOutcome> reply;
  };
  struct RenameWorkspace {
    std::string workspace_id;
    std::string title;
    Reply<LinkErrorCode> reply;
  };
  struct CloseWorkspace {
    std::string workspace_id;
    Reply<LinkErrorCode> reply;
  };
  struct CreateTerminal {
    std::string workspace_id;
    Reply<link::CreateOutcome> reply;
  };
  struct CloseTerminal {
    std::string workspace_id;
    std::string terminal_id;
    Reply<LinkErrorCode> reply;
  };
  struct OpenTerminalView {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::uint64_t owner = 0;
    Reply<Attached> reply;
    std::string terminal_id;
  };
  struct SetMirrorSize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::string terminal_id;
    std::uint64_t owner = 0;
    std::uint64_t client_id = 0;
  };
  struct DetachMirror {
    std::string terminal_id;
    std::uint64_t owner = 0;
    std::uint64_t client_id = 0;
  };
  // The client fell too far behind: it drops what it has not fed and waits for a replay.
  struct ResyncMirror {
    std::string terminal_id;
    std::uint64_t owner = 0;
    std::uint64_t client_id = 0;
  };
  std::variant<CreateWorkspace, RenameWorkspace, CloseWorkspace, CreateTerminal, CloseTerminal,
               OpenTerminalView, SetMirrorSize, DetachMirror, ResyncMirror>
      value;
};

// Unbounded, so the link host never waits to send; only the UI thread receives.
using LinkRequestSender = ui::Channel<LinkRequest>::Sender;
struct LinkRequestReceiver {
  ui::Channel<LinkRequest>::Receiver channel;
};

// The link host's end, its sessions' surface provider: every operation becomes one
// request to the UI thread, answered through its reply; the listing comes the other way.
// A closed channel or a reply dropped unanswered gives "failed". No time-out: a request
// the UI never handles stays pending until the session drops it.
class UiBridge final : public link::SurfaceProvider {
 public:
  UiBridge(LinkRequestSender requests, async::watch::Receiver<link::Listing> listing)
      : requests(std::move(requests)), listing(std::move(listing)) {}

  async::watch::Receiver<link::Listing> subscribe() override { return listing; }
  async::Task<link::CreateOutcome> create_workspace() override;
  async::Task<int> rename_workspace(std::string workspace_id, std::string title) override;
  async::Task<int> close_workspace(std::string workspace_id) override;
  async::Task<link::CreateOutcome> create_terminal(std::string workspace_id) override;
  async::Task<int> close_terminal(std::string workspace_id, std::string terminal_id) override;
  async::Task<link::OpenViewResult> open_terminal_view(std::uint64_t owner, std::string terminal_id,
                                                       std::uint16_t cols,
                                                       std::uint16_t rows) override;

  LinkRequestSender requests;
  async::watch::Receiver<link::Listing> listing;
  // For the views it opens; tests set a smaller backlog cap or hold the mirror's thread.
  std::shared_ptr<const link_host::MirrorOptions> mirror_options;
};

}  // namespace korvik

namespace korvik::link_bridge {

struct RequestChannel {
  std::shared_ptr<UiBridge> bridge;               // for the link host
  std::shared_ptr<LinkRequestReceiver> requests;  // for the root view's request task
  std::shared_ptr<WorkspaceFeed> feed;
};

// The listing starts empty.
RequestChannel new_request_channel();

}  // namespace korvik::link_bridge
