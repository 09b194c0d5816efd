#include "platform/async/async.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/async/tests/task_set_support.h"

using namespace std::chrono_literals;
namespace async = korvik::async;
using async::Elapsed;
using async::Task;
using async::testing::join_all;

namespace {

TEST(Notify, KeepsOnePermitAndWakesWaiters) {
  async::Runtime rt("notify-test");
  auto r = rt.block_on([]() -> Task<void> {
    async::Notify notify;
    notify.notify_one();
    notify.notify_one();  // still one permit
    EXPECT_TRUE((co_await async::timeout(1s, notify.notified())).has_value());
    EXPECT_EQ(co_await async::timeout(3ms, notify.notified()), std::unexpected(Elapsed{}));

    // A plain thread wakes a waiting task.
    std::thread t([&notify] {
      std::this_thread::sleep_for(2ms);
      notify.notify_one();
    });
    EXPECT_TRUE((co_await async::timeout(2s, notify.notified())).has_value());
    t.join();

    // notify_waiters wakes everybody waiting and leaves no permit.
    std::atomic<int> woken{0};
    async::TaskSet<> set;
    for (int i = 0; i < 3; ++i) {
      set.spawn([&]() -> Task<void> {
        co_await notify.notified();
        ++woken;
      });
    }
    while (true) {
      co_await async::sleep(1ms);
      notify.notify_waiters();
      if (woken.load() == 3) break;
    }
    EXPECT_EQ(co_await async::timeout(3ms, notify.notified()), std::unexpected(Elapsed{}));
  });
  EXPECT_TRUE(r.has_value());
}

TEST(Semaphore, LimitsHoldersServesInOrderAndAbandonedWaitsKeepNothing) {
  async::Runtime rt("sem-test", 4);
  auto r = rt.block_on([]() -> Task<void> {
    async::Semaphore sem(2);
    std::atomic<int> inside{0}, most{0};
    async::TaskSet<> set;
    for (int i = 0; i < 8; ++i) {
      set.spawn([&]() -> Task<void> {
        auto permit = co_await sem.acquire();
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        co_await async::sleep(1ms);
        --inside;
      });
    }
    co_await join_all(set);
    EXPECT_LE(most.load(), 2);

    async::Semaphore one(0);
    EXPECT_EQ(co_await async::timeout(2ms, one.acquire()), std::unexpected(Elapsed{}));
    one.add_permits(1);
    EXPECT_EQ(one.available(), 1u);  // the abandoned waiter took nothing

    // A waiter for two holds back a later waiter for one.
    auto big = async::spawn(
        [&one]() -> Task<std::size_t> { co_return (co_await one.acquire(2)).count(); });
    co_await async::sleep(2ms);
    EXPECT_FALSE(one.try_acquire(1).has_value());
    one.add_permits(1);
    EXPECT_EQ(co_await big.join(), 2u);
    EXPECT_EQ(one.available(), 2u);  // the permits came back when dropped

    // Acquires that keep timing out while others hold and release: no permit
    // may leak, including those handed to a waiter that gave up at that moment.
    async::Semaphore gate(1);
    async::TaskSet<> racers;
    for (int t = 0; t < 4; ++t) {
      racers.spawn([&gate]() -> Task<void> {
        for (int i = 0; i < 150; ++i) {
          auto permit = co_await async::timeout(20us, gate.acquire());
          if (permit) co_await async::yield_now();
        }
      });
    }
    co_await join_all(racers);
    EXPECT_EQ(gate.available(), 1u);
  });
  EXPECT_TRUE(r.has_value());
}

TEST(Mutex, GuardsAcrossAwaitPoints) {
  async::Runtime rt("mutex-test", 4);
  auto r = rt.block_on([]() -> Task<void> {
    async::Mutex<int> counter(0);
    std::atomic<bool> overlap{false};
    std::atomic<int> holders{0};
    async::TaskSet<> set;
    for (int t = 0; t < 4; ++t) {
      set.spawn([&]() -> Task<void> {
        for (int i = 0; i < 50; ++i) {
          auto guard = co_await counter.lock();
          if (++holders > 1) overlap = true;
          int v = *guard;
          co_await async::yield_now();
          *guard = v + 1;
          --holders;
        }
      });
    }
    co_await join_all(set);
    EXPECT_FALSE(overlap.load());
    auto guard = counter.try_lock();
    EXPECT_TRUE(guard.has_value());
    if (guard) {
      EXPECT_EQ(**guard, 200);
    }
    EXPECT_FALSE(counter.try_lock().has_value());
  });
  EXPECT_TRUE(r.has_value());
}

// What is free is taken without a pass through the executor: a task that takes a free
// lock, permit, stored wake-up or gate 100 times lets another task of its one thread in
// at most once (the budget's turn), not once a time.
TEST(Waits, WhatIsFreeIsTakenWithoutAPassThroughTheExecutor) {
  async::Runtime rt("free-test", 1);
  struct Case {
    const char* name;
    std::function<Task<void>()> take;
  };
  async::Mutex<int> mutex(0);
  async::Semaphore permits(1);
  async::Notify notify;
  async::RwGate gate;
  const std::vector<Case> cases = {
      {"mutex", [&]() -> Task<void> { (void)co_await mutex.lock(); }},
      {"semaphore", [&]() -> Task<void> { (void)co_await permits.acquire(1); }},
      {"stored wake-up",
       [&]() -> Task<void> {
         notify.notify_one();
         co_await notify.notified();
       }},
      {"gate", [&]() -> Task<void> { (void)co_await gate.read(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto turns = rt.block_on([&]() -> Task<int> {
      std::atomic<int> ticks{0};
      std::atomic<bool> stop{false};
      auto other = async::spawn([&]() -> Task<void> {
        while (!stop) {
          ++ticks;
          co_await async::yield_now();
        }
      });
      co_await async::yield_now();  // the other task is under way
      const int before = ticks;
      for (int i = 0; i < 100; ++i) co_await c.take();
      const int turns = ticks - before;
      stop = true;
      (void)co_await other.join();
      co_return turns;
    });
    ASSERT_TRUE(turns.has_value());
    EXPECT_LE(*turns, 1);
  }
}

}  // namespace
