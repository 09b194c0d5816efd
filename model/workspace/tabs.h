// The workspace model: the ordered workspaces, in each a split tree of slots, in each
// slot a stack of surfaces (panes) of which one is visible, and where every pane's
// terminal comes from. Plain data without input or output; the root view owns one and
// changes it on the UI thread only.
//
// Invariants every operation keeps: there is always a workspace and `active` names one;
// every leaf slot has exactly one stack and no other slot has one; every stack holds a
// pane and its visible index is valid; a workspace's focused pane is the visible pane
// of one of its stacks; every pane is in exactly one stack, and `sources` names exactly
// the held panes. A broken invariant is a programming error (fatal, with its text).
//
// Closing (panes, workspaces, the phone link's close requests) and the respawn guard
// keep the same invariants.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "model/settings/settings.h"
#include "model/workspace/ids.h"
#include "model/workspace/layout.h"
#include "platform/os/panic.h"

namespace korvik {

using NewWorkspacePlacement = settings::NewWorkspacePlacement;

// What a pane shows: a local shell or a terminal of a paired Mac.
struct PaneSource {
  enum class Kind : std::uint8_t { Local, Remote };
  Kind kind = Kind::Local;
  std::string machine_id;  // Remote only
  std::string target;      // Remote only; changes through Tabs::retarget_pane

  static PaneSource local() { return {}; }
  static PaneSource remote(std::string machine_id, std::string target) {
    return {Kind::Remote, std::move(machine_id), std::move(target)};
  }
  bool is_local() const { return kind == Kind::Local; }
  bool operator==(const PaneSource&) const = default;
};

// The surfaces of one slot; `active` indexes the visible one.
struct Stack {
  std::vector<PaneId> panes;
  std::size_t active = 0;
  PaneId visible() const { return panes.at(active); }
  bool operator==(const Stack&) const = default;
};

struct Tab {
  std::optional<std::string> color;  // a workspace colour name
  std::optional<std::string> name;   // set through the phone link
  LayoutNode layout;
  TabId id;
  std::map<SlotId, Stack> stacks;
  PaneId focused;

  SlotId focused_slot() const;
  bool contains_pane(PaneId pane) const;
  // Layout order: the slots in order, each stack's panes in stack order.
  std::vector<PaneId> pane_ids() const;
};

struct CloseOutcome {
  struct PaneClosed {
    TabId tab;
    PaneId focus;
    bool operator==(const PaneClosed&) const = default;
  };
  struct TabClosed {
    TabId closed;
    TabId active;
    bool operator==(const TabClosed&) const = default;
  };
  struct Respawned {
    TabId tab;
    PaneId pane;
    bool operator==(const Respawned&) const = default;
  };
  struct NotFound {
    bool operator==(const NotFound&) const = default;
  };
  std::variant<PaneClosed, TabClosed, Respawned, NotFound> value;
  bool operator==(const CloseOutcome&) const = default;
};

// The phone link's close requests.
struct TabCloseResult {
  enum class Kind : std::uint8_t { Closed, NotFound, LastWorkspace };
  Kind kind = Kind::NotFound;
  std::vector<PaneId> closed;  // Closed only
  bool operator==(const TabCloseResult&) const = default;
};

class Tabs {
 public:
  // One workspace with one slot and one local pane, all with identifier 1.
  static std::pair<Tabs, PaneId> create();

  const std::vector<Tab>& tabs() const { return tabs_; }
  std::size_t active_index() const { return active_; }
  const Tab& active_tab() const;
  const Tab* find_tab(TabId tab) const;
  const std::map<PaneId, PaneSource>& sources() const { return sources_; }

  // ---- workspaces
  std::pair<TabId, PaneId> insert_tab(PaneSource source, NewWorkspacePlacement placement);
  std::pair<TabId, PaneId> add_tab(PaneSource source);
  // Adds the workspace but keeps the active one active.
  std::pair<TabId, PaneId> insert_tab_in_background(PaneSource source,
                                                    NewWorkspacePlacement placement);
  bool select_tab(TabId tab);
  bool set_tab_color(TabId tab, std::optional<std::string> color);
  // Only for a workspace with a local pane; no name clears it.
  bool rename_local_tab(TabId tab, std::optional<std::string> name);

  // ---- surfaces and splits
  PaneId add_surface(PaneSource source);
  // A local pane after the visible one of the workspace's focused slot, in the background.
  std::optional<PaneId> add_local_surface_to(TabId tab);
  std::optional<PaneId> add_local_surface_if_local(TabId tab);
  PaneId split(SplitDirection direction, PaneSource source);
  PaneId split_equalized(SplitDirection direction, PaneSource source, bool equalize);
  bool retarget_pane(PaneId pane, std::string target);

  // ---- focus
  void focus_pane(PaneId pane);
  bool focus_direction(FocusDirection direction, Rect area, float gap);

  // ---- queries
  const PaneSource* pane_source(PaneId pane) const;
  bool is_local_pane(PaneId pane) const;
  bool tab_has_local_pane(TabId tab) const;
  bool contains_pane(PaneId pane) const;
  std::vector<PaneId> pane_ids() const;  // every pane, local and remote, ascending
  std::vector<PaneId> panes_on_machine(std::string_view machine_id) const;

  // ---- closing
  CloseOutcome close_pane(PaneId pane);
  // With `respawn`, the only pane of a workspace is replaced in place by a fresh local
  // pane; otherwise close_pane.
  CloseOutcome close_pane_keeping_tab(PaneId pane, bool respawn);
  TabCloseResult close_tab(TabId tab);
  TabCloseResult close_pane_in_tab(TabId tab, PaneId pane);
  TabCloseResult close_local_pane(PaneId pane);

 private:
  Tabs() = default;
  PaneId take_pane() { return PaneId{next_pane_++}; }
  SlotId take_slot() { return SlotId{next_slot_++}; }
  Tab* tab_by_id(TabId tab);
  Tab* tab_holding(PaneId pane, std::size_t* index = nullptr);
  void remove_tab_at(std::size_t index);

  std::vector<Tab> tabs_;
  std::size_t active_ = 0;
  std::map<PaneId, PaneSource> sources_;
  std::uint64_t next_pane_ = 1, next_slot_ = 1, next_tab_ = 1;
};

namespace tabs {
std::set<PaneId> sorted_ids_of(const std::vector<Tab>& tabs);
std::set<PaneId> sorted_ids(const std::vector<PaneId>& panes);
// A broken invariant of the model: reports the text and ends the process.
[[noreturn]] void invariant_broken(const char* text,
                                   std::source_location where = std::source_location::current());
}  // namespace tabs

// Holds back a pane whose shell keeps exiting at once: the sixth respawn within 10 s is
// held, and the held pane's view starts no shell. Times are milliseconds since the root
// view was created.
struct RespawnGuard {
  static constexpr std::uint64_t kWindowMs = 10'000;
  static constexpr std::size_t kMaxTimes = 5;

  std::optional<PaneId> held;
  std::deque<std::uint64_t> times;  // oldest first

  void record(const CloseOutcome& outcome, std::uint64_t now);
  CloseOutcome close_held_pane(Tabs& tabs, std::uint64_t now);
};

}  // namespace korvik
