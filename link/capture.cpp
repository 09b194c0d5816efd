/*
 * Turns successive snapshots of a terminal view into JSON frames: a full snapshot when the old
 * state can't be built on, a delta of changed rows otherwise, and history frames that backfill
 * older rows in batches. CaptureState links the calls through the last snapshot, the revision
 * counter and the backfill budget. unseen_history names the range of rows that scrolled past
 * between two captures, and capture takes such rows as its history argument. A snapshot frame
 * resets the backfill that history_frame then uses up.
 */
#include "link/capture.h"

#include <algorithm>

#include "model/logger.h"

namespace korvik::link::view {

namespace {

using codec::Json;
namespace lim = capture_limits;

constexpr std::string_view kLogTarget = "link-host korvik_link::view";

bool cursors_equal(const std::optional<ViewCursor>& a, const std::optional<ViewCursor>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->x == b->x && a->y == b->y && a->shape == b->shape && a->visible == b->visible &&
         a->blink == b->blink;
}

PaletteInput palette_of(const ViewSnapshot& s) {
  return PaletteInput{s.cursor_color, s.foreground, s.background, s.palette};
}

Json base_head(const char* kind, const ViewSnapshot& s) {
  Json head = Json::object();
  head["kind"] = kind;
  head["cols"] = s.cols;
  head["rows"] = s.rows;
  head["alt"] = s.alternate_screen;
  return head;
}

// Takes the last count rows and numbers them upwards to -1, just above the screen: of 5 rows with
// count 2, rows[3] gets -2 and rows[4] gets -1. count must not exceed rows.size(), or first would
// wrap. The lines point into rows, which must outlive them.
std::vector<FrameLine> history_lines(const std::vector<ViewRow>& rows, std::uint32_t count) {
  std::vector<FrameLine> lines;
  lines.reserve(count);
  const std::size_t first = rows.size() - count;
  for (std::uint32_t i = 0; i < count; ++i)
    lines.emplace_back(-static_cast<std::int32_t>(count - i), &rows[first + i]);
  return lines;
}

// The rows are collected before the table's styles are read, because collecting works on that
// table. A fresh table per call keeps a styled attempt from affecting an unstyled one.
std::vector<codec::Json> parts_with(const std::string& terminal_id, std::uint64_t revision,
                                    const Json& head, const std::vector<FrameLine>& lines,
                                    std::uint32_t cols, bool keep_empty, bool drop_blank_history,
                                    bool styled) {
  StyleTable table(styled);
  auto rows = grid::collect_rows(lines, cols, table, keep_empty);
  if (drop_blank_history)
    std::erase_if(rows, [](const RowRuns& r) { return r.y < 0 && r.runs.empty(); });
  return grid::frame_parts(terminal_id, revision, head, std::move(rows), table.styles());
}

}  // namespace

// Makes the grid exactly rows long: missing rows become empty ones and surplus rows are dropped.
void normalize(ViewSnapshot& snapshot) { snapshot.grid.resize(snapshot.rows); }

bool size_acceptable(const ViewSnapshot& s) {
  return s.cols >= 1 && s.cols <= lim::kMaxScreen && s.rows >= 1 && s.rows <= lim::kMaxScreen;
}

// A history count that shrank also forces a snapshot, which keeps the unsigned subtractions in
// unseen_history and capture from wrapping.
bool needs_snapshot(const CaptureState& state, const ViewSnapshot& s) {
  if (!state.last || state.wants_snapshot) return true;
  const ViewSnapshot& l = *state.last;
  return s.cols != l.cols || s.rows != l.rows || s.alternate_screen != l.alternate_screen ||
         s.foreground != l.foreground || s.background != l.background ||
         s.cursor_color != l.cursor_color || s.palette != l.palette ||
         s.history_id != l.history_id || s.history_rows < l.history_rows;
}

std::optional<std::pair<std::uint32_t, std::uint16_t>> unseen_history(const CaptureState& state,
                                                                      const ViewSnapshot& s) {
  if (!state.last || needs_snapshot(state, s) || s.alternate_screen) return std::nullopt;
  // Up to s.rows of the new history rows were still on the last screen, so only those beyond that
  // were missed. With 24 rows and history growing from 100 to 130, d is 30 and the result is 6
  // rows from row 124, if kDeltaHistory allows that many; a lower cap keeps the newest.
  const std::uint32_t d = s.history_rows - state.last->history_rows;
  if (d <= s.rows) return std::nullopt;
  const std::uint32_t count = std::min<std::uint32_t>(d - s.rows, lim::kDeltaHistory);
  return std::pair{s.history_rows - count, static_cast<std::uint16_t>(count)};
}

// Compares each row with the one that scrolling moved into its place. With shift 2 on 5 rows, rows
// 0 to 2 are held against old rows 2 to 4, and rows 3 and 4 against an empty row. The result
// points into grid, which must stay alive until the lines are encoded.
std::vector<FrameLine> changed_rows(const ViewSnapshot& last, const std::vector<ViewRow>& grid,
                                    std::uint32_t shift) {
  static const ViewRow kEmpty;
  std::vector<FrameLine> out;
  for (std::size_t y = 0; y < grid.size(); ++y) {
    const std::size_t from = y + shift;
    const ViewRow& before = from < last.grid.size() ? last.grid[from] : kEmpty;
    if (!grid::rows_equal(grid[y], before))
      out.emplace_back(static_cast<std::int32_t>(y), &grid[y]);
  }
  return out;
}

std::vector<codec::Json> encode_parts(const std::string& terminal_id, std::uint64_t revision,
                                      const codec::Json& head, const std::vector<FrameLine>& lines,
                                      std::uint32_t cols, bool keep_empty,
                                      bool drop_blank_history) {
  auto parts =
      parts_with(terminal_id, revision, head, lines, cols, keep_empty, drop_blank_history, true);
  // Styling is given up first; rows are cut off only if the unstyled frame is still too long.
  if (parts.size() > lim::kMaxParts) {
    log::warn(kLogTarget, "a frame needs more than {} parts; sent unstyled", lim::kMaxParts);
    parts =
        parts_with(terminal_id, revision, head, lines, cols, keep_empty, drop_blank_history, false);
    if (parts.size() > lim::kMaxParts) parts.resize(lim::kMaxParts);
    // The count stored in each part has to match the list after a cut.
    for (auto& p : parts) p["parts"] = parts.size();
  }
  return parts;
}

std::vector<codec::Json> snapshot_frame(CaptureState& state, const std::string& terminal_id,
                                        ViewSnapshot snapshot,
                                        const std::vector<ViewRow>& history) {
  normalize(snapshot);
  const std::uint64_t revision = ++state.revision;
  const std::uint32_t m = snapshot.alternate_screen
                              ? 0
                              : static_cast<std::uint32_t>(
                                    std::min<std::size_t>(history.size(), lim::kSnapshotHistory));
  Json head = base_head("snapshot", snapshot);
  head["cursor"] = grid::cursor_object(snapshot.cursor);
  head["palette"] = grid::palette_object(palette_of(snapshot));
  if (m > 0) head["history"] = m;

  auto lines = history_lines(history, m);
  for (std::size_t y = 0; y < snapshot.grid.size(); ++y)
    lines.emplace_back(static_cast<std::int32_t>(y), &snapshot.grid[y]);
  auto parts = encode_parts(terminal_id, revision, head, lines, snapshot.cols, false);

  Backfill& b = state.backfill;
  if (snapshot.alternate_screen) {
    b.remaining = 0;
    b.sent = 0;
  } else {
    // The rows sent here count towards the backfill: with 1000 history rows and 200 sent, 800
    // remain. The comparison guards the unsigned subtraction.
    b.sent = m;
    b.remaining = snapshot.history_rows > m ? snapshot.history_rows - m : 0;
  }
  b.bytes = 0;
  b.active = b.remaining > 0;
  state.wants_snapshot = false;
  // The move comes last because head, lines and the backfill counts are all taken from the
  // snapshot.
  state.last = std::move(snapshot);
  return parts;
}

std::vector<codec::Json> capture(CaptureState& state, const std::string& terminal_id,
                                 ViewSnapshot snapshot, const std::vector<ViewRow>& history) {
  if (needs_snapshot(state, snapshot))
    return snapshot_frame(state, terminal_id, std::move(snapshot), history);
  normalize(snapshot);
  // This refers into state.last, so it must not be read once state.last is reassigned below.
  const ViewSnapshot& last = *state.last;
  const std::uint32_t d = snapshot.alternate_screen ? 0 : snapshot.history_rows - last.history_rows;
  // When more rows scrolled by than the screen holds, shift equals the screen height and each row
  // is compared with an empty one.
  const std::uint32_t shift = std::min<std::uint32_t>(snapshot.rows, d);
  auto changed = changed_rows(last, snapshot.grid, shift);
  std::uint32_t h = 0;
  if (d > snapshot.rows)
    h = std::min(
        {d - snapshot.rows, static_cast<std::uint32_t>(history.size()), lim::kDeltaHistory});

  // Nothing to show, so no revision is used up, yet the newer snapshot still becomes the base for
  // the next comparison.
  if (d == 0 && changed.empty() && cursors_equal(snapshot.cursor, last.cursor)) {
    state.last = std::move(snapshot);
    return {};
  }
  const std::uint64_t revision = ++state.revision;
  Json head = base_head("delta", snapshot);
  head["cursor"] = grid::cursor_object(snapshot.cursor);
  if (h > 0) head["history"] = h;
  if (d > 0) head["scroll"] = d;

  auto lines = history_lines(history, h);
  lines.insert(lines.end(), changed.begin(), changed.end());
  // Empty rows are kept so that a screen row that turned blank is still sent, while blank history
  // rows are dropped.
  auto parts = encode_parts(terminal_id, revision, head, lines, snapshot.cols, true, true);
  state.last = std::move(snapshot);
  return parts;
}

std::optional<std::vector<codec::Json>> history_frame(CaptureState& state,
                                                      const std::string& terminal_id,
                                                      const std::vector<ViewRow>& batch) {
  Backfill& b = state.backfill;
  // The inner min stops the subtraction from wrapping once sent has passed kHistoryPerSnapshot.
  const std::uint32_t k =
      std::min({b.remaining, lim::kHistoryPerSnapshot - std::min(b.sent, lim::kHistoryPerSnapshot),
                lim::kHistoryFrame, static_cast<std::uint32_t>(batch.size())});
  if (k == 0) {
    b.active = false;
    return std::nullopt;
  }
  if (!state.last) return std::nullopt;
  Json head = base_head("history", *state.last);
  head["history"] = k;
  // The next revision is only borrowed here and is committed after the size check, so a refused
  // frame leaves no gap in the numbering.
  auto parts = encode_parts(terminal_id, state.revision + 1, head, history_lines(batch, k),
                            state.last->cols, false);
  std::uint64_t total = b.bytes;
  for (const auto& p : parts) {
    std::size_t length = 0;
    try {
      length = grid::json_length(p);
    } catch (...) {
      // A part that can't be measured counts as over the limit, which ends the backfill instead of
      // letting the exception out.
      total = lim::kHistoryBytes + 1;
      break;
    }
    total += length + lim::kPartOverhead;
  }
  // The byte budget spans all history frames since the last snapshot. Going over it discards this
  // frame and stops the backfill, leaving sent and remaining as they were.
  if (total > lim::kHistoryBytes) {
    b.active = false;
    return std::nullopt;
  }
  ++state.revision;
  b.bytes = total;
  b.sent += k;
  b.remaining -= k;
  if (b.remaining == 0 || b.sent >= lim::kHistoryPerSnapshot) b.active = false;
  return parts;
}

}  // namespace korvik::link::view
