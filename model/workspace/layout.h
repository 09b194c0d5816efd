// The split tree of one workspace: leaves are slots, every split divides its length
// between two children. Pure operations: split a slot, remove a slot and name the slot
// that takes the focus, list the slots, lay the tree out in a rectangle, find the slot
// next to a slot in a direction, and give a run of same-direction splits equal shares.
// Geometry is in pixels as 32-bit floats.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "model/workspace/directions.h"
#include "model/workspace/ids.h"

namespace korvik {

struct Rect {
  float x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

using SlotRects = std::vector<std::pair<SlotId, Rect>>;

class LayoutNode {
 public:
  static LayoutNode leaf(SlotId slot);
  static LayoutNode split(SplitDirection direction, float ratio, LayoutNode first,
                          LayoutNode second);
  LayoutNode(const LayoutNode& other);
  LayoutNode& operator=(const LayoutNode& other);
  LayoutNode(LayoutNode&&) noexcept = default;
  LayoutNode& operator=(LayoutNode&&) noexcept = default;
  ~LayoutNode();

  bool is_leaf() const { return !first_; }
  SlotId slot() const { return slot_; }  // a leaf's slot
  SplitDirection direction() const { return direction_; }
  float ratio() const { return ratio_; }
  const LayoutNode& first() const { return *first_; }
  const LayoutNode& second() const { return *second_; }

  // Replaces the leaf of `slot` by a split at 0.5: the old slot first, the new second.
  bool split_leaf(SlotId slot, SplitDirection direction, SlotId new_slot);
  // Removes the leaf of `slot`; gives the slot of the sibling subtree that was next to
  // it. None (and no change) for a single leaf or a slot that is not in the tree.
  std::optional<SlotId> remove_leaf(SlotId slot);
  // The leaves in order, every first child before its second.
  std::vector<SlotId> slots() const;
  void rects(Rect bounds, float gap, SlotRects& out) const;
  SlotRects layout(Rect bounds, float gap) const;
  std::optional<SlotId> neighbour(SlotId slot, FocusDirection direction, Rect bounds,
                                  float gap) const;
  // Equal shares for every member of the run of `direction` splits that holds `slot`.
  void equalize(SlotId slot, SplitDirection direction);
  // Whether splitting `slot` (and, with `equalize`, sharing its run equally) leaves every
  // slot whose rectangle the split changes at least min_width by min_height. Slots the
  // split leaves alone do not count, so a pane already narrowed by a small window does
  // not block splits elsewhere.
  bool split_fits(SlotId slot, SplitDirection direction, bool equalize, Rect bounds, float gap,
                  float min_width, float min_height) const;

  bool run_contains(SlotId slot, SplitDirection direction) const;
  // The members of the run rooted here (this node is consumed).
  void flatten_run(SplitDirection direction, std::vector<LayoutNode>& out) &&;
  static LayoutNode chain(std::vector<LayoutNode> members, SplitDirection direction);

  bool operator==(const LayoutNode& other) const;

 private:
  LayoutNode() = default;
  SlotId first_leaf() const;
  SlotId last_leaf() const;
  void collect(std::vector<SlotId>& out) const;

  SlotId slot_{};
  SplitDirection direction_ = SplitDirection::Right;
  float ratio_ = 0.5f;
  std::unique_ptr<LayoutNode> first_, second_;
};

}  // namespace korvik
