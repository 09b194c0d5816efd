#include "platform/ui/frame_pacer.h"

#include <algorithm>

namespace korvik::ui {

OutputKind OutputPace::note(std::size_t bytes, Duration now) {
  if (!last_ || now - *last_ > Duration(kPause)) run_bytes_ = 0;
  last_ = now;
  run_bytes_ = std::min(run_bytes_ + bytes, kFloodBytes + 1);
  return run_bytes_ > kFloodBytes ? OutputKind::Flood : OutputKind::Trickle;
}

bool in_flood(const FrameState& s) {
  return s.last_shown_at && s.drawing_since && *s.last_shown_at - *s.drawing_since >= kFloodAfter;
}

bool typing(const FrameState& s, Duration now) {
  return s.last_key_at && now - *s.last_key_at < kTypingFor;
}

Duration frame_gap(const FrameState& s, Duration now, Duration refresh) {
  const Duration half = std::max(refresh, 2 * s.last_frame_cost);
  if (!in_flood(s)) return half;
  const int share = typing(s, now) ? kTypingFloodCostShare : kFloodCostShare;
  return std::max(half, std::min(share * s.last_frame_cost, kFloodGapCap));
}

Duration paced_frame_at(const FrameState& s, Duration now, Duration refresh) {
  if (!s.last_shown_at) return Duration::zero();
  const Duration due = *s.last_shown_at + frame_gap(s, now, refresh);
  if (!in_flood(s)) return due;
  // A flood that went quiet for a refresh is over: its last state shows then, not at the
  // flood's long gap. A quiet loop has time to spare, so half of it may go to drawing.
  const Duration settled =
      std::max(s.last_change_at + refresh, *s.last_shown_at + 2 * s.last_frame_cost);
  // While keys come, a flood's frame (many milliseconds long) that fell due waits for the
  // next prompt change, a key's echo, and follows its frame shortly: one that started
  // between a key and its echo would hold the echo for all of it, and right after an
  // echo the next key is least likely to come. Not at once: the echo's pixels still go
  // through the display server. The flood's end still shows in time.
  Duration held = due;
  if (typing(s, now))
    held = s.last_prompt_drawn_at < due ? due + kEchoHold
                                        : std::max(due, s.last_prompt_drawn_at + kAfterEcho);
  return std::min(held, settled);
}

Duration next_frame_at(const FrameState& s, Duration now, Duration refresh) {
  const Duration paced = paced_frame_at(s, now, refresh);
  if (!s.prompt_change || !in_flood(s)) return paced;
  // Once the last frame has ended and the loop has had as long as an early frame costs,
  // so early frames too leave it at least half of its time.
  const Duration end =
      std::max(*s.last_shown_at + s.last_frame_cost, s.last_early_at + s.early_cost);
  return std::min(paced, end + s.early_cost);
}

void FramePacer::note_change(FrameDue due, Duration now) {
  state_.last_change_at = now;
  (due == FrameDue::NextRefresh ? state_.prompt_change : state_.paced_change) = true;
}

bool FramePacer::begin_frame(Duration started, Duration now, Duration refresh, bool resized) {
  early_ = !resized && state_.prompt_change && in_flood(state_) &&
           started < paced_frame_at(state_, now, refresh);
  paced_pending_ = state_.paced_change;
  if (state_.prompt_change) state_.last_prompt_drawn_at = started;
  state_.prompt_change = state_.paced_change = false;
  state_.drawing_early = early_;
  return early_;
}

bool FramePacer::end_paint() {
  state_.drawing_early = false;
  if (!early_ || !paced_pending_) return false;
  state_.paced_change = true;
  return true;
}

void FramePacer::frame_shown(Duration started, Duration now, Duration refresh) {
  if (early_) {
    state_.last_early_at = started;
    state_.early_cost = now - started;
    return;
  }
  // A frame drawn about when it fell due continues the run (one held for an echo too);
  // one after a pause starts one.
  const Duration late = refresh + (typing(state_, now) ? kEchoHold : Duration{0});
  if (!state_.last_shown_at ||
      started - *state_.last_shown_at > frame_gap(state_, now, refresh) + late)
    state_.drawing_since = started;
  state_.last_shown_at = started;
  state_.last_frame_cost = now - started;
}

}  // namespace korvik::ui
