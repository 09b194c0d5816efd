/*
 * Maps each machine to the session that serves it and each open pane to its session and terminal.
 * Opening a pane uses up its plan, tries the machine's running session and starts another if that
 * does not work; closing one tells the session and then prunes. A pane can therefore still hold an
 * older session than the one its machine now maps to, which is why sessions are compared by
 * pointer and not by machine id.
 */
#include "app/src/remote/tab_registry.h"

namespace korvik {

namespace {

constexpr std::uint16_t kOpenCols = 80;
constexpr std::uint16_t kOpenRows = 24;

}  // namespace

RemotePaneOpen RemoteTabs::open_pane(PaneId pane, const std::string& machine_id,
                                     const std::string& target, const remote::RemoteLink* link,
                                     std::optional<bool> online, PaneSink sink,
                                     const SessionFactory& factory) {
  // A remembered plan wins over the target, and without either the pane gets First. The plan is
  // erased at once, so it is gone even if opening fails below.
  TerminalTarget chosen{TerminalTarget::First{}};
  if (auto plan = plans_.find(pane); plan != plans_.end()) {
    chosen = std::move(plan->second);
    plans_.erase(plan);
  } else if (!target.empty()) {
    chosen = TerminalTarget{TerminalTarget::Terminal{target}};
  }
  auto record = [&](std::shared_ptr<RemoteSession> session,
                    std::shared_ptr<RemotePaneShared> shared, std::uint64_t id) {
    panes_[pane] = PaneEntry{machine_id, session, id};
    return OpenedPane{std::move(session), std::move(shared), id};
  };
  if (auto it = sessions_.find(machine_id);
      it != sessions_.end() && it->second.session && !it->second.session->status().finished) {
    // The target and the sink are not moved here, because a refusal falls through to a new session
    // that needs both again.
    auto opened = it->second.session->open_terminal(chosen, kOpenCols, kOpenRows, sink);
    if (opened) return record(it->second.session, std::move(opened->first), opened->second);
  }
  // The link matters only from here on; a null one is fine while a running session accepts the
  // terminal.
  if (!link) return std::unexpected(OpenPaneError{OpenPaneError::NoLink{}});
  auto made = factory(*link);
  if (!made) return std::unexpected(OpenPaneError{OpenPaneError::Failed{made.error().text()}});
  std::shared_ptr<RemoteSession> session = std::move(*made);
  if (online) session->set_online(*online);
  // Stored before the terminal is opened, so after a failure the session stays listed and the next
  // attempt can use it. Panes on a replaced session keep it through their own pointers.
  sessions_[machine_id] = SessionEntry{session, online, link->invite_path || !link->enrolled};
  auto opened = session->open_terminal(std::move(chosen), kOpenCols, kOpenRows, std::move(sink));
  if (!opened) return std::unexpected(OpenPaneError{OpenPaneError::Failed{opened.error().text()}});
  return record(std::move(session), std::move(opened->first), opened->second);
}

bool RemoteTabs::session_in_use(const std::shared_ptr<RemoteSession>& session) const {
  for (const auto& [id, entry] : panes_)
    if (entry.session == session) return true;
  return false;
}

void RemoteTabs::close_pane(PaneId pane) {
  // Erased first and without condition, since a pane may close before it ever opened.
  plans_.erase(pane);
  if (auto it = panes_.find(pane); it != panes_.end()) {
    if (it->second.session) it->second.session->close_terminal(it->second.terminal_id);
    panes_.erase(it);
  }
  // Must follow the erase above: the pane's entry would otherwise still count as a user and keep a
  // finished session listed.
  prune_sessions();
}

std::optional<std::pair<PaneSource, TerminalTarget>> RemoteTabs::split_plan(const Tabs& model,
                                                                            PaneId pane) {
  const PaneSource* source = model.pane_source(pane);
  if (!source || source->is_local()) return std::nullopt;
  return std::pair(PaneSource::remote(source->machine_id, ""),
                   TerminalTarget{TerminalTarget::New{}});
}

bool RemoteTabs::take_links_reload(PaneId pane) {
  auto p = panes_.find(pane);
  if (p == panes_.end()) return false;
  auto s = sessions_.find(p->second.machine_id);
  // A pane left on a replaced session must not use up the flag of its successor.
  if (s == sessions_.end() || !s->second.links_reload || s->second.session != p->second.session)
    return false;
  // One copy serves both tests, so the phase and the error belong to the same moment.
  const SessionStatus status = s->second.session->status();
  const bool needs_pairing =
      status.error && std::holds_alternative<remote::TrustError::NeedsPairing>(status.error->value);
  if (!status.phase.is<ConnectionPhase::Connected>() && !needs_pairing) return false;
  // Cleared only with the answer yes, so asking too early costs nothing and the session's other
  // panes then get false.
  s->second.links_reload = false;
  return true;
}

void RemoteTabs::close_all() {
  for (auto& [id, entry] : sessions_)
    if (entry.session) entry.session->close();
  // Panes may hold sessions that the first map no longer lists. A session found in both loops is
  // closed more than once.
  for (auto& [id, entry] : panes_)
    if (entry.session) entry.session->close();
  sessions_.clear();
  panes_.clear();
  plans_.clear();
}

void RemoteTabs::prune_sessions() {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const auto& session = it->second.session;
    if (session && session->status().finished && !session_in_use(session))
      it = sessions_.erase(it);
    else
      ++it;
  }
}

void RemoteTabs::sync_online(const std::vector<MachineInfo>& machines) {
  for (auto& [machine_id, entry] : sessions_) {
    const MachineInfo* found = nullptr;
    for (const MachineInfo& m : machines)
      if (m.machine_id == machine_id) {
        found = &m;
        break;
      }
    // A machine missing from the list keeps its last state. An entry without a known state differs
    // from both values, so its first report is passed on.
    if (!found || entry.online == found->online) continue;
    entry.online = found->online;
    if (entry.session) entry.session->set_online(found->online);
  }
}

}  // namespace korvik
