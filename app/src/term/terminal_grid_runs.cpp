#include "app/src/term/terminal_grid_runs.h"

#include <array>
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
// shaping is the largest cost of a frame. Keyed by the run's text and the style bits that
// reach the shaper, not its colour, which the frame carries beside the line; the font,
// size and text system are the same for a whole frame, so a change of them empties the
// cache instead of being part of every key. Bounded; UI thread only.
class ShapeCache {
 public:
  static constexpr std::size_t kMaxEntries = 8192;
  void use(const ui::Font& font, float font_size, ui::TextSystem& text_system) {
    if (text_system_ == text_system.serial() && font_size_ == font_size && font_ == font) return;
    lines_.clear();
    text_system_ = text_system.serial();
    font_size_ = font_size;
    font_ = font;
    for (unsigned bits = 0; bits < styles_.size(); ++bits) {
      // Decorations without a colour of their own take the one the line is drawn in.
      ui::TextRun& style = styles_[bits] = text_style(0, font_, ui::black());
      if (bits & kBold) style.font.weight = 700;
      if (bits & kItalic) style.font.style = ui::FontStyle::Italic;
      // Every kind of underline is drawn as one straight line.
      if (bits & kUnderline) style.underline = ui::UnderlineStyle{1, std::nullopt, false};
      if (bits & kStrikethrough) style.strikethrough = ui::StrikethroughStyle{1, std::nullopt};
    }
  }
  // The run's line, shaped from `text` (the run's text or the start of it).
  std::shared_ptr<const ui::ShapedLine> get(const GridRun& run, std::string_view text,
                                            float font_size, ui::TextSystem& text_system) {
    if (text_system_ != text_system.serial() || font_size_ != font_size)
      use(font_, font_size, text_system);
    const unsigned bits = (run.bold ? kBold : 0) | (run.italic ? kItalic : 0) |
                          (run.underline ? kUnderline : 0) |
                          (run.strikethrough ? kStrikethrough : 0);
    key_.assign(text);
    key_.push_back(static_cast<char>(bits));
    if (auto it = lines_.find(key_); it != lines_.end()) return it->second;
    if (lines_.size() >= kMaxEntries) lines_.clear();
    ui::TextRun& style = styles_[bits];
    style.len = text.size();
    return lines_
        .emplace(key_, std::make_shared<const ui::ShapedLine>(
                           text_system.shape_line(text, font_size, {&style, 1})))
        .first->second;
  }

 private:
  static constexpr unsigned kBold = 1, kItalic = 2, kUnderline = 4, kStrikethrough = 8;
  std::string key_;
  std::unordered_map<std::string, std::shared_ptr<const ui::ShapedLine>> lines_;
  std::array<ui::TextRun, 16> styles_;  // the run style of each set of style bits
  std::uint64_t text_system_ = 0;  // its serial: a text system may die and another take its place
  float font_size_ = 0;
  ui::Font font_;
};

ShapeCache& shape_cache() {
  static ShapeCache cache;
  return cache;
}

using Spans = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

// The last colour converted, since neighbouring cells mostly share theirs.
struct HslaMemo {
  GhosttyColorRgb rgb{};
  ui::Hsla hsla;
  bool set = false;
  ui::Hsla operator()(GhosttyColorRgb c) {
    if (!set || !(c == rgb)) rgb = c, hsla = to_hsla(c), set = true;
    return hsla;
  }
};

void add_run(const GridRun& run, std::uint16_t row, const RowPassInput& in,
             ui::TextSystem& text_system, std::vector<GridRect>& backgrounds,
             std::vector<GlyphLine>& lines) {
  const ui::Point at{in.origin.x + static_cast<float>(run.start_column) * in.cell_width,
                     in.origin.y + static_cast<float>(row) * in.cell_height};
  if (run.background)
    backgrounds.push_back(
        GridRect::filled({at, {static_cast<float>(run.cell_count) * in.cell_width, in.cell_height}},
                         *run.background));
  // The blank cells that end a run draw nothing unless a line runs through them, and a
  // line shaped without them is only as wide as its ink: a row of short text then
  // changes, and is drawn and shown, only as far as its text reaches.
  std::string_view text = run.text;
  if (!run.underline && !run.strikethrough) {
    text = text.substr(0, text.find_last_not_of(' ') + 1);
    if (i18n::trim_white_space(text).empty()) return;
  }
  lines.push_back({shape_cache().get(run, text, in.font_size, text_system), at, run.foreground});
}

// Whether two cells' styles come out the same in a run, whatever the selection.
bool same_look(const ghostty::SnapshotCell& a, const ghostty::SnapshotCell& b) {
  return a.fg == b.fg && a.bg == b.bg && a.inverse == b.inverse && a.faint == b.faint &&
         a.bold == b.bold && a.italic == b.italic && a.underline == b.underline &&
         a.strikethrough == b.strikethrough;
}

bool selected(const Spans& row_spans, std::size_t c) {
  for (const auto& [start, end] : row_spans)
    if (start <= c && c < end) return true;
  return false;
}

// The one byte a narrow cell draws when that is all it draws (blank cells draw a space),
// or 0.
char single_byte(const ghostty::SnapshotCell& cell) {
  if (cell.text.empty() || cell.wide == kWrappedHead || cell.invisible) return ' ';
  const auto b = static_cast<unsigned char>(cell.text[0]);
  return cell.text.size() == 1 && b < 0x80 ? static_cast<char>(b) : 0;
}

// One row's runs: backgrounds and glyph lines into `piece`, its text, and the captured
// text when `captured` is given.
void build_row(const RowPassInput& in, std::size_t r, const Spans& row_spans,
               ui::TextSystem& text_system, RowPiece& piece, std::string* captured) {
  const auto& snap = in.snapshot;
  const auto row = static_cast<std::uint16_t>(r);
  const auto& cells = snap.cells[r];
  piece.backgrounds.clear();
  piece.lines.clear();
  piece.text.clear();
  piece.text.reserve(cells.size());
  piece.spans = row_spans;
  piece.captured = captured != nullptr;
  HslaMemo fg_memo, bg_memo;
  const ui::Hsla default_fg = to_hsla(snap.foreground);
  const ui::Hsla default_bg = to_hsla(snap.background);
  // The run being collected, and the cell its style was last worked out from: the cells
  // after it that look the same join the run without working it out again.
  GridRun run;
  run.text.reserve(cells.size());
  bool open = false;
  const ghostty::SnapshotCell* looked = nullptr;
  bool looked_selected = false;
  GridRun style;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const ghostty::SnapshotCell& cell = cells[c];
    if (cell.wide == kWideTail) {
      piece.text.push_back(U'\0');
      continue;
    }
    const bool in_selection = !row_spans.empty() && selected(row_spans, c);
    const bool new_look = !looked || in_selection != looked_selected || !same_look(*looked, cell);
    if (new_look) {
      looked = &cell;
      looked_selected = in_selection;
      if (cell.inverse)
        style.foreground = cell.bg ? bg_memo(*cell.bg) : default_bg;
      else
        style.foreground = cell.fg ? fg_memo(*cell.fg) : default_fg;
      style.foreground.a = cell.faint ? 0.6f : 1.f;
      if (in_selection) style.foreground = in.selection_foreground.with_alpha(style.foreground.a);
      style.background.reset();
      if (cell.inverse) {
        const GhosttyColorRgb bg = cell.fg ? *cell.fg : snap.foreground;
        if (!(bg == snap.background)) style.background = fg_memo(bg);
      } else if (cell.bg && !(*cell.bg == snap.background)) {
        style.background = bg_memo(*cell.bg);
      }
      style.bold = cell.bold;
      style.italic = cell.italic;
      style.underline = cell.underline;
      style.strikethrough = cell.strikethrough;
    }
    // A cell that looks as the last one did joins the run that one is in.
    const bool joins =
        open && cell.wide == kNarrow && !run.wide && (!new_look || same_style(run, style));
    if (!joins) {
      if (open) add_run(run, row, in, text_system, piece.backgrounds, piece.lines);
      run.text.clear();
      run.foreground = style.foreground;
      run.background = style.background;
      run.bold = style.bold;
      run.italic = style.italic;
      run.underline = style.underline;
      run.strikethrough = style.strikethrough;
      run.start_column = static_cast<std::uint16_t>(c);
      run.cell_count = 0;
      run.wide = cell.wide == kWide;
      open = true;
    }
    if (const char b = single_byte(cell); b != 0) {
      piece.text.push_back(static_cast<char32_t>(b));
      run.text.push_back(b);
      if (captured) captured->push_back(b);
    } else {
      const std::string_view t = cell.text;
      std::size_t i = 0;
      piece.text.push_back(ui::decode_utf8(t, i));
      run.text.append(t);
      if (captured) captured->append(t);
    }
    run.cell_count += cell.wide == kWide ? 2 : 1;
    if (run.wide) continue;
    // The narrow one-byte cells after it that look the same join in one step: found
    // first, then their bytes added at once (a blank row end is most of a row).
    std::size_t next = c + 1;
    for (; next < cells.size(); ++next) {
      const ghostty::SnapshotCell& other = cells[next];
      if (other.wide != kNarrow || single_byte(other) == 0 || !same_look(cell, other) ||
          (!row_spans.empty() && selected(row_spans, next) != in_selection))
        break;
    }
    const std::size_t joined = next - c - 1;
    const std::size_t text_at = piece.text.size(), run_at = run.text.size();
    piece.text.resize(text_at + joined);
    run.text.resize(run_at + joined);
    for (std::size_t i = 0; i < joined; ++i) {
      const char b = single_byte(cells[c + 1 + i]);
      run.text[run_at + i] = b;
      piece.text[text_at + i] = static_cast<char32_t>(b);
    }
    if (captured) captured->append(run.text, run_at, joined);
    run.cell_count += static_cast<std::uint32_t>(joined);
    c = next - 1;
  }
  if (open) add_run(run, row, in, text_system, piece.backgrounds, piece.lines);
}

void add_selection(const RowPassInput& in, GridFrame& frame) {
  for (const auto& s : in.spans) {
    if (s.row >= in.snapshot.rows || s.start >= s.end) continue;
    frame.selection.push_back(
        GridRect::filled({{in.origin.x + static_cast<float>(s.start) * in.cell_width,
                           in.origin.y + static_cast<float>(s.row) * in.cell_height},
                          {static_cast<float>(s.end - s.start) * in.cell_width, in.cell_height}},
                         in.selection_background));
  }
}

}  // namespace

void GridFrame::clear() {
  hit_area.reset();
  pane_background.reset();
  backgrounds.clear();
  selection.clear();
  cursor.reset();
  lines.clear();
  composition_background.reset();
  composition.reset();
  line_height = 0;
}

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
  static const ghostty::ScreenSnapshot kNoCells;
  const RowPassInput in{kNoCells,   {},          {},   {},        origin,
                        cell_width, cell_height, font, font_size, std::nullopt};
  shape_cache().use(font, font_size, text_system);
  add_run(run, row, in, text_system, frame.backgrounds, frame.lines);
}

RowPassResult row_pass(const RowPassInput& in, ui::TextSystem& text_system, GridFrame& frame) {
  const auto& snap = in.snapshot;
  const auto selected = spans_by_row(in.spans, snap.rows);
  shape_cache().use(in.font, in.font_size, text_system);
  RowPassResult out;
  out.row_texts.reserve(snap.cells.size());
  static const Spans kNone;
  RowPiece piece;
  for (std::size_t r = 0; r < snap.cells.size(); ++r) {
    const bool capture = in.capture_row && *in.capture_row == r;
    build_row(in, r, r < selected.size() ? selected[r] : kNone, text_system, piece,
              capture ? &out.captured : nullptr);
    frame.backgrounds.insert(frame.backgrounds.end(), piece.backgrounds.begin(),
                             piece.backgrounds.end());
    frame.lines.insert(frame.lines.end(), piece.lines.begin(), piece.lines.end());
    out.row_texts.push_back(std::move(piece.text));
  }
  add_selection(in, frame);
  return out;
}

RowPassResult cached_row_pass(const RowPassInput& in, ui::TextSystem& text_system, GridCache& cache,
                              GridFrame& frame) {
  const auto& snap = in.snapshot;
  const auto selected = spans_by_row(in.spans, snap.rows);
  shape_cache().use(in.font, in.font_size, text_system);
  RowInputs inputs{
      in.selection_background, in.selection_foreground, snap.foreground, snap.background, in.origin,
      in.cell_width,           in.cell_height,          in.font_size,    &text_system};
  const bool same_font = cache.font == in.font;
  const bool kept = snap.source == cache.built_source && snap.seq != 0 &&
                    cache.rows.size() == snap.cells.size() && inputs == cache.inputs && same_font;
  // The very snapshot the rows were built from (a pane held while another draws) has
  // nothing new; the next one has its dirty rows.
  const bool same = kept && snap.seq == cache.built_seq;
  const bool follows = same || (kept && snap.seq == cache.built_seq + 1 && snap.dirty != 2);
  std::vector<bool>& dirty = cache.rebuild;
  dirty.assign(snap.cells.size(), !follows);
  if (!same)
    for (std::uint16_t r : snap.dirty_rows)
      if (r < dirty.size()) dirty[r] = true;
  cache.rows.resize(snap.cells.size());
  cache.inputs = inputs;
  if (!same_font) cache.font = in.font;
  cache.built_seq = snap.seq;
  cache.built_source = snap.source;

  RowPassResult out;
  if (in.last_texts) out.row_texts = std::move(*in.last_texts);
  const bool reuse = follows && out.row_texts.size() == snap.cells.size();
  out.row_texts.resize(snap.cells.size());
  static const Spans kNone;
  std::size_t backgrounds = 0, lines = 0;
  for (std::size_t r = 0; r < snap.cells.size(); ++r) {
    const Spans& row_spans = r < selected.size() ? selected[r] : kNone;
    const bool capture = in.capture_row && *in.capture_row == r;
    RowPiece& piece = cache.rows[r];
    const bool build = dirty[r] || capture || piece.captured || piece.spans != row_spans;
    if (build) build_row(in, r, row_spans, text_system, piece, capture ? &out.captured : nullptr);
    if (build || !reuse) out.row_texts[r] = piece.text;
    backgrounds += piece.backgrounds.size();
    lines += piece.lines.size();
  }
  frame.backgrounds.reserve(frame.backgrounds.size() + backgrounds);
  frame.lines.reserve(frame.lines.size() + lines);
  for (const RowPiece& piece : cache.rows) {
    frame.backgrounds.insert(frame.backgrounds.end(), piece.backgrounds.begin(),
                             piece.backgrounds.end());
    frame.lines.insert(frame.lines.end(), piece.lines.begin(), piece.lines.end());
  }
  add_selection(in, frame);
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
  if (frame.pane_background) quad(*frame.pane_background);
  for (const auto& r : frame.backgrounds) quad(r);
  for (const auto& r : frame.selection) quad(r);
  if (frame.cursor) quad(*frame.cursor);
  auto line = [&](const GlyphLine& l) {
    if (l.color)
      window.paint_line(*l.line, l.origin, frame.line_height, *l.color);
    else
      window.paint_line(*l.line, l.origin, frame.line_height);
  };
  for (const auto& l : frame.lines) line(l);
  if (frame.composition_background) quad(*frame.composition_background);
  if (frame.composition) line(*frame.composition);
}

}  // namespace korvik::terminal_grid
