// When a window draws its next frame. A window's FramePacer holds the state of that
// decision in one FrameState; next_frame_at is a pure function of it and the clock, and
// the window tells the pacer of each change, key and frame. OutputPace tells a view's
// output of a flood from the rest, which decides the frame the output asks for.
//
// The whole road of a shell's output to the screen (the pty reader, the chunk channel,
// the feed, this pacer, the SDL loop's wait), each rule with its reason, is described
// in platform/ui/FRAMES.md.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvik::ui {

using Duration = std::chrono::nanoseconds;

// What a view's new output is; it decides when the frame that shows it comes.
enum class OutputKind : std::uint8_t {
  Flood,    // part of a flood: its frame follows the flood's pacing
  Trickle,  // anything else (an echo, a prompt, a command's few lines): the next refresh
};

// When a change wants its frame drawn.
enum class FrameDue : std::uint8_t {
  Paced,        // when the pacing says, however long a flood's gap is
  NextRefresh,  // at the next refresh even while the window floods (a key's echo)
};

// Tells a view's output of a flood: output that came without a pause of kPause and
// carried more than kFloodBytes since is a flood; any other is a trickle, so a key typed
// beside another pane's flood shows at the next refresh.
class OutputPace {
 public:
  static constexpr std::size_t kFloodBytes = 256 * 1024;
  static constexpr std::chrono::milliseconds kPause{100};
  // Output this recent still floods, so a frame drawn early for another view may show
  // this view's last state again.
  static constexpr std::chrono::milliseconds kRecent{20};

  // Notes `bytes` of output fed at `now`: what that output is.
  OutputKind note(std::size_t bytes, Duration now);
  bool flooding_at(Duration now) const {
    return run_bytes_ > kFloodBytes && last_ && now - *last_ <= Duration(kRecent);
  }

 private:
  std::optional<Duration> last_;
  std::size_t run_bytes_ = 0;
};

// Everything the decision reads: the changes that wait, the last frames and keys.
struct FrameState {
  bool prompt_change = false;             // a change due at the next refresh waits
  bool paced_change = false;              // a change that follows the pacing waits
  bool drawing_early = false;             // the frame being drawn came ahead of a flood's pacing
  std::optional<Duration> last_shown_at;  // start of the last frame that showed a change
  std::optional<Duration> drawing_since;  // start of the current run of back-to-back frames
  Duration last_frame_cost{0};
  Duration last_change_at{0};
  std::optional<Duration> last_key_at;  // keyboard input's last dispatch
  Duration last_prompt_drawn_at{0};     // start of the last frame with a prompt change
  Duration last_early_at{0};            // start of the last frame drawn ahead of a flood
  Duration early_cost{0};
};

// Frames back to back for longer than this are a flood of output (a cat, a build log):
// drawing then takes at most a tenth of the loop, so the output keeps its pace and the
// screen jumps ahead, instead of at most half.
inline constexpr Duration kFloodAfter = std::chrono::milliseconds(200);
inline constexpr int kFloodCostShare = 10;
// While the user types, a flood in the window draws a twentieth of the time: a key that
// comes while the flood's frame is drawn waits for all of it, so the share of the loop
// those frames take is the share of keys that wait.
inline constexpr int kTypingFloodCostShare = 20;
inline constexpr Duration kTypingFor = std::chrono::seconds(1);
// One dear frame in a flood must not freeze the screen for ten times its cost: the
// flood's gap stops here, though never below the half of the loop any frame may take.
inline constexpr Duration kFloodGapCap = std::chrono::milliseconds(250);
// While keys come, a flood's frame that fell due waits this long at most for the next
// key's echo, and then as long after the echo's frame (see paced_frame_at).
inline constexpr Duration kEchoHold = std::chrono::milliseconds(100);
inline constexpr Duration kAfterEcho = std::chrono::milliseconds(2);

// The decision, at `now` on a display that refreshes every `refresh`.
bool in_flood(const FrameState& s);
bool typing(const FrameState& s, Duration now);  // keys came within kTypingFor
// The least time from the start of one shown frame to the next.
Duration frame_gap(const FrameState& s, Duration now, Duration refresh);
// When the next frame falls due by the pacing alone, a prompt change aside.
Duration paced_frame_at(const FrameState& s, Duration now, Duration refresh);
// When the next frame may be drawn: one refresh interval after the last frame that
// showed a change began, or twice that frame's cost if it is longer, so drawing never
// takes more than half of the loop's time; after kFloodAfter of frames back to back,
// ten times its cost (a tenth of the loop; a twentieth while keys come), unless nothing
// changed for a refresh interval: then the flood is over and its last state shows. A
// frame that changed nothing does not count, so output right after such a frame (a
// key's echo) shows at once. A prompt change in a flood gets a frame of its own outside
// the flood's pacing, once the last frame has ended and the loop has had as long as such
// an early frame costs. While keys come, a flood's frame that fell due waits for the
// next prompt change (an echo) and comes shortly after its frame.
Duration next_frame_at(const FrameState& s, Duration now, Duration refresh);

// A window's pacing: the state and its changes.
class FramePacer {
 public:
  const FrameState& state() const { return state_; }
  Duration next_frame_at(Duration now, Duration refresh) const {
    return ui::next_frame_at(state_, now, refresh);
  }
  // A prompt change waits and its frame is due.
  bool prompt_frame_due(Duration now, Duration refresh) const {
    return state_.prompt_change && next_frame_at(now, refresh) <= now;
  }

  void note_change(FrameDue due, Duration now);
  void note_key(Duration now) { state_.last_key_at = now; }
  // A frame begins drawing at `started`; whether it comes ahead of a flood's pacing for
  // a prompt change (then the flood's changes stay pending for its own frame, and the
  // frame leaves the flood's timing alone). A resize is never early.
  bool begin_frame(Duration started, Duration now, Duration refresh, bool resized);
  // The frame is painted: true when a flood's change that waited for its own frame wants
  // the window drawn again.
  bool end_paint();
  // The frame begun at `started` was shown (it changed pixels) and ended at `now`; a
  // frame that changed nothing is not told, so output right after it shows at once.
  void frame_shown(Duration started, Duration now, Duration refresh);

 private:
  FrameState state_;
  bool early_ = false;          // the last frame begun came ahead of a flood's pacing
  bool paced_pending_ = false;  // a paced change waited when that frame began
};

}  // namespace korvik::ui
