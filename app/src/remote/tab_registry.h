// The registry of remote panes and their sessions, one session per Mac. The remote
// Mac sessions are not built yet: the application's factory makes none, so a remote pane
// cannot be opened and the registry keeps only the open plans the root view records; a
// session someone else made is reused and tracked like a real one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/pairing/pairing_panel.h"
#include "app/src/remote/remote_pane.h"
#include "app/src/remote/remote_tabs.h"
#include "model/core_api/core_api.h"
#include "model/core_api/records.h"
#include "model/workspace/ids.h"

namespace korvik {

// What a remote pane opens on its Mac.
enum class RemoteOpenPlan : std::uint8_t {
  Default,      // the Mac's default terminal
  NewTerminal,  // a fresh terminal on the same Mac
};

class RemoteTabs {
 public:
  struct SessionEntry {
    std::shared_ptr<RemoteSession> session;
    std::optional<bool> online;
    bool enrolling = false;
  };
  struct PaneEntry {
    std::string machine_id;
    std::shared_ptr<RemoteSession> session;
  };
  // Posts one update to the pane's view; false once the view is gone.
  using PaneSink = std::function<bool(RemotePaneEvent)>;
  using SessionFactory = std::function<std::shared_ptr<RemoteSession>(const std::string&)>;

  const std::map<std::string, SessionEntry>& sessions() const { return sessions_; }
  std::map<std::string, SessionEntry>& sessions() { return sessions_; }
  const std::map<PaneId, PaneEntry>& panes() const { return panes_; }
  const std::map<PaneId, RemoteOpenPlan>& plans() const { return plans_; }

  void remember_plan(PaneId pane, RemoteOpenPlan plan) { plans_[pane] = plan; }
  std::optional<RemoteOpenPlan> take_plan(PaneId pane);
  RemotePaneOpen open_pane(PaneId pane, const std::string& machine_id, const std::string& target,
                           const RemoteLink* link, std::optional<bool> online, PaneSink sink,
                           const SessionFactory& factory);
  // Forgets the pane; a session no pane uses any more is closed and dropped.
  void close_pane(PaneId pane);
  // Sends every session the close command (a failed send is ignored) and empties the maps.
  void close_all();
  // Takes out, in machine order, the sessions that finished and that no pane uses.
  std::vector<SessionEntry> prune_sessions();
  // Passes each session its Mac's online value from the machine list when it differs from
  // the one passed last; a Mac missing from the list keeps its value.
  void sync_online(const std::vector<MachineInfo>& machines);

 private:
  std::map<std::string, SessionEntry> sessions_;
  std::map<PaneId, PaneEntry> panes_;
  std::map<PaneId, RemoteOpenPlan> plans_;

  bool session_in_use(const std::shared_ptr<RemoteSession>& session) const;
};

}  // namespace korvik
