/*
 * Lays out a tree of nodes by the flexbox rules, with all items of a container on one line. The
 * tree is built with add and add_leaf, then compute walks it from the root; a tree equal to the
 * last computed one takes over its boxes instead. compute_node settles a node's own size and
 * limits, and layout_flex runs the flexbox steps over a Flex record, calling compute_node again
 * for the children. The same path serves two purposes: with perform false it just answers a size,
 * which is cached, and with perform true it also writes the boxes. A box's origin is set by
 * whoever lays out its parent and is relative to the parent's border box.
 */
#include "platform/ui/layout.h"

#include <algorithm>
#include <cmath>

namespace korvik::ui {
namespace {

// Stands for "no maximum", so limits can be applied without asking whether there is one.
constexpr float kInf = std::numeric_limits<float>::infinity();
// Bits of compute_node's ignore_size. The ignore bits drop the node's own size, minimum and
// maximum on that axis, so a caller learns what the content wants and applies the limits itself.
constexpr uint8_t kIgnoreWidth = 1, kIgnoreHeight = 2;
// A known size that is not definite for the percentages of the children: a content
// size, as opposed to a specified, stretched or flexed-in-a-definite-container one.
constexpr uint8_t kIndefWidth = 4, kIndefHeight = 8;

// The minimum wins when the limits cross, as CSS asks: 50 between 80 and 60 gives 80. std::clamp
// is undefined for such limits.
float clamp_size(float v, float lo, float hi) { return std::max(lo, std::min(v, hi)); }

// A side that does not resolve counts as 0. The one basis serves all four sides, and callers pass
// a width, because CSS resolves vertical percentages of margin and padding against the width too.
Edges<float> resolve_edges(const Edges<Length>& e, std::optional<float> basis) {
  auto r = [&](const Length& l) { return l.resolve(basis).value_or(0.f); };
  return {r(e.top), r(e.right), r(e.bottom), r(e.left)};
}

bool is_row(FlexDirection d) { return d == FlexDirection::Row || d == FlexDirection::RowReverse; }
bool is_reverse(FlexDirection d) {
  return d == FlexDirection::RowReverse || d == FlexDirection::ColumnReverse;
}

// Only a definite amount can shrink; a min-content or max-content request passes through
// unchanged.
AvailableSpace shrink_space(AvailableSpace a, float by) {
  if (a.kind == AvailableSpace::Kind::Definite)
    return AvailableSpace::definite(std::max(0.f, a.value - by));
  return a;
}

// Absent equals only absent, so the cache tells an unknown size from a size of 0.
bool same(const std::optional<float>& a, const std::optional<float>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

// One in-flow child while its container is laid out. Watch the box each size refers to: base, hypo
// and target are content-box sizes, while limits, specified sizes and cross are border-box ones;
// pb_main and pb_cross, padding plus border, convert between them.
struct LayoutEngine::Item {
  LayoutId id = 0;
  Align align = Align::Stretch;
  // Margins on the main-start/main-end/cross-start/cross-end sides, auto ones as 0.
  float ms = 0, me = 0, cs = 0, ce = 0;
  // An auto margin is 0 in the sums and gets its share of free space when the positions are worked
  // out.
  bool ms_auto = false, me_auto = false, cs_auto = false, ce_auto = false;
  float pb_main = 0, pb_cross = 0;
  float min_main = 0, max_main = kInf, min_cross = 0, max_cross = kInf;  // border box
  // The minimum comes from the content. While min_main_known is false, min_main holds just padding
  // and border, so read it through min_main_of.
  bool min_main_auto = false;
  bool min_main_known = true;
  std::optional<float> spec_main, spec_cross;  // border box
  // The cross size as far as it is settled before the line is: the specified one, or the stretched
  // one in a container of known cross size.
  std::optional<float> known_cross;            // for measuring
  // The base was measured from the content, not taken from a length; that lets some measurements
  // of the automatic minimum be skipped.
  bool content_basis = false;
  float base = 0;    // flex base size, content box
  float hypo = 0;    // hypothetical main size, content box
  float target = 0;  // resolved main size, content box
  bool frozen = false;
  bool stretched = false;
  float cross = 0;  // border box
  // Distances from the main-start and cross-start edges of the content box; for a reversed
  // direction place_items mirrors main_pos.
  float main_pos = 0, cross_pos = 0;
  float margin_main() const { return ms + me; }
  float margin_cross() const { return cs + ce; }
  float max_inner() const { return max_main - pb_main; }
  // From a content-box size to the room the item takes on the line, margins included: 80 with 20
  // of padding and 5 of margin on both sides takes 110.
  float outer(float inner) const { return inner + pb_main + margin_main(); }
};

// A tree dropped before it was computed has no boxes worth keeping; before_valid_ is then false
// and the next compute does the full layout.
void LayoutEngine::clear() {
  // The computed tree is kept for the next frame; the older one's storage is reused.
  before_valid_ = computed_;
  if (computed_) std::swap(before_, nodes_);
  nodes_.clear();
  computed_ = false;
}

// Ids are indices into nodes_ and start at 0 again after clear, so an id must not outlive it.
// Adding the same nodes in the same order yields the same ids, which the comparison with the
// previous tree relies on.
LayoutId LayoutEngine::add(const LayoutStyle& style, std::span<const LayoutId> children) {
  nodes_.push_back(Node{style, {children.begin(), children.end()}, {}, {}, {}, {}});
  return static_cast<LayoutId>(nodes_.size() - 1);
}

// The key stands for everything the measure function's answer depends on: with an equal key and
// style the old box may be kept without calling measure. A leaf with an empty key makes the whole
// tree be laid out again.
LayoutId LayoutEngine::add_leaf(const LayoutStyle& style, MeasureFn measure, std::string key) {
  nodes_.push_back(Node{style, {}, std::move(measure), {}, {}, std::move(key)});
  return static_cast<LayoutId>(nodes_.size() - 1);
}

// Compares node by node at equal indices, with root and viewport, so a node inserted early in the
// tree counts as a change to what follows. The size check keeps the loop's indices inside before_.
bool LayoutEngine::same_tree_as_before(LayoutId root, Size viewport) const {
  if (!before_valid_ || before_count_ != nodes_.size() || before_root_ != root ||
      !(before_viewport_ == viewport) || before_.size() < before_count_)
    return false;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const Node& a = nodes_[i];
    const Node& b = before_[i];
    // A leaf measured by a function without a key may measure differently each time.
    if (static_cast<bool>(a.measure) != static_cast<bool>(b.measure) ||
        (a.measure && (a.key.empty() || a.key != b.key)))
      return false;
    if (!(a.style == b.style) || a.children != b.children) return false;
  }
  return true;
}

// The id must be one handed out since the last clear. A layout already computed does not follow
// the change until compute runs again.
void LayoutEngine::set_children(LayoutId id, std::span<const LayoutId> children) {
  nodes_[id].children.assign(children.begin(), children.end());
}

// Only the first call after clear may take over the previous boxes. A later call on the same tree
// lays it out again, since its children may have been replaced in between.
void LayoutEngine::compute(LayoutId root, Size viewport) {
  reused_ = false;
  if (!computed_) {
    computed_ = true;
    // Has to come before the three assignments below, which overwrite what it compares with. They
    // describe this tree for the time when clear moves it into before_.
    const bool same = same_tree_as_before(root, viewport);
    before_count_ = nodes_.size();
    before_root_ = root;
    before_viewport_ = viewport;
    if (same) {
      for (std::size_t i = 0; i < nodes_.size(); ++i) nodes_[i].box = before_[i].box;
      viewport_ = viewport;
      reused_ = true;
      return;
    }
  }
  // The cache key holds neither the viewport nor the children, so answers from an earlier compute
  // could be stale.
  for (auto& n : nodes_) n.cache.clear();
  viewport_ = viewport;
  const auto& s = nodes_[root].style;
  std::optional<float> kw;
  // A root of automatic width fills the viewport less its margins: 800 with 20 on both sides gives
  // 760. Its height is left open, so a height the style does not give comes from the content.
  if (s.width.is_auto()) {
    auto m = resolve_edges(s.margin, viewport.width);
    kw = std::max(0.f, viewport.width - m.left - m.right);
  }
  compute_node(root, kw, std::nullopt, viewport.width, viewport.height,
               AvailableSpace::definite(viewport.width), AvailableSpace::definite(viewport.height),
               true);
  auto m = resolve_edges(s.margin, viewport.width);
  // The root has no parent to place it, so its margins do so here.
  nodes_[root].box.bounds.origin = {m.left, m.top};
}

// Clears the whole subtree, or descendants would keep the boxes of an earlier compute.
void LayoutEngine::hide(LayoutId id) {
  nodes_[id].box = {};
  for (LayoutId c : nodes_[id].children) hide(c);
}

// Returns the border-box size. kw and kh are border-box sizes the caller imposes, pw and ph the
// bases for the node's percentages, aw and ah the room on offer. An imposed size is taken as it
// is, without the node's minimum and maximum, so callers clamp it first.
Size LayoutEngine::compute_node(LayoutId id, std::optional<float> kw, std::optional<float> kh,
                                std::optional<float> pw, std::optional<float> ph, AvailableSpace aw,
                                AvailableSpace ah, bool perform, uint8_t ignore_size) {
  Node& n = nodes_[id];
  const LayoutStyle& s = n.style;
  if (s.display == Display::None) {
    if (perform) hide(id);
    return {};
  }
  // A perform pass skips the cache: a stored size would not write the boxes of the subtree.
  if (!perform) {
    for (const auto& c : n.cache)
      if (same(c.kw, kw) && same(c.kh, kh) && same(c.pw, pw) && same(c.ph, ph) && c.aw == aw &&
          c.ah == ah && c.ignore == ignore_size)
        return c.result;
  }
  // kw and kh may be replaced below by the node's own size, while the cache must be keyed by what
  // the caller passed.
  const auto key_kw = kw, key_kh = kh;
  Edges<float> pad = resolve_edges(s.padding, pw);
  for (float* v : {&pad.top, &pad.right, &pad.bottom, &pad.left}) *v = std::max(0.f, *v);
  const Edges<float> bor = s.border;
  const float pbw = pad.left + pad.right + bor.left + bor.right;
  const float pbh = pad.top + pad.bottom + bor.top + bor.bottom;
  // Turns a style size into a border-box one. With 20 of padding and border, 100 becomes 120 for
  // ContentBox and stays 100 otherwise; 10 becomes 30 or 20, as the box cannot be smaller than its
  // own edges.
  auto to_border = [&](float v, float pb) {
    return s.box_sizing == BoxSizing::ContentBox ? v + pb : std::max(v, pb);
  };
  float min_w = pbw, min_h = pbh, max_w = kInf, max_h = kInf;
  if (auto v = s.min_width.resolve(pw)) min_w = std::max(pbw, to_border(*v, pbw));
  if (auto v = s.min_height.resolve(ph)) min_h = std::max(pbh, to_border(*v, pbh));
  if (auto v = s.max_width.resolve(pw)) max_w = to_border(*v, pbw);
  if (auto v = s.max_height.resolve(ph)) max_h = to_border(*v, pbh);
  if (ignore_size & kIgnoreWidth) min_w = pbw, max_w = kInf;
  if (ignore_size & kIgnoreHeight) min_h = pbh, max_h = kInf;
  // An imposed size counts as definite unless the caller flags it; a size resolved from the node's
  // own style is definite in either case.
  bool def_w = !(ignore_size & kIndefWidth), def_h = !(ignore_size & kIndefHeight);
  if (!kw && !(ignore_size & kIgnoreWidth))
    if (auto v = s.width.resolve(pw))
      kw = clamp_size(to_border(*v, pbw), min_w, max_w), def_w = true;
  if (!kh && !(ignore_size & kIgnoreHeight))
    if (auto v = s.height.resolve(ph))
      kh = clamp_size(to_border(*v, pbh), min_h, max_h), def_h = true;

  Size result;
  // With both sizes settled a measurement needs no look at the children, which spares a whole
  // subtree.
  if (kw && kh && !perform) {
    result = {*kw, *kh};
  } else {
    result =
        layout_flex(n, kw, kh, aw, ah, perform, pad, bor, min_w, max_w, min_h, max_h, def_w, def_h);
  }
  if (perform) {
    // Just the size is written here; the origin is the parent's to set.
    Node& self = nodes_[id];
    self.box.bounds.size = result;
  } else {
    auto& cache = nodes_[id].cache;
    // At most eight answers are kept and the oldest goes first. One layout asks a node for several
    // sizes, such as min-content, max-content and its cross size at a settled width, and without
    // the cache those questions would multiply at each level of nesting.
    if (cache.size() >= 8) cache.erase(cache.begin());
    cache.push_back({key_kw, key_kh, pw, ph, aw, ah, ignore_size, result});
  }
  return result;
}

// One flex container while it is laid out: its resolved sizes along the main and
// cross axes and its items. Each step of the flexbox algorithm reads and fills it.
struct LayoutEngine::Flex {
  LayoutStyle s;
  LayoutId self = 0;
  bool perform = false;
  // Border-box sizes, absent where the content decides; the inner_ sizes below are the same less
  // padding and border.
  std::optional<float> kw, kh;
  AvailableSpace aw, ah;
  Edges<float> pad, bor;
  float pbw = 0, pbh = 0;
  bool row = true, reverse = false;
  std::optional<float> inner_w, inner_h, inner_main, inner_cross;
  // What the children's percentages resolve against: only definite sizes.
  std::optional<float> pct_w, pct_h, pct_main, pct_cross;
  bool def_main = false;
  // The flags that tell an item its main or cross size is not definite, already turned to this
  // container's axes.
  uint8_t indef_main = 0, indef_cross = 0;
  float pb_main = 0, pb_cross = 0;
  // The container's own limits, as border-box sizes.
  float c_min_main = 0, c_max_main = kInf, c_min_cross = 0, c_max_cross = kInf;
  AvailableSpace main_av, cross_av;
  // gap lies between two neighbours, gaps is the sum over the line.
  float gap = 0, gaps = 0;
  std::vector<Item> items;
  std::vector<LayoutId> absolutes;
  float main_size = 0, line_cross = 0;
  float auto_margin = 0;  // the share of free space each auto margin takes

  // The room an item is offered across the line while it is measured.
  AvailableSpace item_cross_space(const Item& it) const {
    return inner_cross ? AvailableSpace::definite(std::max(0.f, *inner_cross - it.margin_cross()))
                       : shrink_space(cross_av, it.margin_cross());
  }
};

// The measure function works in content-box sizes, so padding and border are taken off what it is
// given and added to its answer. A known size wins over the measured one, which is otherwise
// clamped: content of 50 with 10 of padding and a maximum of 55 gives 55. content_size stays the
// bare measurement, while a container's includes its padding.
Size LayoutEngine::layout_leaf(Node& node, const Flex& f, float min_w, float max_w, float min_h,
                               float max_h) {
  std::optional<float> cw, ch;
  if (f.kw) cw = std::max(0.f, *f.kw - f.pbw);
  if (f.kh) ch = std::max(0.f, *f.kh - f.pbh);
  Size c = node.measure(cw, ch, shrink_space(f.aw, f.pbw), shrink_space(f.ah, f.pbh));
  Size r{f.kw ? *f.kw : clamp_size(c.width + f.pbw, min_w, max_w),
         f.kh ? *f.kh : clamp_size(c.height + f.pbh, min_h, max_h)};
  if (f.perform) node.box.content_size = c;
  return r;
}

Size LayoutEngine::layout_flex(Node& node, std::optional<float> kw, std::optional<float> kh,
                               AvailableSpace aw, AvailableSpace ah, bool perform, Edges<float> pad,
                               Edges<float> bor, float min_w, float max_w, float min_h, float max_h,
                               bool definite_w, bool definite_h) {
  Flex f;
  // A copy: the steps below recurse into the children and keep no reference into nodes_.
  f.s = node.style;
  // The id is recovered from the address, so node must be an element of nodes_, not a copy.
  f.self = static_cast<LayoutId>(&node - nodes_.data());
  f.perform = perform;
  f.kw = kw, f.kh = kh, f.aw = aw, f.ah = ah, f.pad = pad, f.bor = bor;
  f.pbw = pad.left + pad.right + bor.left + bor.right;
  f.pbh = pad.top + pad.bottom + bor.top + bor.bottom;
  // A node with both a measure function and children is laid out as a container, and the function
  // is not called.
  if (node.measure && node.children.empty())
    return layout_leaf(node, f, min_w, max_w, min_h, max_h);

  f.row = is_row(f.s.direction);
  f.reverse = is_reverse(f.s.direction);
  if (kw) f.inner_w = std::max(0.f, *kw - f.pbw);
  if (kh) f.inner_h = std::max(0.f, *kh - f.pbh);
  f.inner_main = f.row ? f.inner_w : f.inner_h;
  f.inner_cross = f.row ? f.inner_h : f.inner_w;
  // An indefinite inner size still bounds the items, but their percentages stay unresolved against
  // it; resolving them would make a content size depend on itself.
  f.pct_w = definite_w ? f.inner_w : std::nullopt;
  f.pct_h = definite_h ? f.inner_h : std::nullopt;
  f.pct_main = f.row ? f.pct_w : f.pct_h;
  f.pct_cross = f.row ? f.pct_h : f.pct_w;
  f.def_main = f.pct_main.has_value();
  f.indef_main = f.row ? kIndefWidth : kIndefHeight;
  f.indef_cross = f.row ? kIndefHeight : kIndefWidth;
  f.pb_main = f.row ? f.pbw : f.pbh;
  f.pb_cross = f.row ? f.pbh : f.pbw;
  f.c_min_main = f.row ? min_w : min_h, f.c_max_main = f.row ? max_w : max_h;
  f.c_min_cross = f.row ? min_h : min_w, f.c_max_cross = f.row ? max_h : max_w;
  f.main_av = shrink_space(f.row ? aw : ah, f.pb_main);
  f.cross_av = shrink_space(f.row ? ah : aw, f.pb_cross);
  // Items in a row are separated by the gap between columns, hence the crossed names. A gap that
  // does not resolve counts as 0.
  f.gap = (f.row ? f.s.column_gap : f.s.row_gap).resolve(f.pct_main).value_or(0.f);

  // The order matters: the container's main size is summed from the hypothetical sizes, flexing
  // needs that main size, and an item's cross size, such as the height of wrapped text, depends on
  // its flexed main size.
  collect_items(f);
  hypothetical_main_sizes(f);
  container_main_size(f);
  resolve_flexible_lengths(f);
  cross_sizes(f);
  const float cw = f.row ? f.main_size : f.line_cross;
  const float chh = f.row ? f.line_cross : f.main_size;
  const Size size{kw ? *kw : cw + f.pbw, kh ? *kh : chh + f.pbh};
  // Positions do not affect the size, so a measurement ends here and writes no box of its own.
  if (!perform) return size;
  justify_main_axis(f);
  align_cross_axis(f);
  place_items(f);
  // Comes last because insets and percentages of these children refer to the finished border box,
  // which they do not enlarge.
  for (LayoutId a : f.absolutes) layout_absolute(nodes_[f.self], a, size, pad, bor);
  return size;
}

// The items with their margins, min/max and specified sizes and their flex base size.
void LayoutEngine::collect_items(Flex& f) {
  const LayoutStyle& s = f.s;
  const bool row = f.row, reverse = f.reverse;
  const std::vector<LayoutId> kids = nodes_[f.self].children;
  f.items.reserve(kids.size());
  for (LayoutId c : kids) {
    const LayoutStyle& cs = nodes_[c].style;
    // A hidden child takes no room and no gap. Its boxes are cleared just in the perform pass, as
    // a measurement must leave boxes alone.
    if (cs.display == Display::None) {
      if (f.perform) hide(c);
      continue;
    }
    // Out of the flow: it adds neither size nor gap and is placed after the items.
    if (cs.position == Position::Absolute) {
      f.absolutes.push_back(c);
      continue;
    }
    Item it;
    it.id = c;
    // The item's own alignment comes first, then the container's align_items, and stretch when
    // both are auto.
    it.align = cs.align_self == Align::Auto ? s.align_items : cs.align_self;
    if (it.align == Align::Auto) it.align = Align::Stretch;
    // Top and bottom margins use the inner width too; while that is unknown, a margin depending on
    // it counts as 0.
    auto m = resolve_edges(cs.margin, f.inner_w);
    const Length& mt = cs.margin.top;
    const Length& mr = cs.margin.right;
    const Length& mb = cs.margin.bottom;
    const Length& ml = cs.margin.left;
    // Sorts the physical sides into main-start and main-end. In a reversed row the main start is
    // the right side, so later steps can add up positions without asking about the direction.
    if (row) {
      it.ms = reverse ? m.right : m.left;
      it.me = reverse ? m.left : m.right;
      it.ms_auto = (reverse ? mr : ml).is_auto();
      it.me_auto = (reverse ? ml : mr).is_auto();
      it.cs = m.top, it.ce = m.bottom, it.cs_auto = mt.is_auto(), it.ce_auto = mb.is_auto();
    } else {
      it.ms = reverse ? m.bottom : m.top;
      it.me = reverse ? m.top : m.bottom;
      it.ms_auto = (reverse ? mb : mt).is_auto();
      it.me_auto = (reverse ? mt : mb).is_auto();
      it.cs = m.left, it.ce = m.right, it.cs_auto = ml.is_auto(), it.ce_auto = mr.is_auto();
    }
    Edges<float> cpad = resolve_edges(cs.padding, f.inner_w);
    const float cpbw =
        std::max(0.f, cpad.left) + std::max(0.f, cpad.right) + cs.border.left + cs.border.right;
    const float cpbh =
        std::max(0.f, cpad.top) + std::max(0.f, cpad.bottom) + cs.border.top + cs.border.bottom;
    it.pb_main = row ? cpbw : cpbh;
    it.pb_cross = row ? cpbh : cpbw;
    auto to_b = [&](float v, float pb) {
      return cs.box_sizing == BoxSizing::ContentBox ? v + pb : std::max(v, pb);
    };
    const Length& main_len = row ? cs.width : cs.height;
    const Length& cross_len = row ? cs.height : cs.width;
    const Length& min_main_len = row ? cs.min_width : cs.min_height;
    const Length& max_main_len = row ? cs.max_width : cs.max_height;
    const Length& min_cross_len = row ? cs.min_height : cs.min_width;
    const Length& max_cross_len = row ? cs.max_height : cs.max_width;
    it.min_main = it.pb_main;
    if (auto v = min_main_len.resolve(f.pct_main)) {
      it.min_main = std::max(it.pb_main, to_b(*v, it.pb_main));
    } else if (min_main_len.is_auto()) {
      // Only visible overflow brings the automatic minimum, which keeps an item from shrinking
      // below its content. With other overflow the minimum stays at padding and border. Measuring
      // it costs a layout, so min_main_of does it on demand.
      const Overflow ov = row ? cs.overflow_x : cs.overflow_y;
      if (ov == Overflow::Visible) it.min_main_auto = true, it.min_main_known = false;
    }
    if (auto v = max_main_len.resolve(f.pct_main)) it.max_main = to_b(*v, it.pb_main);
    it.min_cross = it.pb_cross;
    if (auto v = min_cross_len.resolve(f.pct_cross))
      it.min_cross = std::max(it.pb_cross, to_b(*v, it.pb_cross));
    if (auto v = max_cross_len.resolve(f.pct_cross)) it.max_cross = to_b(*v, it.pb_cross);
    // Clamped here because it serves as a finished size later: it caps the automatic minimum and
    // makes the main size definite for the item's children.
    if (auto v = main_len.resolve(f.pct_main))
      it.spec_main = clamp_size(to_b(*v, it.pb_main), it.min_main, it.max_main);
    if (auto v = cross_len.resolve(f.pct_cross))
      it.spec_cross = clamp_size(to_b(*v, it.pb_cross), it.min_cross, it.max_cross);
    if (it.spec_cross) {
      it.known_cross = it.spec_cross;
    } else if (it.align == Align::Stretch && !it.cs_auto && !it.ce_auto && f.inner_cross) {
      // In a container of known cross size a stretched item's size is settled before it is
      // measured: 100 less margins of 10 and 10 gives 80. Its content is then measured at the size
      // it will really have.
      it.known_cross = clamp_size(*f.inner_cross - it.margin_cross(), it.min_cross, it.max_cross);
    }
    // An automatic basis falls back to the width or height; if that does not resolve either, the
    // content is measured.
    const Length& basis_len = cs.basis.is_auto() ? main_len : cs.basis;
    std::optional<float> base = basis_len.resolve(f.pct_main);
    if (base) {
      // Goes through the border box to get a content-box base. With 20 of padding and border, a
      // basis of 100 gives 80, or 100 for ContentBox; a border-box basis of 10 gives 0, not -10.
      it.base = std::max(0.f, to_b(*base, it.pb_main) - it.pb_main);
    } else {
      it.content_basis = true;
      // Items are asked for their max-content size, and flexing then shrinks them. Just when the
      // container itself is measured for min-content without a main size do the items answer for
      // min-content as well.
      const AvailableSpace item_main_av =
          (!f.inner_main && f.main_av.kind == AvailableSpace::Kind::MinContent)
              ? AvailableSpace::min_content()
              : AvailableSpace::max_content();
      const AvailableSpace item_cross_av = f.item_cross_space(it);
      // The ignore bit hides the item's own main size and limits: the base must be the bare
      // content size, which the hypothetical size clamps afterwards.
      Size sz = row ? compute_node(c, std::nullopt, it.known_cross, f.pct_w, f.pct_h, item_main_av,
                                   item_cross_av, false, kIgnoreWidth)
                    : compute_node(c, it.known_cross, std::nullopt, f.pct_w, f.pct_h, item_cross_av,
                                   item_main_av, false, kIgnoreHeight);
      it.base = std::max(0.f, (row ? sz.width : sz.height) - it.pb_main);
    }
    f.items.push_back(it);
  }
  // n items have n - 1 gaps: three with a gap of 8 make 16. An empty line needs its own case
  // because the unsigned size less 1 would wrap round.
  f.gaps = f.items.empty() ? 0.f : f.gap * static_cast<float>(f.items.size() - 1);
}

// The automatic minimum size of an item: its min-content size, capped by its specified
// size; measured only when first needed.
float LayoutEngine::min_main_of(const Flex& f, Item& it) {
  // Takes a content-box size from a border-box limit. With a min-content size of 120, a specified
  // size of 100 and a maximum of 90 the minimum is 90; padding and border are the floor.
  if (!it.min_main_known) {
    it.min_main_known = true;
    const AvailableSpace cav = f.item_cross_space(it);
    Size sz = f.row ? compute_node(it.id, std::nullopt, it.known_cross, f.pct_w, f.pct_h,
                                   AvailableSpace::min_content(), cav, false, kIgnoreWidth)
                    : compute_node(it.id, it.known_cross, std::nullopt, f.pct_w, f.pct_h, cav,
                                   AvailableSpace::min_content(), false, kIgnoreHeight);
    float content_min = f.row ? sz.width : sz.height;
    if (it.spec_main) content_min = std::min(content_min, *it.spec_main);
    it.min_main = std::max(it.pb_main, std::min(content_min, it.max_main));
  }
  return it.min_main - it.pb_main;
}

// Each item's flex base size clamped by its min and max sizes.
void LayoutEngine::hypothetical_main_sizes(Flex& f) {
  for (auto& it : f.items) {
    float h = std::min(it.base, it.max_inner());
    // A base measured from the content is taken to be no smaller than the min-content size, so an
    // unmeasured automatic minimum cannot raise it and the measurement is spared.
    if (!it.content_basis || it.min_main_known) h = std::max(h, min_main_of(f, it));
    it.hypo = h;
  }
}

// The container's inner main size: given, or the sum of the items' outer hypothetical
// sizes (fit-content when a row has less room than that).
void LayoutEngine::container_main_size(Flex& f) {
  if (!f.inner_main) {
    float sum = f.gaps;
    for (auto& it : f.items) sum += it.outer(it.hypo);
    float m = sum + f.pb_main;
    // The room on offer includes the container's padding and border, so m does too. Only rows are
    // fitted to it: a column takes the sum of its items and may be taller than the room.
    if (f.row && f.aw.kind == AvailableSpace::Kind::Definite && m > f.aw.value) {
      // Fit-content: no wider than the room offered, no narrower than the min-content size.
      float min_content = f.gaps + f.pb_main;
      for (auto& it : f.items) {
        float contrib;
        if (it.spec_main) {
          // A specified width is the item's contribution as it stands, without measuring.
          contrib = *it.spec_main - it.pb_main;
        } else {
          Size sz = compute_node(it.id, std::nullopt, it.known_cross, f.pct_w, f.pct_h,
                                 AvailableSpace::min_content(), f.cross_av, false);
          contrib = sz.width - it.pb_main;
        }
        contrib = std::min(contrib, it.max_inner());
        // With an automatic minimum min_main may not be measured yet; the min-content size just
        // taken already stands for it.
        if (!it.min_main_auto) contrib = std::max(contrib, it.min_main - it.pb_main);
        min_content += it.outer(std::max(0.f, contrib));
      }
      // Items that want 500 and could do with 200 get 300 in a room of 300, and 200 in a room of
      // 150, where they overflow.
      m = std::max(f.aw.value, min_content);
    }
    // The limits are border-box sizes, so padding and border come off after the clamp.
    f.inner_main = std::max(0.f, clamp_size(m, f.c_min_main, f.c_max_main) - f.pb_main);
  }
  f.main_size = *f.inner_main;
}

// Grows or shrinks the unfrozen items into the free space, freezing those that hit
// their min or max, until every item is frozen.
void LayoutEngine::resolve_flexible_lengths(Flex& f) {
  auto& items = f.items;
  const float main_size = f.main_size;
  float sum_hypo = f.gaps;
  for (auto& it : items) sum_hypo += it.outer(it.hypo);
  // The direction is chosen once from the hypothetical sizes and kept for all rounds, even if
  // freezing items changes the sign of what is left.
  const bool grow = sum_hypo < main_size;
  auto factor_of = [&](const Item& it) {
    return grow ? nodes_[it.id].style.grow : nodes_[it.id].style.shrink;
  };
  for (auto& it : items) {
    const float factor = factor_of(it);
    // Items that cannot flex this way start out frozen. While growing, an item with base 200 and
    // maximum 150 already sits at 150, and growth could only push it against that maximum.
    if (factor == 0 || (grow && it.base > it.hypo) || (!grow && it.base < it.hypo)) {
      it.frozen = true;
      it.target = it.hypo;
    } else {
      it.frozen = false;
      it.target = it.base;
    }
  }
  // Frozen items count at their final size, the others at their base, so each round shares the
  // space out afresh instead of adding to the last round's targets.
  auto free_space = [&] {
    float used = f.gaps;
    for (auto& it : items) used += it.outer(it.frozen ? it.target : it.base);
    return main_size - used;
  };
  const float initial_free = free_space();
  // The guard bounds the rounds by the number of items plus one, so the loop ends whatever the
  // sizes are.
  for (size_t guard = 0; guard <= items.size(); ++guard) {
    bool all_frozen = true;
    for (auto& it : items) all_frozen &= it.frozen;
    if (all_frozen) break;
    float remaining = free_space();
    float sum_factors = 0;
    for (auto& it : items)
      if (!it.frozen) sum_factors += factor_of(it);
    // Factors that add up to less than 1 use just that fraction of the space. Of 100 free, factors
    // 0.2 and 0.3 take 20 and 30, and 50 stays empty.
    if (sum_factors < 1) {
      float scaled = initial_free * sum_factors;
      if (std::abs(scaled) < std::abs(remaining)) remaining = scaled;
    }
    if (remaining != 0 && std::isfinite(remaining)) {
      if (grow) {
        for (auto& it : items)
          if (!it.frozen) it.target = it.base + remaining * nodes_[it.id].style.grow / sum_factors;
      } else {
        // Shrinking is weighted by the base, so small items do not vanish first: with equal
        // factors and 100 too much, bases of 300 and 100 lose 75 and 25. If all bases are 0 there
        // is nothing to divide by and they stay.
        float sum_scaled = 0;
        for (auto& it : items)
          if (!it.frozen) sum_scaled += nodes_[it.id].style.shrink * it.base;
        for (auto& it : items) {
          if (it.frozen) continue;
          const float scaled = nodes_[it.id].style.shrink * it.base;
          it.target =
              sum_scaled > 0 ? it.base - std::abs(remaining) * scaled / sum_scaled : it.base;
        }
      }
    } else {
      for (auto& it : items)
        if (!it.frozen) it.target = it.base;
    }
    // Adds up what the limits changed: positive when minimums gave out more space than maximums
    // took back.
    float total_violation = 0;
    std::vector<int8_t> violation(items.size(), 0);
    for (size_t i = 0; i < items.size(); ++i) {
      Item& it = items[i];
      if (it.frozen) continue;
      float t = it.target;
      float clamped = std::min(t, it.max_inner());
      if (clamped < t) violation[i] = -1;
      // An item that stays at or above its measured base cannot fall below its automatic minimum,
      // so that minimum need not be measured here.
      float lo =
          (it.min_main_auto && it.content_basis && clamped >= it.base) ? 0.f : min_main_of(f, it);
      if (clamped < lo) clamped = lo, violation[i] = 1;
      clamped = std::max(0.f, clamped);
      total_violation += clamped - t;
      it.target = clamped;
    }
    for (size_t i = 0; i < items.size(); ++i) {
      Item& it = items[i];
      if (it.frozen) continue;
      // Only the side that outweighs is frozen; the others flex again with the space that is left.
      // Two items with base 0, equal growth and 300 to fill get 150 at first; if one has a maximum
      // of 100 it is frozen there, and the next round gives the other 200.
      if (total_violation == 0 || (total_violation > 0 && violation[i] > 0) ||
          (total_violation < 0 && violation[i] < 0))
        it.frozen = true;
    }
  }
}

// Each item's cross size at its resolved main size, the line's cross size, then
// stretching.
void LayoutEngine::cross_sizes(Flex& f) {
  const AvailableSpace item_cross_av_base =
      f.inner_cross ? AvailableSpace::definite(*f.inner_cross) : f.cross_av;
  float line_cross = 0;
  for (auto& it : f.items) {
    if (it.spec_cross) {
      it.cross = *it.spec_cross;
    } else if (it.known_cross) {
      it.cross = *it.known_cross;
    } else {
      const float main_b = it.target + it.pb_main;
      const AvailableSpace cav = shrink_space(item_cross_av_base, it.margin_cross());
      // A main size that came from content rather than from a specified size or a definite
      // container must not serve as a basis for percentages inside the item.
      const uint8_t flags = (f.def_main || it.spec_main) ? 0 : f.indef_main;
      Size sz = f.row ? compute_node(it.id, main_b, std::nullopt, f.pct_w, f.pct_h,
                                     AvailableSpace::definite(main_b), cav, false, flags)
                      : compute_node(it.id, std::nullopt, main_b, f.pct_w, f.pct_h, cav,
                                     AvailableSpace::definite(main_b), false, flags);
      it.cross = clamp_size(f.row ? sz.height : sz.width, it.min_cross, it.max_cross);
    }
    line_cross = std::max(line_cross, it.cross + it.margin_cross());
  }
  if (f.inner_cross) {
    // A known inner size fixes the line even when an item is larger; that item overflows.
    line_cross = *f.inner_cross;
  } else {
    line_cross = std::max(
        0.f, clamp_size(line_cross + f.pb_cross, f.c_min_cross, f.c_max_cross) - f.pb_cross);
  }
  f.line_cross = line_cross;
  for (auto& it : f.items) {
    const LayoutStyle& cs = nodes_[it.id].style;
    // A second pass, since without a known container size the line's size is known just now. Only
    // an automatic cross size without auto margins stretches: in a line of 40, margins of 5 and 5
    // leave 30.
    if (it.align == Align::Stretch && (f.row ? cs.height : cs.width).is_auto() && !it.cs_auto &&
        !it.ce_auto) {
      it.cross = clamp_size(line_cross - it.margin_cross(), it.min_cross, it.max_cross);
      it.stretched = true;
    }
  }
}

// Main-axis positions: auto margins take the free space first, else justify-content.
void LayoutEngine::justify_main_axis(Flex& f) {
  auto& items = f.items;
  float used = f.gaps;
  int auto_margins = 0;
  for (auto& it : items) {
    used += it.outer(it.target);
    auto_margins += it.ms_auto + it.me_auto;
  }
  float free = f.main_size - used;
  float offset = 0, between = 0, auto_m = 0;
  // Auto margins take positive free space in equal parts, and then justify-content has nothing
  // left to share out. When items overflow, the margins stay 0 and justify-content decides.
  if (auto_margins > 0 && free > 0) {
    auto_m = free / static_cast<float>(auto_margins);
  } else {
    Justify j = f.s.justify;
    // Positions run from the main start and are mirrored later. Start and End mean fixed sides of
    // the container, so they swap here to come out right after the mirroring, while FlexStart and
    // FlexEnd follow the direction.
    if (f.reverse && j == Justify::Start)
      j = Justify::FlexEnd;
    else if (f.reverse && j == Justify::End)
      j = Justify::FlexStart;
    const float n = static_cast<float>(items.size());
    switch (j) {
      case Justify::FlexStart:
      case Justify::Start:
        break;
      case Justify::FlexEnd:
      case Justify::End:
        // Negative when the items overflow, so they stick out at the main start; Center splits the
        // overflow between both ends.
        offset = free;
        break;
      case Justify::Center:
        offset = free / 2;
        break;
      case Justify::SpaceBetween:
        // Three items and 60 free: 30 between neighbours here, 20 between and 10 at the ends for
        // SpaceAround, 15 everywhere for SpaceEvenly.
        if (free > 0 && items.size() > 1) between = free / (n - 1);
        break;
      case Justify::SpaceAround:
        // With no room left these fall back to a safe centre, which is the start.
        if (free > 0 && !items.empty()) between = free / n, offset = between / 2;
        break;
      case Justify::SpaceEvenly:
        if (free > 0) between = free / (n + 1), offset = between;
        break;
    }
  }
  // Kept for place_items, which counts the trailing margin into the content extent.
  f.auto_margin = auto_m;
  float pos = offset;
  for (auto& it : items) {
    pos += it.ms_auto ? auto_m : it.ms;
    it.main_pos = pos;
    pos += it.target + it.pb_main + (it.me_auto ? auto_m : it.me) + f.gap + between;
  }
}

// Cross-axis positions: auto margins first, else align-self.
void LayoutEngine::align_cross_axis(Flex& f) {
  for (auto& it : f.items) {
    const float cfree = f.line_cross - it.cross - it.margin_cross();
    float off = 0;
    if (it.cs_auto || it.ce_auto) {
      // Two auto margins centre the item, one at the start pushes it to the end, and one at the
      // end leaves it at the start. An item larger than the line is not shifted.
      if (cfree > 0) off = (it.cs_auto && it.ce_auto) ? cfree / 2 : (it.cs_auto ? cfree : 0);
    } else {
      switch (it.align) {
        case Align::FlexEnd:
        case Align::End:
          // Can be negative for an item larger than the line, which then sticks out at the cross
          // start.
          off = cfree;
          break;
        case Align::Center:
          off = cfree / 2;
          break;
        default:
          break;
      }
    }
    it.cross_pos = off + it.cs;
  }
}

// Lays each item out at its final size and position and records the content extent.
void LayoutEngine::place_items(Flex& f) {
  const float content_x = f.bor.left + f.pad.left, content_y = f.bor.top + f.pad.top;
  const bool row = f.row;
  float extent_w = 0, extent_h = 0;
  for (auto& it : f.items) {
    const float main_b = it.target + it.pb_main;
    // A reversed line is mirrored within the main size: at 300, an item of 50 placed 10 from the
    // main start begins at 240.
    float mp = f.reverse ? f.main_size - it.main_pos - main_b : it.main_pos;
    const float w = row ? main_b : it.cross, h = row ? it.cross : main_b;
    // A stretched or specified cross size and a main size flexed in a definite
    // container are definite for the item's children; content sizes are not.
    const uint8_t flags = ((f.def_main || it.spec_main) ? 0 : f.indef_main) |
                          ((it.stretched || it.spec_cross) ? 0 : f.indef_cross);
    // Both sizes are imposed, so the item keeps what flexing and stretching gave it, and its
    // subtree gets its final boxes in this call.
    compute_node(it.id, w, h, f.pct_w, f.pct_h, AvailableSpace::definite(w),
                 AvailableSpace::definite(h), true, flags);
    Point origin = row ? Point{content_x + mp, content_y + it.cross_pos}
                       : Point{content_x + it.cross_pos, content_y + mp};
    nodes_[it.id].box.bounds.origin = origin;
    const float me_main = it.me_auto ? f.auto_margin : it.me;
    // Measured from the content edge and starting at 0, so items sticking out at the start add
    // nothing, while margins at the far side count.
    extent_w = std::max(extent_w, origin.x - content_x + w + (row ? me_main : it.ce));
    extent_h = std::max(extent_h, origin.y - content_y + h + (row ? it.ce : me_main));
  }
  nodes_[f.self].box.content_size = {extent_w + f.pad.left + f.pad.right,
                                     extent_h + f.pad.top + f.pad.bottom};
}

// The containing block is the parent's border box less its border, so insets count from the inside
// of the border and ignore the padding.
void LayoutEngine::layout_absolute(Node& parent, LayoutId child, Size border_box, Edges<float> pad,
                                   Edges<float> bor) {
  const LayoutStyle ps = parent.style;
  const LayoutStyle cs = nodes_[child].style;
  const float cb_w = std::max(0.f, border_box.width - bor.left - bor.right);
  const float cb_h = std::max(0.f, border_box.height - bor.top - bor.bottom);
  auto m = resolve_edges(cs.margin, cb_w);
  auto l = cs.inset.left.resolve(cb_w), r = cs.inset.right.resolve(cb_w);
  auto t = cs.inset.top.resolve(cb_h), b = cs.inset.bottom.resolve(cb_h);
  std::optional<float> kw, kh;
  // Two opposite insets fix an automatic size: in a block of 400, left 10 and right 30 leave 360
  // without margins.
  if (cs.width.is_auto() && l && r) kw = std::max(0.f, cb_w - *l - *r - m.left - m.right);
  if (cs.height.is_auto() && t && b) kh = std::max(0.f, cb_h - *t - *b - m.top - m.bottom);
  // A size fixed by both insets is still bound by min and max.
  {
    auto cp = resolve_edges(cs.padding, cb_w);
    const float pbw = cp.left + cp.right + cs.border.left + cs.border.right;
    const float pbh = cp.top + cp.bottom + cs.border.top + cs.border.bottom;
    auto to_b = [&](float v, float pb) {
      return cs.box_sizing == BoxSizing::ContentBox ? v + pb : std::max(v, pb);
    };
    // Needed because compute_node takes an imposed size without applying limits. The maximum goes
    // first so that a larger minimum wins, and padding and border are the last floor.
    auto bound = [&](std::optional<float>& k, const Length& lo, const Length& hi, float basis,
                     float pb) {
      if (!k) return;
      if (auto v = hi.resolve(basis)) k = std::min(*k, to_b(*v, pb));
      if (auto v = lo.resolve(basis)) k = std::max(*k, to_b(*v, pb));
      k = std::max(*k, pb);
    };
    bound(kw, cs.min_width, cs.max_width, cb_w, pbw);
    bound(kh, cs.min_height, cs.max_height, cb_h, pbh);
  }
  // The room in which a child without a fixed width is measured. With viewport_width it is the
  // viewport's, so a narrow parent does not squeeze its content.
  const float avail_w =
      cs.viewport_width ? viewport_.width
                        : std::max(0.f, cb_w - l.value_or(0) - r.value_or(0) - m.left - m.right);
  // Measured first, then laid out with the result imposed as both sizes, so percentages inside the
  // child have a definite basis in the final pass.
  Size sz = compute_node(child, kw, kh, cb_w, cb_h, AvailableSpace::definite(avail_w),
                         AvailableSpace::max_content(), false);
  compute_node(child, sz.width, sz.height, cb_w, cb_h, AvailableSpace::definite(sz.width),
               AvailableSpace::definite(sz.height), true);
  // Static position: where the box would sit as the sole item, by justify-content and align-self.
  const bool row = is_row(ps.direction), reverse = is_reverse(ps.direction);
  const float inner_w = std::max(0.f, cb_w - pad.left - pad.right);
  const float inner_h = std::max(0.f, cb_h - pad.top - pad.bottom);
  // where is 0 for the start, 1 for the centre and 2 for the end. A box larger than the room gets
  // a negative offset for the last two.
  auto place = [](float room, float size, int where) {
    return where == 0 ? 0.f : where == 1 ? (room - size) / 2 : room - size;
  };
  int jw = 0;
  switch (ps.justify) {
    case Justify::FlexEnd:
      jw = 2;
      break;
    case Justify::End:
      jw = 2;
      break;
    case Justify::Center:
    case Justify::SpaceAround:
    case Justify::SpaceEvenly:
      // With a sole item the space around it is equal on both sides, which is the centre;
      // SpaceBetween falls to the default, the start.
      jw = 1;
      break;
    default:
      break;
  }
  // In a reversed direction the start and end sides trade places, except for Start and End, which
  // name fixed sides.
  if (reverse && ps.justify != Justify::Start && ps.justify != Justify::End && jw != 1) jw = 2 - jw;
  Align al = cs.align_self == Align::Auto ? ps.align_items : cs.align_self;
  const int aw = (al == Align::Center) ? 1 : (al == Align::FlexEnd || al == Align::End) ? 2 : 0;
  const float ow = sz.width + m.left + m.right, oh = sz.height + m.top + m.bottom;
  float sx = pad.left + place(inner_w, ow, row ? jw : aw);
  float sy = pad.top + place(inner_h, oh, row ? aw : jw);
  // The left inset wins when both are set; with just the right one the margin box ends that far
  // from the edge: 400 less 10 less 100 gives 290. With neither, the static position is used. Top
  // and bottom work alike.
  float x = l ? *l : r ? cb_w - *r - ow : sx;
  float y = t ? *t : b ? cb_h - *b - oh : sy;
  // x and y place the margin box inside the border, so border and margin are added to reach the
  // border box's origin in the parent.
  nodes_[child].box.bounds.origin = {bor.left + x + m.left, bor.top + y + m.top};
}

}  // namespace korvik::ui
