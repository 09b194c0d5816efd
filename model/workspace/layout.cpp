/*
 * Keeps slots in a binary tree: a leaf holds a slot, a split holds a direction, a ratio and two
 * children. Edits rebuild nodes in place, and layout computes rectangles on demand for split_fits
 * and neighbour, so none are stored that could go stale. Slot ids must be unique within a tree, as
 * searches stop at the first match. equalize treats nested splits of one direction as a single
 * run, which flatten_run takes apart and chain rebuilds with even shares.
 */
#include "model/workspace/layout.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include <fmt/format.h>

namespace korvik {

#define KORVIK_WORKSPACE_ID_TEXT(Name)                                              \
  std::string Name::debug_text() const { return fmt::format(#Name "({})", value); } \
  std::ostream& operator<<(std::ostream& os, const Name& id) { return os << id.debug_text(); }
KORVIK_WORKSPACE_ID_TEXT(PaneId)
KORVIK_WORKSPACE_ID_TEXT(TabId)
KORVIK_WORKSPACE_ID_TEXT(SlotId)
#undef KORVIK_WORKSPACE_ID_TEXT

namespace {
// Slack for float rounding when neighbour compares edges and distances.
constexpr float kTolerance = 0.5f;
}

LayoutNode LayoutNode::leaf(SlotId slot) {
  LayoutNode n;
  n.slot_ = slot;
  return n;
}

LayoutNode LayoutNode::split(SplitDirection direction, float ratio, LayoutNode first,
                             LayoutNode second) {
  LayoutNode n;
  n.direction_ = direction;
  n.ratio_ = ratio;
  n.first_ = std::make_unique<LayoutNode>(std::move(first));
  n.second_ = std::make_unique<LayoutNode>(std::move(second));
  return n;
}

LayoutNode::LayoutNode(const LayoutNode& other)
    : slot_(other.slot_), direction_(other.direction_), ratio_(other.ratio_) {
  // Children exist in pairs, so testing the first covers both.
  if (other.first_) {
    first_ = std::make_unique<LayoutNode>(*other.first_);
    second_ = std::make_unique<LayoutNode>(*other.second_);
  }
}

LayoutNode& LayoutNode::operator=(const LayoutNode& other) {
  // The copy is complete before this node lets go of its children, so a node can be assigned from
  // its own subtree.
  if (this != &other) *this = LayoutNode(other);
  return *this;
}

LayoutNode::~LayoutNode() = default;

bool LayoutNode::operator==(const LayoutNode& other) const {
  if (is_leaf() != other.is_leaf()) return false;
  if (is_leaf()) return slot_ == other.slot_;
  // Ratios are compared exactly, without tolerance.
  return direction_ == other.direction_ && ratio_ == other.ratio_ && *first_ == *other.first_ &&
         *second_ == *other.second_;
}

// The old slot becomes the first child, so the new one appears to its right or below it. An
// unknown slot returns false and leaves the tree unchanged.
bool LayoutNode::split_leaf(SlotId slot, SplitDirection direction, SlotId new_slot) {
  if (is_leaf()) {
    if (slot_ != slot) return false;
    *this = split(direction, 0.5f, leaf(slot), leaf(new_slot));
    return true;
  }
  return first_->split_leaf(slot, direction, new_slot) ||
         second_->split_leaf(slot, direction, new_slot);
}

// Tries the split on a copy and measures the result, so this tree stays as it is. With equalize
// set, other slots of the run may shrink too and are measured as well.
bool LayoutNode::split_fits(SlotId slot, SplitDirection direction, bool equalize, Rect bounds,
                            float gap, float min_width, float min_height) const {
  const SlotRects before = layout(bounds, gap);
  SlotId fresh{0};
  // Ends above every id in use: 2, 5, 3 lead to 3, 6, 7. The trial slot thus cannot be mistaken
  // for an existing one.
  for (const auto& [s, rect] : before) fresh = SlotId{std::max(fresh.value, s.value) + 1};
  LayoutNode after = *this;
  if (!after.split_leaf(slot, direction, fresh)) return false;
  if (equalize) after.equalize(fresh, direction);
  for (const auto& [s, rect] : after.layout(bounds, gap)) {
    auto old =
        std::find_if(before.begin(), before.end(), [&](const auto& b) { return b.first == s; });
    // A slot that keeps its exact rectangle is not measured, so one that is already too small
    // elsewhere does not block the split.
    if (old != before.end() && old->second == rect) continue;
    if (rect.width < min_width || rect.height < min_height) return false;
  }
  return true;
}

SlotId LayoutNode::first_leaf() const {
  const LayoutNode* n = this;
  while (!n->is_leaf()) n = n->first_.get();
  return n->slot_;
}

SlotId LayoutNode::last_leaf() const {
  const LayoutNode* n = this;
  while (!n->is_leaf()) n = n->second_.get();
  return n->slot_;
}

std::optional<SlotId> LayoutNode::remove_leaf(SlotId slot) {
  // A leaf is removed by its parent, so the last slot of a tree stays. An empty result therefore
  // means either that case or an unknown slot.
  if (is_leaf()) return std::nullopt;
  if (first_->is_leaf() && first_->slot_ == slot) {
    // The sibling belongs to this node, and assigning it directly could free it halfway through
    // the move, so it goes to a local first.
    LayoutNode rest = std::move(*second_);
    *this = std::move(rest);
    return first_leaf();
  }
  if (second_->is_leaf() && second_->slot_ == slot) {
    LayoutNode rest = std::move(*first_);
    *this = std::move(rest);
    // The removed slot came after its sibling, so the sibling's last leaf is the closest in tree
    // order and is offered as the new focus; in the case above it is the first leaf.
    return last_leaf();
  }
  if (auto focus = first_->remove_leaf(slot)) return focus;
  return second_->remove_leaf(slot);
}

void LayoutNode::collect(std::vector<SlotId>& out) const {
  if (is_leaf()) {
    out.push_back(slot_);
    return;
  }
  first_->collect(out);
  second_->collect(out);
}

std::vector<SlotId> LayoutNode::slots() const {
  std::vector<SlotId> out;
  collect(out);
  return out;
}

void LayoutNode::rects(Rect b, float g, SlotRects& out) const {
  if (is_leaf()) {
    out.emplace_back(slot_, b);
    return;
  }
  // The gap comes off before the ratio applies: width 810 with gap 10 and ratio 0.5 gives 400
  // each, the second starting at x + 410. The second child gets the remainder, so both and the gap
  // fill the bounds.
  if (direction_ == SplitDirection::Right) {
    const float w1 = ratio_ * (b.width - g);
    first_->rects({b.x, b.y, w1, b.height}, g, out);
    second_->rects({b.x + w1 + g, b.y, (b.width - g) - w1, b.height}, g, out);
  } else {
    const float h1 = ratio_ * (b.height - g);
    first_->rects({b.x, b.y, b.width, h1}, g, out);
    second_->rects({b.x, b.y + h1 + g, b.width, (b.height - g) - h1}, g, out);
  }
}

SlotRects LayoutNode::layout(Rect bounds, float gap) const {
  SlotRects out;
  rects(bounds, gap, out);
  return out;
}

std::optional<SlotId> LayoutNode::neighbour(SlotId slot, FocusDirection direction, Rect bounds,
                                            float gap) const {
  const SlotRects all = layout(bounds, gap);
  auto self = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.first == slot; });
  if (self == all.end()) return std::nullopt;
  const Rect s = self->second;
  std::optional<SlotId> best;
  float best_d = 0, best_o = 0;
  for (const auto& [id, r] : all) {
    if (id == slot) continue;
    // An overlap is the length of edge two slots share along one axis; it is negative when they
    // are apart on it.
    const float v_overlap = std::min(r.y + r.height, s.y + s.height) - std::max(r.y, s.y);
    const float h_overlap = std::min(r.x + r.width, s.x + s.width) - std::max(r.x, s.x);
    float d = 0, o = 0;
    switch (direction) {
      case FocusDirection::Left:
        d = s.x - (r.x + r.width), o = v_overlap;
        break;
      case FocusDirection::Right:
        d = r.x - (s.x + s.width), o = v_overlap;
        break;
      case FocusDirection::Up:
        d = s.y - (r.y + r.height), o = h_overlap;
        break;
      case FocusDirection::Down:
        d = r.y - (s.y + s.height), o = h_overlap;
        break;
    }
    // The candidate must lie on the requested side and share more than a sliver of edge, so slots
    // that only touch at a corner are passed over.
    if (!(d >= -kTolerance && o > kTolerance)) continue;
    // The nearest slot wins, and at equal distance the longer shared edge. If that ties too, the
    // earlier in tree order stays: going right from a full-height slot to two stacked ones of 300
    // each reaches the upper one.
    if (!best || d < best_d - kTolerance ||
        (std::fabs(d - best_d) <= kTolerance && o > best_o + kTolerance)) {
      best = id, best_d = d, best_o = o;
    }
  }
  return best;
}

// Follows only splits of the given direction, so a slot behind a crosswise split is not part of
// the run.
bool LayoutNode::run_contains(SlotId slot, SplitDirection direction) const {
  if (is_leaf()) return slot_ == slot;
  if (direction_ != direction) return false;
  return first_->run_contains(slot, direction) || second_->run_contains(slot, direction);
}

void LayoutNode::flatten_run(SplitDirection direction, std::vector<LayoutNode>& out) && {
  // A crosswise split counts as one member and is moved whole, which preserves the ratios inside
  // it.
  if (is_leaf() || direction_ != direction) {
    out.push_back(std::move(*this));
    return;
  }
  std::move(*first_).flatten_run(direction, out);
  std::move(*second_).flatten_run(direction, out);
}

// Needs at least one member, since it starts from the last; flatten_run always delivers one.
LayoutNode LayoutNode::chain(std::vector<LayoutNode> members, SplitDirection direction) {
  // Built from the end, so a long run needs no recursion.
  LayoutNode tail = std::move(members.back());
  for (std::size_t i = members.size() - 1; i-- > 0;) {
    // Counts the members from i to the end, and member i gets one part of that many. For four
    // members the ratios from the end are 1/2, 1/3 and 1/4, which makes each a quarter of the
    // whole, gaps aside.
    const float n = static_cast<float>(members.size() - i);
    // From eleven members on the lower bound applies, so the front ones get a tenth of what is
    // left rather than an even share.
    const float ratio = std::min(0.9f, std::max(0.1f, 1.0f / n));
    tail = split(direction, ratio, std::move(members[i]), std::move(tail));
  }
  return tail;
}

void LayoutNode::equalize(SlotId slot, SplitDirection direction) {
  LayoutNode* n = this;
  while (!n->is_leaf()) {
    // Checked from the top down, so the run is caught at its highest split and evened out as a
    // whole, not just from some inner split onwards.
    if (n->direction_ == direction &&
        (n->first_->run_contains(slot, direction) || n->second_->run_contains(slot, direction))) {
      std::vector<LayoutNode> members;
      LayoutNode run = std::move(*n);
      std::move(run).flatten_run(direction, members);
      *n = chain(std::move(members), direction);
      return;
    }
    // The slot is on one side at most, and the search on the other changes nothing. The first
    // child is searched by recursion, the second by the loop.
    n->first_->equalize(slot, direction);
    n = n->second_.get();
  }
}

}  // namespace korvik
