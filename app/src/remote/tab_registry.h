// The registry of remote panes and their sessions, one session per Mac. The remote
// Mac sessions are not built yet: the registry stays empty, a remote pane cannot be
// opened, and only the open plans the root view records are kept until asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/pairing/pairing_panel.h"
#include "app/src/remote_pane.h"
#include "app/src/remote_tabs.h"
#include "model/core_api/core_api.h"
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
  void close_pane(PaneId pane);
  void close_all();

 private:
  std::map<std::string, SessionEntry> sessions_;
  std::map<PaneId, PaneEntry> panes_;
  std::map<PaneId, RemoteOpenPlan> plans_;
};

}  // namespace korvik
