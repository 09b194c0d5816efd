/*
 * Turns captured terminal rows into the JSON bodies of numbered frame parts. collect_rows hands
 * rows to row_runs, which merges cells into text runs and interns their styles in a StyleTable;
 * frame_parts then packs the runs and the style objects into parts under a byte budget that
 * json_length measures. Both steps need the same table, because a run carries just a style id and
 * id n is looked up at styles[n - 1]. Trailing blanks are trimmed before rows are encoded or
 * compared, so padding is not sent and does not make two rows differ.
 */
#include "link/grid.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "link/protocol.h"

namespace korvik::link {

namespace {

using codec::Json;

std::size_t len(const Json& j) { return grid::json_length(j); }

// As the serializer escapes it; text with bytes past ASCII is written, so that invalid
// UTF-8 counts as it is replaced.
std::size_t string_length(const std::string& s) {
  std::size_t n = 2;
  for (unsigned char c : s) {
    if (c >= 0x80) return codec::to_compact(Json(s)).size();
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r')
      n += 2;
    else if (c < 0x20)
      n += 6;
    else
      n += 1;
  }
  return n;
}

std::size_t digits(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if (!is_continuation(c)) ++n;
  return n;
}

// Cuts on a character boundary: when the byte at the limit is a continuation byte, the cut moves
// back to the lead byte and drops that character whole. With a limit of 32 and a three-byte
// character at offsets 30 to 32, 30 bytes remain.
std::string cut_to(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(s[end]))) --end;
  return std::string(s.substr(0, end));
}

// A space with a background color or an underline is not blank, since it shows and has to be sent.
bool is_blank(const ViewCell& c) {
  return (c.text.empty() || c.text == " ") && c.style.is_default();
}

void put_color(Json& o, const CellColor& c, const char* index_key, const char* rgb_key) {
  if (auto* p = std::get_if<color::Palette>(&c)) o[index_key] = p->index;
  if (auto* rgb = std::get_if<Rgb>(&c)) o[rgb_key] = grid::color_text(*rgb);
}

}  // namespace

// Returns no id for the default style, for a disabled table, or for a new style once the table is
// full; row_runs then writes the run without "s".
std::optional<std::uint16_t> StyleTable::intern(const CellStyle& style) {
  if (!enabled_) return std::nullopt;
  // Neighbouring cells mostly share their style: one compare for a repeat.
  if (last_ && last_->first == style) return last_->second;
  if (style.is_default()) {
    last_.emplace(style, std::nullopt);
    return std::nullopt;
  }
  if (auto it = index_.find(style); it != index_.end()) {
    last_.emplace(style, it->second);
    return it->second;
  }
  // Ids run from 1 to 65,535, the most a uint16_t can hold. Styles interned earlier are still
  // found above when the table is full.
  if (styles_.size() >= kMaxStyles) return std::nullopt;
  auto id = static_cast<std::uint16_t>(styles_.size() + 1);
  Json o = Json::object();
  o["id"] = id;
  put_color(o, style.fg, "fg", "fg_rgb");
  put_color(o, style.bg, "bg", "bg_rgb");
  Json attrs = Json::array();
  const std::pair<bool, const char*> flags[] = {
      {style.bold, "bold"},           {style.faint, "faint"},         {style.italic, "italic"},
      {style.underline, "underline"}, {style.blink, "blink"},         {style.inverse, "inverse"},
      {style.invisible, "invisible"}, {style.strikethrough, "strike"}};
  for (auto [set, name] : flags)
    if (set) attrs.push_back(name);
  if (!attrs.empty()) o["attrs"] = std::move(attrs);
  styles_.push_back(std::move(o));
  index_.emplace(style, id);
  last_.emplace(style, id);
  return id;
}

namespace grid {

std::string color_text(Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

namespace {

// Drops spacers and blank cells from the end. A wide cell stops the trim even if its text is
// blank, while the spacer behind it is cut, so the result can be one column short of what the wide
// cell covers.
std::size_t trimmed_len(const ViewRow& row) {
  std::size_t n = row.size();
  while (n > 0) {
    const auto& c = row[n - 1];
    if (c.spacer) {
      --n;
      continue;
    }
    if (c.wide || !is_blank(c)) break;
    --n;
  }
  return n;
}

}  // namespace

ViewRow trim_row(const ViewRow& row) {
  return ViewRow(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(trimmed_len(row)));
}

namespace {

// A run holds at most "t", "w", "x" and "s": room for them up front.
Json run_object() {
  Json o = Json::object();
  o.get_ref<Json::object_t&>().reserve(4);
  return o;
}

// Collects the runs of one row. `next` is the column just after the last finished run, and
// `pending` is a text run that may still grow; it must be flushed before another run is finished,
// or the runs would get out of column order.
struct RowBuilder {
  std::vector<GridRun> runs;
  std::uint32_t next = 0;
  struct Pending {
    std::string text;
    std::uint32_t start = 0, end = 0;
    std::optional<std::uint16_t> style;
  };
  std::optional<Pending> pending;

  void finish(Json object, std::uint32_t a, std::uint32_t b, std::optional<std::uint16_t> style) {
    // "x" is left out when a run starts where the previous one ended: after a run over columns 0
    // to 4, one at column 5 has no "x", one at column 7 gets "x" 7.
    if (a != next) object["x"] = a;
    if (style) object["s"] = *style;
    runs.push_back(GridRun{std::move(object), a, style});
    next = b;
  }
  void flush() {
    if (!pending) return;
    Json o = run_object();
    o["t"] = std::move(pending->text);
    auto p = std::move(*pending);
    pending.reset();
    finish(std::move(o), p.start, p.end, p.style);
  }
};

}  // namespace

// Walks the trimmed row once, counting blanks in `gap` until the next visible cell decides whether
// they become spaces inside a run or a jump in "x". Wide cells and clusters get runs of their own
// with an explicit "w".
std::optional<RowRuns> row_runs(std::int32_t y, const ViewRow& row, std::uint32_t cols,
                                StyleTable& table, bool keep_empty) {
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(trimmed_len(row), cols));
  RowBuilder b;
  std::uint32_t gap = 0;
  for (std::uint32_t c = 0; c < n;) {
    const auto& cell = row[c];
    if (cell.spacer) {
      ++c;
      continue;
    }
    bool cluster = !cell.wide && char_count(cell.text) >= 2;
    if (cell.wide || cluster) {
      b.flush();
      std::uint32_t width = cell.wide ? 2 : 1;
      std::uint32_t e = c + width;
      // Measured against cols, not n, because trimming may have removed the spacer of a wide last
      // cell. A wide cell in the last column does not fit and ends the row.
      if (e > cols) break;
      gap = 0;
      if (!cell.text.empty()) {
        auto style = table.intern(cell.style);
        Json o = run_object();
        o["t"] = cut_to(cell.text, 32);
        o["w"] = width;
        b.finish(std::move(o), c, e, style);
      }
      c = e;
      continue;
    }
    if (is_blank(cell)) {
      ++gap;
      ++c;
      continue;
    }
    auto style = table.intern(cell.style);
    std::string_view text = cell.text.empty() ? std::string_view(" ") : cell.text;
    auto& p = b.pending;
    // Blanks have the default style, so they may be filled in as spaces only inside an unstyled
    // run; in a styled run they would take on its look. Unstyled "ab", three blanks and "cd" make
    // one run of seven characters, but nine blanks start a new run.
    bool joins = p && p->style == style && (gap == 0 || (!style && gap <= 8));
    if (joins) {
      p->text.append(gap, ' ');
      p->text += text;
      p->end = c + 1;
    } else {
      b.flush();
      p = RowBuilder::Pending{std::string(text), c, c + 1, style};
    }
    gap = 0;
    ++c;
  }
  b.flush();
  // With keep_empty a blank row still yields an entry, which frame_parts sends as a line with "y"
  // and no "runs".
  if (b.runs.empty() && !keep_empty) return std::nullopt;
  return RowRuns{y, std::move(b.runs)};
}

std::vector<RowRuns> collect_rows(const std::vector<std::pair<std::int32_t, const ViewRow*>>& rows,
                                  std::uint32_t cols, StyleTable& table, bool keep_empty) {
  std::vector<RowRuns> out;
  for (const auto& [y, row] : rows)
    if (auto r = row_runs(y, *row, cols, table, keep_empty)) out.push_back(std::move(*r));
  return out;
}

// Fills parts greedily in row order, splitting a row between runs when it does not fit; the same
// "y" then appears in more than one part. `rows` is taken by value because run objects are moved
// out of it.
std::vector<codec::Json> frame_parts(const std::string& terminal_id, std::uint64_t revision,
                                     const codec::Json& head, std::vector<RowRuns> rows,
                                     const std::vector<codec::Json>& styles) {
  Json skeleton = Json::object();
  skeleton["v"] = 1;
  skeleton["t"] = "terminal.view.frame";
  skeleton["terminal_id"] = terminal_id;
  skeleton["revision"] = revision;
  // 999 reserves three digits for both numbers, as the part count is not known until packing is
  // done.
  skeleton["part"] = 999;
  skeleton["parts"] = 999;
  skeleton["styles"] = Json::array();
  skeleton["lines"] = Json::array();
  const std::size_t skeleton_len = len(skeleton);
  const std::size_t room = kMaxFrame - 24;
  const std::size_t budget = skeleton_len > room ? 0 : room - skeleton_len;

  struct Part {
    Json styles = Json::array();
    Json lines = Json::array();
  };
  std::vector<Part> parts(1);
  // P counts the bytes used in the current part beyond the skeleton. The 8 covers the quoted key
  // "head", its colon and a comma.
  std::size_t P = len(head) + 8;
  std::set<std::uint16_t> sent;
  auto open_next = [&] {
    parts.emplace_back();
    P = 0;
  };
  auto style_object = [&](std::uint16_t id) -> const Json* {
    return id >= 1 && id <= styles.size() ? &styles[id - 1] : nullptr;
  };

  for (auto& row : rows) {
    const std::size_t m = row.runs.size();
    std::size_t k = 0;
    do {
      // Q is the size of the line being built. 28 is enough for its wrapper at the longest "y":
      // {"y":-2147483648,"runs":[]} has 27 characters.
      std::size_t Q = 28;
      Json piece = Json::array();
      std::vector<std::uint16_t> fresh;
      if (m == 0 && P + Q > budget && !parts.back().lines.empty()) open_next();
      while (k < m) {
        auto& run = row.runs[k];
        // A run that does not fit stays in place for the next piece, so work on a copy
        // only when "x" must be added.
        const bool add_x = k > 0 && piece.empty() && !run.object.contains("x");
        Json with_x;
        // The first run of a continued row has no run before it in that line, so its column must
        // be explicit. If runs at columns 0 and 5 are split, the second gets "x" 5.
        if (add_x) {
          with_x = run.object;
          with_x["x"] = run.start;
        }
        Json& obj = add_x ? with_x : run.object;
        std::size_t C = len(obj) + 1;
        bool is_new = run.style && !sent.contains(*run.style) &&
                      std::find(fresh.begin(), fresh.end(), *run.style) == fresh.end();
        if (is_new)
          if (const Json* s = style_object(*run.style)) C += len(*s) + 1;
        // The first run of a part without lines is accepted whatever its size. Otherwise a run
        // larger than the budget would keep opening new parts and the loop would not end.
        if (P + Q + C <= budget || (piece.empty() && parts.back().lines.empty())) {
          piece.push_back(std::move(obj));
          if (is_new) fresh.push_back(*run.style);
          Q += C;
          ++k;
        } else if (!piece.empty()) {
          break;
        } else {
          open_next();
        }
      }
      auto& part = parts.back();
      // A style goes into the part that first uses it and is not repeated later, so a receiver has
      // to keep styles from earlier parts of the frame.
      for (auto id : fresh) {
        sent.insert(id);
        if (const Json* s = style_object(id)) part.styles.push_back(*s);
      }
      Json line = Json::object();
      line["y"] = row.y;
      if (!piece.empty()) line["runs"] = std::move(piece);
      part.lines.push_back(std::move(line));
      P += Q + 1;
      if (k < m) open_next();
    } while (k < m);
  }

  std::vector<Json> out;
  out.reserve(parts.size());
  // Real part numbers are written now, counting from 0. A frame without rows still gives one part,
  // which carries the head.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Json o = Json::object();
    o["terminal_id"] = terminal_id;
    o["revision"] = revision;
    o["part"] = i;
    o["parts"] = parts.size();
    if (i == 0) o["head"] = head;
    if (!parts[i].styles.empty()) o["styles"] = std::move(parts[i].styles);
    if (!parts[i].lines.empty()) o["lines"] = std::move(parts[i].lines);
    out.push_back(std::move(o));
  }
  return out;
}

codec::Json cursor_object(const std::optional<ViewCursor>& cursor) {
  Json o = Json::object();
  // Without a cursor the object describes a hidden block at 0,0; visible is passed as false
  // because ViewCursor defaults to true.
  ViewCursor c = cursor.value_or(ViewCursor{0, 0, CursorShape::Block, false, false});
  o["x"] = c.x;
  o["y"] = c.y;
  o["shape"] = c.shape == CursorShape::Bar         ? "bar"
               : c.shape == CursorShape::Underline ? "underline"
                                                   : "block";
  o["visible"] = c.visible;
  o["blink"] = c.blink;
  return o;
}

codec::Json palette_object(const PaletteInput& palette) {
  Json o = Json::object();
  o["fg"] = color_text(palette.fg);
  o["bg"] = color_text(palette.bg);
  Json colors = Json::array();
  for (const auto& c : palette.colors) colors.push_back(color_text(c));
  o["colors"] = std::move(colors);
  if (palette.cursor) o["cursor"] = color_text(*palette.cursor);
  return o;
}

// Adds up lengths recursively. An object with two members has 3 characters of braces and comma, so
// {"a":1,"b":2} counts 3 + 2 * (3 + 1 + 1) = 13.
std::size_t json_length(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: {
      std::size_t n = j.empty() ? 2 : 1 + j.size();  // braces and commas
      for (auto it = j.begin(); it != j.end(); ++it)
        n += string_length(it.key()) + 1 + json_length(it.value());
      return n;
    }
    case Json::value_t::array: {
      std::size_t n = j.empty() ? 2 : 1 + j.size();
      for (const auto& v : j) n += json_length(v);
      return n;
    }
    case Json::value_t::string:
      return string_length(j.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return j.get<bool>() ? 4 : 5;
    case Json::value_t::null:
      return 4;
    case Json::value_t::number_unsigned:
      return digits(j.get<std::uint64_t>());
    case Json::value_t::number_integer: {
      const auto v = j.get<std::int64_t>();
      // Negating as unsigned keeps the lowest int64_t value from overflowing; the extra 1 is the
      // minus sign.
      return v < 0 ? 1 + digits(0 - static_cast<std::uint64_t>(v))
                   : digits(static_cast<std::uint64_t>(v));
    }
    default:
      return codec::to_compact(j).size();
  }
}

// The lengths are compared first, which also keeps std::equal from reading past the end of b.
bool rows_equal(const ViewRow& a, const ViewRow& b) {
  const std::size_t n = trimmed_len(a);
  return n == trimmed_len(b) &&
         std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

}  // namespace grid
}  // namespace korvik::link
