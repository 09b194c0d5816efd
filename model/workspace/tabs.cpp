/*
 * Keeps the workspaces, their split trees, the pane stacks and the pane sources in step while
 * panes are added, focused and closed. A new pane takes an identifier from a counter that only
 * goes up, then enters both a stack and sources_. Closing removes a pane from its stack, or its
 * slot, or its whole workspace, whichever is the least that leaves no stack empty. Lookups return
 * pointers into tabs_, which adding or removing a workspace invalidates. RespawnGuard reads the
 * outcomes of closing and marks a pane that was respawned too often.
 */
#include "model/workspace/tabs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace korvik {

namespace tabs {

// The default for `where` is evaluated at the call, so the panic names the place of the failed
// check and not this function.
void invariant_broken(const char* text, std::source_location where) {
  os::panic(fmt::format("workspace model: {}", text), where);
}

std::set<PaneId> sorted_ids_of(const std::vector<Tab>& all) {
  // The set puts the panes in ascending order, whatever their place in the layout.
  std::set<PaneId> out;
  for (const Tab& t : all)
    for (PaneId p : t.pane_ids()) out.insert(p);
  return out;
}

std::set<PaneId> sorted_ids(const std::vector<PaneId>& panes) {
  return std::set<PaneId>(panes.begin(), panes.end());
}

}  // namespace tabs

namespace {

bool stack_holds(const Stack& s, PaneId pane) {
  return std::find(s.panes.begin(), s.panes.end(), pane) != s.panes.end();
}

// The slot whose stack holds the pane, searching in slot order.
std::optional<SlotId> slot_holding(const Tab& t, PaneId pane) {
  // The map runs by slot identifier, not by layout. That does not affect the result, since a pane
  // is in one stack only.
  for (const auto& [slot, stack] : t.stacks)
    if (stack_holds(stack, pane)) return slot;
  return std::nullopt;
}

// The reference lasts until this slot's stack is erased, because a std::map does not move its
// elements.
Stack& stack_of(Tab& t, SlotId slot) {
  auto it = t.stacks.find(slot);
  if (it == t.stacks.end()) tabs::invariant_broken("every slot has a stack");
  return it->second;
}

}  // namespace

// ---- Tab

SlotId Tab::focused_slot() const {
  auto slot = slot_holding(*this, focused);
  if (!slot) tabs::invariant_broken("the focused pane is always in a stack");
  return *slot;
}

bool Tab::contains_pane(PaneId pane) const { return slot_holding(*this, pane).has_value(); }

std::vector<PaneId> Tab::pane_ids() const {
  std::vector<PaneId> out;
  // Follows the split tree rather than the map. Splitting slot 1 into 1 and 2, then slot 1 again
  // into 1 and 3, gives the order 1, 3, 2.
  for (SlotId slot : layout.slots()) {
    auto it = stacks.find(slot);
    if (it == stacks.end()) continue;
    out.insert(out.end(), it->second.panes.begin(), it->second.panes.end());
  }
  return out;
}

// ---- construction and workspaces

std::pair<Tabs, PaneId> Tabs::create() {
  Tabs t;
  // The list is still empty, so the placement has no effect here.
  auto [tab, pane] = t.insert_tab(PaneSource::local(), NewWorkspacePlacement::AfterCurrent);
  (void)tab;
  return {std::move(t), pane};
}

const Tab& Tabs::active_tab() const {
  if (active_ >= tabs_.size()) tabs::invariant_broken("the active workspace exists");
  return tabs_[active_];
}

const Tab* Tabs::find_tab(TabId tab) const {
  for (const Tab& t : tabs_)
    if (t.id == tab) return &t;
  return nullptr;
}

// The cast only takes back the const that find_tab adds; this method is not const, so neither is
// tabs_.
Tab* Tabs::tab_by_id(TabId tab) { return const_cast<Tab*>(find_tab(tab)); }

// Leaves the index untouched when no workspace holds the pane.
Tab* Tabs::tab_holding(PaneId pane, std::size_t* index) {
  for (std::size_t i = 0; i < tabs_.size(); ++i) {
    if (tabs_[i].contains_pane(pane)) {
      if (index) *index = i;
      return &tabs_[i];
    }
  }
  return nullptr;
}

std::pair<TabId, PaneId> Tabs::insert_tab(PaneSource source, NewWorkspacePlacement placement) {
  const PaneId pane = take_pane();
  const SlotId slot = take_slot();
  const TabId id{next_tab_++};
  sources_.insert_or_assign(pane, std::move(source));
  std::size_t index = 0;
  // In an empty list active_ names nothing, and AfterCurrent would give 1, past the end, so the
  // index stays 0.
  if (!tabs_.empty()) {
    switch (placement) {
      case NewWorkspacePlacement::Top:
        index = 0;
        break;
      case NewWorkspacePlacement::AfterCurrent:
        index = active_ + 1;
        break;
      case NewWorkspacePlacement::End:
        index = tabs_.size();
        break;
    }
  }
  Tab tab{std::nullopt, std::nullopt, LayoutNode::leaf(slot), id, {}, pane};
  tab.stacks.emplace(slot, Stack{{pane}, 0});
  tabs_.insert(tabs_.begin() + static_cast<std::ptrdiff_t>(index), std::move(tab));
  active_ = index;
  return {id, pane};
}

std::pair<TabId, PaneId> Tabs::add_tab(PaneSource source) {
  return insert_tab(std::move(source), NewWorkspacePlacement::AfterCurrent);
}

std::pair<TabId, PaneId> Tabs::insert_tab_in_background(PaneSource source,
                                                        NewWorkspacePlacement placement) {
  // Remembers the identifier because the index can shift. With index 1 active and placement Top,
  // insert_tab makes 0 active, and the old workspace is found again at 2.
  const TabId was = active_tab().id;
  auto result = insert_tab(std::move(source), placement);
  for (std::size_t i = 0; i < tabs_.size(); ++i)
    if (tabs_[i].id == was) active_ = i;
  return result;
}

bool Tabs::select_tab(TabId tab) {
  for (std::size_t i = 0; i < tabs_.size(); ++i) {
    if (tabs_[i].id == tab) {
      active_ = i;
      return true;
    }
  }
  return false;
}

bool Tabs::set_tab_color(TabId tab, std::optional<std::string> color) {
  Tab* t = tab_by_id(tab);
  if (!t) return false;
  t->color = std::move(color);
  return true;
}

bool Tabs::rename_local_tab(TabId tab, std::optional<std::string> name) {
  Tab* t = tab_by_id(tab);
  // A workspace with only remote panes is refused just like an unknown one.
  if (!t || !tab_has_local_pane(tab)) return false;
  t->name = std::move(name);
  return true;
}

// ---- surfaces and splits

PaneId Tabs::add_surface(PaneSource source) {
  const PaneId pane = take_pane();
  Tab& t = tabs_.at(active_);
  Stack& s = stack_of(t, t.focused_slot());
  // The pane goes right behind the visible one and the index follows it. A stack of 4 and 5 with 4
  // visible becomes 4, 9, 5 with 9 visible.
  s.panes.insert(s.panes.begin() + static_cast<std::ptrdiff_t>(s.active + 1), pane);
  s.active += 1;
  t.focused = pane;
  sources_.insert_or_assign(pane, std::move(source));
  return pane;
}

std::optional<PaneId> Tabs::add_local_surface_to(TabId tab) {
  Tab* t = tab_by_id(tab);
  if (!t) return std::nullopt;
  const PaneId pane = take_pane();
  Stack& s = stack_of(*t, t->focused_slot());
  // Inserting behind the active index leaves that index on the same pane, so neither the visible
  // pane nor the focus changes.
  s.panes.insert(s.panes.begin() + static_cast<std::ptrdiff_t>(s.active + 1), pane);
  sources_.insert_or_assign(pane, PaneSource::local());
  return pane;
}

std::optional<PaneId> Tabs::add_local_surface_if_local(TabId tab) {
  if (!tab_has_local_pane(tab)) return std::nullopt;
  return add_local_surface_to(tab);
}

PaneId Tabs::split(SplitDirection direction, PaneSource source) {
  return split_equalized(direction, std::move(source), false);
}

PaneId Tabs::split_equalized(SplitDirection direction, PaneSource source, bool equalize) {
  const PaneId pane = take_pane();
  const SlotId slot = take_slot();
  Tab& t = tabs_.at(active_);
  // The order matters: focused_slot needs the old focus to find the leaf to split, and equalize
  // needs the new slot in the tree to find its run. The focus therefore moves only afterwards,
  // once the new slot has its stack.
  const bool did = t.layout.split_leaf(t.focused_slot(), direction, slot);
  if (equalize && did) t.layout.equalize(slot, direction);
  t.stacks.insert_or_assign(slot, Stack{{pane}, 0});
  t.focused = pane;
  sources_.insert_or_assign(pane, std::move(source));
  return pane;
}

bool Tabs::retarget_pane(PaneId pane, std::string target) {
  auto it = sources_.find(pane);
  // A local pane has no target to change. For a remote one the machine stays as it was.
  if (it == sources_.end() || it->second.is_local()) return false;
  it->second.target = std::move(target);
  return true;
}

// ---- focus

void Tabs::focus_pane(PaneId pane) {
  std::size_t index = 0;
  Tab* t = tab_holding(pane, &index);
  if (!t) return;
  // Workspace, stack index and focus change together, since the focused pane must also be the
  // visible one of its stack.
  active_ = index;
  Stack& s = stack_of(*t, *slot_holding(*t, pane));
  s.active =
      static_cast<std::size_t>(std::find(s.panes.begin(), s.panes.end(), pane) - s.panes.begin());
  t->focused = pane;
}

bool Tabs::focus_direction(FocusDirection direction, Rect area, float gap) {
  Tab& t = tabs_.at(active_);
  auto next = t.layout.neighbour(t.focused_slot(), direction, area, gap);
  if (!next) return false;
  // The focus lands on the pane already visible in that slot, so no stack index changes.
  t.focused = stack_of(t, *next).visible();
  return true;
}

// ---- queries

const PaneSource* Tabs::pane_source(PaneId pane) const {
  // The pointer lasts until this pane's source is erased; adding or erasing other panes does not
  // move it.
  auto it = sources_.find(pane);
  return it == sources_.end() ? nullptr : &it->second;
}

bool Tabs::is_local_pane(PaneId pane) const {
  const PaneSource* s = pane_source(pane);
  return s && s->is_local() && contains_pane(pane);
}

bool Tabs::tab_has_local_pane(TabId tab) const {
  const Tab* t = find_tab(tab);
  if (!t) return false;
  // One local pane is enough, even among remote ones.
  for (PaneId p : t->pane_ids()) {
    const PaneSource* s = pane_source(p);
    if (s && s->is_local()) return true;
  }
  return false;
}

bool Tabs::contains_pane(PaneId pane) const {
  for (const Tab& t : tabs_)
    if (t.contains_pane(pane)) return true;
  return false;
}

std::vector<PaneId> Tabs::pane_ids() const {
  std::vector<PaneId> out;
  for (const auto& [pane, source] : sources_) out.push_back(pane);
  return out;
}

std::vector<PaneId> Tabs::panes_on_machine(std::string_view machine_id) const {
  std::vector<PaneId> out;
  for (const auto& [pane, source] : sources_)
    if (!source.is_local() && source.machine_id == machine_id) out.push_back(pane);
  return out;
}

// ---- closing

void Tabs::remove_tab_at(std::size_t i) {
  tabs_.erase(tabs_.begin() + static_cast<std::ptrdiff_t>(i));
  // When the active workspace goes, the one before it takes over, or the new first one if index 0
  // was removed. Removing an earlier one shifts the index: with 2 active, removing 0 leaves 1.
  if (i == active_)
    active_ = i == 0 ? 0 : i - 1;
  else if (i < active_)
    active_ -= 1;
}

CloseOutcome Tabs::close_pane(PaneId pane) {
  std::size_t index = 0;
  Tab* t = tab_holding(pane, &index);
  if (!t) return {CloseOutcome::NotFound{}};
  const SlotId slot = *slot_holding(*t, pane);
  Stack& s = stack_of(*t, slot);

  if (s.panes.size() > 1) {
    // Noted before the erase, because every pane behind the closed one moves down an index.
    const PaneId visible = s.visible();
    auto it = std::find(s.panes.begin(), s.panes.end(), pane);
    if (it == s.panes.end()) tabs::invariant_broken("the stack contains the pane");
    const auto i = static_cast<std::size_t>(it - s.panes.begin());
    s.panes.erase(it);
    if (visible == pane) {
      // The pane that slides into the gap becomes visible, or else the new last one. In 4, 5, 6,
      // closing a visible 5 shows 6; closing a visible 6 gives min(2, 1) = 1 and shows 5.
      s.active = std::min(i, s.panes.size() - 1);
    } else {
      s.active = static_cast<std::size_t>(std::find(s.panes.begin(), s.panes.end(), visible) -
                                          s.panes.begin());
    }
    if (t->focused == pane) t->focused = s.visible();
    sources_.erase(pane);
    return {CloseOutcome::PaneClosed{t->id, t->focused}};
  }

  if (!t->layout.is_leaf()) {
    // The tree comes first because it names the slot that inherits the focus, and a refusal leaves
    // everything unchanged. Erasing the stack afterwards ends the reference `s`. The focus moves
    // only if it was on the closed pane.
    auto focus_slot = t->layout.remove_leaf(slot);
    if (!focus_slot) return {CloseOutcome::NotFound{}};
    t->stacks.erase(slot);
    if (t->focused == pane) t->focused = stack_of(*t, *focus_slot).visible();
    sources_.erase(pane);
    return {CloseOutcome::PaneClosed{t->id, t->focused}};
  }

  sources_.erase(pane);
  // There must always be a workspace, so the last one is replaced by a fresh one with a local
  // pane. The counters run on, so no identifier is reused; the old colour and name are gone.
  if (tabs_.size() == 1) {
    tabs_.clear();
    active_ = 0;
    auto [tab, fresh] = insert_tab(PaneSource::local(), NewWorkspacePlacement::AfterCurrent);
    return {CloseOutcome::Respawned{tab, fresh}};
  }
  // Copied out first, because the removal invalidates `t`.
  const TabId closed = t->id;
  remove_tab_at(index);
  return {CloseOutcome::TabClosed{closed, tabs_[active_].id}};
}

CloseOutcome Tabs::close_pane_keeping_tab(PaneId pane, bool respawn) {
  Tab* t = respawn ? tab_holding(pane) : nullptr;
  // Only a workspace holding exactly this pane is handled in place. An unknown pane also goes to
  // close_pane, which reports NotFound.
  if (!t || t->pane_ids() != std::vector<PaneId>{pane}) return close_pane(pane);
  const PaneId fresh = take_pane();
  auto slot = slot_holding(*t, pane);
  if (!slot) tabs::invariant_broken("the tab contains the pane");
  // Replacing just the stack keeps the slot, the workspace identifier, the name and the colour.
  stack_of(*t, *slot) = Stack{{fresh}, 0};
  t->focused = fresh;
  sources_.erase(pane);
  sources_.insert_or_assign(fresh, PaneSource::local());
  return {CloseOutcome::Respawned{t->id, fresh}};
}

TabCloseResult Tabs::close_tab(TabId tab) {
  const Tab* t = find_tab(tab);
  if (!t || !tab_has_local_pane(tab)) return {TabCloseResult::Kind::NotFound, {}};
  std::vector<PaneId> local, others;
  for (PaneId p : t->pane_ids()) {
    const PaneSource* s = pane_source(p);
    (s && s->is_local() ? local : others).push_back(p);
  }
  // Remote panes are left open, and with them the workspace. Since at least one remains, no
  // close_pane call here reaches the removal of the workspace.
  if (!others.empty()) {
    for (PaneId p : local) close_pane(p);
    return {TabCloseResult::Kind::Closed, local};
  }
  // The last workspace is refused with nothing changed, whereas close_pane would respawn it.
  if (tabs_.size() == 1) return {TabCloseResult::Kind::LastWorkspace, {}};
  // `t` points into the array of tabs_, so the difference is its index; it must be taken before
  // the removal.
  std::size_t index = static_cast<std::size_t>(t - tabs_.data());
  for (PaneId p : local) sources_.erase(p);
  remove_tab_at(index);
  return {TabCloseResult::Kind::Closed, local};
}

TabCloseResult Tabs::close_pane_in_tab(TabId tab, PaneId pane) {
  const Tab* t = find_tab(tab);
  const PaneSource* s = pane_source(pane);
  if (!t || !t->contains_pane(pane) || !s || !s->is_local())
    return {TabCloseResult::Kind::NotFound, {}};
  return close_local_pane(pane);
}

TabCloseResult Tabs::close_local_pane(PaneId pane) {
  Tab* t = tab_holding(pane);
  const PaneSource* s = pane_source(pane);
  if (!t || !s || !s->is_local()) return {TabCloseResult::Kind::NotFound, {}};
  // The only pane would take its workspace with it, so close_tab decides and may answer
  // LastWorkspace.
  if (t->pane_ids() == std::vector<PaneId>{pane}) return close_tab(t->id);
  if (std::holds_alternative<CloseOutcome::PaneClosed>(close_pane(pane).value))
    return {TabCloseResult::Kind::Closed, {pane}};
  return {TabCloseResult::Kind::NotFound, {}};
}

// ---- respawn guard

void RespawnGuard::record(const CloseOutcome& outcome, std::uint64_t now) {
  const auto* respawned = std::get_if<CloseOutcome::Respawned>(&outcome.value);
  if (!respawned) return;
  // Drops times 10,000 ms old or older. A time later than `now` counts as age 0, because the
  // unsigned difference would wrap round to a huge age.
  std::erase_if(times, [now](std::uint64_t t) { return (t > now ? 0 : now - t) >= kWindowMs; });
  // After respawns at 0, 1000, 2000, 3000 and 4000, one at 5000 finds five times and is held,
  // without being added itself. One at 10,000 instead finds four, since time 0 has aged out, and
  // is let through.
  if (times.size() < kMaxTimes) {
    times.push_back(now);
    held.reset();
  } else {
    held = respawned->pane;
  }
}

CloseOutcome RespawnGuard::close_held_pane(Tabs& tabs, std::uint64_t now) {
  if (!held) return {CloseOutcome::NotFound{}};
  const PaneId pane = *held;
  held.reset();
  // Cleared before closing, because with five recent times still listed a respawned replacement
  // would be held at once. Now record counts it as the first of a new window.
  times.clear();
  CloseOutcome outcome = tabs.close_pane(pane);
  record(outcome, now);
  return outcome;
}

}  // namespace korvik
