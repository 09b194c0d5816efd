// The back-and-forward history of focused panes, like a browser's: `back` holds at most
// 50 panes (oldest first), `forward` is filled by steps back. Entries of closed panes
// stay in the lists and are skipped by the steps.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "model/workspace/ids.h"

namespace korvik {

class Tabs;

struct FocusHistory {
  static constexpr std::size_t kMaxBack = 50;
  using Usable = std::function<bool(PaneId)>;

  std::vector<PaneId> back;
  std::vector<PaneId> forward;  // the next entry to return to is the last

  // A move of the focus; nothing for a pane moving to itself.
  void record(PaneId from, PaneId to);
  std::optional<PaneId> step_back(PaneId current, const Usable& usable);
  std::optional<PaneId> step_forward(PaneId current, const Usable& usable);
  bool can_go_back(const Usable& usable) const;
  bool can_go_forward(const Usable& usable) const;
};

namespace focus_history {
// The predicate every caller passes: another pane that is still open.
bool is_usable(const Tabs& tabs, PaneId current, PaneId candidate);
}  // namespace focus_history

}  // namespace korvik
