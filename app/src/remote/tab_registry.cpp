#include "app/src/remote/tab_registry.h"

namespace korvik {

std::optional<RemoteOpenPlan> RemoteTabs::take_plan(PaneId pane) {
  auto it = plans_.find(pane);
  if (it == plans_.end()) return std::nullopt;
  RemoteOpenPlan plan = it->second;
  plans_.erase(it);
  return plan;
}

RemotePaneOpen RemoteTabs::open_pane(PaneId pane, const std::string& machine_id, const std::string&,
                                     const RemoteLink* link, std::optional<bool> online, PaneSink,
                                     const SessionFactory& factory) {
  take_plan(pane);
  std::shared_ptr<RemoteSession> session;
  if (auto it = sessions_.find(machine_id);
      it != sessions_.end() && it->second.session && !it->second.session->status().finished)
    session = it->second.session;
  if (!session) {
    if (factory) session = factory(machine_id);
    if (!session)
      return std::unexpected(
          RemotePaneOpenFailed{"terminals of a paired Mac are not available in this build"});
    SessionEntry entry{session, online, false};
    entry.enrolling = link && (!link->enrolled || link->invitation_path);
    sessions_[machine_id] = std::move(entry);
  }
  panes_[pane] = PaneEntry{machine_id, session};
  return RemotePaneOpened{session, std::make_shared<RemotePaneShared>(80, 24)};
}

bool RemoteTabs::session_in_use(const std::shared_ptr<RemoteSession>& session) const {
  for (const auto& [id, entry] : panes_)
    if (entry.session == session) return true;
  return false;
}

void RemoteTabs::close_pane(PaneId pane) {
  plans_.erase(pane);
  auto it = panes_.find(pane);
  if (it == panes_.end()) return;
  std::shared_ptr<RemoteSession> session = std::move(it->second.session);
  const std::string machine = std::move(it->second.machine_id);
  panes_.erase(it);
  if (!session || session_in_use(session)) return;
  session->close();
  if (auto s = sessions_.find(machine); s != sessions_.end() && s->second.session == session)
    sessions_.erase(s);
}

void RemoteTabs::close_all() {
  for (auto& [id, entry] : sessions_)
    if (entry.session) entry.session->close();
  for (auto& [id, entry] : panes_)
    if (entry.session) entry.session->close();
  sessions_.clear();
  panes_.clear();
  plans_.clear();
}

std::vector<RemoteTabs::SessionEntry> RemoteTabs::prune_sessions() {
  std::vector<SessionEntry> out;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const auto& session = it->second.session;
    if (session && session->status().finished && !session_in_use(session)) {
      out.push_back(std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void RemoteTabs::sync_online(const std::vector<MachineInfo>& machines) {
  for (auto& [machine_id, entry] : sessions_) {
    const MachineInfo* found = nullptr;
    for (const MachineInfo& m : machines)
      if (m.machine_id == machine_id) {
        found = &m;
        break;
      }
    if (!found || entry.online == found->online) continue;
    entry.online = found->online;
    // A session whose manager thread has ended keeps the new value all the same.
    if (entry.session) entry.session->set_mac_online(found->online);
  }
}

}  // namespace korvik
