/*
 * Exercises the multiplexer that spreads four lanes over one or more links, and the scheduler that
 * picks the next item among the lane queues. A test pushes encoded frames into in-memory links,
 * lets the set's readers queue them and takes them out with recv, or sends and looks at what a
 * link got. Some tests wait on recv_calls, because a reader asking again shows that its previous
 * frame has been queued. A failure is kept in the set as its stop error, which later calls return.
 * The scheduler tests work directly on channels, without links.
 */
#include "mux/lane_mux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "mux/frame.h"
#include "mux/tests/memory_link.h"

namespace korvik::mux {
namespace {

using namespace std::chrono_literals;
using enum Lane;
using testing::MemoryLink;

LinkFrame frame(Lane lane, std::uint64_t seq) {
  MuxFrame f;
  f.lane = lane;
  f.sequence = seq;
  f.stream_id = 1;
  f.payload = {std::uint8_t(seq)};
  return *f.encode();
}

// An undecodable frame is reported and becomes {Interactive, 0}. The tests number their frames
// from 1, so this pair can't pass for an expected one.
std::pair<Lane, std::uint64_t> lane_seq(const LinkFrame& bytes) {
  auto f = MuxFrame::decode(bytes);
  EXPECT_TRUE(f.has_value());
  return f ? std::pair{f->lane, f->sequence} : std::pair{Interactive, std::uint64_t(0)};
}

// Blocks until the body has finished. A coroutine lambda keeps its captures in the closure, not in
// its own frame, so the closure held in body has to outlive the task. Bodies use EXPECT with break
// or co_return, since gtest's ASSERT macros expand to a plain return, which a coroutine may not
// contain.
void run(std::function<async::Task<void>()> body) {
  async::Runtime rt("lane-mux-test", 2);
  auto r = rt.block_on(body());
  EXPECT_TRUE(r.has_value());
}

// Gives the empty string on success, so one comparison covers accepted and refused bindings.
std::string error_text(const std::expected<std::unique_ptr<LaneMux>, LinkError>& r) {
  return r ? std::string() : r.error().text();
}

TEST(LaneMux, BindingsAreChecked) {
  run([]() -> async::Task<void> {
    // The frame limits differ so that the smallest, 3000, can be recognised as the limit of the
    // whole set. Link a is used again after an earlier case has closed it.
    auto a = std::make_shared<MemoryLink>("a", 5000), b = std::make_shared<MemoryLink>("b", 3000),
         c = std::make_shared<MemoryLink>("c", 9000);
    struct Case {
      const char* name;
      std::vector<LaneBinding> bindings;
      std::string error;
      std::size_t links = 0;
    };
    const std::string p = "link protocol failed: ";
    std::vector<Case> cases;
    cases.push_back({"none", {}, p + "lane mux requires at least one link"});
    cases.push_back({"empty", {{{}, a}}, p + "physical link has no assigned lanes"});
    // Control in two bindings is an error, whereas the repeat inside one binding further down is
    // accepted.
    cases.push_back({"twice",
                     {{{Interactive, Control}, a}, {{Control, Bulk, Tunnel}, b}},
                     p + "lane control is assigned twice"});
    // Bulk and tunnel are both unassigned here; the error names bulk, which has the lower lane
    // number.
    cases.push_back({"missing bulk first",
                     {{{Interactive}, a}, {{Control}, b}},
                     p + "lane bulk has no physical link"});
    cases.push_back({"one link", {{{Tunnel, Bulk, Control, Interactive}, a}}, "", 1});
    cases.push_back(
        {"repeat in one binding", {{{Control, Control, Interactive, Bulk, Tunnel}, a}}, "", 1});
    // Two bindings with the same handle count as one link.
    cases.push_back(
        {"same handle twice", {{{Interactive, Control}, a}, {{Bulk, Tunnel}, a}}, "", 1});
    cases.push_back({"three", {{{Interactive}, a}, {{Control}, b}, {{Tunnel, Bulk}, c}}, "", 3});
    for (auto& c : cases) {
      auto mux = LaneMux::create("lanes+test", std::move(c.bindings));
      EXPECT_EQ(error_text(mux), c.error) << c.name;
      if (!mux) continue;
      EXPECT_EQ((*mux)->link_count(), c.links) << c.name;
      if (c.links == 3) {
        EXPECT_EQ((*mux)->max_frame_len(), 3000u);
        // Indexed by lane number: interactive 0, control 1, bulk 2, tunnel 3. The last two share
        // link 2.
        EXPECT_EQ((*mux)->lane_links(), (std::array<std::size_t, 4>{0, 1, 2, 2}));
      }
      co_await (*mux)->close();
    }
  });
}

TEST(LaneScheduler, PriorityWithRotation) {
  run([]() -> async::Task<void> {
    struct Case {
      const char* name;
      std::array<int, 4> queued;  // by lane number
      std::size_t pick;           // the pick (from 1) that first takes the lane below
      Lane lane;
    };
    // With interactive full, picks 1 to 32 go by priority. Pick 33 belongs to the rotation, which
    // serves interactive and moves on to control. Picks 34 to 65 go by priority again, and pick 66
    // rotates from control past two empty lanes to bulk. With tunnel full, pick 33 finds tunnel
    // and leaves the rotation at bulk, which gives 66 as well.
    const Case cases[] = {
        {"bulk behind interactive", {100, 0, 1, 0}, 66, Bulk},
        {"bulk behind tunnel", {0, 0, 1, 100}, 66, Bulk},
        {"control before tunnel", {0, 1, 0, 5}, 1, Control},
    };
    for (const auto& c : cases) {
      std::array<std::optional<async::mpsc::Receiver<Lane>>, 4> rx;
      std::vector<async::mpsc::Sender<Lane>> tx;
      for (Lane l : all_lanes) {
        auto ch = async::mpsc::channel<Lane>(200);
        for (int i = 0; i < c.queued[lane_number(l)]; ++i) (void)ch.first.try_send(l);
        rx[lane_number(l)] = std::move(ch.second);
        // The kept senders hold the lanes open, so an empty lane here is not an ended one.
        tx.push_back(std::move(ch.first));
      }
      LaneScheduler<Lane> sched(std::move(rx));
      std::size_t pick = 0;
      // The first two cases queue 101 items, so the loop can't ask for more than there are and
      // wait without end.
      for (std::size_t i = 1; i <= 101; ++i) {
        auto got = co_await sched.next();
        if (got == c.lane) {
          pick = i;
          break;
        }
      }
      EXPECT_EQ(pick, c.pick) << c.name;
    }

    // Ended lanes are skipped; the end comes when every enabled lane ended.
    std::array<std::optional<async::mpsc::Receiver<int>>, 4> rx;
    std::optional<async::mpsc::Sender<int>> bulk;
    for (Lane l : all_lanes) {
      auto ch = async::mpsc::channel<int>(4);
      rx[lane_number(l)] = std::move(ch.second);
      // The other senders are destroyed at the end of their round, which ends those lanes; bulk
      // stays open through the sender kept here.
      if (l == Bulk) bulk = std::move(ch.first);
    }
    LaneScheduler<int> sched(std::move(rx));
    (void)bulk->try_send(7);
    // The mask enables control alone. That lane has ended, so the answer is the end at once, even
    // though bulk holds 7.
    EXPECT_EQ(co_await sched.next(lane_bit(Control)), std::nullopt);
    EXPECT_EQ(co_await sched.next(), std::optional<int>(7));
    auto later =
        async::spawn([&]() -> async::Task<std::optional<int>> { co_return co_await sched.next(); });
    // Gives the task time to start waiting on the empty queue, so that 8 arrives during the wait.
    co_await async::sleep(2ms);
    (void)bulk->try_send(8);
    EXPECT_EQ(co_await later.join(), (std::expected<std::optional<int>, async::JoinError>(8)));
    bulk.reset();
    EXPECT_EQ(co_await sched.next(), std::nullopt);
  });
}

// The writer and the receive side pick without waiting (try_next) and, after
// waiting for a frame, with try_after_wait. Both must keep the order of the
// waiting scheduler, checked here against a plain model of the rules over
// random pushes, picks and waits.
TEST(LaneScheduler, PicksWithoutWaitingFollowTheRules) {
  run([]() -> async::Task<void> {
    // The rules in plain form: up to lane_priority_streak picks in a row go to the first position
    // that is not empty, then one pick goes by rotation, starting at cursor. That pick leaves
    // cursor just behind the position it served and starts a new streak, even when a single lane
    // is busy and the same lane is served again.
    struct Model {
      std::array<std::deque<int>, 4> by_pos;  // in pick order: I, C, T, B
      std::uint64_t streak = 0;
      std::size_t cursor = 0;
      bool empty() const {
        return std::all_of(by_pos.begin(), by_pos.end(), [](auto& q) { return q.empty(); });
      }
      int take(std::size_t pos) {
        int v = by_pos[pos].front();
        by_pos[pos].pop_front();
        return v;
      }
      // The test checks empty() first, so -1 doesn't enter a comparison. The comma expressions
      // update the state before the value is taken.
      int pick() {
        if (streak < lane_priority_streak) {
          for (std::size_t pos = 0; pos < 4; ++pos)
            if (!by_pos[pos].empty()) return ++streak, take(pos);
        }
        for (std::size_t k = 0; k < 4; ++k) {
          std::size_t pos = (cursor + k) % 4;
          if (!by_pos[pos].empty()) return cursor = (pos + 1) % 4, streak = 0, take(pos);
        }
        return -1;
      }
    };
    // Positions and lane numbers differ for two lanes: tunnel is position 2 but number 3, bulk is
    // position 3 but number 2. The pushes below go through this table to reach the right sender.
    constexpr std::array<Lane, 4> by_pos{Interactive, Control, Tunnel, Bulk};
    struct Side {
      std::array<async::mpsc::Sender<int>, 4> tx;  // by lane number
      std::optional<LaneScheduler<int>> sched;
    };
    auto make = [] {
      Side s;
      std::array<std::optional<async::mpsc::Receiver<int>>, 4> rx;
      for (Lane l : all_lanes) {
        // The results of try_send are ignored, so the queues have to be roomy. A random run pushes
        // about 1,600 values on average: 250 steps, a third of them bursts of 19.5 on average.
        auto ch = async::mpsc::channel<int>(4096);
        s.tx[lane_number(l)] = std::move(ch.first);
        rx[lane_number(l)] = std::move(ch.second);
      }
      s.sched.emplace(std::move(rx));
      return s;
    };
    {
      // A wait that began after 32 priority picks ends the streak: with the
      // rotation then past interactive, bulk is served after 32 more.
      Side s = make();
      auto on = [&](Lane l, int v) { (void)s.tx[lane_number(l)].try_send(v); };
      for (int i = 0; i < 32; ++i) on(Interactive, 0);
      for (int i = 0; i < 32; ++i) EXPECT_EQ(s.sched->try_next(), std::optional<int>(0));
      EXPECT_EQ(s.sched->try_next(), std::nullopt);
      EXPECT_TRUE(s.sched->rotating());
      on(Interactive, 1);
      // True makes this a rotation pick: the streak returns to 0 and the rotation moves on to
      // control.
      EXPECT_EQ(s.sched->try_after_wait(true), std::optional<int>(1));
      for (int i = 0; i < 40; ++i) on(Interactive, 0);
      on(Bulk, 2);
      int pick = 0;
      while (auto v = s.sched->try_next()) {
        ++pick;
        if (*v == 2) break;
      }
      // Picks 1 to 32 are interactive by priority, and pick 33 rotates from control to bulk. Had
      // the streak stayed at 32, bulk would come out first; had the rotation stayed at
      // interactive, pick 33 would be interactive again.
      EXPECT_EQ(pick, 33);
    }
    // Many seeds against the wait-free picks, the first few also against the
    // waiting scheduler (each wait there costs a sleep).
    for (std::uint32_t seed = 1; seed <= 300; ++seed) {
      const bool with_waiting = seed <= 4;
      // The run depends on the seed alone, so the seed and step printed on a failure are enough to
      // repeat it.
      std::mt19937 rng(seed);
      Model model;
      Side quick = make(), waiting = make();
      int next_value = 0;
      // Values are unique and rising, and the model gets the same ones as the schedulers, so a
      // wrong lane and a swap within a lane both show as a wrong number.
      auto push = [&](std::size_t pos) {
        int v = next_value++;
        model.by_pos[pos].push_back(v);
        (void)quick.tx[lane_number(by_pos[pos])].try_send(v);
        if (with_waiting) (void)waiting.tx[lane_number(by_pos[pos])].try_send(v);
      };
      for (int step = 0; step < 250; ++step) {
        if (rng() % 3 == 0) {
          // A burst, mostly on one busy lane.
          std::size_t busy = rng() % 4;
          for (int n = rng() % 40; n > 0; --n) push(rng() % 5 == 0 ? rng() % 4 : busy);
          continue;
        }
        if (!model.empty()) {
          int want = model.pick();
          EXPECT_EQ(quick.sched->try_next(), std::optional<int>(want)) << seed << "/" << step;
          if (with_waiting)
            EXPECT_EQ(co_await waiting.sched->next(), std::optional<int>(want))
                << seed << "/" << step;
          continue;
        }
        // Nothing waits: the pick is the frame that comes during the wait.
        EXPECT_EQ(quick.sched->try_next(), std::nullopt);
        // The flag belongs to the moment the wait starts, so it is read before the push and handed
        // back to try_after_wait with the frame there.
        bool rotate = quick.sched->rotating();
        async::JoinHandle<std::optional<int>> later;
        if (with_waiting) {
          later = async::spawn([&]() -> async::Task<std::optional<int>> {
            co_return co_await waiting.sched->next();
          });
          co_await async::sleep(1ms);
        }
        std::size_t pos = rng() % 4;
        push(pos);
        // This is the one frame queued, so the model takes it directly and then changes its state
        // as pick() would: a rotation moves cursor and clears the streak, a priority pick
        // lengthens the streak.
        int want = model.take(pos);
        if (rotate) {
          model.cursor = (pos + 1) % 4;
          model.streak = 0;
        } else {
          ++model.streak;
        }
        EXPECT_EQ(quick.sched->try_after_wait(rotate), std::optional<int>(want));
        if (with_waiting)
          EXPECT_EQ(co_await later.join(),
                    (std::expected<std::optional<int>, async::JoinError>(want)));
      }
    }
  });
}

// Admission takes the byte budget and a place at once while they are free and
// waits for them when they are not: frames beyond either limit wait in the
// reader, none is lost or reordered, and the set keeps running.
TEST(LaneMux, IngressWaitsAtItsLimitsAndLosesNothing) {
  run([]() -> async::Task<void> {
    struct Case {
      const char* name;
      std::vector<std::pair<std::size_t, std::size_t>> groups;  // frames, payload bytes
      int admitted;                                             // before the reader has to wait
    };
    // 8 MiB is 8,388,608 bytes. The first case fills 8,366,040 of them, and the 22,568 left are
    // too few for another frame. In the second, 8,192,000 bytes go to the large frames and the
    // remaining 196,608 are 192 times 1,024.
    const Case cases[] = {
        // 170 frames of 49,212 bytes fit in 8 MiB.
        {"byte budget", {{200, MAX_FRAME_PAYLOAD}}, 170},
        // 4,000 frames of 2,048 bytes leave room for 192 small ones, each charged
        // 1,024 bytes (on their own small frames meet the item limit at the same count).
        {"small after large", {{4000, 2048 - FRAME_HEADER_LEN}, {1000, 10}}, 4192},
    };
    for (const auto& c : cases) {
      auto link = std::make_shared<MemoryLink>("l0");
      auto mux = LaneMux::create("lanes+test", {{{Interactive, Control, Tunnel, Bulk}, link}});
      EXPECT_TRUE(mux.has_value());
      if (!mux) co_return;
      std::size_t count = 0;
      for (auto [frames, payload] : c.groups) {
        for (std::size_t i = 0; i < frames; ++i) {
          MuxFrame f;
          f.lane = Bulk;
          // The count runs on across the groups, so the small frames of the second case are
          // numbered 4001 to 5000.
          f.sequence = ++count;
          f.stream_id = 1;
          f.payload.assign(payload, std::uint8_t(count));
          link->push(*f.encode());
        }
      }
      // The reader takes one frame past the limit and waits with it (thousands of frames:
      // on a loaded machine that takes seconds).
      for (int i = 0; i < 3000 && link->recv_calls() <= c.admitted; ++i)
        co_await async::sleep(10ms);
      // A further pause, so that a reader running on past the limit would be caught by the exact
      // count.
      co_await async::sleep(10ms);
      EXPECT_EQ(link->recv_calls(), c.admitted + 1) << c.name;
      EXPECT_FALSE((*mux)->stop_error().has_value()) << c.name;
      // Taking frames out makes room again, so the held frame and the rest get in while this loop
      // drains the set. Leaving at the first mismatch keeps a lost frame from turning into an
      // endless wait or thousands of reports.
      for (std::size_t i = 1; i <= count; ++i) {
        auto r = co_await (*mux)->recv();
        EXPECT_TRUE(r && *r) << c.name << " frame " << i;
        if (!r || !*r) break;
        auto f = MuxFrame::decode(**r);
        EXPECT_EQ(f ? f->sequence : 0, i) << c.name;
        if (!f || f->sequence != i) break;
      }
      EXPECT_FALSE((*mux)->stop_error().has_value()) << c.name;
      (void)co_await (*mux)->close();
    }
  });
}

// The test keeps its own handles to the links, to push frames and read their counters while the
// set runs on them.
struct Three {
  std::shared_ptr<MemoryLink> links[3];
  std::unique_ptr<LaneMux> mux;
};

Three three_links() {
  Three t;
  for (int i = 0; i < 3; ++i) t.links[i] = std::make_shared<MemoryLink>("l" + std::to_string(i));
  auto mux = LaneMux::create(
      "lanes+test",
      {{{Interactive}, t.links[0]}, {{Control}, t.links[1]}, {{Tunnel, Bulk}, t.links[2]}});
  EXPECT_TRUE(mux.has_value());
  t.mux = std::move(*mux);
  return t;
}

TEST(LaneMux, DeliversAndSendsOnTheLanesLinks) {
  run([]() -> async::Task<void> {
    auto t = three_links();
    t.links[0]->push(frame(Interactive, 1));
    t.links[2]->push(frame(Bulk, 2));
    t.links[2]->push(frame(Tunnel, 3));
    std::vector<std::pair<Lane, std::uint64_t>> got;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await t.mux->recv();
      EXPECT_TRUE(r && *r);
      if (r && *r) got.push_back(lane_seq(**r));
    }
    // The links are read independently, so the order across them isn't fixed; sorting by sequence
    // makes the result comparable.
    std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.second < b.second; });
    EXPECT_EQ(got, (std::vector<std::pair<Lane, std::uint64_t>>{
                       {Interactive, 1}, {Bulk, 2}, {Tunnel, 3}}));

    EXPECT_TRUE((co_await t.mux->send(Tunnel, frame(Tunnel, 9))).has_value());
    EXPECT_TRUE((co_await t.mux->send(Control, frame(Control, 8))).has_value());
    // A finished send means the link already has the frame, so the counts are read without
    // waiting.
    EXPECT_EQ(t.links[2]->sent().size(), 1u);
    EXPECT_EQ(t.links[1]->sent().size(), 1u);
    EXPECT_EQ(t.links[0]->sent().size(), 0u);

    // A failed write stops the whole set with that error.
    t.links[0]->fail_sends(true);
    auto failed = co_await t.mux->send(Interactive, frame(Interactive, 5));
    EXPECT_EQ(failed ? std::string() : failed.error().text(),
              std::string("link transport failed: broken pipe"));
    // Link 2 was not told to fail, yet this send fails too, with the error of link 0.
    auto after = co_await t.mux->send(Bulk, frame(Bulk, 6));
    EXPECT_EQ(after ? std::string() : after.error().text(),
              std::string("link transport failed: broken pipe"));
    auto r = co_await t.mux->recv();
    EXPECT_EQ(r ? std::string() : r.error().text(),
              std::string("link transport failed: broken pipe"));

    EXPECT_TRUE((co_await t.mux->close()).has_value());
    // The links have been through both a stop and a close, and still count a single close each.
    for (auto& l : t.links) EXPECT_EQ(l->closes(), 1);
  });
}

TEST(LaneMux, BadInboundFramesStopTheSet) {
  struct Case {
    const char* name;
    std::size_t link;
    LinkFrame bytes;
    std::string error;
  };
  const Case cases[] = {
      {"wrong link", 1, frame(Bulk, 1),
       "link protocol failed: lane bulk arrived on the wrong physical link"},
      {"not a frame", 0, LinkFrame(10, 0), "link protocol failed: "},
      {"link ended", 2, {}, "link is closed"},
  };
  for (const auto& c : cases) {
    run([&]() -> async::Task<void> {
      auto t = three_links();
      // Empty bytes stand for a link that ends, not for an empty frame.
      if (c.bytes.empty())
        t.links[c.link]->end();
      else
        t.links[c.link]->push(c.bytes);
      auto r = co_await t.mux->recv();
      std::string text = r ? std::string() : r.error().text();
      // Compared as a prefix, because the undecodable case goes on with the decoder's own words.
      EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.name;
      // Every later receive fails the same way.
      auto again = co_await t.mux->recv();
      EXPECT_EQ(again ? std::string() : again.error().text(), text) << c.name;
      co_await t.mux->close();
    });
  }
}

TEST(LaneMux, AfterAReaderFailureControlThenThatLinksFramesThenTheError) {
  run([]() -> async::Task<void> {
    auto t = three_links();
    // Hold the receiver back until everything is queued, then fail link 0.
    t.links[1]->push(frame(Control, 100));  // the session close
    for (std::uint64_t s = 1; s <= 3; ++s) t.links[0]->push(frame(Interactive, s));
    t.links[2]->push(frame(Bulk, 50));
    // Each count is one more than the frames pushed: the readers have queued everything and wait
    // in their next call, so the failure reaches link 0 after its three frames.
    while (t.links[1]->recv_calls() < 2 || t.links[0]->recv_calls() < 4 ||
           t.links[2]->recv_calls() < 2)
      co_await async::sleep(1ms);
    t.links[0]->fail(LinkTransport{"reset"});
    while (!t.mux->stop_error()) co_await async::sleep(1ms);
    EXPECT_TRUE(t.mux->ingress_pending());
    std::vector<std::pair<Lane, std::uint64_t>> got;
    std::string error;
    for (int i = 0; i < 6; ++i) {
      auto r = co_await t.mux->recv();
      if (!r) {
        error = r.error().text();
        break;
      }
      EXPECT_TRUE(*r);
      if (*r) got.push_back(lane_seq(**r));
      // ingress_pending turns false once the control frame is out, although three interactive
      // frames still follow. It is no sign that recv has run dry.
      if (got.size() == 1) EXPECT_FALSE(t.mux->ingress_pending());
    }
    // Bulk 50 was queued as well but stays behind: it is neither control nor from the failed link.
    EXPECT_EQ(got, (std::vector<std::pair<Lane, std::uint64_t>>{
                       {Control, 100}, {Interactive, 1}, {Interactive, 2}, {Interactive, 3}}));
    EXPECT_EQ(error, std::string("link transport failed: reset"));
    co_await t.mux->close();
    EXPECT_FALSE(t.mux->ingress_pending());
    // Closing doesn't replace the stored error; the reason for the stop is still what recv
    // reports.
    auto closed = co_await t.mux->recv();
    EXPECT_EQ(closed ? std::string() : closed.error().text(),
              std::string("link transport failed: reset"));
  });
}

TEST(LaneMux, AfterAWriterFailureOnlyQueuedControlFramesComeOut) {
  run([]() -> async::Task<void> {
    auto t = three_links();
    t.links[1]->push(frame(Control, 7));
    t.links[0]->push(frame(Interactive, 1));
    t.links[2]->push(frame(Tunnel, 2));
    for (auto& l : t.links)
      while (l->recv_calls() < 2) co_await async::sleep(1ms);
    // A writer failure stops the set; the interactive and tunnel frames stay.
    t.links[2]->fail_sends(true);
    (void)co_await t.mux->send(Bulk, frame(Bulk, 3));
    auto first = co_await t.mux->recv();
    EXPECT_TRUE(first && *first && lane_seq(**first) == std::pair(Control, std::uint64_t(7)));
    // In contrast to a reader failure, the failed link's own queued frame, tunnel 2, is not handed
    // out before the error.
    auto next = co_await t.mux->recv();
    EXPECT_EQ(next ? std::string() : next.error().text(),
              std::string("link transport failed: broken pipe"));
    co_await t.mux->close();
  });
}

}  // namespace
}  // namespace korvik::mux
