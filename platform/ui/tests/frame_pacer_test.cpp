/*
 * Checks when the next frame may begin and how frames already drawn change that, with hand-written
 * times in place of a clock. next_frame_at works out a time from a FrameState, the current time
 * and the refresh interval, so its rules are tested as a table of states. FramePacer keeps such a
 * state itself: a change is noted, then a frame passes through begin_frame, end_paint and
 * frame_shown in that order. OutputPace, tested last, sorts output into trickle and flood by its
 * size and its pauses.
 */
#include "platform/ui/frame_pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvik::ui {
namespace {

using std::chrono::milliseconds;

constexpr Duration ms(long long n) { return milliseconds(n); }

// A window 300 ms into frames back to back, the last shown at 300 ms after costing 5 ms:
// a flood, whose gap is ten frame costs (twenty while keys come), while output still
// comes.
FrameState flooding() {
  FrameState s;
  s.drawing_since = ms(0);
  s.last_shown_at = ms(300);
  s.last_frame_cost = ms(5);
  // A refresh after this change is 345 + 16 = 361, later than the gap's end at 300 + 10 * 5 = 350,
  // so the gap decides.
  s.last_change_at = ms(345);
  return s;
}

// Works on a copy, so each case starts from an unchanged base state.
FrameState typing_into(FrameState s, Duration key_at, Duration change_at) {
  s.last_key_at = key_at;
  s.last_change_at = change_at;
  return s;
}

TEST(FramePacer, NextFrameAtFollowsEachRule) {
  constexpr Duration refresh = ms(16);
  FrameState normal;
  normal.drawing_since = normal.last_shown_at = ms(100);
  normal.last_frame_cost = ms(2);
  FrameState dear = normal;
  dear.last_frame_cost = ms(10);
  FrameState prompt_alone = normal;
  prompt_alone.prompt_change = true;
  FrameState settled = flooding();
  // Here 320 + 16 = 336 comes before the gap's end at 350, so the last change decides.
  settled.last_change_at = ms(320);
  FrameState dear_flood = flooding();
  dear_flood.drawing_since = ms(-400);
  dear_flood.last_shown_at = ms(0);
  // Ten costs would be 400 ms, which the quarter-second limit cuts to 250. The late change at 1000
  // keeps the settled rule out of it.
  dear_flood.last_frame_cost = ms(40);
  dear_flood.last_change_at = ms(1000);
  FrameState prompt = flooding();
  prompt.prompt_change = true;
  FrameState prompt_after_early = prompt;
  // With an earlier early frame the wait is counted from that one: 320 + 3 + 3 = 326.
  prompt_after_early.last_early_at = ms(320);
  prompt_after_early.early_cost = ms(3);
  FrameState held_for_echo = typing_into(flooding(), ms(340), ms(495));
  FrameState held_then_quiet = typing_into(flooding(), ms(340), ms(420));
  FrameState after_echo = typing_into(flooding(), ms(340), ms(495));
  after_echo.last_prompt_drawn_at = ms(420);
  FrameState key_long_ago = typing_into(flooding(), ms(-2000), ms(345));

  struct Case {
    std::string name;
    FrameState state;
    Duration now;
    // An absolute time, not a delay. One at or before now means the frame is already due, as with
    // the first frame's 0 at 5 ms.
    Duration want;
  };
  const std::vector<Case> cases = {
      {"first frame: at once", FrameState{}, ms(5), ms(0)},
      {"normal: one refresh after the last frame began", normal, ms(101), ms(116)},
      {"a frame dearer than half a refresh: twice its cost", dear, ms(101), ms(120)},
      {"a prompt change outside a flood: paced as any other", prompt_alone, ms(101), ms(116)},
      {"flood: ten frame costs", flooding(), ms(345), ms(350)},
      {"flood, the last key over a second ago: ten frame costs", key_long_ago, ms(345), ms(350)},
      {"a dear frame in a flood: a quarter second at most", dear_flood, ms(1000), ms(250)},
      {"flood settled: a refresh after the last change", settled, ms(321), ms(336)},
      {"flood while typing: twenty costs, held for the echo", held_for_echo, ms(495), ms(500)},
      {"held for an echo, the flood goes quiet: its end shows", held_then_quiet, ms(421), ms(436)},
      {"after an echo: shortly after the echo's frame", after_echo, ms(495), ms(422)},
      {"early prompt frame: once the last frame ended and as long again", prompt, ms(346), ms(305)},
      {"early prompt frame after another: the loop gets as long as one costs", prompt_after_early,
       ms(346), ms(326)},
  };
  using Ms = std::chrono::duration<double, std::milli>;
  for (const Case& c : cases)
    EXPECT_EQ(Ms(next_frame_at(c.state, c.now, refresh)).count(), Ms(c.want).count()) << c.name;
}

// A frame drawn early for a prompt change beside a flood keeps the flood's change for
// the flood's own frame and leaves the flood's timing alone.
TEST(FramePacer, AnEarlyFrameKeepsTheFloodsChangeAndTiming) {
  constexpr Duration refresh = ms(16);
  FramePacer pacer;
  // A flood: frames back to back for 300 ms.
  for (int t = 0; t <= 300; t += 20) {
    pacer.note_change(FrameDue::Paced, ms(t));
    // False means an ordinary frame, which takes the waiting changes along, so end_paint then has
    // nothing left to report.
    ASSERT_FALSE(pacer.begin_frame(ms(t), ms(t), refresh, false));
    EXPECT_FALSE(pacer.end_paint());
    pacer.frame_shown(ms(t), ms(t + 5), refresh);
  }
  ASSERT_TRUE(in_flood(pacer.state()));
  const FrameState before = pacer.state();
  pacer.note_change(FrameDue::Paced, ms(310));
  pacer.note_change(FrameDue::NextRefresh, ms(311));
  // The last frame began at 300 and cost 5, so 305 has passed and the prompt change may be drawn
  // at once.
  EXPECT_EQ(pacer.next_frame_at(ms(311), refresh), ms(305));
  EXPECT_TRUE(pacer.prompt_frame_due(ms(311), refresh));
  ASSERT_TRUE(pacer.begin_frame(ms(311), ms(311), refresh, false)) << "early";
  EXPECT_TRUE(pacer.state().drawing_early);
  EXPECT_TRUE(pacer.end_paint()) << "the flood's change wants its own frame";
  EXPECT_FALSE(pacer.state().drawing_early);
  pacer.frame_shown(ms(311), ms(313), refresh);
  // The early frame's start and its cost of 313 - 311 = 2 ms go into fields of their own, so the
  // flood's gap is still counted from 300.
  EXPECT_EQ(pacer.state().last_shown_at, before.last_shown_at);
  EXPECT_EQ(pacer.state().drawing_since, before.drawing_since);
  EXPECT_EQ(pacer.state().last_early_at, ms(311));
  EXPECT_EQ(pacer.state().early_cost, ms(2));
  // The last change was at 311, and 311 + 16 = 327 is before 300 + 50 = 350.
  EXPECT_EQ(pacer.next_frame_at(ms(313), refresh), ms(327))
      << "the flood's own frame: a refresh after its last change, before its gap ends";
  // A resize is never early, and a frame after a pause starts a new run.
  pacer.note_change(FrameDue::NextRefresh, ms(314));
  EXPECT_FALSE(pacer.begin_frame(ms(314), ms(314), refresh, true));
  EXPECT_FALSE(pacer.end_paint());
  // Shown 600 ms after the last ordinary frame, so the run of back-to-back frames is broken.
  pacer.frame_shown(ms(900), ms(901), refresh);
  EXPECT_FALSE(in_flood(pacer.state()));
}

TEST(OutputPace, AFloodIsAQuarterMebibyteWithoutAPause) {
  OutputPace pace;
  EXPECT_EQ(pace.note(OutputPace::kFloodBytes, ms(0)), OutputKind::Trickle);
  // Exactly kFloodBytes is still a trickle; the next byte goes over the limit.
  EXPECT_EQ(pace.note(1, ms(50)), OutputKind::Flood);
  EXPECT_TRUE(pace.flooding_at(ms(70)));
  EXPECT_FALSE(pace.flooding_at(ms(71))) << "a flood's output is recent for 20 ms";
  // The last output was at 50, so the pause is 101 ms and the count starts afresh.
  EXPECT_EQ(pace.note(1, ms(151)), OutputKind::Trickle) << "a pause of 100 ms ends it";
}

}  // namespace
}  // namespace korvik::ui
