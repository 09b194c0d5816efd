// Screen replay (the byte stream a mirror starts from) and the history export.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "ghostty-vt/render_state.h"
#include "ghostty-vt/terminal.h"
#include "ghostty-vt/utf8.h"
#include "platform/codec/base64.h"

namespace korvik::ghostty {

namespace {

using Bytes = std::vector<std::uint8_t>;

// A multiple of 3, so each full chunk encodes to exactly 4096 base64 characters with no padding;
// only the last chunk can end in padding, and transmission_size can count the data as one run.
constexpr std::size_t kChunkData = 3072;

void put(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void put(Bytes& out, std::span<const std::uint8_t> s) { out.insert(out.end(), s.begin(), s.end()); }

// Row and column count from 1 in this sequence, so callers holding zero-based positions add 1.
std::string cursor_position(std::uint64_t row, std::uint64_t col) {
  return fmt::format("\x1b[{};{}H", row, col);
}

// T has to be the type the engine writes for `data`, since only an address is passed. A failed
// read gives none, and each caller picks its own fallback.
template <class T>
std::optional<T> term_get(KvtTerminal t, int data) {
  T value{};
  if (kvt_terminal_get(t, data, &value) != 0) return std::nullopt;
  return value;
}

// Clamps instead of wrapping. A sum overflows only when both operands have the same sign, so the
// sign of b alone tells which end was passed.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return r;
}
// A difference overflows only when the signs differ, so a negative b means the result ran past the
// maximum.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return r;
}
std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  return r;
}

// Where the placements sit, in screen rows. ReplayBuilder ends a chunk at these rows, so that a
// placement can be inserted right after the text of its row.
struct Anchors {
  // Both ends are inclusive, and ranges that overlap or touch are joined: 3..5 and 6..9 become
  // 3..9.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // merged, sorted
  std::set<std::uint64_t> rows;

  bool in_range(std::uint64_t row) const {
    for (const auto& [a, b] : ranges)
      if (row >= a && row <= b) return true;
    return false;
  }
};

struct ReplayImage {
  KittyImage image;
  std::vector<KittyPlacement> placements;
  std::uint64_t transmission_size = 0;
};

// Rows carries encoded screen rows with their offsets. Reset is the fallback when no rows can be
// sent: its bytes hold at most a full reset, and it has no offsets.
enum class RowsKind { Rows, Reset };

struct ReplayRows {
  RowsKind kind = RowsKind::Reset;
  std::uint64_t first_row = 0;
  std::uint64_t last_row = 0;
  Bytes bytes;
  // For a row that can take placements, the position in `bytes` just after its text and before the
  // line break that follows. Offsets rise with the row keys, which lets replay copy the bytes in
  // one forward walk.
  std::map<std::uint64_t, std::size_t> anchor_offsets;
};

// `more` is a single digit either way, so the header's length does not depend on it and
// transmission_size can measure it with 0.
std::string first_chunk_header(const KittyImage& image, int more) {
  return fmt::format("\x1b_Ga=t,t=d,f={},i={},s={},v={},q=2,m={};",
                     image.format == KittyFormat::Rgb ? 24 : 32, image.id, image.width,
                     image.height, more);
}

// Exact length of an image's transmission, or none when it overflows.
std::optional<std::uint64_t> transmission_size(const KittyImage& image) {
  const std::uint64_t n = image.length;
  if (n == 0) return 0;
  // Rounds up: 7000 bytes need (7000 + 3071) / 3072 = 3 chunks.
  const std::uint64_t chunks = (n + kChunkData - 1) / kChunkData;
  std::uint64_t size = first_chunk_header(image, 0).size();
  std::uint64_t b64 = 0, further = 0;
  // Base64 writes 4 characters for each started group of 3 bytes: 7000 bytes make 2334 groups and
  // 9336 characters.
  if (__builtin_mul_overflow((n + 2) / 3, std::uint64_t{4}, &b64)) return std::nullopt;
  // 13 is the framing of a later chunk: 11 bytes of header as written by write_transmission plus
  // the 2-byte terminator. The first chunk's terminator is the 2 added below. Changing either
  // format string means changing these numbers.
  if (__builtin_mul_overflow(chunks - 1, std::uint64_t{13}, &further)) return std::nullopt;
  if (__builtin_add_overflow(size, b64, &size) || __builtin_add_overflow(size, further, &size) ||
      __builtin_add_overflow(size, std::uint64_t{2}, &size))
    return std::nullopt;
  return size;
}

// Needs image.data to be set. Reads no further than the shorter of the stated length and the data
// held, and writes nothing when that is zero.
void write_transmission(Bytes& out, const KittyImage& image) {
  const std::vector<std::uint8_t>& data = *image.data;
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(image.length, data.size()));
  for (std::size_t pos = 0; pos < n; pos += kChunkData) {
    const std::size_t len = std::min(kChunkData, n - pos);
    // m=1 makes the receiver keep collecting; the image is complete only with the chunk that says
    // m=0.
    const int more = pos + len < n ? 1 : 0;
    if (pos == 0)
      put(out, first_chunk_header(image, more));
    else
      put(out, fmt::format("\x1b_Gq=2,m={};", more));
    const std::string b64 = codec::base64_encode(std::span(data.data() + pos, len));
    if (b64.size() > 4096) std::abort();  // a 3:4-sized replay buffer must fit base64 output
    put(out, b64);
    put(out, "\x1b\\");
  }
}

// Pixels per cell and the height of the screen. No field may be 0: placement_sequence divides by
// the cell size and subtracts 1 from screen_rows.
struct CellSize {
  std::int64_t width = 1;
  std::int64_t height = 1;
  std::uint16_t screen_rows = 1;
};

// c and r are left out when 0, so the receiver works out that side of the size itself. C=1 keeps
// the cursor where it is, and q=2 silences replies, which nobody replaying a stream would expect.
std::string placement_command(std::uint32_t image_id, const KittyPlacement& p, std::uint64_t x,
                              std::uint64_t y, std::uint64_t w, std::uint64_t h, std::uint64_t X,
                              std::uint64_t Y, std::uint64_t cols, std::uint64_t rows) {
  std::string s = fmt::format("\x1b_Ga=p,i={},p={},x={},y={},w={},h={},X={},Y={}", image_id,
                              p.id_flag ? 0u : p.placement_id, x, y, w, h, X, Y);
  if (cols != 0) s += fmt::format(",c={}", cols);
  if (rows != 0) s += fmt::format(",r={}", rows);
  s += fmt::format(",z={},C=1,q=2;\x1b\\", p.z);
  return s;
}

// The placement sequence for rows starting at `first`, or none when it is skipped.
std::optional<std::string> placement_sequence(std::uint32_t image_id, const KittyPlacement& p,
                                              std::uint64_t first, const CellSize& cell) {
  // Besides skipping empty placements, this keeps the divisions by the pixel and source sizes
  // further down away from zero.
  if (p.source_width == 0 || p.source_height == 0 || p.pixel_width == 0 || p.pixel_height == 0)
    return std::nullopt;
  if (p.anchor_row >= first) {
    const std::uint64_t row =
        std::min<std::uint64_t>(p.anchor_row - first, cell.screen_rows - 1u) + 1;
    return cursor_position(row, std::uint64_t{p.anchor_col} + 1) +
           placement_command(image_id, p, p.source_x, p.source_y, p.source_width, p.source_height,
                             p.x_offset, p.y_offset, p.columns, p.rows);
  }
  // Cut at the top: keep the visible part of the image, whole cells only where the
  // placement was sized in cells.
  const std::int64_t cw = cell.width, ch = cell.height;
  const std::int64_t r = p.anchor_row, c = p.anchor_col, X0 = p.x_offset, Y0 = p.y_offset;
  const std::int64_t sy = p.source_y, sw = p.source_width, sh = p.source_height;
  const std::int64_t W = p.pixel_width, H = p.pixel_height, C = p.columns, R = p.rows;
  const std::int64_t F = static_cast<std::int64_t>(first);
  // The image's top edge in pixels, measured from the top of row `first`. Anchor 98, first 100,
  // cell height 20 and offset 5 give 5 - 40 = -35. With a pixel height of 100, t is then 0 and v,
  // the visible height, is 65.
  const std::int64_t top = sat_add(Y0, sat_mul(sat_sub(r, F), ch));
  const std::int64_t t = std::max<std::int64_t>(top, 0);
  std::int64_t v = sat_sub(sat_add(top, H), t);
  if (v <= 0) return std::nullopt;
  // A width given in columns must stay a whole number of cells, so the remainder is dropped. The
  // next line does the same for the height: 65 visible pixels become 60 with cells of 20.
  const std::int64_t Wc = C != 0 ? W - (W % cw) : W;
  if (R != 0) v -= v % ch;
  if (Wc == 0 || v == 0) return std::nullopt;
  // Narrows the source in the same proportion as the displayed width, so that the horizontal scale
  // stays the same.
  std::int64_t sw2 = std::min(sw, sat_mul(Wc, sw) / W);
  const std::int64_t cut = sat_sub(t, top), cut_end = sat_sub(sat_add(t, v), top);
  constexpr std::int64_t kU32 = 0xFFFFFFFFll;
  // The cut must fit in 32 bits; a placement beyond that is skipped.
  if (cut < 0 || cut > kU32 || cut_end < 0 || cut_end > kU32) return std::nullopt;
  // Both ends of the visible strip are mapped from displayed pixels to source pixels. With a cut
  // from 35 to 95 in a height of 100 and 200 source rows, s0 is 70 and s1 is 190, leaving 120
  // source rows.
  const std::int64_t s0 = std::min(sh, sat_mul(cut, sh) / H),
                     s1 = std::min(sh, sat_mul(cut_end, sh) / H);
  const std::int64_t sy2 = std::min(sat_add(sy, s0), kU32);
  std::int64_t sh2 = s1 - s0;
  if (sw2 == 0 || s1 <= s0) return std::nullopt;
  const std::int64_t C2 = C != 0 ? Wc / cw : 0, R2 = R != 0 ? v / ch : 0;
  if ((C != 0 && C2 == 0) || (R != 0 && R2 == 0)) return std::nullopt;
  // Binary search for the largest k in 1..hi that fits, or 0 when none does. It relies on `fits`
  // staying false once it turns false. The midpoint rounds up, since otherwise lo would never
  // advance when hi is lo + 1.
  const auto largest = [](std::int64_t hi, auto fits) {
    std::int64_t lo = 0;
    while (lo < hi) {
      const std::int64_t mid = lo + (hi - lo + 1) / 2;
      if (fits(mid))
        lo = mid;
      else
        hi = mid - 1;
    }
    return lo;
  };
  // With only columns given, the receiver derives the height from the source's proportions,
  // rounded. This picks the most source rows whose derived height stays within v: with C2 10, cw
  // 10, sw2 200 and v 60, 120 rows give 60 and 121 would give 61.
  if (C != 0 && R == 0) {
    sh2 = largest(sh2, [&](std::int64_t k) {
      return sat_add(sat_mul(sat_mul(k, C2), cw), sw2 / 2) / sw2 <= v;
    });
  } else if (C == 0 && R != 0) {
    const std::int64_t sh_fixed = sh2;
    // The mirrored case: only rows are given, so the width is derived, and the source width is
    // reduced until it stays within Wc.
    sw2 = largest(sw2, [&](std::int64_t k) {
      return sat_add(sat_mul(sat_mul(k, R2), ch), sh_fixed / 2) / sh_fixed <= Wc;
    });
  } else if (C == 0 && R == 0) {
    // With neither given, one source pixel covers one screen pixel, so the source is simply
    // limited to the visible pixels.
    sw2 = std::min(sw2, Wc);
    sh2 = std::min(sh2, v);
  }
  if (sw2 == 0 || sh2 == 0) return std::nullopt;
  // The left edge in pixels, split again into a cell and an offset inside it. Column 4, cell width
  // 10 and offset 13 give 53, which is sent as column 6 with X=3.
  const std::int64_t px = sat_add(X0, sat_mul(c, cw));
  if (px > kU32 || top > kU32) return std::nullopt;
  return cursor_position(static_cast<std::uint64_t>(t / ch + 1),
                         static_cast<std::uint64_t>(px / cw + 1)) +
         placement_command(image_id, p, p.source_x, static_cast<std::uint64_t>(sy2),
                           static_cast<std::uint64_t>(sw2), static_cast<std::uint64_t>(sh2),
                           static_cast<std::uint64_t>(px % cw), static_cast<std::uint64_t>(t % ch),
                           static_cast<std::uint64_t>(C2), static_cast<std::uint64_t>(R2));
}

struct ImagePlan {
  std::vector<std::size_t> chosen;  // indexes into the images, in image order
  // Transmissions and placement sequences of the chosen images together.
  std::uint64_t bytes = 0;
  std::map<std::uint64_t, std::vector<std::string>> sequences;  // row key -> placements
};

// Which images fit in `budget` with the rows chosen; the dry run takes priority images
// only and transmits nothing.
ImagePlan plan_images(const std::vector<ReplayImage>& images, const ReplayRows& rows,
                      const CellSize& cell, std::uint64_t budget, bool dry_run) {
  struct Candidate {
    std::uint64_t size = 0;
    bool priority = false;
    std::vector<std::pair<std::uint64_t, std::string>> sequences;
  };
  std::vector<Candidate> candidates(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    Candidate& cand = candidates[i];
    cand.size = images[i].transmission_size;
    // A reset has no rows to hang placements on, so its images are candidates for transmission
    // alone.
    if (rows.kind != RowsKind::Rows) continue;
    for (const KittyPlacement& p : images[i].placements) {
      const std::uint64_t first = p.anchor_row;
      const std::uint64_t last = first + std::max<std::uint32_t>(1, p.grid_rows) - 1;
      // Both ranges are inclusive. A placement anchored at 90 with 12 grid rows covers 90..101 and
      // still counts when the rows start at 100.
      if (last < rows.first_row || first > rows.last_row) continue;
      auto seq = placement_sequence(images[i].image.id, p, rows.first_row, cell);
      if (!seq) continue;
      cand.size += seq->size();
      // One visible placement within the rows is enough to give its image priority.
      cand.priority = cand.priority || p.visible;
      // A placement cut at the top is filed under the first row. ReplayBuilder::encode records an
      // offset for that row whenever a placement's range covers it, so the key is found when
      // replay merges the two.
      cand.sequences.emplace_back(std::max<std::uint64_t>(first, rows.first_row), std::move(*seq));
    }
  }
  ImagePlan plan;
  std::vector<bool> taken(images.size(), false);
  // Priority images go first and the others share what is left. An image that does not fit is
  // passed over, not a stopping point: with a budget of 100, sizes 80, 50 and 15 yield the first
  // and the third.
  for (int pass = 0; pass < (dry_run ? 1 : 2); ++pass) {
    for (std::size_t i = 0; i < images.size(); ++i) {
      if (taken[i] || candidates[i].priority != (pass == 0)) continue;
      // An image is taken together with its placements or not at all, so no placement is sent for
      // an image that was left out.
      if (plan.bytes + candidates[i].size > budget) continue;
      plan.bytes += candidates[i].size;
      taken[i] = true;
    }
  }
  // Collected in a separate walk so that the output follows image order, not the order in which
  // the passes took them.
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (!taken[i]) continue;
    plan.chosen.push_back(i);
    for (auto& [row, seq] : candidates[i].sequences) plan.sequences[row].push_back(std::move(seq));
  }
  return plan;
}

}  // namespace

// Everything the replay needs from one terminal, read once.
class ReplayBuilder {
 public:
  // `visible_anchor`: the smallest anchor row of a placement at least partly visible.
  ReplayBuilder(const Terminal& terminal, Anchors anchors,
                std::optional<std::uint64_t> visible_anchor)
      : t_(terminal),
        raw_(terminal.raw()),
        anchors_(std::move(anchors)),
        visible_anchor_(visible_anchor) {}

  // Encodes rows first..last within budget: none when they do not fit.
  VtResult<std::optional<ReplayRows>> encode(std::uint64_t first, std::uint64_t last,
                                             std::uint64_t budget) const;
  // Picks how many of the last rows to send, aiming for as many as the budget allows. Gives a
  // reset when even the rows that must be shown do not fit.
  VtResult<ReplayRows> choose(std::uint64_t budget) const;

 private:
  VtResult<Bytes> cursor_sequence() const;
  VtResult<std::optional<Bytes>> format_rows(std::uint64_t from, std::uint64_t to, bool first_chunk,
                                             bool last_chunk, bool unwrap,
                                             std::uint64_t budget_left) const;

  // Borrowed along with raw_: the terminal must outlive the builder and stay unchanged while it is
  // used, since each encode reads it again.
  const Terminal& t_;
  KvtTerminal raw_;
  Anchors anchors_;
  std::optional<std::uint64_t> visible_anchor_;
};

// Puts the cursor where the terminal has it, including the state after printing in the last
// column, when the next character will wrap. Moving the cursor cannot produce that state, so the
// cell under the cursor is printed again. An unreadable position gives an empty sequence.
VtResult<Bytes> ReplayBuilder::cursor_sequence() const {
  Bytes out;
  auto x = term_get<std::uint16_t>(raw_, KVT_DATA_CURSOR_X);
  auto y = term_get<std::uint16_t>(raw_, KVT_DATA_CURSOR_Y);
  if (!x || !y) return out;
  // In origin mode, positions count from the scrolling region, so the absolute moves here would
  // land on the wrong line and are left out.
  const bool origin = t_.mode(6);
  const bool pending_wrap = term_get<bool>(raw_, KVT_DATA_PENDING_WRAP).value_or(false);
  if (!pending_wrap) {
    if (!origin) put(out, cursor_position(*y + 1u, *x + 1u));
    return out;
  }
  GhosttyGridRef ref{};
  ref.size = sizeof ref;
  if (auto r = check(kvt_terminal_grid_ref(raw_, {KVT_POINT_ACTIVE, {*x, *y}}, &ref)); !r)
    return std::unexpected(r.error());
  auto palette = t_.read_palette(KVT_DATA_PALETTE);
  if (!palette) return std::unexpected(palette.error());
  std::vector<std::uint32_t> scratch;
  auto cell = t_.cell_at(ref, *palette, scratch);
  if (!cell) return std::unexpected(cell.error());
  std::uint16_t h = *x;
  // The cursor is on the second half of a wide character, which can only be printed from its first
  // half, one column to the left.
  if (cell->wide == 2) {
    if (*x == 0) return std::unexpected(VtError::invalid_value());
    h = static_cast<std::uint16_t>(*x - 1);
  }
  if (origin) {
    // A relative move works whatever the origin mode is.
    if (h < *x) put(out, fmt::format("\x1b[{}D", *x - h));
  } else {
    put(out, cursor_position(*y + 1u, h + 1u));
  }
  GhosttySelection sel{};
  sel.size = sizeof sel;
  sel.start.size = sel.end.size = sizeof(GhosttyGridRef);
  if (auto r = check(kvt_terminal_grid_ref(raw_, {KVT_POINT_ACTIVE, {h, *y}}, &sel.start)); !r)
    return std::unexpected(r.error());
  sel.end = ref;
  GhosttyFormatterTerminalOptions opts{};
  opts.size = sizeof opts;
  opts.emit = KVT_FORMAT_VT;
  opts.extra.size = sizeof opts.extra;
  opts.extra.screen.size = sizeof opts.extra.screen;
  // The reprinted cells bring their own attributes, so the state that belongs to the cursor is
  // requested again along with them.
  opts.extra.screen.style = opts.extra.screen.hyperlink = opts.extra.screen.protection = true;
  opts.extra.screen.kitty_keyboard = opts.extra.screen.charsets = true;
  opts.selection = &sel;
  auto cells = t_.format(opts);
  if (!cells) return std::unexpected(cells.error());
  put(out, *cells);
  return out;
}

// Formats full-width rows from..to, both inclusive. An empty optional means the text does not fit
// in budget_left and is not an error.
VtResult<std::optional<Bytes>> ReplayBuilder::format_rows(std::uint64_t from, std::uint64_t to,
                                                          bool first_chunk, bool last_chunk,
                                                          bool unwrap,
                                                          std::uint64_t budget_left) const {
  const std::uint16_t cols = term_get<std::uint16_t>(raw_, KVT_DATA_COLS).value_or(1);
  GhosttySelection sel{};
  sel.size = sizeof sel;
  sel.start.size = sel.end.size = sizeof(GhosttyGridRef);
  if (auto r = check(kvt_terminal_grid_ref(
          raw_, {KVT_POINT_SCREEN, {0, static_cast<std::uint32_t>(from)}}, &sel.start));
      !r)
    return std::unexpected(r.error());
  if (auto r = check(kvt_terminal_grid_ref(
          raw_,
          {KVT_POINT_SCREEN,
           {static_cast<std::uint16_t>(cols - 1), static_cast<std::uint32_t>(to)}},
          &sel.end));
      !r)
    return std::unexpected(r.error());
  GhosttyFormatterTerminalOptions opts{};
  opts.size = sizeof opts;
  opts.emit = KVT_FORMAT_VT;
  opts.unwrap = unwrap;
  opts.trim = false;
  opts.extra.size = sizeof opts.extra;
  // Palette and modes go ahead of the text. The scrolling region, tab stops, cursor and the rest
  // wait for the last chunk, because a region set earlier would change how the following rows
  // scroll.
  opts.extra.palette = opts.extra.modes = first_chunk;
  opts.extra.scrolling_region = opts.extra.tabstops = opts.extra.pwd = opts.extra.keyboard =
      last_chunk;
  opts.extra.screen.size = sizeof opts.extra.screen;
  opts.extra.screen.cursor = opts.extra.screen.style = opts.extra.screen.hyperlink = last_chunk;
  opts.extra.screen.protection = opts.extra.screen.kitty_keyboard = opts.extra.screen.charsets =
      last_chunk;
  opts.selection = &sel;

  return t_.format_within(opts, budget_left);
}

// Formats the range in chunks that end at anchor rows and notes the offset after each such row.
// The cursor sequence is built first, so that its room is set aside before any row is written.
VtResult<std::optional<ReplayRows>> ReplayBuilder::encode(std::uint64_t first, std::uint64_t last,
                                                          std::uint64_t budget) const {
  const std::uint16_t cols = term_get<std::uint16_t>(raw_, KVT_DATA_COLS).value_or(0);
  if (cols == 0 || last < first) return std::unexpected(VtError::invalid_value());
  auto cursor = cursor_sequence();
  if (!cursor) return std::unexpected(cursor.error());
  if (cursor->size() > budget) return std::optional<ReplayRows>{};
  const std::uint64_t rows_budget = budget - cursor->size();

  // The last row of each chunk. Rows 100..150 with anchors 110 and 130 give 100..110, 111..130 and
  // 131..150; if a placement covers row 100, that row becomes a chunk of its own.
  std::set<std::uint64_t> splits;
  for (auto it = anchors_.rows.lower_bound(first); it != anchors_.rows.end() && *it <= last; ++it)
    splits.insert(*it);
  const bool first_in_range = anchors_.in_range(first);
  if (first_in_range) splits.insert(first);
  splits.insert(last);

  const std::uint64_t scrollback =
      term_get<std::uint64_t>(raw_, KVT_DATA_SCROLLBACK_ROWS).value_or(0);
  const std::uint64_t screen_rows =
      std::max<std::uint16_t>(term_get<std::uint16_t>(raw_, KVT_DATA_ROWS).value_or(1), 1);
  const std::uint64_t count = last - first + 1;
  const bool anchor_inside = anchors_.rows.lower_bound(first) != anchors_.rows.end() &&
                             *anchors_.rows.lower_bound(first) <= last;
  // Joining wrapped lines loses the match between line breaks and rows, so it is done only when
  // nothing depends on it: no scrollback, no placements and at most one screen of rows. Under
  // these conditions `padding` is false and there is a single chunk.
  const bool unwrap = scrollback == 0 && !anchor_inside && !first_in_range && count <= screen_rows;
  const bool padding = scrollback > 0 || count > screen_rows;

  ReplayRows rows;
  rows.kind = RowsKind::Rows;
  rows.first_row = first;
  rows.last_row = last;
  Bytes& out = rows.bytes;
  // Row steps written so far; the output stands on row first + breaks. Placement positions depend
  // on this count.
  std::uint64_t breaks = 0;
  const auto crlf = [&]() {
    if (out.size() + 2 > rows_budget) return false;
    put(out, "\r\n");
    ++breaks;
    return true;
  };
  std::uint64_t chunk_start = first;
  for (auto it = splits.begin(); it != splits.end(); ++it) {
    const std::uint64_t split = *it;
    const bool last_chunk = split == last;
    auto chunk = format_rows(chunk_start, split, chunk_start == first, last_chunk, unwrap,
                             rows_budget - out.size());
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return std::optional<ReplayRows>{};
    put(out, **chunk);
    if (!unwrap) {
      const Bytes& c = **chunk;
      for (std::size_t i = 0; i + 1 < c.size(); ++i)
        if (c[i] == '\r' && c[i + 1] == '\n') ++breaks;
    }
    // The formatted text may hold fewer breaks than rows. Topping them up before the offset is
    // taken puts the receiver on the row `split`: with first 100 and split 110, ten breaks must be
    // out.
    if (padding)
      while (breaks < split - first)
        if (!crlf()) return std::optional<ReplayRows>{};
    if (anchors_.rows.contains(split) || (split == first && first_in_range))
      rows.anchor_offsets[split] = out.size();
    if (!last_chunk) {
      if (!unwrap && !crlf()) return std::optional<ReplayRows>{};
      chunk_start = split + 1;
    }
  }
  if (padding)
    while (breaks < last - first)
      if (!crlf()) return std::optional<ReplayRows>{};
  put(out, *cursor);
  return std::optional<ReplayRows>{std::move(rows)};
}

VtResult<ReplayRows> ReplayBuilder::choose(std::uint64_t budget) const {
  // The fallback returned when no rows can be sent. Its full reset takes two bytes, so a smaller
  // budget leaves it empty.
  ReplayRows reset;
  if (budget >= 2)
    put(reset.bytes,
        "\x1b"
        "c");
  const auto sb = term_get<GhosttyTerminalScrollbar>(raw_, KVT_DATA_SCROLLBAR);
  if (!sb || sb->total == 0 || sb->len == 0) return reset;
  const std::uint64_t total = sb->total;
  const std::uint64_t visible = std::min(total, sb->len);
  std::uint64_t earliest = total - visible;
  if (visible_anchor_) earliest = std::min(earliest, *visible_anchor_);
  // The fewest rows worth sending: the viewport's height, stretched upward to the anchor of a
  // partly visible image. With 1000 rows, 24 visible and such an anchor at 970, that is 30.
  const std::uint64_t need = std::max(total - std::min(earliest, total - 1), visible);

  const auto cols = term_get<std::uint16_t>(raw_, KVT_DATA_COLS);
  // A first guess of 32 bytes per cell: 256000 bytes at 80 columns give 100 rows. It only sets
  // where the search starts, since encode decides what really fits.
  std::uint64_t w = budget / (cols ? 32ull * std::max<std::uint16_t>(*cols, 1) : 32ull);
  w = std::min(std::max(w, visible), total);
  w = std::min(std::max(w, need), total);

  std::optional<ReplayRows> fit;
  std::optional<std::uint64_t> failed;  // the latest row count that did not fit
  // Doubles the count while it fits and halves it, down to `need`, while it does not. Fits at 100
  // and 200 followed by a failure at 400 keep 200; a failure at 100 and a fit at 50 stop at once.
  // Leaving by break means both `fit` and `failed` are set, which the code below relies on.
  while (true) {
    auto rows = encode(total - w, total - 1, budget);
    if (!rows) return std::unexpected(rows.error());
    if (*rows) {
      if (w == total) return std::move(**rows);
      const bool larger_failed = failed && *failed > w;
      fit = std::move(*rows);
      if (larger_failed) break;
      w = std::min(w * 2, total);
      continue;
    }
    failed = w;
    if (fit) break;
    if (w <= need) return reset;
    w = std::max(w / 2, need);
  }
  // Try the anchor rows between the failed and the fitting start, so that images
  // anchored near the top are kept whole.
  const std::uint64_t failed_start = total - *failed;
  const std::uint64_t fit_start = fit->first_row;
  std::vector<std::uint64_t> candidates;
  for (auto it = anchors_.rows.upper_bound(failed_start);
       it != anchors_.rows.end() && *it < fit_start; ++it)
    candidates.push_back(*it);
  std::size_t lo = 0, hi = candidates.size();
  // Finds the earliest anchor row that still fits, taking it that a later start needs no more
  // room. With candidates 650, 700 and 760, it tries 700 first and, if that fits, 650; if 650
  // fails, the result for 700 is kept.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    auto rows = encode(candidates[mid], total - 1, budget);
    if (!rows) return std::unexpected(rows.error());
    if (*rows) {
      fit = std::move(*rows);
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return std::move(*fit);
}

namespace {

// The mode changes that put the recorded mouse format in force, then the title.
Bytes mouse_and_title_tail(const Terminal& t) {
  Bytes out;
  static constexpr std::uint16_t kFormats[] = {1005, 1006, 1015, 1016};
  const std::uint8_t format = t.mouse_format();
  // Formats 1 to 4 index the table; other values mean that no extended format is wanted.
  const std::uint16_t wanted = format >= 1 && format <= 4 ? kFormats[format - 1] : 0;
  std::vector<std::uint16_t> set;
  for (std::uint16_t m : kFormats)
    if (t.mode(m)) set.push_back(m);
  // The set modes alone do not tell which of several was applied last. With 1006 and 1015 both set
  // and 1006 wanted, 1015 is switched off and 1006 then switched on again, so that it has the last
  // word. Nothing is written when the modes already agree.
  const bool in_force = (set.empty() && wanted == 0) || (set.size() == 1 && set[0] == wanted);
  if (!in_force) {
    for (std::uint16_t m : set)
      if (m != wanted) put(out, fmt::format("\x1b[?{}l", m));
    if (wanted != 0) put(out, fmt::format("\x1b[?{}h", wanted));
  }
  if (auto title = t.title()) {
    std::string clean;
    // Control characters become spaces, because an escape or terminator inside the title would end
    // the title sequence early.
    for (char32_t c : codec::decode_utf8_lossy(*title))
      utf8::append_scalar(clean, (c < 0x20 || (c >= 0x7f && c <= 0x9f)) ? U' ' : c);
    put(out, "\x1b]2;");
    put(out, clean);
    put(out, "\x1b\\");
  }
  return out;
}

}  // namespace

// Sets aside the parts with a fixed size, divides the remaining budget between rows and images,
// then joins everything in an order the receiver depends on. Returns out_of_space when the fixed
// parts alone exceed the budget.
VtResult<std::vector<std::uint8_t>> Terminal::replay(std::uint64_t budget) {
  if (!raw()) return std::unexpected(VtError::invalid_value());
  auto parts = tracker_.pending_parts(budget);
  if (!parts) return std::unexpected(parts.error());
  const Bytes& pending_tx = parts->first;

  // The start of a sequence the parser has not finished. It goes at the very end of the stream, so
  // that the terminal's next output completes it on the mirror as well.
  Bytes unfinished;
  const bool ground = term_get<bool>(raw(), KVT_DATA_PARSER_GROUND).value_or(false);
  if (c1_pending_ != 0 || !ground) {
    if (pending_.overflow) {
      if (tracker_.collecting()) unfinished = tracker_.command();
    } else {
      unfinished = pending_.capture;
    }
  }
  const Bytes tail = mouse_and_title_tail(*this);
  // A full-screen program's screen is replayed on the mirror's alternate screen, so the
  // program's exit returns the mirror to its primary screen too.
  constexpr std::string_view kEnterAlternate = "\x1b[?1047h";
  const bool alternate = term_get<std::uint32_t>(raw(), KVT_DATA_ACTIVE_SCREEN).value_or(0) == 1;
  const std::uint64_t fixed = pending_tx.size() + tail.size() + unfinished.size() +
                              (alternate ? kEnterAlternate.size() : 0);
  if (fixed > budget) return std::unexpected(VtError::out_of_space());
  const std::uint64_t rest = budget - fixed;

  auto collection = kitty::collect(*this, true);
  if (!collection) return std::unexpected(collection.error());

  CellSize cell;
  const std::uint16_t ncols =
      std::max<std::uint16_t>(term_get<std::uint16_t>(raw(), KVT_DATA_COLS).value_or(1), 1);
  const std::uint16_t nrows =
      std::max<std::uint16_t>(term_get<std::uint16_t>(raw(), KVT_DATA_ROWS).value_or(1), 1);
  // Without a pixel size, the fallback makes a cell one pixel wide, and the maximum below keeps it
  // from reaching 0.
  const std::uint32_t wpx = term_get<std::uint32_t>(raw(), KVT_DATA_WIDTH_PX).value_or(ncols);
  const std::uint32_t hpx = term_get<std::uint32_t>(raw(), KVT_DATA_HEIGHT_PX).value_or(nrows);
  cell.width = std::max<std::int64_t>(1, wpx / ncols);
  cell.height = std::max<std::int64_t>(1, hpx / nrows);
  cell.screen_rows = nrows;

  Anchors anchors;
  std::optional<std::uint64_t> visible_anchor;
  std::map<std::uint32_t, std::size_t> by_id;
  std::vector<ReplayImage> images;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const KittyPlacement& p : collection->placements) {
    anchors.rows.insert(p.anchor_row);
    ranges.emplace_back(p.anchor_row,
                        std::uint64_t{p.anchor_row} + std::max<std::uint32_t>(1, p.grid_rows) - 1);
    if (p.visible)
      visible_anchor = std::min<std::uint64_t>(visible_anchor.value_or(p.anchor_row), p.anchor_row);
    auto found = std::find_if(collection->images.begin(), collection->images.end(),
                              [&](const KittyImage& i) { return i.id == p.image_id; });
    if (found == collection->images.end()) continue;
    // Maps an image id to its index in `images`. The entry is made before the image is added, so
    // it has to be erased if the image is rejected, or it would point at whichever image comes
    // next.
    auto [it, inserted] = by_id.try_emplace(p.image_id, images.size());
    if (inserted) {
      const auto size = transmission_size(*found);
      if (!size) {
        by_id.erase(it);
        continue;
      }
      images.push_back(ReplayImage{*found, {}, *size});
    }
    images[it->second].placements.push_back(p);
  }
  std::sort(ranges.begin(), ranges.end());
  for (const auto& r : ranges) {
    // Sorted by start, a range can only join the last merged one. The + 1 also joins ranges that
    // merely touch.
    if (!anchors.ranges.empty() && r.first <= anchors.ranges.back().second + 1)
      anchors.ranges.back().second = std::max(anchors.ranges.back().second, r.second);
    else
      anchors.ranges.push_back(r);
  }
  // Oldest stamp first, with the id deciding ties, which fixes the order of transmission. The
  // indexes in by_id are invalid from here on.
  std::sort(images.begin(), images.end(), [](const ReplayImage& a, const ReplayImage& b) {
    return std::pair(a.image.stamp, a.image.id) < std::pair(b.image.stamp, b.image.id);
  });

  const ReplayBuilder builder(*this, std::move(anchors), visible_anchor);
  auto rows = builder.choose(rest);
  if (!rows) return std::unexpected(rows.error());
  if (rows->kind == RowsKind::Rows) {
    // The first choice lets rows use the whole remainder. The dry run then measures what the
    // visible images need, and the rows are chosen again without that share. With 100000 left and
    // 30000 for images, rows get 70000; if they use only 60000, images may use 40000.
    const ImagePlan dry = plan_images(images, *rows, cell, rest, true);
    rows = builder.choose(rest - std::min(dry.bytes, rest));
    if (!rows) return std::unexpected(rows.error());
  }
  const std::uint64_t image_budget = rest - std::min<std::uint64_t>(rows->bytes.size(), rest);
  ImagePlan plan = plan_images(images, *rows, cell, image_budget, false);

  Bytes out;
  out.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(budget, rows->bytes.size() + plan.bytes + fixed)));
  // A reset must come first, since it would wipe out anything sent before it. Images follow the
  // screen switch and precede the rows, because placements refer to images already transmitted.
  if (rows->kind == RowsKind::Reset) put(out, rows->bytes);
  if (alternate) put(out, kEnterAlternate);
  for (std::size_t i : plan.chosen)
    if (images[i].image.length > 0) write_transmission(out, images[i].image);
  if (rows->kind == RowsKind::Rows) {
    std::size_t copied = 0;
    // Copies the rows up to each anchor offset and inserts that row's placements there. An uncut
    // placement moves the cursor only within its own row, so the line break that follows still
    // leads to the next one.
    for (const auto& [row, offset] : rows->anchor_offsets) {
      put(out, std::span(rows->bytes.data() + copied, offset - copied));
      copied = offset;
      if (auto seq = plan.sequences.find(row); seq != plan.sequences.end())
        for (const std::string& s : seq->second) put(out, s);
    }
    // The remainder ends with the cursor sequence, which undoes the cursor moves made for
    // placements.
    put(out, std::span(rows->bytes.data() + copied, rows->bytes.size() - copied));
  }
  put(out, tail);
  put(out, pending_tx);
  put(out, unfinished);
  if (out.size() > budget) return std::unexpected(VtError::out_of_space());

  // These are only checked, not written out: a zero in any of the four fails the replay.
  std::uint32_t cursors[4] = {};
  if (auto r = check(kvt_terminal_get(raw(), KVT_DATA_KITTY_ID_CURSORS, cursors)); !r)
    return std::unexpected(r.error());
  for (std::uint32_t c : cursors)
    if (c == 0) return std::unexpected(VtError::invalid_value());
  return out;
}

// Calls `row` for each scrollback row from `start` on, at most `count` times. A start past the
// scrollback succeeds without a call. An error can come after some rows were already delivered.
// The vector passed is reused for the next row, so a callback that keeps it must copy it.
VtResult<void> Terminal::each_history_row(
    std::uint32_t start, std::uint16_t count,
    const std::function<void(const std::vector<SnapshotCell>&)>& row) const {
  const std::uint32_t scrollback = scrollback_rows();
  if (count == 0 || start >= scrollback) return {};
  const std::uint16_t ncols = cols();
  // Summed in 64 bits so that a large start cannot wrap. With 100 rows of scrollback, start 90 and
  // count 50 read rows 90..99.
  const std::uint64_t end = std::min<std::uint64_t>(
      scrollback, std::min<std::uint64_t>(std::uint64_t{start} + count, 0xFFFFFFFFull));
  // Each row is copied whole and read as the render state's rows are.
  KvtRowCells handle = nullptr;
  if (auto r = check(kvt_row_cells_new(nullptr, &handle)); !r) return r;
  const Owned<KvtRowCells, kvt_row_cells_free> rc(handle);
  std::vector<std::uint32_t> scratch;
  std::vector<SnapshotCell> cells;
  cells.reserve(ncols);
  for (std::uint64_t at = start; at < end; ++at) {
    if (auto r = check(kvt_row_cells_load_history(rc.get(), raw(), static_cast<std::uint32_t>(at)));
        !r)
      return r;
    detail::read_row_cells(rc.get(), cells, scratch);
    // Makes each row exactly as wide as the terminal, whatever number of cells was read.
    cells.resize(ncols);
    row(cells);
  }
  return {};
}

// Copies each row out of the shared buffer. If a row fails, those already gathered are dropped and
// only the error is returned.
VtResult<std::vector<std::vector<SnapshotCell>>> Terminal::history_rows(std::uint32_t start,
                                                                        std::uint16_t count) const {
  std::vector<std::vector<SnapshotCell>> out;
  out.reserve(std::min<std::uint32_t>(count, scrollback_rows()));
  auto done = each_history_row(start, count, [&](const auto& cells) { out.push_back(cells); });
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace korvik::ghostty
