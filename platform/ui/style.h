// Styles of elements: layout, fill, border, corners, opacity, cursor and the text
// style children inherit, with the builder methods every element shares (Styled) and
// refinements (hover, group hover, focus, active) recorded as edits to a style.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/color.h"
#include "platform/ui/input.h"
#include "platform/ui/layout.h"
#include "platform/ui/text_system.h"

namespace korvik::ui {

// Shorthand for call sites, as in p(px(8)). Inside a class derived from Styled, the builder px()
// hides it.
inline Length px(float v) { return Length::px(v); }
// A fraction of the parent's size (1.0 = 100%).
inline Length relative(float fraction) { return Length::percent(fraction); }

// A line height in pixels or relative to the font size.
struct LineHeight {
  // Selects how value is read: as a factor of the font size when true, as pixels when false. With
  // the defaults, a 14 pixel font gives 1.3 * 14 = 18.2.
  bool relative = true;
  float value = 1.3f;
  float resolve(float font_size) const { return relative ? value * font_size : value; }
  friend bool operator==(const LineHeight&, const LineHeight&) = default;
};

// The values that the edits in Style::text work on. An edit changes the fields it names and leaves
// the others as they came in.
struct TextStyle {
  Font font{"", {}, 400, FontStyle::Normal};
  float size = 14;
  LineHeight line_height;
  Hsla color = black();
  std::optional<Hsla> background;
  std::optional<UnderlineStyle> underline;
  std::optional<StrikethroughStyle> strikethrough;
  bool truncate = false;  // one line, cut with "…"
  std::optional<int> line_clamp;
  bool nowrap = false;
};

struct BoxShadow {
  Hsla color;
  Point offset;
  float blur = 0;
  float spread = 0;
};

// Plain fields are overwritten by later edits, while shadows and text are lists that the builders
// append to. A refinement therefore replaces the base's background but adds to its shadows.
struct Style {
  LayoutStyle layout;
  std::optional<Hsla> background;
  // The border widths live in layout.border. A width without a color still counts in the layout
  // but shows nothing, because this default is transparent.
  Hsla border_color = transparent_black();
  Corners radii;
  float opacity = 1;
  // Empty means no cursor was chosen, which is not the same as choosing the default arrow.
  std::optional<CursorStyle> cursor;
  std::vector<BoxShadow> shadows;
  // Functions rather than values, so whatever no edit touches can still come from the parent.
  // Their order matters: of two edits to the same field, the last to run wins.
  std::vector<std::function<void(TextStyle&)>> text;  // edits children inherit
};

// Edits to a style, applied over the base when a state holds.
class StyleRefinement;

// Self is the deriving class itself, so each builder returns the real type and calls chain without
// virtual functions. Self has to derive from Styled<Self> and offer an apply_edit() that takes a
// callable on Style& and is accessible from here. The builders keep no state of their own; values
// are captured by copy, since a refinement runs its edits long after the call has returned.
template <typename Self>
class Styled {
 public:
  // Each builder records an edit; Self::apply either runs it (elements) or keeps it
  // (refinements).
  Self& flex() {
    return edit([](Style& s) { s.layout.display = Display::Flex; });
  }
  Self& flex_row() {
    return edit([](Style& s) { s.layout.direction = FlexDirection::Row; });
  }
  Self& flex_col() {
    return edit([](Style& s) { s.layout.direction = FlexDirection::Column; });
  }
  Self& flex_row_reverse() {
    return edit([](Style& s) { s.layout.direction = FlexDirection::RowReverse; });
  }
  Self& flex_col_reverse() {
    return edit([](Style& s) { s.layout.direction = FlexDirection::ColumnReverse; });
  }
  Self& flex_grow(float g = 1) {
    return edit([g](Style& s) { s.layout.grow = g; });
  }
  Self& flex_shrink(float k = 1) {
    return edit([k](Style& s) { s.layout.shrink = k; });
  }
  // Keeps the element at its base size when its siblings overflow the container.
  Self& flex_shrink_0() { return flex_shrink(0); }
  Self& flex_basis(Length b) {
    return edit([b](Style& s) { s.layout.basis = b; });
  }
  // A basis of 0 makes siblings share the whole length, not just what their content leaves over.
  // By flexbox rules, three such children in a 300 pixel row without gaps, padding or minimum
  // sizes get 100 each.
  Self& flex_1() {
    return edit([](Style& s) {
      s.layout.grow = 1, s.layout.shrink = 1, s.layout.basis = Length::percent(0);
    });
  }
  // Leaves the basis alone, so an earlier flex_basis() still counts.
  Self& flex_none() {
    return edit([](Style& s) { s.layout.grow = 0, s.layout.shrink = 0; });
  }
  // Writes the same field as flex(), so the later of the two calls holds. A refinement that calls
  // flex() thus brings back an element whose base is hidden.
  Self& hidden() {
    return edit([](Style& s) { s.layout.display = Display::None; });
  }
  Self& gap(Length g) {
    return edit([g](Style& s) { s.layout.row_gap = s.layout.column_gap = g; });
  }
  // Columns stand side by side, so the horizontal gap is column_gap; gap_y() sets row_gap.
  Self& gap_x(Length g) {
    return edit([g](Style& s) { s.layout.column_gap = g; });
  }
  Self& gap_y(Length g) {
    return edit([g](Style& s) { s.layout.row_gap = g; });
  }

  // Replaces all four sides, so calls for single sides or axes go after it: p(8).px(12) gives 12
  // left and right and 8 above and below, but px(12).p(8) gives 8 all round. The margin builders
  // follow the same rule.
  Self& p(Length v) {
    return edit([v](Style& s) { s.layout.padding = Edges<Length>::all(v); });
  }
  Self& px(Length v) {
    return edit([v](Style& s) { s.layout.padding.left = s.layout.padding.right = v; });
  }
  Self& py(Length v) {
    return edit([v](Style& s) { s.layout.padding.top = s.layout.padding.bottom = v; });
  }
  Self& pt(Length v) {
    return edit([v](Style& s) { s.layout.padding.top = v; });
  }
  Self& pr(Length v) {
    return edit([v](Style& s) { s.layout.padding.right = v; });
  }
  Self& pb(Length v) {
    return edit([v](Style& s) { s.layout.padding.bottom = v; });
  }
  Self& pl(Length v) {
    return edit([v](Style& s) { s.layout.padding.left = v; });
  }
  Self& m(Length v) {
    return edit([v](Style& s) { s.layout.margin = Edges<Length>::all(v); });
  }
  Self& mx(Length v) {
    return edit([v](Style& s) { s.layout.margin.left = s.layout.margin.right = v; });
  }
  Self& my(Length v) {
    return edit([v](Style& s) { s.layout.margin.top = s.layout.margin.bottom = v; });
  }
  Self& mt(Length v) {
    return edit([v](Style& s) { s.layout.margin.top = v; });
  }
  Self& mr(Length v) {
    return edit([v](Style& s) { s.layout.margin.right = v; });
  }
  Self& mb(Length v) {
    return edit([v](Style& s) { s.layout.margin.bottom = v; });
  }
  Self& ml(Length v) {
    return edit([v](Style& s) { s.layout.margin.left = v; });
  }
  // Auto margins on both sides split the free width evenly, which centers the element
  // horizontally.
  Self& mx_auto() { return mx(Length::auto_()); }

  Self& w(Length v) {
    return edit([v](Style& s) { s.layout.width = v; });
  }
  Self& h(Length v) {
    return edit([v](Style& s) { s.layout.height = v; });
  }
  // A later w() or h() changes one side only: size(20) followed by w(40) gives 40 by 20.
  Self& size(Length v) {
    return edit([v](Style& s) { s.layout.width = s.layout.height = v; });
  }
  // Length::percent() takes a fraction, so 1 is the parent's full width, not one percent of it.
  Self& w_full() { return w(Length::percent(1)); }
  Self& h_full() { return h(Length::percent(1)); }
  Self& size_full() { return size(Length::percent(1)); }
  Self& min_w(Length v) {
    return edit([v](Style& s) { s.layout.min_width = v; });
  }
  Self& min_h(Length v) {
    return edit([v](Style& s) { s.layout.min_height = v; });
  }
  Self& max_w(Length v) {
    return edit([v](Style& s) { s.layout.max_width = v; });
  }
  Self& max_h(Length v) {
    return edit([v](Style& s) { s.layout.max_height = v; });
  }

  // Takes the element out of the flex flow, so its siblings are laid out without it; top(),
  // right(), bottom() and left() then place it.
  Self& absolute() {
    return edit([](Style& s) { s.layout.position = Position::Absolute; });
  }
  Self& relative_pos() {
    return edit([](Style& s) { s.layout.position = Position::Relative; });
  }
  Self& top(Length v) {
    return edit([v](Style& s) { s.layout.inset.top = v; });
  }
  Self& right(Length v) {
    return edit([v](Style& s) { s.layout.inset.right = v; });
  }
  Self& bottom(Length v) {
    return edit([v](Style& s) { s.layout.inset.bottom = v; });
  }
  Self& left(Length v) {
    return edit([v](Style& s) { s.layout.inset.left = v; });
  }
  // Overwrites all four offsets, so a differing side has to be set afterwards.
  Self& inset(Length v) {
    return edit([v](Style& s) { s.layout.inset = Edges<Length>::all(v); });
  }

  // The items_* builders align children across the direction set by flex_row() or flex_col(), and
  // the justify_* builders distribute them along it. In a column, items_center() therefore centers
  // horizontally.
  Self& items_start() {
    return edit([](Style& s) { s.layout.align_items = Align::FlexStart; });
  }
  Self& items_end() {
    return edit([](Style& s) { s.layout.align_items = Align::FlexEnd; });
  }
  Self& items_center() {
    return edit([](Style& s) { s.layout.align_items = Align::Center; });
  }
  Self& items_stretch() {
    return edit([](Style& s) { s.layout.align_items = Align::Stretch; });
  }
  Self& items_baseline() {
    return edit([](Style& s) { s.layout.align_items = Align::Baseline; });
  }
  // The self_* builders go on the child and override the parent's items_* choice for that child
  // alone.
  Self& self_start() {
    return edit([](Style& s) { s.layout.align_self = Align::FlexStart; });
  }
  Self& self_end() {
    return edit([](Style& s) { s.layout.align_self = Align::FlexEnd; });
  }
  Self& self_center() {
    return edit([](Style& s) { s.layout.align_self = Align::Center; });
  }
  Self& self_stretch() {
    return edit([](Style& s) { s.layout.align_self = Align::Stretch; });
  }
  Self& justify_start() {
    return edit([](Style& s) { s.layout.justify = Justify::FlexStart; });
  }
  Self& justify_end() {
    return edit([](Style& s) { s.layout.justify = Justify::FlexEnd; });
  }
  Self& justify_center() {
    return edit([](Style& s) { s.layout.justify = Justify::Center; });
  }
  Self& justify_between() {
    return edit([](Style& s) { s.layout.justify = Justify::SpaceBetween; });
  }
  Self& justify_around() {
    return edit([](Style& s) { s.layout.justify = Justify::SpaceAround; });
  }
  Self& justify_evenly() {
    return edit([](Style& s) { s.layout.justify = Justify::SpaceEvenly; });
  }

  // Sets both axes, so a builder for one axis goes after it: overflow_hidden().overflow_y_scroll()
  // clips sideways and scrolls vertically.
  Self& overflow_hidden() {
    return edit([](Style& s) { s.layout.overflow_x = s.layout.overflow_y = Overflow::Hidden; });
  }
  Self& overflow_x_hidden() {
    return edit([](Style& s) { s.layout.overflow_x = Overflow::Hidden; });
  }
  Self& overflow_y_hidden() {
    return edit([](Style& s) { s.layout.overflow_y = Overflow::Hidden; });
  }
  Self& overflow_scroll() {
    return edit([](Style& s) { s.layout.overflow_x = s.layout.overflow_y = Overflow::Scroll; });
  }
  Self& overflow_x_scroll() {
    return edit([](Style& s) { s.layout.overflow_x = Overflow::Scroll; });
  }
  Self& overflow_y_scroll() {
    return edit([](Style& s) { s.layout.overflow_y = Overflow::Scroll; });
  }

  Self& bg(Hsla c) {
    return edit([c](Style& s) { s.background = c; });
  }
  // Sets only the width, which is part of the layout: adding a border on hover can move the
  // content, while changing border_color() can't.
  Self& border(float width) {
    return edit([width](Style& s) { s.layout.border = Edges<float>::all(width); });
  }
  Self& border_1() { return border(1); }
  Self& border_t(float v) {
    return edit([v](Style& s) { s.layout.border.top = v; });
  }
  Self& border_r(float v) {
    return edit([v](Style& s) { s.layout.border.right = v; });
  }
  Self& border_b(float v) {
    return edit([v](Style& s) { s.layout.border.bottom = v; });
  }
  Self& border_l(float v) {
    return edit([v](Style& s) { s.layout.border.left = v; });
  }
  Self& border_color(Hsla c) {
    return edit([c](Style& s) { s.border_color = c; });
  }
  Self& rounded(Length r) {
    return edit([v = r.value](Style& s) { s.radii = Corners::all(v); });
  }
  // The bottom corners keep their radii, so it combines with rounded_b() in either order.
  Self& rounded_t(Length r) {
    return edit([v = r.value](Style& s) { s.radii.top_left = s.radii.top_right = v; });
  }
  Self& rounded_b(Length r) {
    return edit([v = r.value](Style& s) { s.radii.bottom_left = s.radii.bottom_right = v; });
  }
  // Overwrites rather than multiplies: a base of 0.5 with a refinement of 0.8 ends at 0.8, not
  // 0.4.
  Self& opacity(float o) {
    return edit([o](Style& s) { s.opacity = o; });
  }
  Self& cursor(CursorStyle c) {
    return edit([c](Style& s) { s.cursor = c; });
  }
  Self& cursor_pointer() { return cursor(CursorStyle::PointingHand); }
  // Appends, so calling it twice gives two shadows, and one in a refinement joins those of the
  // base.
  Self& shadow(BoxShadow sh) {
    return edit([sh](Style& s) { s.shadows.push_back(sh); });
  }

  // Works in two stages: applying the edit only stores f in Style::text, and f itself runs later,
  // when a TextStyle is at hand. The text builders below all go through here, so f must not
  // capture references to locals of the caller.
  Self& text(std::function<void(TextStyle&)> f) {
    return edit([f](Style& s) { s.text.push_back(f); });
  }
  Self& text_color(Hsla c) {
    return text([c](TextStyle& t) { t.color = c; });
  }
  Self& text_size(float v) {
    return text([v](TextStyle& t) { t.size = v; });
  }
  Self& text_bg(Hsla c) {
    return text([c](TextStyle& t) { t.background = c; });
  }
  Self& font_family(std::string f) {
    return text([f](TextStyle& t) { t.font.family = f; });
  }
  Self& font_fallbacks(std::vector<std::string> f) {
    return text([f](TextStyle& t) { t.font.fallbacks = f; });
  }
  // Replaces the whole font, including family, fallbacks, weight and style. Call it before
  // font_weight() or italic(), or their changes are lost.
  Self& font(Font f) {
    return text([f](TextStyle& t) { t.font = f; });
  }
  Self& font_weight(uint16_t w) {
    return text([w](TextStyle& t) { t.font.weight = w; });
  }
  Self& italic() {
    return text([](TextStyle& t) { t.font.style = FontStyle::Italic; });
  }
  // A percentage becomes a factor of the font size and is resolved later, so it follows a
  // text_size() set afterwards. At size 14, relative(1.5) gives 21, while px(20) stays 20 at any
  // size.
  Self& line_height(Length v) {
    return text([v](TextStyle& t) { t.line_height = {v.kind == Length::Kind::Percent, v.value}; });
  }
  Self& line_height_relative(float factor) {
    return text([factor](TextStyle& t) { t.line_height = {true, factor}; });
  }
  // Cutting to one line needs wrapping off as well, so both flags are set together.
  Self& truncate() {
    return text([](TextStyle& t) { t.truncate = true, t.nowrap = true; });
  }
  Self& line_clamp(int lines) {
    return text([lines](TextStyle& t) { t.line_clamp = lines; });
  }
  Self& whitespace_nowrap() {
    return text([](TextStyle& t) { t.nowrap = true; });
  }
  Self& underline(UnderlineStyle u = {}) {
    return text([u](TextStyle& t) { t.underline = u; });
  }
  Self& strikethrough(StrikethroughStyle st = {}) {
    return text([st](TextStyle& t) { t.strikethrough = st; });
  }

 private:
  // The one place where the builders hand their edit to Self. It is passed on with its own type,
  // so an element can run it directly without wrapping it in a std::function.
  template <typename F>
  Self& edit(F&& f) {
    // The cast holds only because Self derives from Styled<Self>; naming another class as Self
    // would make it undefined.
    auto& self = static_cast<Self&>(*this);
    self.apply_edit(std::forward<F>(f));
    return self;
  }
};

// Has the same builders as an element but keeps the edits instead of running them. A Refine
// callback fills one in, and apply_to() replays it on a style. Recording edits rather than a
// second Style leaves every field alone that the refinement didn't name, even where the value it
// sets equals the default.
class StyleRefinement : public Styled<StyleRefinement> {
 public:
  template <typename F>
  void apply_edit(F&& f) {
    edits_.emplace_back(std::forward<F>(f));
  }
  // Runs the edits in the order they were recorded, so the last one to touch a field wins. The
  // list is kept, so the same refinement can be applied again to a fresh copy of the base.
  // Applying it twice to one style would append its shadows and text edits twice.
  void apply_to(Style& s) const {
    for (const auto& e : edits_) e(s);
  }
  // Tells whether anything was recorded, not whether the edits would change a style.
  bool empty() const { return edits_.empty(); }

 private:
  std::vector<std::function<void(Style&)>> edits_;
};

using Refine = std::function<void(StyleRefinement&)>;

}  // namespace korvik::ui
