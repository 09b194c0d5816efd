// "--smoke-panes": the workspace model through opens, splits, a shell exit, closes, a
// tab switch and the respawn of the last pane, with a real shell behind every pane,
// checking after each change that the running shells are exactly the model's panes.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/src/smoke/pane_sessions.h"
#include "model/chain_error.h"

namespace korvik::smoke {

struct StepResult {
  std::vector<PaneId> added;
  std::vector<PaneId> removed;
};

// The waits' limits in one place, so tests can shorten them.
struct PaneWaits {
  std::chrono::milliseconds prompt{std::chrono::seconds(45)};
  std::chrono::milliseconds exit{std::chrono::seconds(45)};
  std::chrono::milliseconds dropped{std::chrono::seconds(5)};
};

std::string outcome_text(const CloseOutcome& outcome);
bool child_has_exited(const std::shared_ptr<pty::Child>& child);
std::expected<StepResult, ChainError> panes_step(PaneSessions& sessions, const Tabs& tabs,
                                                 std::string_view label,
                                                 const PaneWaits& waits = {});
std::expected<void, ChainError> wait_for_prompt(PaneSessions& sessions, PaneId pane,
                                                const PaneWaits& waits = {});
// The run over the given sessions (their pane starter decides the shells).
std::expected<void, ChainError> run_smoke_panes_with(PaneSessions sessions,
                                                     const PaneWaits& waits = {});

}  // namespace korvik::smoke
