#include "platform/async/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/async/tests/task_set_support.h"

using namespace std::chrono_literals;
namespace async = korvik::async;
using async::Elapsed;
using async::Task;
using async::testing::join_all;

namespace {

TEST(RwLock, ReadersShareWritersExcludeAndTryFormsRespectWaiters) {
  async::Runtime rt("rw-test", 2);
  auto r = rt.block_on([]() -> Task<void> {
    async::RwLock<int> lock(7);
    {
      auto a = co_await lock.read();
      auto b = lock.try_read();
      EXPECT_TRUE(b.has_value());
      EXPECT_EQ(*a, 7);
      EXPECT_FALSE(lock.try_write().has_value());
      EXPECT_EQ(co_await async::timeout(3ms, lock.write()), std::unexpected(Elapsed{}));
      // The abandoned writer left nothing behind: readers still get in.
      EXPECT_TRUE(lock.try_read().has_value());
    }
    {
      auto w = lock.try_write();
      EXPECT_TRUE(w.has_value());
      **w = 8;
      EXPECT_FALSE(lock.try_read().has_value());
      EXPECT_FALSE(lock.try_write().has_value());
    }
    EXPECT_EQ(*(co_await lock.read()), 8);

    // A waiting writer holds back later readers, including the try form.
    std::optional<async::RwLock<int>::ReadGuard> held(co_await lock.read());
    std::atomic<bool> wrote{false};
    auto writer = async::spawn([&]() -> Task<void> {
      auto w = co_await lock.write();
      *w = 9;
      wrote = true;
    });
    co_await async::sleep(2ms);
    EXPECT_FALSE(lock.try_read().has_value());
    auto late = async::spawn([&]() -> Task<int> { co_return *(co_await lock.read()); });
    co_await async::sleep(2ms);
    EXPECT_FALSE(wrote.load());
    held.reset();
    (void)co_await writer.join();
    EXPECT_TRUE(wrote.load());
    auto seen = co_await late.join();
    EXPECT_EQ(seen, (std::expected<int, async::JoinError>(9)));
  });
  EXPECT_TRUE(r.has_value());
}

TEST(RwLock, StressKeepsWritersAloneAndLeaksNothing) {
  async::Runtime rt("rw-stress", 4);
  auto r = rt.block_on([]() -> Task<void> {
    async::RwLock<long> lock(0);
    std::atomic<int> readers{0}, writers{0};
    std::atomic<bool> broken{false};
    async::TaskSet<> set;
    for (int t = 0; t < 6; ++t) {
      set.spawn([&, t]() -> Task<void> {
        for (int i = 0; i < 200; ++i) {
          bool write = (i + t) % 3 == 0;
          if (write) {
            // Some writers give up while waiting, some use the try form.
            std::optional<async::RwLock<long>::WriteGuard> w;
            if (i % 5 == 0) {
              w = lock.try_write();
            } else {
              auto got = co_await async::timeout(30us, lock.write());
              if (got) w.emplace(std::move(*got));
            }
            if (!w) continue;
            if (++writers > 1 || readers.load() > 0) broken = true;
            long v = **w;
            co_await async::yield_now();
            **w = v + 1;
            --writers;
          } else {
            auto g = co_await lock.read();
            ++readers;
            if (writers.load() > 0) broken = true;
            co_await async::yield_now();
            --readers;
          }
        }
      });
    }
    co_await join_all(set);
    EXPECT_FALSE(broken.load());
    // Every lock came back: a writer gets in at once.
    EXPECT_TRUE(lock.try_write().has_value());
  });
  EXPECT_TRUE(r.has_value());
}

TEST(NotifyListener, WakeUpsBeforeTheWaitAreKept) {
  async::Runtime rt("listen-test", 2);
  auto r = rt.block_on([]() -> Task<void> {
    async::Notify notify;
    // notify_waiters() between listen() and wait() is not lost, although no
    // task was waiting and no permit is stored.
    auto listener = notify.listen();
    notify.notify_waiters();
    EXPECT_TRUE((co_await async::timeout(1s, listener.wait())).has_value());
    EXPECT_EQ(co_await async::timeout(3ms, notify.notified()), std::unexpected(Elapsed{}));

    // A listener made after the round does not see it.
    auto later = notify.listen();
    EXPECT_EQ(co_await async::timeout(3ms, later.wait()), std::unexpected(Elapsed{}));
    // notify_one() reaches a listener through the permit.
    notify.notify_one();
    EXPECT_TRUE((co_await async::timeout(1s, later.wait())).has_value());

    // Check-then-wait against a producer on another thread: every item set
    // while a consumer is between its check and its wait still wakes it.
    std::atomic<int> ready{0};
    constexpr int kItems = 300;
    auto consumer = async::spawn([&]() -> Task<int> {
      int taken = 0;
      while (taken < kItems) {
        auto l = notify.listen();
        if (ready.load() > taken) {
          ++taken;
          continue;
        }
        auto woke = co_await async::timeout(2s, l.wait());
        if (!woke) co_return -1;
      }
      co_return taken;
    });
    std::thread producer([&] {
      for (int i = 0; i < kItems; ++i) {
        ++ready;
        notify.notify_waiters();
        if (i % 16 == 0) std::this_thread::sleep_for(50us);
      }
    });
    auto taken = co_await consumer.join();
    producer.join();
    EXPECT_EQ(taken, (std::expected<int, async::JoinError>(kItems)));
  });
  EXPECT_TRUE(r.has_value());
}

}  // namespace
