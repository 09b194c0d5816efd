// What the phone is sent for each capture of its terminal view: a snapshot, a delta
// against what it already holds, or nothing; plus the history backfill after a snapshot.
// Pure computation: the actor fetches the history rows these routines ask for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/surface_provider.h"
#include "platform/codec/json.h"

namespace korvik::link {

namespace capture_limits {
inline constexpr std::uint32_t kMaxScreen = 1'000;
inline constexpr std::uint32_t kSnapshotHistory = 240;
inline constexpr std::uint32_t kDeltaHistory = 2'000;
inline constexpr std::uint32_t kHistoryFrame = 240;
inline constexpr std::uint32_t kHistoryPerSnapshot = 4'000;
inline constexpr std::uint64_t kHistoryBytes = 262'144;
inline constexpr std::uint64_t kPartOverhead = 48;
inline constexpr std::size_t kMaxParts = 256;
}  // namespace capture_limits

struct Backfill {
  bool active = false;
  std::uint32_t remaining = 0;  // history rows older than anything sent
  std::uint32_t sent = 0;       // since the last snapshot, the snapshot's own included
  std::uint64_t bytes = 0;
};

struct CaptureState {
  std::optional<ViewSnapshot> last;  // grid cut or padded to its rows
  std::uint64_t revision = 0;
  bool wants_snapshot = true;
  Backfill backfill;
};

// A line of a frame: y >= 0 a screen row, y < 0 a history row counted upwards.
using FrameLine = std::pair<std::int32_t, const ViewRow*>;

namespace view {

// Cuts or pads the grid to exactly `rows` rows.
void normalize(ViewSnapshot& snapshot);
bool size_acceptable(const ViewSnapshot& snapshot);
bool needs_snapshot(const CaptureState& state, const ViewSnapshot& snapshot);
// The newest scrollback rows the phone never saw on a screen: (start, count).
std::optional<std::pair<std::uint32_t, std::uint16_t>> unseen_history(const CaptureState& state,
                                                                      const ViewSnapshot& snapshot);
std::vector<FrameLine> changed_rows(const ViewSnapshot& last, const std::vector<ViewRow>& grid,
                                    std::uint32_t shift);
// The parts of the next frame (none when nothing changed); updates the state.
std::vector<codec::Json> capture(CaptureState& state, const std::string& terminal_id,
                                 ViewSnapshot snapshot, const std::vector<ViewRow>& history);
std::vector<codec::Json> snapshot_frame(CaptureState& state, const std::string& terminal_id,
                                        ViewSnapshot snapshot, const std::vector<ViewRow>& history);
// One backfill step's frame, or none (the backfill may have stopped).
std::optional<std::vector<codec::Json>> history_frame(CaptureState& state,
                                                      const std::string& terminal_id,
                                                      const std::vector<ViewRow>& batch);
// The 256-part rule around the grid encoder. `drop_blank_history` leaves out history
// lines without runs (deltas collect with keep-empty on, for their screen rows only).
std::vector<codec::Json> encode_parts(const std::string& terminal_id, std::uint64_t revision,
                                      const codec::Json& head, const std::vector<FrameLine>& lines,
                                      std::uint32_t cols, bool keep_empty,
                                      bool drop_blank_history = false);

}  // namespace view
}  // namespace korvik::link
