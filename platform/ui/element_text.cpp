// Text runs: shaping, wrapping, truncation with "…" and line clamps.
#include <algorithm>
#include <string>

#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/text_system.h"
#include "platform/ui/window.h"

namespace korvik::ui {
namespace {

// ShapedLine::x_for_index for many indices of one line: its glyph starts sorted by byte
// index once, so wrapping a paragraph stays n log n instead of a scan per character.
class GlyphStarts {
 public:
  explicit GlyphStarts(const ShapedLine& line) : width_(line.width) {
    for (const auto& run : line.runs)
      for (const auto& g : run.glyphs) starts_.push_back({g.index, g.x});
    // Stable: of the glyphs of one cluster the first in line order counts, as there.
    std::stable_sort(starts_.begin(), starts_.end(),
                     [](const Start& a, const Start& b) { return a.index < b.index; });
  }
  // Takes the first glyph that starts at or after index, so an index inside a cluster moves on to
  // the next glyph. With glyphs starting at 0, 1 and 4, index 2 gives the x of the one at 4; past
  // the last start the answer is the line width.
  float x_for_index(size_t index) const {
    auto it = std::lower_bound(starts_.begin(), starts_.end(), index,
                               [](const Start& s, size_t i) { return s.index < i; });
    return it == starts_.end() ? width_ : it->x;
  }

 private:
  struct Start {
    size_t index;
    float x;
  };
  std::vector<Start> starts_;
  float width_;
};

// What a text's measure depends on, appended to `key`: the faces, the size and the line
// height, and how it wraps; colours and decorations leave its size alone.
void append_measured_style(std::string& key, const TextStyle& st) {
  auto bytes = [&](const auto& v) { key.append(reinterpret_cast<const char*>(&v), sizeof v); };
  // The zero after each name and the 1 after the list keep neighbours apart: fallbacks "ab" and
  // "c" give a different key from "a" and "bc".
  key.append(st.font.family).push_back('\0');
  for (const auto& f : st.font.fallbacks) key.append(f).push_back('\0');
  key.push_back('\1');
  bytes(st.font.weight);
  bytes(st.font.style);
  bytes(st.size);
  bytes(st.line_height.relative);
  bytes(st.line_height.value);
  bytes(st.truncate);
  bytes(st.nowrap);
  // No clamp is written as -1, which measures the same, since layout ignores clamps of 0 or less.
  bytes(st.line_clamp.value_or(-1));
}

}  // namespace

// Shared between the element and its measure callback. The constructor sets text and highlights;
// request_layout sets style and ts and has to run before anything here is shaped. lines belongs to
// cached_width, and -2 matches no real width, so the next prepaint lays the text out.
struct Text::State {
  std::string text;
  std::vector<TextHighlight> highlights;
  TextStyle style;
  TextSystem* ts = nullptr;
  float cached_width = -2;
  std::vector<ShapedLine> lines;

  std::vector<TextRun> runs_for(size_t start, size_t end, const std::string& tail = {}) const {
    // Boundaries of highlights inside [start, end), each piece with its style.
    std::vector<size_t> cuts{start, end};
    // Offsets are bytes in the whole text. For 0 to 10 with a highlight from 3 to 6 the cuts are
    // 0, 3, 6 and 10, giving runs of 3, 3 and 4 bytes. Overlapping highlights apply in list order,
    // so the later one wins.
    for (const auto& h : highlights) {
      if (h.start > start && h.start < end) cuts.push_back(h.start);
      if (h.end > start && h.end < end) cuts.push_back(h.end);
    }
    std::sort(cuts.begin(), cuts.end());
    // Highlights that share an edge would otherwise give runs of length 0; for an empty range the
    // two ends fall together and no run is made.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<TextRun> runs;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      TextStyle st = style;
      for (const auto& h : highlights)
        if (h.start <= cuts[i] && h.end >= cuts[i + 1] && h.style) h.style(st);
      runs.push_back({cuts[i + 1] - cuts[i], st.font, st.color, st.background, st.underline,
                      st.strikethrough});
    }
    // The tail continues the style of the last run, so an ellipsis looks like the text it follows;
    // with no run before it, it takes the base style.
    if (!tail.empty()) {
      TextRun r = runs.empty() ? TextRun{0,
                                         style.font,
                                         style.color,
                                         style.background,
                                         style.underline,
                                         style.strikethrough}
                               : runs.back();
      r.len = tail.size();
      runs.push_back(r);
    }
    if (runs.empty()) runs.push_back({0, style.font, style.color, {}, {}, {}});
    return runs;
  }

  ShapedLine shape(size_t start, size_t end, const std::string& tail = {}) const {
    std::string s = text.substr(start, end - start) + tail;
    auto runs = runs_for(start, end, tail);
    return ts->shape_line(s, style.size, runs);
  }

  // The line cut to fit width with a trailing "…".
  ShapedLine truncated(size_t start, size_t end, float width) const {
    static const std::string ellipsis = "\xE2\x80\xA6";
    ShapedLine full = shape(start, end);
    // The small allowance absorbs float rounding, so text given exactly its measured width is not
    // cut.
    if (full.width <= width + 0.01f) return full;
    ShapedLine dots = ts->shape_line(ellipsis, style.size, runs_for(0, 0, ellipsis));
    // The closest index may lie beyond the limit, so the loop steps back a character at a time: at
    // width 100 with dots 12 wide, the text may take 88. If not even the dots fit, cut ends at 0
    // and the ellipsis stands alone.
    size_t cut = full.closest_index_for_x(std::max(0.f, width - dots.width));
    while (cut > 0 && full.x_for_index(cut) > width - dots.width)
      cut = prev_char_boundary(full.text, cut);
    return shape(start, start + cut, ellipsis);
  }

  float line_height() const { return style.line_height.resolve(style.size); }

  std::vector<ShapedLine> layout(std::optional<float> width) const {
    std::vector<ShapedLine> out;
    const bool wrap = width && !style.nowrap && !style.truncate;
    size_t para = 0;
    // The <= lets an empty text produce one line and a closing newline one more: "a\n" gives "a"
    // and an empty line.
    while (para <= text.size()) {
      size_t nl = text.find('\n', para);
      if (nl == std::string::npos) nl = text.size();
      if (!wrap) {
        out.push_back(style.truncate && width ? truncated(para, nl, *width) : shape(para, nl));
      } else {
        // Shaped whole once to find the breaks from x positions; after that only the finished
        // lines are shaped again.
        ShapedLine whole = shape(para, nl);
        const GlyphStarts starts(whole);
        size_t start = 0;
        size_t last_break = 0;
        const std::string& t = whole.text;
        size_t i = 0;
        while (i < t.size()) {
          size_t next = next_char_boundary(t, i);
          if (t[i] == ' ') last_break = next;
          const float x = starts.x_for_index(next) - starts.x_for_index(start);
          // Breaks after the last space, and trims spaces from the line's end. At 10 per character
          // and width 50, "aa bb cc" overflows at the first c and gives "aa bb" and "cc". A word
          // wider than the line has no break to use and runs over, and a space itself does not
          // cause a break.
          if (x > *width + 0.01f && last_break > start && t[i] != ' ') {
            size_t end = last_break;
            while (end > start && t[end - 1] == ' ') --end;
            out.push_back(shape(para + start, para + end));
            start = last_break;
          }
          i = next;
        }
        size_t end = t.size();
        out.push_back(shape(para + start, para + end));
      }
      if (nl == text.size()) break;
      para = nl + 1;
    }
    if (style.line_clamp && *style.line_clamp > 0 &&
        out.size() > static_cast<size_t>(*style.line_clamp)) {
      const size_t keep = static_cast<size_t>(*style.line_clamp);
      // Cut the last kept line with "…", since more text follows.
      ShapedLine& last = out[keep - 1];
      // With no width given, the line's own width is the limit, so some of its text makes room for
      // the ellipsis.
      const float w = width.value_or(last.width);
      const std::string rest = last.text;
      auto pos = text.find(rest);
      size_t ls = pos == std::string::npos ? 0 : pos;
      static const std::string ellipsis = "\xE2\x80\xA6";
      ShapedLine dots = ts->shape_line(ellipsis, style.size, runs_for(0, 0, ellipsis));
      size_t cut = last.text.size();
      // With w 100 and dots 12, a line of 80 keeps all its text and gains the dots, while one of
      // 90 would reach 102 and is cut back to 88 or less.
      if (last.width + dots.width > w) {
        cut = last.closest_index_for_x(std::max(0.f, w - dots.width));
        while (cut > 0 && last.x_for_index(cut) > w - dots.width)
          cut = prev_char_boundary(last.text, cut);
      }
      ShapedLine cutl = shape(ls, ls + cut, ellipsis);
      out.resize(keep);
      out[keep - 1] = std::move(cutl);
    }
    return out;
  }

  // Mirrors how layout breaks: truncated text can shrink to the ellipsis, nowrap text needs its
  // longest paragraph, and wrapped text needs its widest word because words are not split. A
  // change to the breaking rules has to be made in both.
  float min_content_width() const {
    if (style.truncate)
      return ts->shape_line("\xE2\x80\xA6", style.size, runs_for(0, 0, "\xE2\x80\xA6")).width;
    if (style.nowrap) {
      float w = 0;
      for (auto& l : layout(std::nullopt)) w = std::max(w, l.width);
      return w;
    }
    float best = 0;
    size_t i = 0;
    while (i < text.size()) {
      size_t j = text.find_first_of(" \n", i);
      if (j == std::string::npos) j = text.size();
      if (j > i) best = std::max(best, shape(i, j).width);
      i = j + 1;
    }
    return best;
  }
};

Text::Text(std::string text, std::vector<TextHighlight> highlights)
    : state_(std::make_shared<State>()) {
  state_->text = std::move(text);
  state_->highlights = std::move(highlights);
}

Text styled_text(std::string text, std::vector<TextHighlight> highlights) {
  return Text(std::move(text), std::move(highlights));
}

LayoutId Text::request_layout(Window& w, App& app) {
  state_->style = w.text_style();
  state_->ts = &app.text_system();
  // Forces prepaint to lay out again even at an unchanged width, since the style may be a
  // different one now.
  state_->cached_width = -2;
  // Weak, so a callback kept by the window does not keep the text alive; once the state is gone it
  // measures as zero.
  std::weak_ptr<State> weak = state_;
  // The text system, the style, every highlight's style and the text: a text keyed alike
  // in the frame before measures alike, so its layout may be taken as it was.
  std::string key;
  const TextSystem* system = state_->ts;
  key.append(reinterpret_cast<const char*>(&system), sizeof system);
  append_measured_style(key, state_->style);
  for (const auto& h : state_->highlights) {
    TextStyle hs = state_->style;
    if (h.style) h.style(hs);
    // The range counts as well as the style, since the same face on other bytes can give another
    // width.
    key.append(reinterpret_cast<const char*>(&h.start), sizeof h.start);
    key.append(reinterpret_cast<const char*>(&h.end), sizeof h.end);
    append_measured_style(key, hs);
  }
  // The text comes last, so whatever bytes it holds cannot be taken for a field that follows.
  key.push_back('\2');
  key.append(state_->text);
  return w.request_measured_layout(
      LayoutStyle{},
      [weak](std::optional<float> kw, std::optional<float>, AvailableSpace aw,
             AvailableSpace) -> Size {
        auto st = weak.lock();
        if (!st) return {};
        // A width fixed by the layout wins. Otherwise min-content asks for the widest word and
        // definite space gives its own value; in any other case width stays empty and lines end
        // only at newlines.
        std::optional<float> width = kw;
        if (!width) {
          if (aw.kind == AvailableSpace::Kind::MinContent)
            width = st->min_content_width();
          else if (aw.kind == AvailableSpace::Kind::Definite)
            width = aw.value;
        }
        auto lines = st->layout(width);
        float wmax = 0;
        for (auto& l : lines) wmax = std::max(wmax, l.width);
        // A fixed width is reported as it is. Otherwise the widest line counts, so lines of 60 and
        // 45 in a space of 100 report 60, and a line that runs over is capped at the space.
        if (kw)
          wmax = *kw;
        else if (width)
          wmax = std::min(wmax, *width);
        return {wmax, st->line_height() * static_cast<float>(lines.size())};
      },
      std::move(key));
}

void Text::prepaint(Bounds bounds, Window&, App&) {
  // Measuring does not keep its lines, and the final width may differ from those it tried, so the
  // lines for paint are made here.
  if (state_->cached_width != bounds.size.width) {
    state_->lines = state_->layout(bounds.size.width);
    state_->cached_width = bounds.size.width;
  }
}

void Text::paint(Bounds bounds, Window& w, App&) {
  const float lh = state_->line_height();
  const Hsla color = w.text_style().color;
  // Without highlights the text takes the colour in force at paint, so a parent's hover colour
  // shows although the lines were shaped earlier. With highlights each run keeps the colour it was
  // shaped with.
  const bool override_color = state_->highlights.empty();
  for (size_t i = 0; i < state_->lines.size(); ++i) {
    Point origin{bounds.origin.x, bounds.origin.y + lh * static_cast<float>(i)};
    if (override_color)
      w.paint_line(state_->lines[i], origin, lh, color);
    else
      w.paint_line(state_->lines[i], origin, lh);
  }
}

}  // namespace korvik::ui
