/*
 * Moves the focus through two lists whose newest entry is last. A step takes a pane out of one
 * list and puts the current one on the other, while record starts a new branch and so empties
 * forward. The can_go queries foretell a step only if both get the same predicate.
 */
#include "model/workspace/focus_history.h"

#include <algorithm>

#include "model/workspace/tabs.h"

namespace korvik {

namespace {

void push_back_bounded(std::vector<PaneId>& list, PaneId pane) {
  // At the limit the oldest entry makes room.
  if (list.size() >= FocusHistory::kMaxBack) list.erase(list.begin());
  list.push_back(pane);
}

// Takes the newest usable entry and every newer (unusable) one out of `from`.
std::optional<PaneId> take_newest_usable(std::vector<PaneId>& from,
                                         const FocusHistory::Usable& usable) {
  for (std::size_t i = from.size(); i-- > 0;) {
    if (!usable(from[i])) continue;
    const PaneId found = from[i];
    // Cuts off the found entry and the newer ones: from 1, 2, 3 with 3 closed, 2 is returned and
    // only 1 remains.
    from.resize(i);
    return found;
  }
  return std::nullopt;
}

}  // namespace

void FocusHistory::record(PaneId from, PaneId to) {
  if (from == to) return;
  push_back_bounded(back, from);
  forward.clear();
}

std::optional<PaneId> FocusHistory::step_back(PaneId current, const Usable& usable) {
  auto found = take_newest_usable(back, usable);
  // Only a successful step stores the current pane; a failed one changes neither list.
  if (found) forward.push_back(current);
  return found;
}

std::optional<PaneId> FocusHistory::step_forward(PaneId current, const Usable& usable) {
  auto found = take_newest_usable(forward, usable);
  if (found) push_back_bounded(back, current);
  return found;
}

bool FocusHistory::can_go_back(const Usable& usable) const {
  return std::any_of(back.begin(), back.end(), usable);
}

bool FocusHistory::can_go_forward(const Usable& usable) const {
  return std::any_of(forward.begin(), forward.end(), usable);
}

namespace focus_history {
bool is_usable(const Tabs& tabs, PaneId current, PaneId candidate) {
  return candidate != current && tabs.contains_pane(candidate);
}
}  // namespace focus_history

}  // namespace korvik
