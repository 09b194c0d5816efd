/*
 * Races awaitable arms against each other and against timers, and checks who wins and what becomes
 * of the losers. The rule behind most tests is that a losing arm is cancelled and destroyed before
 * the race returns and has taken nothing, so they let a receive lose and then use the same channel
 * again. The bodies run inside block_on, and the has_value() check after each shows that the body
 * reached its end. Flag and Count observe the destruction of frames, while the last test compares
 * an interval's schedule with clock readings.
 */
#include "platform/async/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;
namespace async = korvik::async;
namespace mpsc = korvik::async::mpsc;
using async::Elapsed;
using async::Task;

namespace {

// Records that the frame holding it was destroyed. The pointer is borrowed, so its target must
// outlive the arm.
struct Flag {
  std::atomic<bool>* dropped;
  ~Flag() { dropped->store(true); }
};

TEST(Select, AbandonedReceiveLosesNoMessage) {
  async::Runtime rt("select-test");
  auto r = rt.block_on([]() -> Task<void> {
    auto [tx, rx] = mpsc::channel<int>(4);
    // The channel is empty and tx is alive, so the receive cannot complete and the sleep, arm 1,
    // has to win.
    auto lost = co_await async::select(rx.recv(), async::sleep(2ms));
    EXPECT_EQ(lost.index(), 1u);
    EXPECT_TRUE((co_await tx.send(5)).has_value());
    // A cancelled receive still registered with the channel could have swallowed the 5, and this
    // one would then wait in vain.
    EXPECT_EQ(co_await rx.recv(), 5);

    EXPECT_EQ(co_await async::timeout(2ms, rx.recv()), std::unexpected(Elapsed{}));
    EXPECT_TRUE((co_await tx.send(6)).has_value());
    EXPECT_EQ(co_await rx.recv(), 6);
  });
  EXPECT_TRUE(r.has_value());
}

// Two producers race a consumer whose receives keep losing to a short timer
// and to each other: every message must still arrive, in order.
TEST(Select, RacingReceivesUnderLoadLoseNothing) {
  async::Runtime rt("select-load", 4);
  // A constexpr constant can be read inside the lambdas below without being captured.
  constexpr int kCount = 600;
  auto r = rt.block_on([]() -> Task<void> {
    // The two channels load the race differently: with room for 2 the first producer keeps waiting
    // for the consumer, while the unbounded send never waits.
    auto [tx1, rx1] = mpsc::channel<int>(2);
    auto [tx2, rx2] = mpsc::unbounded_channel<int>();
    // The sender moves into the task and goes away with it. That closes the channel, and the empty
    // optional that follows is what ends the consumer's loop.
    auto p1 = async::spawn([tx = std::move(tx1)]() -> Task<void> {
      for (int i = 0; i < kCount; ++i) (void)co_await tx.send(i);
    });
    auto p2 = async::spawn([tx = std::move(tx2)]() -> Task<void> {
      for (int i = 0; i < kCount; ++i) {
        (void)tx.send(i);
        // Nothing else in this loop suspends, so it yields at i = 0, 7, 14 and so on to spread the
        // messages over the race.
        if (i % 7 == 0) co_await async::yield_now();
      }
    });
    std::vector<int> got1, got2;
    bool open1 = true, open2 = true;
    int timeouts = 0;
    while (open1 || open2) {
      // The random order matters once a channel has ended, as its receive then completes at once
      // in every round. With the fixed order of select, an ended rx1 would win each time and rx2
      // would never be drained.
      auto next = co_await async::select_random(rx1.recv(), rx2.recv(), async::sleep(20us));
      if (next.index() == 0) {
        if (auto v = std::get<0>(next))
          got1.push_back(*v);
        else
          open1 = false;
      } else if (next.index() == 1) {
        if (auto v = std::get<1>(next))
          got2.push_back(*v);
        else
          open2 = false;
      } else {
        ++timeouts;
      }
    }
    std::vector<int> want(kCount);
    for (int i = 0; i < kCount; ++i) want[i] = i;
    // Comparing whole sequences catches a lost message, a doubled one and a swapped pair alike.
    EXPECT_EQ(got1, want);
    EXPECT_EQ(got2, want);
    co_await p1.join();
    co_await p2.join();
  });
  EXPECT_TRUE(r.has_value());
}

TEST(Select, BiasedPrefersEarlierArmsRandomVisitsAll) {
  async::Runtime rt("select-test");
  auto r = rt.block_on([]() -> Task<void> {
    auto [tx1, rx1] = mpsc::unbounded_channel<int>();
    auto [tx2, rx2] = mpsc::unbounded_channel<int>();
    for (int i = 0; i < 5; ++i) {
      (void)tx1.send(i);
      (void)tx2.send(100 + i);
    }
    std::vector<int> order;
    for (int i = 0; i < 10; ++i) {
      auto next = co_await async::select(rx1.recv(), rx2.recv());
      // Ten rounds for ten queued messages, so the winning optional holds a value each time and
      // may be dereferenced.
      order.push_back(next.index() == 0 ? *std::get<0>(next) : *std::get<1>(next));
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 100, 101, 102, 103, 104}));

    // With 200 messages in each channel neither can run dry in 100 rounds, even if one side won
    // them all.
    for (int i = 0; i < 200; ++i) {
      (void)tx1.send(i);
      (void)tx2.send(i);
    }
    int firsts = 0, seconds = 0;
    for (int i = 0; i < 100; ++i) {
      auto next = co_await async::select_random(rx1.recv(), rx2.recv());
      (next.index() == 0 ? firsts : seconds)++;
    }
    EXPECT_GT(firsts, 0);
    EXPECT_GT(seconds, 0);
    // 400 were queued and 100 rounds took one each, which leaves 300.
    EXPECT_EQ(rx1.size() + rx2.size(), 300u);  // the losers took nothing

    std::vector<Task<std::optional<int>>> arms;
    auto [ta, ra] = mpsc::unbounded_channel<int>();
    auto [tb, rb] = mpsc::unbounded_channel<int>();
    (void)tb.send(42);
    // Nothing is sent to ra and its sender ta stays alive, so this arm stays pending and index 1
    // must win.
    arms.push_back(ra.recv());
    arms.push_back(rb.recv());
    auto [index, value] = co_await async::select_any(std::move(arms));
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(value, 42);
  });
  EXPECT_TRUE(r.has_value());
}

TEST(Select, ErrorsAndAbortReachEveryArm) {
  async::Runtime rt("select-test");
  std::atomic<bool> timer_arm_gone{false};
  auto r = rt.block_on([&]() -> Task<void> {
    auto thrower = []() -> Task<int> {
      co_await async::sleep(1ms);
      throw std::runtime_error("arm failed");
    };
    // The coroutine reaches its captures through the closure object, so the closure must live as
    // long as the arm. As a local it outlasts the select below.
    auto long_arm = [&]() -> Task<void> {
      Flag f{&timer_arm_gone};
      co_await async::sleep(10s);
    };
    bool caught = false;
    try {
      co_await async::select(thrower(), long_arm());
    } catch (const std::runtime_error&) {
      caught = true;
    }
    EXPECT_TRUE(caught);
    EXPECT_TRUE(timer_arm_gone.load());  // cancelled and finished before select returned

    // Aborting a task inside a select ends it at once.
    auto [tx, rx] = mpsc::channel<int>(1);
    // Borrows rx from the enclosing frame, so this task must be joined before rx is used again or
    // destroyed.
    auto waiting = async::spawn([&rx]() -> Task<int> {
      auto next = co_await async::select(rx.recv(), async::sleep(10s));
      co_return static_cast<int>(next.index());
    });
    co_await async::sleep(2ms);
    waiting.abort();
    EXPECT_EQ(co_await waiting.join(), std::unexpected(async::JoinError::aborted));
    (void)tx.try_send(1);
    // The aborted task's receive is gone after the join, so the message waits in the channel for
    // this one.
    EXPECT_EQ(co_await rx.recv(), 1);
  });
  EXPECT_TRUE(r.has_value());
}

struct Count {
  // A plain int, so it may be read only after the select or join that ended the frame has
  // returned.
  int* ended;
  ~Count() { ++*ended; }
};

// A loser waiting in one of the runtime's own waits ends without an exception (no
// catch block runs), yet before select returns, a select nested in it included; an
// abort still unwinds through catch blocks.
TEST(Select, LosersInOwnWaitsEndWithoutUnwindingAbortsStillUnwind) {
  async::Runtime rt("select-test");
  auto r = rt.block_on([]() -> Task<void> {
    int ended = 0, caught = 0;
    auto [tx, rx] = mpsc::channel<int>(1);
    auto [wtx, wrx] = async::watch::channel<int>(0);
    async::Notify notify;
    // Tells the two ways of ending apart. Count sits outside the try block and rises however the
    // frame ends, while caught rises only if an exception passes through.
    auto guarded = [&](Task<void> wait) -> Task<void> {
      Count c{&ended};
      try {
        co_await std::move(wait);
      } catch (...) {
        ++caught;
        // Rethrown so that the unwinding goes on beyond this frame.
        throw;
      }
    };
    auto receive = [&]() -> Task<void> { (void)co_await rx.recv(); };
    auto watch = [&]() -> Task<void> { (void)co_await wrx.changed(); };
    auto notified = [&]() -> Task<void> { co_await notify.notified(); };
    auto nap = []() -> Task<void> { co_await async::sleep(10s); };
    auto nested = [&]() -> Task<void> { (void)co_await async::select(guarded(receive()), nap()); };
    auto now = []() -> Task<int> { co_return 1; };
    struct Case {
      const char* name;
      std::function<Task<void>()> wait;
      // How many guarded frames must be destroyed. The nested case expects 2: the guard around the
      // inner receive and the one around the inner select.
      int ended;
    };
    const Case cases[] = {{"receive", receive, 1},
                          {"watch", watch, 1},
                          {"notify", notified, 1},
                          {"sleep", nap, 1},
                          {"nested select", nested, 2}};
    for (const auto& c : cases) {
      ended = caught = 0;
      // The waiting arm comes first, so it is already suspended in its wait when now() completes
      // and wins as arm 1.
      auto won = co_await async::select(guarded(c.wait()), now());
      EXPECT_EQ(won.index(), 1u) << c.name;
      EXPECT_EQ(ended, c.ended) << c.name;
      EXPECT_EQ(caught, 0) << c.name;
    }
    EXPECT_TRUE(tx.try_send(5).has_value());  // the dropped receives took nothing
    EXPECT_EQ(co_await rx.recv(), 5);

    ended = caught = 0;
    // The same guarded receive, now ended by an abort and not by losing a race: the frame goes
    // once and the catch block runs once.
    auto waiting = async::spawn([&]() -> Task<void> { co_await guarded(receive()); });
    co_await async::sleep(2ms);
    waiting.abort();
    EXPECT_EQ(co_await waiting.join(), std::unexpected(async::JoinError::aborted));
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(caught, 1);
  });
  EXPECT_TRUE(r.has_value());
}

TEST(Time, TimeoutGivesValueOrElapsedAndCancelsTheLoser) {
  async::Runtime rt("time-test");
  auto r = rt.block_on([]() -> Task<void> {
    auto quick = []() -> Task<int> { co_return 8; };
    EXPECT_EQ(co_await async::timeout(1s, quick()), 8);

    std::atomic<bool> gone{false};
    auto slow = [&gone]() -> Task<void> {
      Flag f{&gone};
      co_await async::sleep(10s);
    };
    auto start = async::Clock::now();
    auto r = co_await async::timeout(3ms, slow());
    EXPECT_EQ(r, std::unexpected(Elapsed{}));
    // Read straight after the timeout returns, with no wait between, so the loser's frame must be
    // gone by then.
    EXPECT_TRUE(gone.load());
    EXPECT_GE(async::Clock::now() - start, 3ms);
    EXPECT_LT(async::Clock::now() - start, 2s);
    // The deadline has already passed, so the result is Elapsed without waiting for the sleep.
    EXPECT_EQ(co_await async::timeout_at(async::Clock::now() - 1ms, async::sleep(10s)),
              std::unexpected(Elapsed{}));
  });
  EXPECT_TRUE(r.has_value());
}

// Every check compares with clock readings taken around it, so a thread kept off the CPU
// for a while (a loaded machine, a test pinned to one core) cannot change the outcome.
TEST(Time, IntervalSkipsMissedTicks) {
  async::Runtime rt("time-test");
  auto r = rt.block_on([]() -> Task<void> {
    constexpr auto period = 20ms;
    async::Interval iv(period);
    auto start = iv.next_due();
    // tick() returns the moment the tick was due, not the moment it was delivered, so equality
    // holds however late the thread runs.
    EXPECT_EQ(co_await iv.tick(), start);  // the first tick is due at once

    // An abandoned tick leaves the schedule as it was.
    async::Interval slow(async::Clock::now() + 1h, 1h);
    // Due in an hour, so the tick cannot win the race below.
    const auto slow_due = slow.next_due();
    co_await async::select(slow.tick(), async::sleep(1ms));
    EXPECT_EQ(slow.next_due(), slow_due);

    // Started 75 ms ago: the ticks at 20, 40 and 60 ms were missed.
    const auto before = async::Clock::now();
    async::Interval late(before - 75ms, period);
    const auto late_start = late.next_due();
    EXPECT_EQ(co_await late.tick(), late_start);  // the late one comes at once
    const auto after_late = async::Clock::now();
    // With start s = before - 75 ms, an undelayed run gives s + 80 ms, which is 5 ms after before.
    // If the thread lost 10 ms first, the clock would stand at s + 85 ms and the next tick would
    // be s + 100 ms.
    const auto next = late.next_due();
    EXPECT_GT(next, before);               // every missed tick is skipped,
    EXPECT_LE(next, after_late + period);  // but no tick still to come
    // The schedule stays on the original grid: 80 % 20 is 0, whereas counting a new period from s
    // + 75 ms would give 95 and a remainder of 15.
    EXPECT_EQ((next - late_start) % period, async::Duration::zero());
    EXPECT_EQ(co_await late.tick(), next);
    EXPECT_GE(async::Clock::now(), next);
  });
  EXPECT_TRUE(r.has_value());
}

}  // namespace
