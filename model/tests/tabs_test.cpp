/*
 * Tests the workspace model: first the split tree that places slots in a rectangle, then the tabs
 * whose slots each hold a stack of panes. Tree tests compare whole trees or computed rectangles
 * after an edit. Tab tests build a model through its own calls and check the returned outcome, the
 * active workspace and the focused pane. Ids are handed out in sequence from 1, so expected ids
 * depend on the exact order of the creating calls.
 */
#include <gtest/gtest.h>

#include "model/workspace/tabs.h"

namespace korvik {
namespace {

using Placement = NewWorkspacePlacement;
constexpr Rect kArea{0, 0, 1001, 500};

SlotId S(std::uint64_t v) { return SlotId{v}; }
PaneId P(std::uint64_t v) { return PaneId{v}; }
TabId T(std::uint64_t v) { return TabId{v}; }

LayoutNode leaf(std::uint64_t v) { return LayoutNode::leaf(S(v)); }
// The default ratio of 0.5 matches what split_leaf gives a new split, so trees built here compare
// equal to trees grown by splitting.
LayoutNode right(LayoutNode a, LayoutNode b, float r = 0.5f) {
  return LayoutNode::split(SplitDirection::Right, r, std::move(a), std::move(b));
}
LayoutNode down(LayoutNode a, LayoutNode b, float r = 0.5f) {
  return LayoutNode::split(SplitDirection::Down, r, std::move(a), std::move(b));
}

TEST(LayoutNode, SplitAndRemove) {
  LayoutNode one = leaf(1);
  EXPECT_FALSE(one.split_leaf(S(9), SplitDirection::Right, S(2)));
  EXPECT_EQ(one, leaf(1));
  EXPECT_TRUE(one.split_leaf(S(1), SplitDirection::Right, S(2)));
  EXPECT_EQ(one, right(leaf(1), leaf(2)));

  struct Case {
    LayoutNode tree;
    std::uint64_t removed;
    std::optional<std::uint64_t> focus;
    LayoutNode after;
  };
  // Removing a leaf puts its sibling subtree in the parent's place and returns the nearest slot in
  // that sibling. Removing 3 from {{1 | 2} | 3} therefore gives 2, the sibling's last leaf, while
  // removing 1 from {1 | {2 | 3}} gives the first. A lone root leaf and an unknown slot such as 7
  // return nothing and leave the tree unchanged.
  const Case cases[] = {
      {right(leaf(1), right(leaf(2), leaf(3))), 1, 2, right(leaf(2), leaf(3))},
      {right(leaf(1), right(leaf(2), leaf(3))), 3, 2, right(leaf(1), leaf(2))},
      {right(leaf(1), leaf(2)), 1, 2, leaf(2)},
      {right(right(leaf(1), leaf(2)), leaf(3)), 3, 2, right(leaf(1), leaf(2))},
      {leaf(1), 1, std::nullopt, leaf(1)},
      {right(leaf(1), leaf(2)), 7, std::nullopt, right(leaf(1), leaf(2))},
  };
  for (const Case& c : cases) {
    LayoutNode tree = c.tree;
    auto focus = tree.remove_leaf(S(c.removed));
    EXPECT_EQ(focus, c.focus ? std::optional(S(*c.focus)) : std::nullopt) << c.removed;
    EXPECT_EQ(tree, c.after) << c.removed;
  }
  EXPECT_EQ(right(leaf(1), down(leaf(2), leaf(3))).slots(), (std::vector{S(1), S(2), S(3)}));
}

TEST(LayoutNode, RectsAndNeighbours) {
  const LayoutNode pair = right(leaf(1), leaf(2));
  // The gap comes off before the ratio is applied: (1001 - 1) * 0.5 = 500, and the second slot
  // starts at 500 + 1 = 501.
  EXPECT_EQ(pair.layout(kArea, 1),
            (SlotRects{{S(1), {0, 0, 500, 500}}, {S(2), {501, 0, 500, 500}}}));
  EXPECT_EQ(pair.neighbour(S(1), FocusDirection::Right, kArea, 1), S(2));
  for (auto d : {FocusDirection::Left, FocusDirection::Up, FocusDirection::Down})
    EXPECT_EQ(pair.neighbour(S(1), d, kArea, 1), std::nullopt);
  EXPECT_EQ(pair.neighbour(S(9), FocusDirection::Right, kArea, 1), std::nullopt);

  // 2x2: 1 top-left, 2 bottom-left, 3 top-right, 4 bottom-right.
  const LayoutNode grid = right(down(leaf(1), leaf(2)), down(leaf(3), leaf(4)));
  struct Case {
    std::uint64_t from;
    FocusDirection d;
    std::optional<std::uint64_t> to;
  };
  // Moving Left from 4 reaches 2, not 1, because 2 covers the same vertical span (250.5 to 500).
  // Slot 3 already touches the right edge, so it has no target there.
  const Case cases[] = {
      {1, FocusDirection::Right, 3}, {1, FocusDirection::Down, 2}, {4, FocusDirection::Left, 2},
      {4, FocusDirection::Up, 3},    {2, FocusDirection::Up, 1},   {3, FocusDirection::Right, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(grid.neighbour(S(c.from), c.d, kArea, 1),
              c.to ? std::optional(S(*c.to)) : std::nullopt)
        << c.from;

  // Slot 1 on the left faces 2 (top, larger) and 3 (bottom) on the right.
  const LayoutNode uneven = right(leaf(1), down(leaf(2), leaf(3), 0.7f));
  // The slot facing more of slot 1's edge is expected: of the 499 left after the gap, 2 gets 349.3
  // and 3 gets 149.7. A ratio of 0.3 swaps these heights, so 3 is expected further down.
  EXPECT_EQ(uneven.neighbour(S(1), FocusDirection::Right, kArea, 1), S(2));
  const LayoutNode even = right(leaf(1), down(leaf(2), leaf(3), 0.5f));
  EXPECT_EQ(even.neighbour(S(1), FocusDirection::Right, kArea, 1), S(2)) << "ties: slot order";
  const LayoutNode lower = right(leaf(1), down(leaf(2), leaf(3), 0.3f));
  EXPECT_EQ(lower.neighbour(S(1), FocusDirection::Right, kArea, 1), S(3));
}

TEST(LayoutNode, Equalize) {
  // Three columns from splitting the right-hand slot twice.
  LayoutNode three = leaf(1);
  three.split_leaf(S(1), SplitDirection::Right, S(2));
  three.split_leaf(S(2), SplitDirection::Right, S(3));
  three.equalize(S(3), SplitDirection::Right);
  EXPECT_FLOAT_EQ(three.ratio(), 1.0f / 3);
  EXPECT_FLOAT_EQ(three.second().ratio(), 0.5f);
  const auto rects = three.layout({0, 0, 1000, 100}, 1);
  ASSERT_EQ(rects.size(), 3u);
  // The gaps make the shares slightly uneven: the root split gives (1000 - 1) / 3 = 333, and the
  // remaining 666 gives (666 - 1) / 2 = 332.5 to each of the others.
  EXPECT_NEAR(rects[0].second.width, 333, 0.01);
  EXPECT_NEAR(rects[1].second.width, 332.5, 0.01);
  EXPECT_NEAR(rects[2].second.width, 332.5, 0.01);

  LayoutNode twelve = leaf(1);
  // Splitting the newest slot each time grows a chain that leans right: every first child is a
  // leaf, so walking second() below visits all 11 splits.
  for (std::uint64_t i = 1; i < 12; ++i) twelve.split_leaf(S(i), SplitDirection::Right, S(i + 1));
  twelve.equalize(S(1), SplitDirection::Right);
  std::vector<float> ratios;
  for (const LayoutNode* n = &twelve; !n->is_leaf(); n = &n->second()) ratios.push_back(n->ratio());
  ASSERT_EQ(ratios.size(), 11u);
  // A split with n members left would get 1/n, but ratios do not go below 0.1 here: 1/12 and 1/11
  // are raised to it, 1/10 equals it, and 1/9 is the first share above it.
  EXPECT_FLOAT_EQ(ratios[0], 0.1f);
  EXPECT_FLOAT_EQ(ratios[1], 0.1f);
  EXPECT_FLOAT_EQ(ratios[2], 0.1f);
  EXPECT_FLOAT_EQ(ratios[3], 1.0f / 9);
  EXPECT_FLOAT_EQ(ratios[10], 0.5f);
  EXPECT_EQ(twelve.slots().size(), 12u);

  // A Down split inside the Right run is one member and keeps its ratio.
  LayoutNode mixed = right(leaf(1), right(down(leaf(2), leaf(3), 0.3f), leaf(4), 0.8f), 0.2f);
  mixed.equalize(S(4), SplitDirection::Right);
  EXPECT_EQ(mixed, right(leaf(1), right(down(leaf(2), leaf(3), 0.3f), leaf(4), 0.5f), 1.0f / 3));
  LayoutNode other = mixed;
  // The direction picks the run: starting from 2 with Down evens out just the pair {2 / 3} and
  // leaves both Right ratios alone.
  other.equalize(S(2), SplitDirection::Down);
  EXPECT_EQ(other, right(leaf(1), right(down(leaf(2), leaf(3), 0.5f), leaf(4), 0.5f), 1.0f / 3));
}

// A split must leave every pane it resizes at least the minimum; panes it leaves alone
// may already be smaller (a narrow window) without blocking it.
TEST(LayoutNode, SplitFitsTheMinimum) {
  struct Case {
    LayoutNode tree;
    std::uint64_t slot;
    SplitDirection direction;
    bool equalize;
    bool fits;
  };
  // kArea is 1001 x 500 with a 1 px gap; the minimum is 200 x 100.
  const LayoutNode four_columns = right(leaf(1), right(leaf(2), right(leaf(3), leaf(4))), 0.7f);
  // Each nested split takes its gap first: in {1 | {2 | 3}} slot 3 is 249.5 wide and would split
  // into 124.25, under 200. With ratio 0.1 slot 1 is just 100 wide, but a Down split of 2 does not
  // resize it. In four_columns slot 1 is 700 wide and splits into 349.5 each.
  const Case cases[] = {
      {leaf(1), 1, SplitDirection::Right, false, true},                  // 500 | 500
      {right(leaf(1), leaf(2)), 2, SplitDirection::Right, false, true},  // 249.5 wide
      {right(leaf(1), right(leaf(2), leaf(3))), 3, SplitDirection::Right, false, false},
      {down(leaf(1), down(leaf(2), leaf(3))), 3, SplitDirection::Down, false, false},
      {down(leaf(1), leaf(2)), 2, SplitDirection::Down, false, true},  // 124.25 high
      {right(leaf(1), leaf(2), 0.1f), 2, SplitDirection::Down, false, true},
      // Three narrow columns stay as they are, unless equal shares make five of 199.4.
      {four_columns, 1, SplitDirection::Right, false, true},
      {four_columns, 1, SplitDirection::Right, true, false},
      {leaf(1), 9, SplitDirection::Right, false, false},  // no such slot
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.tree.split_fits(S(c.slot), c.direction, c.equalize, kArea, 1, 200, 100), c.fits)
        << c.slot << (c.direction == SplitDirection::Right ? " right" : " down")
        << (c.equalize ? " equalized" : "");
}

// Workspaces A, B, C (TabIds 1, 2, 3) with B active.
Tabs three_workspaces() {
  auto [tabs, first] = Tabs::create();
  tabs.insert_tab(PaneSource::local(), Placement::End);
  tabs.insert_tab(PaneSource::local(), Placement::End);
  tabs.select_tab(T(2));
  // tabs is a structured binding, which return does not move implicitly; without std::move it
  // would be treated as an lvalue.
  return std::move(tabs);
}

std::vector<TabId> order(const Tabs& tabs) {
  std::vector<TabId> out;
  for (const Tab& t : tabs.tabs()) out.push_back(t.id);
  return out;
}

TEST(Tabs, NewModelAndPlacements) {
  auto [tabs, first] = Tabs::create();
  EXPECT_EQ(first, P(1));
  ASSERT_EQ(tabs.tabs().size(), 1u);
  EXPECT_EQ(tabs.active_tab().id, T(1));
  EXPECT_EQ(tabs.active_tab().focused_slot(), S(1));
  EXPECT_EQ(tabs.active_tab().focused, P(1));
  EXPECT_TRUE(tabs.is_local_pane(P(1)));
  // Splitting focuses the new pane. Slots and panes are numbered separately, both from 1, so this
  // yields pane 2 in slot 2.
  EXPECT_EQ(tabs.split(SplitDirection::Right, PaneSource::local()), P(2)) << "counters at 2";
  EXPECT_EQ(tabs.active_tab().focused_slot(), S(2));

  struct Case {
    Placement placement;
    std::uint64_t active;
    std::vector<TabId> order;
  };
  const Case cases[] = {
      {Placement::Top, 2, {T(4), T(1), T(2), T(3)}},
      {Placement::AfterCurrent, 2, {T(1), T(2), T(4), T(3)}},
      {Placement::End, 2, {T(1), T(2), T(3), T(4)}},
      {Placement::AfterCurrent, 3, {T(1), T(2), T(3), T(4)}},
  };
  for (const Case& c : cases) {
    Tabs t = three_workspaces();
    t.select_tab(T(c.active));
    auto [id, pane] = t.insert_tab(PaneSource::local(), c.placement);
    EXPECT_EQ(id, T(4));
    EXPECT_EQ(order(t), c.order);
    EXPECT_EQ(t.active_tab().id, T(4));
    EXPECT_EQ(t.active_tab().focused, pane);
  }
  Tabs bg = three_workspaces();
  bg.insert_tab_in_background(PaneSource::local(), Placement::Top);
  EXPECT_EQ(bg.active_tab().id, T(2)) << "B stays active though its index moved";
  EXPECT_FALSE(bg.select_tab(T(99)));
  EXPECT_FALSE(bg.set_tab_color(T(99), "red"));
  EXPECT_TRUE(bg.set_tab_color(T(2), "red"));
  EXPECT_EQ(bg.active_tab().color, "red");
}

// A workspace whose single stack is [p1, a, b] with a visible: the panes are returned.
struct StackFixture {
  Tabs tabs = Tabs::create().first;
  PaneId first{1}, middle, last;
  StackFixture() {
    // add_surface inserts right after the visible pane and makes the new one visible and focused.
    // Adding last first and then going back to first is what puts middle between them, so the ids
    // in stack order are 1, 3, 2.
    last = tabs.add_surface(PaneSource::local());  // [1, last]
    tabs.focus_pane(first);
    middle = tabs.add_surface(PaneSource::local());  // [1, middle, last]
  }
  const Stack& stack() const { return tabs.active_tab().stacks.begin()->second; }
};

TEST(Tabs, SurfacesAndStackClosing) {
  StackFixture f;
  EXPECT_EQ(f.stack().panes, (std::vector{f.first, f.middle, f.last}));
  EXPECT_EQ(f.stack().visible(), f.middle);
  EXPECT_EQ(f.tabs.active_tab().focused, f.middle);

  StackFixture bg;
  // This call also inserts after the visible pane but changes neither the visible pane nor the
  // focus, and it returns nothing for an unknown workspace.
  auto added = bg.tabs.add_local_surface_to(T(1));
  ASSERT_TRUE(added);
  EXPECT_EQ(bg.stack().panes, (std::vector{bg.first, bg.middle, *added, bg.last}));
  EXPECT_EQ(bg.stack().visible(), bg.middle);
  EXPECT_EQ(bg.tabs.active_tab().focused, bg.middle);
  EXPECT_FALSE(bg.tabs.add_local_surface_to(T(9)));

  // [first, middle, last]: which pane closes, which is visible, what remains visible.
  struct Case {
    int close;    // 0 first, 1 middle, 2 last
    int visible;  // before
    int after;    // visible afterwards
  };
  // Closing the visible pane shows the one after it (middle gives last) or, at the end of the
  // stack, the one before it (last gives middle). Closing a hidden pane keeps the visible one,
  // even when its index drops from 2 to 1 because first is removed.
  const Case cases[] = {{1, 1, 2}, {2, 1, 1}, {2, 2, 1}, {0, 2, 2}};
  for (const Case& c : cases) {
    StackFixture s;
    const PaneId ids[] = {s.first, s.middle, s.last};
    s.tabs.focus_pane(ids[c.visible]);
    auto outcome = s.tabs.close_pane(ids[c.close]);
    EXPECT_EQ(outcome, (CloseOutcome{CloseOutcome::PaneClosed{T(1), ids[c.after]}}))
        << c.close << " " << c.visible;
    EXPECT_EQ(s.stack().visible(), ids[c.after]);
    EXPECT_FALSE(s.tabs.pane_source(ids[c.close]));
  }
}

TEST(Tabs, ClosingSlotsAndWorkspaces) {
  {  // {A | B}: closing B's only pane focuses A's visible pane.
    auto [tabs, a] = Tabs::create();
    const PaneId b = tabs.split(SplitDirection::Right, PaneSource::local());
    EXPECT_EQ(tabs.close_pane(b), (CloseOutcome{CloseOutcome::PaneClosed{T(1), a}}));
    EXPECT_TRUE(tabs.active_tab().layout.is_leaf());
    EXPECT_EQ(tabs.active_tab().stacks.size(), 1u);
  }
  {  // {A | {B / C}}: closing A focuses B; closing a pane of another stack keeps the focus.
    auto [tabs, a] = Tabs::create();
    const PaneId b = tabs.split(SplitDirection::Right, PaneSource::local());
    // split acts on the focused slot. B is focused after the first split, so C lands below it; C
    // then has the focus, and closing B keeps it there.
    const PaneId c = tabs.split(SplitDirection::Down, PaneSource::local());
    EXPECT_EQ(tabs.close_pane(b), (CloseOutcome{CloseOutcome::PaneClosed{T(1), c}}));
    const PaneId b2 = tabs.split(SplitDirection::Down, PaneSource::local());  // {A | {C / B2}}
    tabs.focus_pane(a);
    // A's sibling is {C / B2}, and the focus goes to its first slot, C, even though B2 was focused
    // more recently.
    EXPECT_EQ(tabs.close_pane(a), (CloseOutcome{CloseOutcome::PaneClosed{T(1), c}}));
    EXPECT_EQ(tabs.active_tab().pane_ids(), (std::vector{c, b2}));
  }
  {  // The last pane of the last workspace: a fresh workspace with new ids.
    auto [tabs, a] = Tabs::create();
    tabs.set_tab_color(T(1), "blue");
    EXPECT_EQ(tabs.close_pane(a), (CloseOutcome{CloseOutcome::Respawned{T(2), P(2)}}));
    EXPECT_EQ(tabs.tabs().size(), 1u);
    EXPECT_FALSE(tabs.active_tab().color);
    EXPECT_FALSE(tabs.active_tab().name);
    const PaneId next = tabs.add_surface(PaneSource::local());
    EXPECT_EQ(next, P(3)) << "ids are never reused";
  }
  // Workspaces A, B, C hold panes 1, 2, 3.
  struct Case {
    std::uint64_t active, closed;
    CloseOutcome outcome;
  };
  // Closing the active workspace activates the one before it, or the one after it if it was first.
  // Closing A in the background leaves C active although C's index shifts from 2 to 1.
  const Case cases[] = {
      {2, 2, {CloseOutcome::TabClosed{T(2), T(1)}}},
      {1, 1, {CloseOutcome::TabClosed{T(1), T(2)}}},
      {3, 1, {CloseOutcome::TabClosed{T(1), T(3)}}},
  };
  for (const Case& c : cases) {
    Tabs tabs = three_workspaces();
    tabs.select_tab(T(c.active));
    EXPECT_EQ(tabs.close_pane(P(c.closed)), c.outcome) << c.active << " " << c.closed;
    EXPECT_EQ(tabs.tabs().size(), 2u);
  }
  Tabs tabs = three_workspaces();
  EXPECT_EQ(tabs.close_pane(P(42)), (CloseOutcome{CloseOutcome::NotFound{}}));
}

TEST(Tabs, KeepingTheWorkspaceAndRespawnGuard) {
  {  // The only pane, remote, replaced in place by a local one.
    Tabs tabs = three_workspaces();
    auto [tab, remote] = tabs.add_tab(PaneSource::remote("m1", "t1"));
    const SlotId slot = tabs.active_tab().focused_slot();
    // With respawn true, closing the only pane puts a new local pane into the same slot, so the
    // workspace keeps its id and its place in the layout.
    const auto outcome = tabs.close_pane_keeping_tab(remote, true);
    const auto* r = std::get_if<CloseOutcome::Respawned>(&outcome.value);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tab, tab);
    EXPECT_EQ(tabs.active_tab().id, tab);
    EXPECT_EQ(tabs.active_tab().focused_slot(), slot);
    EXPECT_TRUE(tabs.is_local_pane(r->pane));
    EXPECT_FALSE(tabs.pane_source(remote));
    // Without respawn the workspace closes.
    EXPECT_TRUE(std::holds_alternative<CloseOutcome::TabClosed>(
        tabs.close_pane_keeping_tab(r->pane, false).value));
  }
  {
    auto [tabs, a] = Tabs::create();
    const PaneId b = tabs.add_surface(PaneSource::local());
    EXPECT_EQ(tabs.close_pane_keeping_tab(b, true),
              (CloseOutcome{CloseOutcome::PaneClosed{T(1), a}}));
  }

  RespawnGuard guard;
  auto [tabs, pane] = Tabs::create();
  std::uint64_t t = 0;
  // The time is passed in, so the test drives the clock. The first five respawns, at 0 to 4000,
  // are recorded; the sixth, at 5000, makes the guard hold the newly respawned pane and is not
  // added to times.
  for (int i = 0; i < 6; ++i, t += 1000) {
    const auto outcome = tabs.close_pane_keeping_tab(tabs.active_tab().focused, true);
    guard.record(outcome, t);
    EXPECT_EQ(guard.held.has_value(), i == 5) << i;
  }
  EXPECT_EQ(guard.held, tabs.active_tab().focused);
  EXPECT_EQ(guard.times.size(), 5u);
  guard.record({CloseOutcome::NotFound{}}, 6000);
  EXPECT_TRUE(guard.held) << "other outcomes change nothing";
  // By 15000 the earlier burst no longer counts: the hold is released and the respawn starts a new
  // list with its own time.
  guard.record(tabs.close_pane_keeping_tab(tabs.active_tab().focused, true), 15'000);
  EXPECT_FALSE(guard.held);
  EXPECT_EQ(guard.times, (std::deque<std::uint64_t>{15'000}));

  RespawnGuard idle;
  EXPECT_EQ(idle.close_held_pane(tabs, 0), (CloseOutcome{CloseOutcome::NotFound{}}));
  EXPECT_EQ(tabs.tabs().size(), 1u);

  // Closing the held last pane makes a fresh workspace: the first respawn of a new series.
  RespawnGuard holding;
  holding.held = tabs.active_tab().focused;
  holding.times = {1, 2, 3, 4, 5};
  // The preset times stand for an earlier burst. Closing the held pane drops them and the hold,
  // and leaves just the time of this respawn, 20000.
  const auto closed = holding.close_held_pane(tabs, 20'000);
  EXPECT_TRUE(std::holds_alternative<CloseOutcome::Respawned>(closed.value));
  EXPECT_FALSE(holding.held);
  EXPECT_EQ(holding.times, (std::deque<std::uint64_t>{20'000}));
}

TEST(Tabs, PhoneLinkCloseAndQueries) {
  auto [tabs, one] = Tabs::create();
  const PaneId two = tabs.split(SplitDirection::Right, PaneSource::remote("mac", "t"));
  // The split acts on the remote pane two, so the layout is {one | {two / three}} and slot order
  // lists the panes as one, two, three.
  const PaneId three = tabs.split(SplitDirection::Down, PaneSource::local());
  auto [remote_tab, remote_only] = tabs.add_tab(PaneSource::remote("mac", "u"));
  EXPECT_EQ(tabs.pane_ids(), (std::vector{one, two, three, remote_only}));
  EXPECT_EQ(tabs.panes_on_machine("mac"), (std::vector{two, remote_only}));
  EXPECT_TRUE(tabs.panes_on_machine("MAC").empty());

  EXPECT_FALSE(tabs.retarget_pane(one, "x"));
  EXPECT_TRUE(tabs.retarget_pane(two, "t2"));
  EXPECT_EQ(*tabs.pane_source(two), PaneSource::remote("mac", "t2"));
  EXPECT_FALSE(tabs.rename_local_tab(remote_tab, "work"));
  EXPECT_TRUE(tabs.rename_local_tab(T(1), "work"));
  EXPECT_TRUE(tabs.rename_local_tab(T(1), std::nullopt));
  EXPECT_FALSE(tabs.find_tab(T(1))->name);
  EXPECT_FALSE(tabs.add_local_surface_if_local(remote_tab));

  // The pane must be local and belong to the given workspace: a pane from another workspace and a
  // remote pane are each reported as NotFound.
  EXPECT_EQ(tabs.close_pane_in_tab(remote_tab, one).kind, TabCloseResult::Kind::NotFound);
  EXPECT_EQ(tabs.close_pane_in_tab(T(1), two).kind, TabCloseResult::Kind::NotFound);
  EXPECT_EQ(tabs.close_tab(remote_tab).kind, TabCloseResult::Kind::NotFound);
  // close_tab closes just the local panes and returns their ids; the remote pane two keeps the
  // workspace alive.
  EXPECT_EQ(tabs.close_tab(T(1)), (TabCloseResult{TabCloseResult::Kind::Closed, {one, three}}));
  EXPECT_EQ(tabs.find_tab(T(1))->pane_ids(), std::vector{two});

  auto [lone, pane] = Tabs::create();
  // Where close_pane would respawn, these calls refuse to close the last pane and return
  // LastWorkspace. Closing succeeds once an extra pane or a second workspace remains.
  EXPECT_EQ(lone.close_tab(T(1)).kind, TabCloseResult::Kind::LastWorkspace);
  EXPECT_EQ(lone.close_local_pane(pane).kind, TabCloseResult::Kind::LastWorkspace);
  const PaneId extra = lone.add_surface(PaneSource::local());
  EXPECT_EQ(lone.close_pane_in_tab(T(1), extra),
            (TabCloseResult{TabCloseResult::Kind::Closed, {extra}}));
  auto [second, second_pane] = lone.add_tab(PaneSource::local());
  EXPECT_EQ(lone.close_local_pane(second_pane),
            (TabCloseResult{TabCloseResult::Kind::Closed, {second_pane}}));
  EXPECT_FALSE(lone.find_tab(second));
}

TEST(Tabs, FocusDirection) {
  auto [tabs, a] = Tabs::create();
  const PaneId b = tabs.split(SplitDirection::Right, PaneSource::local());
  const PaneId b2 = tabs.add_surface(PaneSource::local());  // b's stack [b, b2]
  tabs.focus_pane(b);                                       // b visible again
  tabs.focus_pane(a);
  // A stack remembers its visible pane while the focus is elsewhere, so moving Right must land on
  // b and not on the newer b2.
  EXPECT_TRUE(tabs.focus_direction(FocusDirection::Right, kArea, 1));
  EXPECT_EQ(tabs.active_tab().focused, b) << "the neighbour slot's visible pane";
  EXPECT_FALSE(tabs.focus_direction(FocusDirection::Right, kArea, 1));
  EXPECT_EQ(tabs.active_tab().focused, b);
  (void)b2;

  auto [eq, first] = Tabs::create();
  eq.split_equalized(SplitDirection::Right, PaneSource::local(), true);
  eq.split_equalized(SplitDirection::Right, PaneSource::local(), true);
  EXPECT_FLOAT_EQ(eq.active_tab().layout.ratio(), 1.0f / 3);
  (void)first;
}

}  // namespace
}  // namespace korvik
