#include "app/src/remote/tab_registry.h"

namespace korvik {

std::optional<RemoteOpenPlan> RemoteTabs::take_plan(PaneId pane) {
  auto it = plans_.find(pane);
  if (it == plans_.end()) return std::nullopt;
  RemoteOpenPlan plan = it->second;
  plans_.erase(it);
  return plan;
}

RemotePaneOpen RemoteTabs::open_pane(PaneId pane, const std::string&, const std::string&,
                                     const RemoteLink*, std::optional<bool>, PaneSink,
                                     const SessionFactory&) {
  take_plan(pane);
  return std::unexpected(
      RemotePaneOpenFailed{"terminals of a paired Mac are not available in this build"});
}

void RemoteTabs::close_pane(PaneId pane) {
  panes_.erase(pane);
  plans_.erase(pane);
}

void RemoteTabs::close_all() {
  sessions_.clear();
  panes_.clear();
  plans_.clear();
}

}  // namespace korvik
