#include "app/src/term/terminal_grid_runs.h"

#include <cstring>
#include <unordered_map>
#include <utility>

#include "model/text/utf8_text.h"
#include "platform/ui/window.h"

namespace korvik::terminal_grid {

namespace {

// The engine's width kinds.
constexpr std::uint8_t kNarrow = 0, kWide = 1, kWideTail = 2, kWrappedHead = 3;

bool same_style(const GridRun& run, const GridRun& cell) {
  return run.bold == cell.bold && run.italic == cell.italic && run.underline == cell.underline &&
         run.strikethrough == cell.strikethrough && run.foreground == cell.foreground &&
         run.background == cell.background;
}

// The selected column ranges of every row, looked up per cell without a search.
std::vector<std::vector<std::pair<std::uint16_t, std::uint16_t>>> spans_by_row(
    std::span<const text_edit::RowSpan> spans, std::uint16_t rows) {
  std::vector<std::vector<std::pair<std::uint16_t, std::uint16_t>>> by_row;
  for (const auto& s : spans) {
    if (s.row >= rows || s.start >= s.end) continue;
    if (by_row.size() <= s.row) by_row.resize(std::size_t{s.row} + 1);
    by_row[s.row].emplace_back(s.start, s.end);
  }
  return by_row;
}

// Shaped runs of recent frames: a row that did not change shapes to the same line, and
// shaping is the largest cost of a frame. Bounded; UI thread only.
class ShapeCache {
 public:
  static constexpr std::size_t kMaxEntries = 8192;
  std::shared_ptr<const ui::ShapedLine> get(const GridRun& run, const ui::TextRun& style,
                                            float font_size, ui::TextSystem& text_system) {
    key_.clear();
    append(style.font.family);
    for (const auto& f : style.font.fallbacks) append(f);
    const float numbers[] = {font_size,
                             static_cast<float>(style.font.weight),
                             static_cast<float>(style.font.style),
                             run.foreground.h,
                             run.foreground.s,
                             run.foreground.l,
                             run.foreground.a,
                             static_cast<float>(run.underline),
                             static_cast<float>(run.strikethrough)};
    key_.append(reinterpret_cast<const char*>(numbers), sizeof numbers);
    key_.append(run.text);
    if (text_system_ != &text_system) lines_.clear(), text_system_ = &text_system;
    if (auto it = lines_.find(key_); it != lines_.end()) return it->second;
    if (lines_.size() >= kMaxEntries) lines_.clear();
    return lines_
        .emplace(key_, std::make_shared<const ui::ShapedLine>(
                           text_system.shape_line(run.text, font_size, {&style, 1})))
        .first->second;
  }

 private:
  void append(const std::string& s) {
    key_.append(s);
    key_.push_back('\0');
  }
  std::string key_;
  std::unordered_map<std::string, std::shared_ptr<const ui::ShapedLine>> lines_;
  const ui::TextSystem* text_system_ = nullptr;
};

ShapeCache& shape_cache() {
  static ShapeCache cache;
  return cache;
}

}  // namespace

ui::Hsla to_hsla(GhosttyColorRgb c) {
  return ui::Hsla::from_rgba({c.r / 255.f, c.g / 255.f, c.b / 255.f, 1});
}

ui::TextRun text_style(std::size_t len, const ui::Font& font, ui::Hsla color) {
  ui::TextRun run;
  run.len = len;
  run.font = font;
  run.color = color;
  return run;
}

void shape_run(const GridRun& run, std::uint16_t row, ui::Point origin, float cell_width,
               float cell_height, const ui::Font& font, float font_size,
               ui::TextSystem& text_system, GridFrame& frame) {
  const ui::Point at{origin.x + static_cast<float>(run.start_column) * cell_width,
                     origin.y + static_cast<float>(row) * cell_height};
  if (run.background)
    frame.backgrounds.push_back(GridRect::filled(
        {at, {static_cast<float>(run.cell_count) * cell_width, cell_height}}, *run.background));
  if (i18n::trim_white_space(run.text).empty() && !run.underline && !run.strikethrough) return;
  ui::TextRun style = text_style(run.text.size(), font, run.foreground);
  if (run.bold) style.font.weight = 700;
  if (run.italic) style.font.style = ui::FontStyle::Italic;
  // Every kind of underline is drawn as one straight line.
  if (run.underline) style.underline = ui::UnderlineStyle{1, run.foreground, false};
  if (run.strikethrough) style.strikethrough = ui::StrikethroughStyle{1, run.foreground};
  frame.lines.push_back({shape_cache().get(run, style, font_size, text_system), at});
}

RowPassResult row_pass(const RowPassInput& in, ui::TextSystem& text_system, GridFrame& frame) {
  const auto& snap = in.snapshot;
  const ui::Hsla default_fg = to_hsla(snap.foreground);
  const ui::Hsla default_bg = to_hsla(snap.background);
  const auto selected = spans_by_row(in.spans, snap.rows);
  RowPassResult out;
  out.row_texts.reserve(snap.cells.size());
  for (std::size_t r = 0; r < snap.cells.size(); ++r) {
    const auto row = static_cast<std::uint16_t>(r);
    const bool capture = in.capture_row && *in.capture_row == row;
    static const std::vector<std::pair<std::uint16_t, std::uint16_t>> kNone;
    const auto& row_spans = r < selected.size() ? selected[r] : kNone;
    std::u32string text;
    text.reserve(snap.cells[r].size());
    std::optional<GridRun> run;
    auto flush = [&] {
      if (run)
        shape_run(*run, row, in.origin, in.cell_width, in.cell_height, in.font, in.font_size,
                  text_system, frame);
    };
    for (std::size_t c = 0; c < snap.cells[r].size(); ++c) {
      const ghostty::SnapshotCell& cell = snap.cells[r][c];
      if (cell.wide == kWideTail) {
        text.push_back(U'\0');
        continue;
      }
      const bool blank = cell.text.empty() || cell.wide == kWrappedHead || cell.invisible;
      const std::string_view t = blank ? std::string_view(" ") : std::string_view(cell.text);
      std::size_t i = 0;
      text.push_back(ui::decode_utf8(t, i));
      if (capture) out.captured.append(t);

      GridRun style;
      if (cell.inverse)
        style.foreground = cell.bg ? to_hsla(*cell.bg) : default_bg;
      else
        style.foreground = cell.fg ? to_hsla(*cell.fg) : default_fg;
      style.foreground.a = cell.faint ? 0.6f : 1.f;
      for (const auto& [start, end] : row_spans)
        if (start <= c && c < end) {
          const float alpha = style.foreground.a;
          style.foreground = in.selection_foreground.with_alpha(alpha);
          break;
        }
      if (cell.inverse) {
        const GhosttyColorRgb bg = cell.fg ? *cell.fg : snap.foreground;
        if (!(bg == snap.background)) style.background = to_hsla(bg);
      } else if (cell.bg && !(*cell.bg == snap.background)) {
        style.background = to_hsla(*cell.bg);
      }
      style.bold = cell.bold;
      style.italic = cell.italic;
      style.underline = cell.underline;
      style.strikethrough = cell.strikethrough;

      if (!(run && cell.wide == kNarrow && !run->wide && same_style(*run, style))) {
        flush();
        style.start_column = static_cast<std::uint16_t>(c);
        style.wide = cell.wide == kWide;
        run = std::move(style);
      }
      run->text.append(t);
      run->cell_count += cell.wide == kWide ? 2 : 1;
    }
    flush();
    out.row_texts.push_back(std::move(text));
  }
  for (const auto& s : in.spans) {
    if (s.row >= snap.rows || s.start >= s.end) continue;
    frame.selection.push_back(
        GridRect::filled({{in.origin.x + static_cast<float>(s.start) * in.cell_width,
                           in.origin.y + static_cast<float>(s.row) * in.cell_height},
                          {static_cast<float>(s.end - s.start) * in.cell_width, in.cell_height}},
                         in.selection_background));
  }
  return out;
}

void paint_frame(const GridFrame& frame, ui::Window& window) {
  auto quad = [&](const GridRect& r) {
    window.paint_quad({r.bounds,
                       r.fill,
                       {r.border_width, r.border_width, r.border_width, r.border_width},
                       r.border_color,
                       {}});
  };
  for (const auto& r : frame.backgrounds) quad(r);
  for (const auto& r : frame.selection) quad(r);
  if (frame.cursor) quad(*frame.cursor);
  for (const auto& l : frame.lines) window.paint_line(*l.line, l.origin, frame.line_height);
  if (frame.composition_background) quad(*frame.composition_background);
  if (frame.composition)
    window.paint_line(*frame.composition->line, frame.composition->origin, frame.line_height);
}

}  // namespace korvik::terminal_grid
