// Korvik's flexbox engine: the single-line CSS flexbox subset the views use
// (direction, grow/shrink/basis, gap, padding, margins incl. negative and auto,
// min/max, absolute insets, percentages, align/justify, overflow). Where a case is
// in doubt the reference is CSS flexbox as a browser computes it.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ui/geometry.h"

namespace korvik::ui {

enum class Display : uint8_t { Flex, None };
enum class Position : uint8_t { Relative, Absolute };
enum class FlexDirection : uint8_t { Row, Column, RowReverse, ColumnReverse };
enum class Align : uint8_t { Auto, FlexStart, FlexEnd, Center, Stretch, Baseline, Start, End };
enum class Justify : uint8_t {
  FlexStart,
  FlexEnd,
  Center,
  SpaceBetween,
  SpaceAround,
  SpaceEvenly,
  Start,
  End
};
enum class Overflow : uint8_t { Visible, Hidden, Scroll };
enum class BoxSizing : uint8_t { BorderBox, ContentBox };

// A length as CSS writes it; percentages are stored as fractions (50% = 0.5).
struct Length {
  enum class Kind : uint8_t { Auto, Px, Percent };
  Kind kind = Kind::Auto;
  float value = 0;

  static constexpr Length auto_() { return {}; }
  static constexpr Length px(float v) { return {Kind::Px, v}; }
  static constexpr Length percent(float fraction) { return {Kind::Percent, fraction}; }
  bool is_auto() const { return kind == Kind::Auto; }
  // Resolved against a basis; percentages of an unknown basis stay unresolved.
  std::optional<float> resolve(std::optional<float> basis) const {
    if (kind == Kind::Px) return value;
    if (kind == Kind::Percent && basis) return value * *basis;
    return std::nullopt;
  }
  friend bool operator==(const Length&, const Length&) = default;
};

struct LayoutStyle {
  Display display = Display::Flex;
  Position position = Position::Relative;
  FlexDirection direction = FlexDirection::Row;
  BoxSizing box_sizing = BoxSizing::BorderBox;
  float grow = 0;
  float shrink = 1;
  Length basis;
  Length width, height;
  Length min_width, min_height;  // auto: the automatic minimum of flex items
  Length max_width, max_height;  // auto: none
  Edges<Length> margin{Length::px(0), Length::px(0), Length::px(0), Length::px(0)};
  Edges<Length> padding{Length::px(0), Length::px(0), Length::px(0), Length::px(0)};
  Edges<float> border;
  Edges<Length> inset;                // for absolute boxes
  Length row_gap = Length::px(0);     // between rows: the gap of a column container
  Length column_gap = Length::px(0);  // between columns: the gap of a row container
  Align align_items = Align::Stretch;
  Align align_self = Align::Auto;
  Justify justify = Justify::FlexStart;
  Overflow overflow_x = Overflow::Visible;
  Overflow overflow_y = Overflow::Visible;
  // An absolute box offered the viewport's width rather than its containing block's
  // while it is measured: a popup anchored to a small button is as wide as its content.
  bool viewport_width = false;
  friend bool operator==(const LayoutStyle&, const LayoutStyle&) = default;
};

// How much room a box is offered along one axis while it is measured.
struct AvailableSpace {
  enum class Kind : uint8_t { Definite, MinContent, MaxContent };
  Kind kind = Kind::MaxContent;
  float value = 0;
  static AvailableSpace definite(float v) { return {Kind::Definite, v}; }
  static AvailableSpace min_content() { return {Kind::MinContent, 0}; }
  static AvailableSpace max_content() { return {Kind::MaxContent, 0}; }
  friend bool operator==(const AvailableSpace&, const AvailableSpace&) = default;
};

using LayoutId = uint32_t;

// The content size of a leaf (text, custom element) for the given known content
// sizes and available space.
using MeasureFn =
    std::function<Size(std::optional<float> known_width, std::optional<float> known_height,
                       AvailableSpace width, AvailableSpace height)>;

struct LayoutBox {
  Bounds bounds;      // border box, relative to the parent's border box
  Size content_size;  // extent of the children (for scrolling)
};

class LayoutEngine {
 public:
  void clear();
  LayoutId add(const LayoutStyle& style, std::span<const LayoutId> children = {});
  // `key` names everything the measure depends on (empty: unknown); a leaf keyed alike in
  // the next frame is taken to measure alike.
  LayoutId add_leaf(const LayoutStyle& style, MeasureFn measure, std::string key = {});
  void set_children(LayoutId id, std::span<const LayoutId> children);
  // Lays out the tree under root inside a viewport; an auto-width root fills it. The
  // first computation after clear() takes the boxes of the one before it instead when
  // the tree, its styles, the leaves' keys, the root and the viewport are all the same
  // (a frame that changed only what is drawn, as a terminal's text).
  void compute(LayoutId root, Size viewport);
  // Whether the last compute() took the boxes of the frame before.
  bool reused() const { return reused_; }
  const LayoutBox& box(LayoutId id) const { return nodes_[id].box; }
  const LayoutStyle& style(LayoutId id) const { return nodes_[id].style; }
  std::span<const LayoutId> children(LayoutId id) const { return nodes_[id].children; }
  size_t size() const { return nodes_.size(); }

 private:
  struct CacheEntry {
    std::optional<float> kw, kh, pw, ph;
    AvailableSpace aw, ah;
    uint8_t ignore;
    Size result;
  };
  struct Node {
    LayoutStyle style;
    std::vector<LayoutId> children;
    MeasureFn measure;
    LayoutBox box;
    std::vector<CacheEntry> cache;
    std::string key;
  };
  struct Item;
  struct Flex;

  Size compute_node(LayoutId id, std::optional<float> kw, std::optional<float> kh,
                    std::optional<float> pw, std::optional<float> ph, AvailableSpace aw,
                    AvailableSpace ah, bool perform, uint8_t ignore_size = 0);
  Size layout_flex(Node& n, std::optional<float> kw, std::optional<float> kh, AvailableSpace aw,
                   AvailableSpace ah, bool perform, Edges<float> pad, Edges<float> bor, float min_w,
                   float max_w, float min_h, float max_h, bool definite_w, bool definite_h);
  // The steps of the flexbox algorithm, in order.
  Size layout_leaf(Node& node, const Flex& f, float min_w, float max_w, float min_h, float max_h);
  void collect_items(Flex& f);
  float min_main_of(const Flex& f, Item& it);
  void hypothetical_main_sizes(Flex& f);
  void container_main_size(Flex& f);
  void resolve_flexible_lengths(Flex& f);
  void cross_sizes(Flex& f);
  void justify_main_axis(Flex& f);
  void align_cross_axis(Flex& f);
  void place_items(Flex& f);
  void layout_absolute(Node& n, LayoutId child, Size border_box, Edges<float> pad,
                       Edges<float> bor);
  void hide(LayoutId id);

  bool same_tree_as_before(LayoutId root, Size viewport) const;

  std::vector<Node> nodes_;
  Size viewport_;
  // The first tree computed after the last clear(), for the next frame to compare with.
  std::vector<Node> before_;
  std::size_t before_count_ = 0;  // its nodes; later ones were added after it was computed
  LayoutId before_root_ = 0;
  Size before_viewport_;
  bool computed_ = false, before_valid_ = false, reused_ = false;
};

}  // namespace korvik::ui
