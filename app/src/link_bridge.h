// The root view's side of the phone link's UI bridge: the ids the link gives workspaces
// ("w" and the TabId) and terminals ("t" and the PaneId), trimmed texts, and the
// workspace listing the phones see (workspaces with local panes only).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/src/surface.h"
#include "model/workspace/tabs.h"
#include "platform/async/channel_watch.h"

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

namespace korvik::link_bridge {}  // namespace korvik::link_bridge
