/*
 * Turns JSON objects of CSS properties into LayoutStyle values, and nested boxes into nodes of a
 * layout engine. add_css_tree walks the tree and has parse_css_layout read each box's style, which
 * feeds the entries one by one to apply. There the property name picks the field and a small
 * parser reads the value text. Border styles are collected beside the style and act on the widths
 * only after the last property, so the order of the two does not matter. An error is returned as
 * text through every level, and the first one ends the whole parse.
 */
#include "platform/ui/css_layout.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace korvik::ui {
namespace {

using Result = std::expected<void, std::string>;

// Splits on whitespace, so runs of blanks count as one separator and a blank string gives an empty
// list. Callers have to handle that empty list before they index into it.
std::vector<std::string> split_words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Reads one length: a keyword, or a number with its unit attached. Both auto and none (as in
// max-width: none) become Length::auto_().
std::expected<Length, std::string> parse_length(const std::string& v, bool allow_auto = true) {
  if (v == "auto" || v == "none") {
    if (!allow_auto && v == "auto") return std::unexpected("auto is not allowed here");
    return Length::auto_();
  }
  float num = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), num);
  if (ec != std::errc()) return std::unexpected("bad length \"" + v + "\"");
  // Whatever follows the number is the unit, so "12 px" fails on the blank inside it.
  std::string unit(end, v.data() + v.size());
  // A bare number passes only when it is zero: "0" is 0 px, while "12" is an error.
  if (unit == "px" || (unit.empty() && num == 0)) return Length::px(num);
  // Percentages are stored as fractions: "50%" becomes 0.5.
  if (unit == "%") return Length::percent(num / 100.f);
  return std::unexpected("bad length unit in \"" + v + "\"");
}

// Unlike parse_length, this demands that the number fill the whole string. The flex shorthand
// relies on that to tell a factor such as "1" from a basis such as "10px".
std::expected<float, std::string> parse_number(const std::string& v) {
  float num = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), num);
  if (ec != std::errc() || end != v.data() + v.size())
    return std::unexpected("bad number \"" + v + "\"");
  return num;
}

// Looks a keyword up by exact, case-sensitive match. E cannot be deduced from a braced table, so
// callers name it, as in pick<Align>.
template <typename E>
std::expected<E, std::string> pick(const std::string& v,
                                   std::initializer_list<std::pair<const char*, E>> table) {
  for (auto& [name, e] : table)
    if (v == name) return e;
  return std::unexpected("unsupported value \"" + v + "\"");
}

std::expected<Align, std::string> parse_align(const std::string& v) {
  return pick<Align>(v, {{"auto", Align::Auto},
                         {"normal", Align::Stretch},
                         {"stretch", Align::Stretch},
                         {"flex-start", Align::FlexStart},
                         {"flex-end", Align::FlexEnd},
                         {"start", Align::Start},
                         {"end", Align::End},
                         {"self-start", Align::Start},
                         {"self-end", Align::End},
                         {"center", Align::Center},
                         {"baseline", Align::Baseline}});
}

// Shorthand of one to four lengths in CSS order (top right bottom left).
Result parse_edges(const std::string& v, Edges<Length>& e) {
  // The lengths are collected first and e is assigned only once the whole list has parsed, so a
  // bad word leaves the old edges in place.
  auto words = split_words(v);
  std::vector<Length> ls;
  for (auto& w : words) {
    auto l = parse_length(w);
    if (!l) return std::unexpected(l.error());
    ls.push_back(*l);
  }
  switch (ls.size()) {
    case 1:
      e = Edges<Length>::all(ls[0]);
      break;
    case 2:
      // Two values are vertical then horizontal: "4px 8px" gives top and bottom 4, right and left
      // 8.
      e = {ls[0], ls[1], ls[0], ls[1]};
      break;
    case 3:
      // With three values the left side copies the right one.
      e = {ls[0], ls[1], ls[2], ls[1]};
      break;
    case 4:
      e = {ls[0], ls[1], ls[2], ls[3]};
      break;
    // Reached by an empty value as well as by more than four lengths.
    default:
      return std::unexpected("bad edge list \"" + v + "\"");
  }
  return {};
}

// Border styles seen per side (top, right, bottom, left). CSS computes the width of
// a border whose style is none or hidden as 0, whatever width was given; a side
// whose style is never given keeps its width, so short trees need not spell one.
struct BorderStyles {
  // True where the latest style given for the side hides the border. The index order must match
  // the width and kSides arrays in apply_border and the width array in parse_css_layout.
  std::array<bool, 4> none{};
};

bool is_border_style(const std::string& w) {
  static constexpr std::array kStyles{"none",   "hidden", "dotted", "dashed", "solid",
                                      "double", "groove", "ridge",  "inset",  "outset"};
  // The entries are C strings, but w is a std::string, so the comparison is by content and not by
  // pointer.
  return std::ranges::find(kStyles, w) != kStyles.end();
}

bool hides_border(const std::string& style) { return style == "none" || style == "hidden"; }

std::expected<float, std::string> parse_border_width(const std::string& w) {
  if (w == "thin") return 1.f;
  if (w == "medium") return 3.f;
  if (w == "thick") return 5.f;
  // The kind test turns down percentages, and also "none", which parse_length reads as an auto
  // length.
  auto l = parse_length(w, false);
  if (!l || l->kind != Length::Kind::Px) return std::unexpected("border width must be in px");
  return l->value;
}

// Expands one to four values in CSS order (top right bottom left) to the four sides.
template <typename T>
std::optional<std::array<T, 4>> four_sides(const std::vector<T>& v) {
  // An empty list or one longer than four gives nullopt, which callers report as a bad list.
  switch (v.size()) {
    case 1:
      return std::array<T, 4>{v[0], v[0], v[0], v[0]};
    case 2:
      return std::array<T, 4>{v[0], v[1], v[0], v[1]};
    case 3:
      return std::array<T, 4>{v[0], v[1], v[2], v[1]};
    case 4:
      return std::array<T, 4>{v[0], v[1], v[2], v[3]};
    default:
      return std::nullopt;
  }
}

// The border properties: shorthands (width, style and colour in any order; a missing
// width is medium), widths and styles per side. Nothing when prop is no border property.
std::optional<Result> apply_border(LayoutStyle& s, BorderStyles& borders, const std::string& prop,
                                   const std::string& v) {
  // Pointers in CSS side order let the code below address widths and style flags with the same
  // index.
  float* width[4] = {&s.border.top, &s.border.right, &s.border.bottom, &s.border.left};
  static constexpr std::array<const char*, 4> kSides{"top", "right", "bottom", "left"};
  std::optional<size_t> side;  // none: all four
  std::string what;            // "", "-width" or "-style"
  if (prop.starts_with("border")) {
    std::string rest = prop.substr(6);
    // Takes a side name off the front of the rest. "border-top-width" leaves "-top-width", which
    // sets side to 0 and rest to "-width"; "border-width" matches no side and goes on to all four.
    for (size_t i = 0; i < 4; ++i) {
      const std::string p = std::string("-") + kSides[i];
      if (rest.starts_with(p)) side = i, rest = rest.substr(p.size());
    }
    // nullopt means "not handled here", so apply goes on to its later properties. An error inside
    // the optional means the property is known but its value is bad.
    if (rest != "" && rest != "-width" && rest != "-style") return std::nullopt;
    what = rest;
  } else {
    return std::nullopt;
  }
  const auto words = split_words(v);
  if (words.empty()) return std::unexpected("bad border \"" + v + "\"");
  // Calls f for the chosen side, or for all four when the property names none.
  auto set_sides = [&](auto&& f) {
    for (size_t i = 0; i < 4; ++i)
      if (!side || *side == i) f(i);
  };
  if (what == "-style" || what == "-width") {
    // One to four values make sense only for the properties that cover all sides;
    // "border-top-width" takes exactly one.
    if (side && words.size() != 1) return std::unexpected("bad border \"" + v + "\"");
    if (what == "-style") {
      for (auto& w : words)
        if (!is_border_style(w)) return std::unexpected("bad border style \"" + w + "\"");
      auto styles = four_sides(words);
      if (!styles) return std::unexpected("bad border style list \"" + v + "\"");
      // Only the flag changes here, never the width. A later "solid" can therefore undo an earlier
      // "none" and the width given in between still counts.
      set_sides([&](size_t i) { borders.none[i] = hides_border((*styles)[side ? 0 : i]); });
      return Result{};
    }
    std::vector<float> ws;
    for (auto& w : words) {
      auto f = parse_border_width(w);
      if (!f) return std::unexpected(f.error());
      ws.push_back(*f);
    }
    auto widths = four_sides(ws);
    if (!widths) return std::unexpected("bad border width list \"" + v + "\"");
    // With a side named there is one value, so index 0 is read whichever side is being set.
    set_sides([&](size_t i) { *width[i] = (*widths)[side ? 0 : i]; });
    return Result{};
  }
  // A shorthand: one width, one style, the rest is colour.
  float w = 3;
  // Left empty when the shorthand names no style, which below counts as a visible border.
  std::optional<std::string> style;
  bool have_width = false;
  // Sorts each word by its form. In "1px solid red" the first word sets w to 1, the second sets
  // the style, and "red" matches nothing and is dropped, since colour has no part in layout.
  for (auto& word : words) {
    if (is_border_style(word)) {
      if (style) return std::unexpected("two border styles in \"" + v + "\"");
      style = word;
    } else if (auto f = parse_border_width(word); f && !have_width) {
      // Only the first width is taken. In "1px 2px" the second word falls through to the next
      // test, which rejects it because it starts with a digit.
      w = *f, have_width = true;
    } else if (!word.empty() && (std::isdigit(static_cast<unsigned char>(word[0])) ||
                                 word[0] == '-' || word[0] == '.')) {
      return std::unexpected("border width must be in px");
    }
  }
  set_sides([&](size_t i) {
    *width[i] = w;
    // Both values are written each time, so a shorthand without a style also clears a "none" left
    // by an earlier property.
    borders.none[i] = style && hides_border(*style);
  });
  return Result{};
}

// Applies one declaration by comparing prop with each known name in turn; a later declaration for
// the same field overwrites an earlier one. After an error s may be partly changed, which does no
// harm because parse_css_layout then drops it.
Result apply(LayoutStyle& s, BorderStyles& borders, const std::string& prop, const std::string& v) {
  auto set_len = [&](Length& dst) -> Result {
    auto l = parse_length(v);
    if (!l) return std::unexpected(l.error());
    dst = *l;
    return {};
  };
  // Unwraps the result of a parser: an error is passed on and dst stays as it was, otherwise the
  // value is stored. The generic parameters let it serve enums and numbers alike.
  auto set = [&](auto& dst, auto parsed) -> Result {
    if (!parsed) return std::unexpected(parsed.error());
    dst = *parsed;
    return {};
  };
  if (prop == "display")
    return set(s.display, pick<Display>(v, {{"flex", Display::Flex}, {"none", Display::None}}));
  if (prop == "position")
    return set(s.position, pick<Position>(v, {{"relative", Position::Relative},
                                              {"static", Position::Relative},
                                              {"absolute", Position::Absolute}}));
  if (prop == "box-sizing")
    return set(s.box_sizing, pick<BoxSizing>(v, {{"border-box", BoxSizing::BorderBox},
                                                 {"content-box", BoxSizing::ContentBox}}));
  if (prop == "flex-direction")
    return set(s.direction,
               pick<FlexDirection>(v, {{"row", FlexDirection::Row},
                                       {"column", FlexDirection::Column},
                                       {"row-reverse", FlexDirection::RowReverse},
                                       {"column-reverse", FlexDirection::ColumnReverse}}));
  if (prop == "flex-wrap") {
    // Accepted without storing anything.
    if (v == "nowrap") return {};
    return std::unexpected("only flex-wrap: nowrap is supported");
  }
  if (prop == "flex-grow") return set(s.grow, parse_number(v));
  if (prop == "flex-shrink") return set(s.shrink, parse_number(v));
  if (prop == "flex-basis") return set_len(s.basis);
  if (prop == "flex") {
    auto w = split_words(v);
    if (w.size() == 1 && w[0] == "none")
      return s.grow = 0, s.shrink = 0, s.basis = Length::auto_(), Result{};
    if (w.size() == 1 && w[0] == "auto")
      return s.grow = 1, s.shrink = 1, s.basis = Length::auto_(), Result{};
    if (w.empty() || w.size() > 3) return std::unexpected("bad flex \"" + v + "\"");
    // These are the values for parts the shorthand leaves out, so "flex: 2" means grow 2, shrink
    // 1, basis 0 px.
    s.grow = 1, s.shrink = 1, s.basis = Length::px(0);
    size_t i = 0;
    // i moves on only when a word was used as a factor. "2 30px" sets grow to 2, fails to read
    // "30px" as shrink and takes it as the basis; "30px" alone is tried as both factors and then
    // becomes the basis, with grow and shrink at 1.
    if (auto g = parse_number(w[0])) s.grow = *g, i = 1;
    if (i < w.size()) {
      if (auto sh = parse_number(w[i])) s.shrink = *sh, ++i;
    }
    if (i < w.size()) {
      auto b = parse_length(w[i]);
      if (!b) return std::unexpected(b.error());
      s.basis = *b;
    }
    return {};
  }
  if (prop == "width") return set_len(s.width);
  if (prop == "height") return set_len(s.height);
  if (prop == "min-width") return set_len(s.min_width);
  if (prop == "min-height") return set_len(s.min_height);
  if (prop == "max-width") return set_len(s.max_width);
  if (prop == "max-height") return set_len(s.max_height);
  if (prop == "margin") return parse_edges(v, s.margin);
  if (prop == "padding") return parse_edges(v, s.padding);
  if (prop == "inset") return parse_edges(v, s.inset);
  // Pointers to members let margin and padding share one set of side tests.
  struct SideProp {
    const char* name;
    Edges<Length> LayoutStyle::*edges;
  };
  for (auto [base, edges] :
       {SideProp{"margin", &LayoutStyle::margin}, SideProp{"padding", &LayoutStyle::padding}}) {
    const std::string b = base;
    if (prop == b + "-top") return set_len((s.*edges).top);
    if (prop == b + "-right") return set_len((s.*edges).right);
    if (prop == b + "-bottom") return set_len((s.*edges).bottom);
    if (prop == b + "-left") return set_len((s.*edges).left);
  }
  // The bare side names are the sides of inset, the same field the inset shorthand fills.
  if (prop == "top") return set_len(s.inset.top);
  if (prop == "right") return set_len(s.inset.right);
  if (prop == "bottom") return set_len(s.inset.bottom);
  if (prop == "left") return set_len(s.inset.left);
  // An engaged optional ends the search, whether it holds success or an error.
  if (auto r = apply_border(s, borders, prop, v)) return *r;
  if (prop == "gap") {
    auto w = split_words(v);
    if (w.empty() || w.size() > 2) return std::unexpected("bad gap \"" + v + "\"");
    auto a = parse_length(w[0], false);
    if (!a) return std::unexpected(a.error());
    // A single value serves both directions. With two, the row gap comes first: "4px 8px" is 4
    // between rows and 8 between columns.
    auto b = w.size() == 2 ? parse_length(w[1], false) : a;
    if (!b) return std::unexpected(b.error());
    s.row_gap = *a, s.column_gap = *b;
    return {};
  }
  if (prop == "row-gap") return set_len(s.row_gap);
  if (prop == "column-gap") return set_len(s.column_gap);
  if (prop == "align-items") return set(s.align_items, parse_align(v));
  if (prop == "align-self") return set(s.align_self, parse_align(v));
  if (prop == "align-content") return {};  // single-line containers ignore it
  if (prop == "justify-content")
    return set(s.justify, pick<Justify>(v, {{"flex-start", Justify::FlexStart},
                                            {"normal", Justify::FlexStart},
                                            {"flex-end", Justify::FlexEnd},
                                            {"start", Justify::Start},
                                            {"end", Justify::End},
                                            {"left", Justify::Start},
                                            {"right", Justify::End},
                                            {"center", Justify::Center},
                                            {"space-between", Justify::SpaceBetween},
                                            {"space-around", Justify::SpaceAround},
                                            {"space-evenly", Justify::SpaceEvenly}}));
  // A lambda, so that the value is read as an overflow keyword only when one of the overflow
  // properties asks for it. clip is treated as hidden, and auto as scroll.
  auto overflow = [&] {
    return pick<Overflow>(v, {{"visible", Overflow::Visible},
                              {"hidden", Overflow::Hidden},
                              {"clip", Overflow::Hidden},
                              {"scroll", Overflow::Scroll},
                              {"auto", Overflow::Scroll}});
  };
  if (prop == "overflow") {
    auto o = overflow();
    if (!o) return std::unexpected(o.error());
    s.overflow_x = s.overflow_y = *o;
    return {};
  }
  if (prop == "overflow-x") return set(s.overflow_x, overflow());
  if (prop == "overflow-y") return set(s.overflow_y, overflow());
  // An unknown name is an error and not skipped, so a misspelt property cannot pass unnoticed.
  return std::unexpected("unsupported property \"" + prop + "\"");
}

}  // namespace

std::expected<LayoutStyle, std::string> parse_css_layout(const codec::Json& style) {
  LayoutStyle s;
  s.box_sizing = BoxSizing::ContentBox;
  // Null counts as a style with no declarations and gives the defaults.
  if (style.is_null()) return s;
  if (!style.is_object()) return std::unexpected("style must be an object");
  BorderStyles borders;
  for (auto& [key, value] : style.items()) {
    // Numbers are turned back into text so that one set of parsers serves both forms. A numeric 2
    // works for flex-grow, but a numeric 12 for width fails for want of a unit.
    std::string v;
    if (value.is_string())
      v = value.get<std::string>();
    else if (value.is_number())
      v = codec::to_compact(value);
    else
      return std::unexpected("value of \"" + key + "\" must be a string or a number");
    // The property name is put in front, so the message shows which entry failed.
    if (auto r = apply(s, borders, key, v); !r) return std::unexpected(key + ": " + r.error());
  }
  // Has to follow the loop: a width of 4px with style none must end as 0 whichever of the two came
  // first.
  float* width[4] = {&s.border.top, &s.border.right, &s.border.bottom, &s.border.left};
  for (size_t i = 0; i < 4; ++i)
    if (borders.none[i]) *width[i] = 0;
  return s;
}

// Adds the boxes depth first, calling itself for each child. On failure it returns at once with no
// id, and boxes already added to the engine are not taken out again here.
std::expected<LayoutId, std::string> add_css_tree(LayoutEngine& engine, const codec::Json& tree) {
  if (!tree.is_object()) return std::unexpected("a box must be an object");
  auto style = parse_css_layout(tree.contains("style") ? tree["style"] : codec::Json());
  if (!style) return std::unexpected(style.error());
  std::vector<LayoutId> kids;
  if (tree.contains("children")) {
    const auto& c = tree["children"];
    if (!c.is_array()) return std::unexpected("children must be an array");
    for (const auto& child : c) {
      auto id = add_css_tree(engine, child);
      if (!id) return id;
      kids.push_back(*id);
    }
  }
  // The parent goes in last because add needs the ids of its children, which kids holds in array
  // order.
  return engine.add(*style, kids);
}

}  // namespace korvik::ui
