// The root view's bookkeeping of remote panes: the session that serves each Mac, the
// session and terminal of each remote pane, and the terminal a pane about to open gets.
// UI thread only; the sessions run on their own threads.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/remote/remote_tabs.h"
#include "model/core_api/records.h"
#include "model/workspace/ids.h"
#include "model/workspace/tabs.h"
#include "remote/links_store.h"

namespace korvik {

class RemoteTabs {
 public:
  struct SessionEntry {
    std::shared_ptr<RemoteSession> session;
    std::optional<bool> online;
    // Started for a Mac still enrolling: links.json is read again once it connects.
    bool links_reload = false;
  };
  struct PaneEntry {
    std::string machine_id;
    std::shared_ptr<RemoteSession> session;
    std::uint64_t terminal_id = 0;
  };
  // Posts one event to the pane's view; false once the view is gone.
  using PaneSink = remote::RemotePaneEventSink;
  using SessionFactory = std::function<std::expected<std::shared_ptr<RemoteSession>, RemoteError>(
      const remote::RemoteLink&)>;

  const std::map<std::string, SessionEntry>& sessions() const { return sessions_; }
  std::map<std::string, SessionEntry>& sessions() { return sessions_; }
  const std::map<PaneId, PaneEntry>& panes() const { return panes_; }
  const std::map<PaneId, TerminalTarget>& plans() const { return plans_; }

  RemotePaneOpen open_pane(PaneId pane, const std::string& machine_id, const std::string& target,
                           const remote::RemoteLink* link, std::optional<bool> online,
                           PaneSink sink, const SessionFactory& factory);
  // Sends the pane's session CloseTerminal; the session decides when it ends.
  void close_pane(PaneId pane);
  // For a remote pane: the source of a new pane on the same Mac and the plan New.
  static std::optional<std::pair<PaneSource, TerminalTarget>> split_plan(const Tabs& model,
                                                                         PaneId pane);
  void remember_plan(PaneId pane, TerminalTarget target) { plans_[pane] = std::move(target); }
  // Yes once for a session that was enrolling, when it connected or needs pairing.
  bool take_links_reload(PaneId pane);
  // Drops the finished sessions that no pane uses.
  void prune_sessions();
  void sync_online(const std::vector<MachineInfo>& machines);
  // Sends every session Close and empties the maps.
  void close_all();

 private:
  bool session_in_use(const std::shared_ptr<RemoteSession>& session) const;

  std::map<std::string, SessionEntry> sessions_;
  std::map<PaneId, PaneEntry> panes_;
  std::map<PaneId, TerminalTarget> plans_;
};

}  // namespace korvik
