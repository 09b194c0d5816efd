/*
 * Keeps one running shell per pane in a map ordered by pane id. The tab model is the source of
 * truth: sync_local compares its ids with the map's in both directions, and pump_output then
 * carries shell output into the terminals.
 */
#include "app/src/smoke/pane_sessions.h"

namespace korvik {

PaneSessions::PaneSessions()
    : start_([](PaneId, const PaneSource&) -> std::expected<local_pty::SmokePane, PaneStartError> {
        auto pane = local_pty::spawn_smoke_pane();
        if (!pane) return std::unexpected(PaneStartError::shell_failed(std::move(pane.error())));
        return std::move(*pane);
      }) {}

std::vector<PaneId> PaneSessions::pane_ids() const {
  std::vector<PaneId> out;
  for (const auto& [pane, session] : sessions_) out.push_back(pane);
  return out;
}

const local_pty::SmokePane* PaneSessions::get(PaneId pane) const {
  auto it = sessions_.find(pane);
  return it == sessions_.end() ? nullptr : &it->second;
}

void PaneSessions::pump_output() {
  for (auto& [pane, session] : sessions_) {
    while (auto chunk = session.output.channel->try_recv())
      session.session->terminal().feed(*chunk);
  }
}

// With shells for panes 1 and 2 and a model holding 2 and 3, pane 1 lands in removed, 2 is
// untouched and 3 in added.
std::expected<PaneSessions::Sync, PaneStartError> PaneSessions::sync_local(const Tabs& tabs) {
  const std::set<PaneId> live = tabs::sorted_ids_of(tabs.tabs());
  Sync sync;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (live.contains(it->first)) {
      ++it;
      continue;
    }
    // The iterator steps on before its node leaves the map. The session is moved, not destroyed,
    // so the caller decides how long it lives.
    auto node = sessions_.extract(it++);
    sync.removed.emplace_back(node.key(), std::move(node.mapped()));
  }
  for (PaneId pane : live) {
    if (sessions_.contains(pane)) continue;
    const PaneSource* source = tabs.pane_source(pane);
    auto started = start_(pane, source ? *source : PaneSource::local());
    if (!started) return std::unexpected(std::move(started.error()));
    sessions_.emplace(pane, std::move(*started));
    sync.added.push_back(pane);
  }
  return sync;
}

}  // namespace korvik
