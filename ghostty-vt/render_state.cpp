/*
 * Copies the engine's render state into snapshots that a view can keep and refresh. An update
 * pulls in the terminal, its palettes and its kitty images; a refresh then walks the rows and
 * rereads those marked dirty, or every row when the snapshot cannot be trusted to match. Reading
 * rows clears the engine's dirty flags, so sequence and source numbers record which snapshot saw
 * them last. Kitty data is shared by pointer and replaced as a whole, not edited in place. Single
 * cells can also be read straight from the terminal, outside this cycle.
 */
#include "ghostty-vt/render_state.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

#include "ghostty-vt/utf8.h"

namespace korvik::ghostty {

namespace {

// The engine writes through an untyped pointer, so T must be the type it stores for `data`. A
// nonzero return becomes nullopt and the caller picks the fallback.
template <class T>
std::optional<T> rs_get(KvtRenderState rs, int data) {
  T value{};
  if (kvt_render_state_get(rs, data, &value) != 0) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> cell_value(GhosttyCell cell, int data) {
  T value{};
  if (kvt_cell_get(cell, data, &value) != 0) return std::nullopt;
  return value;
}

// Kind 1 keeps a palette index in the first byte, kind 2 keeps red, green and blue; any other tag
// leaves the spec at its default. resolve reads the same encoding.
ColorSpec spec_of(const GhosttyStyleColor& c) {
  ColorSpec s;
  if (c.tag == KVT_COLOR_PALETTE) {
    s.kind = 1;
    s.bytes[0] = c.value.palette;
  } else if (c.tag == KVT_COLOR_RGB) {
    s.kind = 2;
    s.bytes[0] = c.value.rgb.r;
    s.bytes[1] = c.value.rgb.g;
    s.bytes[2] = c.value.rgb.b;
  }
  return s;
}

std::uint8_t width_kind(std::optional<GhosttyCell> raw) {
  if (!raw) return 0;
  const std::uint32_t w = cell_value<std::uint32_t>(*raw, KVT_CELL_WIDE).value_or(0);
  return w > 3 ? 0 : static_cast<std::uint8_t>(w);
}

void apply_cell_background(SnapshotCell& cell, GhosttyCell raw, std::uint32_t kind);

// Flags and colour specs of the style; the background spec comes from the cell itself
// when it holds only a background.
void apply_style(SnapshotCell& cell, const std::optional<GhosttyStyle>& style,
                 std::optional<GhosttyCell> raw) {
  if (!style) return;
  cell.bold = style->bold;
  cell.faint = style->faint;
  cell.italic = style->italic;
  cell.underline = style->underline != 0;
  cell.strikethrough = style->strikethrough;
  cell.inverse = style->inverse;
  cell.blink = style->blink;
  cell.invisible = style->invisible;
  // Underlines 1 to 5 become 0 to 4, so 3 is stored as 2; no underline and unknown values become
  // 5.
  cell.underline_style = style->underline >= 1 && style->underline <= 5
                             ? static_cast<std::uint8_t>(style->underline - 1)
                             : 5;
  cell.fg_spec = spec_of(style->fg_color);
  cell.bg_spec = spec_of(style->bg_color);
  // Must follow the assignment of bg_spec above, since the cell's own colour replaces the one from
  // the style.
  if (raw)
    apply_cell_background(cell, *raw,
                          cell_value<std::uint32_t>(*raw, KVT_CELL_CONTENT_KIND).value_or(0));
}

// A cell that holds only a background carries its own colour.
void apply_cell_background(SnapshotCell& cell, GhosttyCell raw, std::uint32_t kind) {
  // Content kind 2 holds a palette index and kind 3 an RGB value. Other kinds, or a failed read,
  // leave the spec as it was.
  if (kind == 2) {
    if (auto idx = cell_value<std::uint8_t>(raw, KVT_CELL_PALETTE))
      cell.bg_spec = ColorSpec{1, {*idx, 0, 0}};
  } else if (kind == 3) {
    if (auto rgb = cell_value<GhosttyColorRgb>(raw, KVT_CELL_RGB))
      cell.bg_spec = ColorSpec{2, {rgb->r, rgb->g, rgb->b}};
  }
}

// Copies field by field because the target's text and width belong to its own cell; the resolved
// fg and bg are set by the caller.
void copy_style(const SnapshotCell& from, SnapshotCell& to) {
  to.bold = from.bold;
  to.faint = from.faint;
  to.italic = from.italic;
  to.underline = from.underline;
  to.strikethrough = from.strikethrough;
  to.inverse = from.inverse;
  to.blink = from.blink;
  to.invisible = from.invisible;
  to.underline_style = from.underline_style;
  to.fg_spec = from.fg_spec;
  to.bg_spec = from.bg_spec;
}

std::string text_of(std::span<const std::uint32_t> codepoints) {
  std::string text;
  for (std::uint32_t cp : codepoints) utf8::append_scalar(text, cp);
  return text;
}

std::optional<GhosttyColorRgb> resolve(const ColorSpec& spec, const Palette& palette) {
  if (spec.kind == 1) return palette[spec.bytes[0]];
  if (spec.kind == 2) return GhosttyColorRgb{spec.bytes[0], spec.bytes[1], spec.bytes[2]};
  return std::nullopt;
}

}  // namespace

// Each handle is given to rs as soon as it exists, so an early return frees those already made.
VtResult<RenderState> RenderState::create() {
  RenderState rs;
  KvtRenderState h = nullptr;
  if (auto r = check(kvt_render_state_new(nullptr, &h)); !r) return std::unexpected(r.error());
  rs.handle_.reset(h);
  KvtRowIterator it = nullptr;
  if (auto r = check(kvt_row_iterator_new(nullptr, &it)); !r) return std::unexpected(r.error());
  rs.row_iterator_.reset(it);
  KvtRowCells rc = nullptr;
  if (auto r = check(kvt_row_cells_new(nullptr, &rc)); !r) return std::unexpected(r.error());
  rs.row_cells_.reset(rc);
  // Numbers start at 1 and differ for each state created in the process, which lets
  // refresh_snapshot tell a snapshot filled by another RenderState.
  static std::atomic<std::uint64_t> sources{0};
  rs.source_ = ++sources;
  return rs;
}

VtResult<void> RenderState::update(Terminal& terminal) {
  if (auto r = check(kvt_render_state_update(handle_.get(), terminal.raw())); !r) return r;
  auto palette = terminal.read_palette(KVT_DATA_PALETTE);
  if (!palette) return std::unexpected(palette.error());
  auto defaults = terminal.read_palette(KVT_DATA_DEFAULT_PALETTE);
  if (!defaults) return std::unexpected(defaults.error());
  // Stored only after both reads succeed, so a failure does not leave one new palette beside an
  // old one.
  palette_ = *palette;
  default_palette_ = *defaults;
  // The first fill and a change of terminal ask for the images regardless of what was seen before.
  // When the answer is not a Current, the kitty data already held stays in use.
  const bool force = !kitty_filled_ || kitty_terminal_ != terminal.id();
  auto kitty = kitty::render_update(terminal, force);
  if (!kitty) return std::unexpected(kitty.error());
  if (auto* current = std::get_if<kitty::Current>(&*kitty))
    refresh_kitty(terminal.id(), std::move(*current));
  return {};
}

void RenderState::refresh_kitty(std::uint64_t terminal_id, kitty::Current current) {
  const bool same = kitty_filled_ && kitty_terminal_ == terminal_id;
  // Works on a copy: snapshots taken earlier may share the old object and must not see it change.
  // The copy also carries the running counters forward.
  auto changes = std::make_shared<KittyChanges>(*kitty_changes_);
  changes->removed.clear();
  changes->changed.clear();
  std::vector<std::pair<std::uint32_t, std::uint64_t>> index;
  index.reserve(current.images.size());
  for (const KittyImage& image : current.images) index.emplace_back(image.id, image.stamp);

  // Merges two lists that must both be in ascending id order. With old ids 1, 3, 5 and new ids 3,
  // 4, where 3 kept its stamp, 1 and 5 go to removed and 4 to changed. `old` points into the
  // current kitty_changes_, so that pointer may be replaced only after the merge.
  const auto& old = kitty_changes_->index;
  std::size_t i = 0, j = 0;
  while (i < old.size() || j < index.size()) {
    if (j == index.size() || (i < old.size() && old[i].first < index[j].first)) {
      changes->removed.push_back(old[i++].first);
    } else if (i == old.size() || index[j].first < old[i].first) {
      changes->changed.push_back(index[j++].first);
    } else {
      // Equal ids with equal stamps count as unchanged only within one terminal; after a switch,
      // each image of the new terminal is reported as changed.
      if (!same || old[i].second != index[j].second) changes->changed.push_back(index[j].first);
      ++i;
      ++j;
    }
  }
  const bool placements_changed = !same || current.placements != kitty_current_->placements;
  changes->index = std::move(index);
  // Wraps to 1 instead of 0, so the count after a refresh is never 0.
  changes->updates =
      changes->updates == std::numeric_limits<std::uint64_t>::max() ? 1 : changes->updates + 1;
  if (!changes->removed.empty() || !changes->changed.empty()) ++changes->image_changes;
  if (placements_changed) ++changes->placement_changes;

  kitty_changes_ = std::move(changes);
  kitty_current_ = std::make_shared<const KittyCurrent>(
      KittyCurrent{std::move(current.images), std::move(current.placements)});
  kitty_terminal_ = terminal_id;
  kitty_filled_ = true;
}

namespace detail {

// Refills `out` in place: it grows as runs arrive and is cut to the row's length at the end, so
// cells from the last read are reused. That is why each field of a cell is set or cleared below,
// even when it is empty.
void read_row_cells(KvtRowCells rc, std::vector<SnapshotCell>& out,
                    std::vector<std::uint32_t>& scratch) {
  std::size_t n = 0;
  // The engine hands the row over in runs of one style: flags, colour specs and resolved
  // colours are read once a run, with the cursor on its last cell.
  std::array<KvtRowCell, 64> parts;
  std::size_t got = 0;
  SnapshotCell styled;
  while (kvt_row_cells_next_run(rc, parts.data(), parts.size(), &got) == 0 && got > 0) {
    styled = SnapshotCell{};
    GhosttyStyle style{};
    style.size = sizeof style;
    const bool run_styled = kvt_row_cells_get(rc, KVT_RC_STYLE, &style) == 0;
    // No raw cell is passed, because background-only cells in one run may each carry their own
    // colour; that is applied per cell further down.
    if (run_styled) apply_style(styled, style, std::nullopt);
    if (GhosttyColorRgb c{}; kvt_row_cells_get(rc, KVT_RC_FG, &c) == 0) styled.fg = c;
    if (GhosttyColorRgb c{}; kvt_row_cells_get(rc, KVT_RC_BG, &c) == 0) styled.bg = c;
    if (out.size() < n + got) out.resize(n + got);
    for (std::size_t i = 0; i < got; ++i) {
      const KvtRowCell& part = parts[i];
      SnapshotCell& cell = out[n++];
      cell.wide = part.wide;
      cell.text.clear();
      if (part.content_kind == 0) {
        // A single code point, or none for an empty cell.
        if (part.codepoint < 0x80) {
          if (part.codepoint) cell.text.push_back(static_cast<char>(part.codepoint));
        } else {
          utf8::append_scalar(cell.text, part.codepoint);
        }
      } else if (std::uint32_t len = 0; part.content_kind == 1 &&
                                        kvt_row_cells_get(rc, KVT_RC_GRAPHEME_LEN, &len) == 0 &&
                                        len > 0) {
        // Only a run's last cell is a grapheme, so the cursor is on it.
        scratch.assign(len, 0);
        if (kvt_row_cells_get(rc, KVT_RC_GRAPHEMES, scratch.data()) == 0)
          cell.text = text_of(scratch);
      }
      copy_style(styled, cell);
      // Kinds 2 and 3 are cells holding only a background. This comes after copy_style, which
      // would otherwise overwrite their colour spec.
      if (run_styled && part.content_kind >= 2)
        apply_cell_background(cell, part.raw, part.content_kind);
      cell.fg = styled.fg;
      cell.bg = styled.bg;
    }
  }
  out.resize(n);
}

}  // namespace detail

// Calls `wants` for each row from the top and `read` right after it for the rows it accepts. The
// row's dirty flag is cleared in either case, so a caller that declines a dirty row will not see
// it marked again until it changes.
template <class Wants, class Read>
VtResult<void> RenderState::each_row(Wants&& wants, Read&& read) {
  KvtRowIterator it = row_iterator_.get();
  if (auto r = check(kvt_render_state_get(handle_.get(), KVT_RS_ROW_ITERATOR, &it)); !r) return r;
  std::uint16_t index = 0;
  while (kvt_row_iterator_next(it)) {
    bool dirty = false;
    if (kvt_row_iterator_get(it, KVT_ROW_DIRTY, &dirty) != 0) dirty = false;
    if (wants(index, dirty)) {
      KvtRowCells rc = row_cells_.get();
      if (auto r = check(kvt_row_iterator_get(it, KVT_ROW_CELLS, &rc)); !r) return r;
      read(index, rc);
    }
    // Cleared after the read, so a row whose cells could not be fetched stays dirty. Rows before
    // it have already lost their flags, which is why a failed refresh must start over.
    if (dirty) {
      const bool clear = false;
      kvt_row_iterator_set(it, KVT_ROW_DIRTY_CLEAR, &clear);
    }
    ++index;
  }
  return {};
}

VtResult<void> RenderState::snapshot_header(ScreenSnapshot& snap) {
  KvtRenderState rs = handle_.get();
  const std::uint32_t dirty = rs_get<std::uint32_t>(rs, KVT_RS_DIRTY).value_or(0);
  // 1 and 2 are kept, anything else becomes 0; refresh_snapshot takes 2 to mean that the whole
  // screen must be read.
  snap.dirty = dirty == 1 || dirty == 2 ? static_cast<std::uint8_t>(dirty) : 0;
  snap.cols = rs_get<std::uint16_t>(rs, KVT_RS_COLS).value_or(0);
  snap.rows = rs_get<std::uint16_t>(rs, KVT_RS_ROWS).value_or(0);

  std::uint32_t style = 0;
  // Failing to read the cursor style or blink fails the whole header, while the other values fall
  // back to defaults.
  if (auto r = check(kvt_render_state_get(rs, KVT_RS_CURSOR_STYLE, &style)); !r) return r;
  bool blink = false;
  if (auto r = check(kvt_render_state_get(rs, KVT_RS_CURSOR_BLINK, &blink)); !r) return r;
  snap.cursor_style = style > 3 ? 1 : static_cast<std::uint8_t>(style);
  snap.cursor_blink = blink;
  snap.cursor.reset();
  // The snapshot has a cursor only if it is visible, inside the viewport and both coordinates can
  // be read.
  if (rs_get<bool>(rs, KVT_RS_CURSOR_VISIBLE).value_or(false) &&
      rs_get<bool>(rs, KVT_RS_CURSOR_IN_VIEWPORT).value_or(false)) {
    auto x = rs_get<std::uint16_t>(rs, KVT_RS_CURSOR_X);
    auto y = rs_get<std::uint16_t>(rs, KVT_RS_CURSOR_Y);
    if (x && y) snap.cursor = SnapshotCursor{*x, *y, snap.cursor_style, blink};
  }
  snap.cursor_color.reset();
  if (rs_get<bool>(rs, KVT_RS_CURSOR_COLOR_SET).value_or(false))
    snap.cursor_color = rs_get<GhosttyColorRgb>(rs, KVT_RS_CURSOR_COLOR);
  snap.background = rs_get<GhosttyColorRgb>(rs, KVT_RS_BG).value_or(GhosttyColorRgb{0, 0, 0});
  snap.foreground = rs_get<GhosttyColorRgb>(rs, KVT_RS_FG).value_or(GhosttyColorRgb{255, 255, 255});
  return {};
}

VtResult<ScreenSnapshot> RenderState::screen_snapshot() {
  ScreenSnapshot snap;
  if (auto r = refresh_snapshot(snap); !r) return std::unexpected(r.error());
  return snap;
}

VtResult<void> RenderState::refresh_snapshot(ScreenSnapshot& snap) {
  // Saved before snapshot_header overwrites them, to notice a resize.
  const std::uint16_t old_cols = snap.cols, old_rows = snap.rows;
  const bool kept = snap.seq != 0;
  // Rows that are not dirty may be skipped only if this snapshot was the last one filled from this
  // state and nothing else has read the rows since. If A is filled as 5 and B as 6, B consumed the
  // dirty flags, so A no longer matches and is read whole.
  const bool ours = snap.source == source_ && snap.seq != 0 && snap.seq == snapshot_seq_ &&
                    !rows_read_elsewhere_ && snap.cells.size() == old_rows;
  if (auto r = snapshot_header(snap); !r) return r;
  const bool all = !ours || snap.dirty == 2 || snap.cols != old_cols || snap.rows != old_rows;
  snap.dirty_rows.clear();
  std::size_t count = 0;
  auto rows = each_row(
      [&](std::uint16_t index, bool row_dirty) {
        if (row_dirty) snap.dirty_rows.push_back(index);
        // Rows are added as they come, and `count` is already one past the current row when the
        // read callback runs, hence count - 1 there.
        if (count == snap.cells.size()) snap.cells.emplace_back();
        ++count;
        return all || row_dirty;
      },
      [&](std::uint16_t, KvtRowCells rc) { read_row(rc, snap.cells[count - 1]); });
  if (!rows) {
    snap.seq = 0;  // half refreshed: the next refresh reads everything
    return rows;
  }
  snap.cells.resize(count);
  // A kept snapshot read whole may differ anywhere from what its holder saw last.
  if (all && kept) snap.dirty = 2;
  if (snap.dirty == 2) {
    snap.dirty_rows.clear();
    for (std::size_t i = 0; i < snap.cells.size(); ++i)
      snap.dirty_rows.push_back(static_cast<std::uint16_t>(i));
  }
  // The state-wide dirty mark is reset only after a complete pass, so a failed refresh leaves it
  // set.
  const bool clear = false;
  kvt_render_state_set(handle_.get(), KVT_RS_DIRTY_CLEAR, &clear);
  rows_read_elsewhere_ = false;
  snap.seq = ++snapshot_seq_;
  snap.source = source_;
  snap.kitty = kitty_current_;
  snap.kitty_changes = kitty_changes_;
  return {};
}

VtResult<std::vector<std::string>> RenderState::row_texts() {
  std::vector<std::string> texts;
  auto every = [](std::uint16_t, bool) { return true; };
  auto rows = each_row(every, [&](std::uint16_t, KvtRowCells rc) {
    read_row(rc, cell_cache_);
    std::string text;
    // An empty cell becomes a space to keep later text in its column; trailing blanks are then
    // trimmed.
    for (const SnapshotCell& c : cell_cache_) text += c.text.empty() ? std::string(" ") : c.text;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    texts.push_back(std::move(text));
  });
  // The pass above cleared dirty flags that no snapshot saw, so the next refresh must read every
  // row. This is set on failure too, since some flags may be gone by then.
  rows_read_elsewhere_ = true;
  if (!rows) return std::unexpected(rows.error());
  return texts;
}

VtResult<SnapshotCell> Terminal::cell_at(const GhosttyGridRef& ref, const Palette& palette,
                                         std::vector<std::uint32_t>& scratch) const {
  if (!raw()) return std::unexpected(VtError::invalid_value());
  GhosttyCell value = 0;
  if (auto r = check(kvt_grid_ref_cell(raw(), &ref, &value)); !r) return std::unexpected(r.error());
  SnapshotCell cell;
  cell.wide = width_kind(value);
  if (scratch.size() < 8) scratch.resize(8);
  std::size_t len = 0;
  int rc = kvt_grid_ref_graphemes(raw(), &ref, scratch.data(), scratch.size(), &len);
  // This code means the buffer was too small and `len` holds the size needed, so the read is
  // repeated once with that size. The caller's scratch keeps the larger size for later cells.
  if (rc == -3) {
    scratch.resize(len);
    rc = kvt_grid_ref_graphemes(raw(), &ref, scratch.data(), scratch.size(), &len);
  }
  if (rc != 0) return std::unexpected(VtError::from_code(rc));
  cell.text = text_of(std::span(scratch.data(), std::min(len, scratch.size())));
  std::optional<GhosttyStyle> style;
  if (GhosttyStyle s{}; (s.size = sizeof s, kvt_grid_ref_style(raw(), &ref, &s) == 0)) style = s;
  apply_style(cell, style, value);
  // Colours are resolved against the palette passed in, not one the engine holds. A spec that is
  // neither palette nor RGB gives no colour, which leaves the default to the caller.
  cell.fg = resolve(cell.fg_spec, palette);
  cell.bg = resolve(cell.bg_spec, palette);
  return cell;
}

// Turns the pin into a grid reference and reads through the overload above; `size` must be set
// before the engine fills the struct.
VtResult<SnapshotCell> Terminal::cell_at(KvtPin pin, const Palette& palette,
                                         std::vector<std::uint32_t>& scratch) const {
  GhosttyGridRef ref{};
  ref.size = sizeof ref;
  if (auto r = check(kvt_pin_ref(pin, &ref)); !r) return std::unexpected(r.error());
  return cell_at(ref, palette, scratch);
}

}  // namespace korvik::ghostty
