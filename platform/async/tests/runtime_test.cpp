/*
 * Exercises the async runtime from a plain test thread: tasks go in through block_on, spawn,
 * spawn_on or a TaskSet, and come back through wait() or join_next() as a value or a JoinError.
 * Abort and shutdown are judged from two sides, by the result of the handle and by atomics that
 * destructors inside the task's frame write to. Those atomics are locals of the test and are
 * borrowed by the tasks, so a test has to see its tasks end before its scope closes. Long sleeps
 * stand for work that would not end by itself, and the time bounds are far below them.
 */
#include "platform/async/async.h"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace async = korvik::async;
using async::JoinError;
using async::Task;

namespace {

// The buffer starts zeroed, so the string is terminated whatever the call does. Linux keeps at
// most 15 characters of a thread name, and "link-host-pool" with its 14 still fits whole.
std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Drops a flag when destroyed, to see that an aborted task unwound.
struct Flag {
  // Borrowed: the atomic has to outlive the frame that holds the Flag. It is atomic because the
  // frame may be destroyed on a worker while the test thread reads it.
  std::atomic<bool>* dropped;
  ~Flag() { dropped->store(true); }
};

TEST(Runtime, WorkerAndBlockingThreadsCarryTheirNames) {
  async::Runtime rt("link-host", 2);
  auto names = rt.block_on([]() -> Task<std::set<std::string>> {
    std::set<std::string> seen;
    async::TaskSet<std::string> set;
    // Eight tasks for two workers give both a chance to report. The set folds equal names into one
    // entry.
    for (int i = 0; i < 8; ++i) set.spawn([]() -> Task<std::string> { co_return thread_name(); });
    while (auto r = co_await set.join_next()) seen.insert(r->value());
    seen.insert(co_await async::spawn_blocking([] { return thread_name(); }));
    co_return seen;
  });
  ASSERT_TRUE(names.has_value());
  // The match is exact, so a worker carrying a name of its own, such as one with a number added,
  // would show up as a third entry and fail the test.
  EXPECT_EQ(*names, (std::set<std::string>{"link-host", "link-host-pool"}));
}

TEST(Runtime, JoinGivesResultAbortGivesAborted) {
  async::Runtime rt("join-test");
  std::atomic<bool> dropped{false};
  auto quick = rt.spawn([]() -> Task<int> { co_return 42; });
  auto slow = rt.spawn([&dropped]() -> Task<int> {
    Flag f{&dropped};
    // Ten seconds against the one second allowed below: wait() can only return in time if the
    // abort cuts the sleep short.
    co_await async::sleep(10s);
    co_return 1;
  });
  EXPECT_EQ(quick.wait(), 42);

  auto start = async::Clock::now();
  slow.abort();
  EXPECT_EQ(slow.wait(), std::unexpected(JoinError::aborted));
  EXPECT_LT(async::Clock::now() - start, 1s);
  EXPECT_TRUE(dropped.load());
  EXPECT_TRUE(slow.is_finished());

  // Aborting a finished task keeps its result.
  auto done = rt.spawn([]() -> Task<int> { co_return 5; });
  while (!done.is_finished()) std::this_thread::sleep_for(1ms);
  // The loop above has already seen the task finished. Without it the abort could arrive first and
  // the result would depend on timing.
  done.abort();
  EXPECT_EQ(done.wait(), 5);

  // The sleep makes the task suspend once, so the exception is thrown after a resume and not in
  // the first step. The handle reports only that the task failed, not the message.
  auto failing = rt.spawn([]() -> Task<void> {
    co_await async::sleep(1ms);
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(failing.wait(), std::unexpected(JoinError::failed));
}

TEST(Runtime, AbortReachesTaskWaitingOnChannelAndJoinFromTask) {
  async::Runtime rt("abort-test");
  auto r = rt.block_on([]() -> Task<bool> {
    auto [tx, rx] = async::mpsc::channel<int>(1);
    auto waiter = async::spawn([rx = std::move(rx)]() -> Task<int> {
      auto v = co_await rx.recv();
      co_return v.value_or(-1);
    });
    // Gives the waiter time to reach recv(). The channel is empty and tx stays alive in this
    // frame, so neither a message nor a close can end that wait, only the abort.
    co_await async::sleep(5ms);
    waiter.abort();
    auto joined = co_await waiter.join();
    // The receiver went with the aborted task.
    co_return joined == std::unexpected(JoinError::aborted) && tx.is_closed();
  });
  EXPECT_EQ(r, true);
}

// Tasks spawned on one strand run on it, never two at once, and end or abort like any.
TEST(Runtime, TasksSpawnedOnAStrandRunThereOneAtATime) {
  // Four workers make real overlap possible, so a count of zero says something about the strand
  // and not about a lack of threads.
  async::Runtime rt("strand-test", 4);
  auto strand = boost::asio::make_strand(rt.executor());
  std::atomic<int> inside{0}, overlaps{0}, off_strand{0};
  std::vector<async::JoinHandle<int>> handles;
  for (int i = 0; i < 8; ++i)
    handles.push_back(rt.spawn_on(strand, [&, i]() -> Task<int> {
      for (int k = 0; k < 50; ++k) {
        if (!strand.running_in_this_thread()) ++off_strand;
        // fetch_add returns the value before the addition. Anything but 0 means another task is
        // between its own add and subtract at this moment.
        if (inside.fetch_add(1) != 0) ++overlaps;
        // Blocks the thread on purpose instead of awaiting: the task keeps its turn on the strand,
        // and the window in which an overlap would be seen gets wider.
        std::this_thread::sleep_for(10us);
        inside.fetch_sub(1);
        // Comes after the subtract, so the count is back at 0 whenever a task gives up its turn
        // and the other loops may enter.
        co_await async::yield_now();
      }
      co_return i;
    }));
  std::atomic<bool> dropped{false};
  auto waiting = rt.spawn_on(strand, [&dropped]() -> Task<int> {
    Flag f{&dropped};
    co_await async::sleep(10s);
    co_return -1;
  });
  // Joining all eight loops comes before the counters are read, since a loop still running could
  // add to them.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(handles[i].wait(), i);
  EXPECT_EQ(off_strand.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  waiting.abort();
  EXPECT_EQ(waiting.wait(), std::unexpected(JoinError::aborted));
  EXPECT_TRUE(dropped.load());
}

TEST(Runtime, TaskSetJoinsInEndOrderAndShutdownAbortsTheRest) {
  async::Runtime rt("set-test");
  std::atomic<int> dropped_count{0};
  auto r = rt.block_on([&]() -> Task<void> {
    async::TaskSet<int> set;
    for (int i = 0; i < 3; ++i) {
      set.spawn([&dropped_count]() -> Task<int> {
        struct Count {
          std::atomic<int>* n;
          // Runs when the sleeper's frame is destroyed, which the shutdown below must bring about
          // for all three.
          ~Count() { ++*n; }
        } c{&dropped_count};
        co_await async::sleep(10s);
        co_return 0;
      });
    }
    // The second ends only once the first has been joined.
    auto [go_tx, go_rx] = async::oneshot::channel<int>();
    set.spawn([go_rx = std::move(go_rx)]() -> Task<int> {
      co_return (co_await go_rx.recv()).value_or(-1);
    });
    set.spawn([]() -> Task<int> { co_return 3; });
    // Tasks count until they are joined, finished or not: 3 sleepers, the one waiting for go_tx
    // and the one returning 3 make 5.
    EXPECT_EQ(set.size(), 5u);
    // Only the task returning 3 can end here. The 7 is sent after this join, which fixes the order
    // of the two results.
    auto first = co_await set.join_next();
    (void)go_tx.send(7);
    auto second = co_await set.join_next();
    EXPECT_EQ(first, std::optional(std::expected<int, JoinError>(3)));
    EXPECT_EQ(second, std::optional(std::expected<int, JoinError>(7)));
    // Two of the five have been joined, and the three sleepers remain.
    EXPECT_EQ(set.size(), 3u);
    co_await set.shutdown();
    EXPECT_TRUE(set.empty());
    // An empty set answers with an empty optional instead of waiting for a task that may be added
    // later.
    EXPECT_FALSE(co_await set.join_next());
  });
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(dropped_count.load(), 3);
}

TEST(Runtime, DroppedTaskSetAbortsItsTasks) {
  async::Runtime rt("set-drop");
  std::atomic<bool> dropped{false};
  async::AbortHandle handle;
  {
    // The set is made outside any task, so it is given the runtime explicitly. The handle is
    // declared before this scope and can still be asked after the set is gone.
    async::TaskSet<> set(rt);
    handle = set.spawn([&dropped]() -> Task<void> {
      Flag f{&dropped};
      co_await async::sleep(10s);
    });
  }
  // Polls for at least 200 ms before giving up, so the test does not depend on the set's
  // destructor waiting for the aborted tasks.
  for (int i = 0; i < 200 && !handle.is_finished(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(dropped.load());
}

TEST(Runtime, BlockingPoolRunsJobsBesideTheWorkers) {
  async::Runtime rt("pool-test", 1);
  // Four jobs that can only finish together: the pool must run them side by
  // side, and the single worker must stay free meanwhile.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  auto job = [&](int i) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // The wait releases the mutex, which lets the other jobs in to raise the count. The time limit
    // turns a pool that is too narrow into a wrong sum instead of a hang: run one by one in order,
    // the jobs would give -100 - 100 - 100 + 3 = -297.
    bool all = cv.wait_for(lock, 5s, [&] { return arrived == 4; });
    return all ? i : -100;
  };
  auto sum = rt.block_on([&]() -> Task<int> {
    async::TaskSet<int> set;
    for (int i = 0; i < 4; ++i) {
      set.spawn([i, &job]() -> Task<int> {
        co_return co_await async::spawn_blocking([i, &job] { return job(i); });
      });
    }
    co_await async::sleep(1ms);  // the worker still runs timers
    int total = 0;
    for (;;) {
      auto v = co_await set.join_next();
      if (!v) break;
      total += v->value();
    }
    co_return total;
  });
  EXPECT_EQ(sum, 0 + 1 + 2 + 3);

  auto thrown = rt.block_on([]() -> Task<std::string> {
    try {
      // The exception crosses from the pool thread to the awaiting task and is rethrown at the
      // co_await, where an ordinary catch gets it with its message.
      co_await async::spawn_blocking([]() -> int { throw std::runtime_error("job failed"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  });
  EXPECT_EQ(thrown, "job failed");

  // Aborting the waiting task ends it at once; the job itself runs to its end.
  std::atomic<bool> release{false}, job_done{false};
  // The job borrows release and job_done and goes on using them after this task has been aborted,
  // so both must stay alive until the job has ended. The polling at the end of the test waits for
  // that.
  auto waiting = rt.spawn([&]() -> Task<void> {
    co_await async::spawn_blocking([&] {
      while (!release.load()) std::this_thread::sleep_for(1ms);
      job_done = true;
    });
  });
  std::this_thread::sleep_for(5ms);
  waiting.abort();
  EXPECT_EQ(waiting.wait(), std::unexpected(JoinError::aborted));
  // The job cannot pass its loop while release is false, so this shows that wait() returned
  // without waiting for the job.
  EXPECT_FALSE(job_done.load());
  release = true;
  for (int i = 0; i < 2000 && !job_done.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(job_done.load());
}

TEST(Runtime, ShutdownEndsTasksBlockedOnEachOther) {
  // Held by pointer so that the test can destroy the runtime at a chosen moment and look at the
  // handle afterwards.
  auto rt = std::make_unique<async::Runtime>("shutdown");
  auto [tx, rx] = async::mpsc::channel<int>(1);
  std::atomic<bool> dropped{false};
  auto h = rt->spawn([rx = std::move(rx), &dropped]() -> Task<void> {
    Flag f{&dropped};
    while (co_await rx.recv()) {}
  });
  rt->spawn([tx = std::move(tx)]() -> Task<void> {
    // With a capacity of 1 the sender soon has to wait for the receiver, and the receiver waits
    // for the sender in turn. Neither loop has an end of its own while the other lives.
    for (;;) (void)co_await tx.send(1);
  });
  std::this_thread::sleep_for(5ms);
  auto start = async::Clock::now();
  // Destroying the runtime has to end both tasks. The handle h outlives it and still gives a
  // result.
  rt.reset();
  EXPECT_LT(async::Clock::now() - start, 1s);
  EXPECT_TRUE(dropped.load());
  // Aborted, or ended on its own when the sender went first.
  auto r = h.wait();
  EXPECT_TRUE(r.has_value() || r.error() == JoinError::aborted);
}

// Loops over operations that complete at once and would never give the thread
// back. The runtime has one worker thread, so the abort has to get in between.
TEST(Runtime, AbortStopsLoopsThatNeverSuspend) {
  struct Case {
    const char* name;
    // The counter is passed by reference and belongs to the Seen object, which the spawning task
    // keeps alive while the loop runs.
    std::function<Task<void>(std::atomic<int>&)> loop;
  };
  const std::vector<Case> cases = {
      {"send into a closed channel",
       [](std::atomic<int>& turns) -> Task<void> {
         auto [tx, rx] = async::mpsc::channel<int>(1);
         rx = {};
         for (;;) {
           (void)co_await tx.send(1);
           ++turns;
         }
       }},
      {"receive from an ended channel",
       [](std::atomic<int>& turns) -> Task<void> {
         auto [tx, rx] = async::mpsc::unbounded_channel<int>();
         tx = {};
         for (;;) {
           (void)co_await rx.recv();
           ++turns;
         }
       }},
      {"receive a value that never comes",
       [](std::atomic<int>& turns) -> Task<void> {
         auto [tx, rx] = async::oneshot::channel<int>();
         tx = {};
         for (;;) {
           (void)co_await rx.recv();
           ++turns;
         }
       }},
      {"watch a sender that is gone",
       [](std::atomic<int>& turns) -> Task<void> {
         // The value stays 0 with no sender left, so the predicate below can never hold and
         // wait_for has to give up instead of waiting.
         auto [tx, rx] = async::watch::channel<int>(0);
         tx = {};
         for (;;) {
           (void)co_await rx.changed();
           (void)co_await rx.wait_for([](int v) { return v > 0; });
           ++turns;
         }
       }},
      {"join the next task of an empty set",
       [](std::atomic<int>& turns) -> Task<void> {
         async::TaskSet<int> set;
         for (;;) {
           (void)co_await set.join_next();
           ++turns;
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runtime for each case, so a worker stuck in one loop cannot spoil the next case.
    auto rt = std::make_unique<async::Runtime>("spin-test", 1);
    // Shared with the task, which may outlive this iteration if the abort fails.
    struct Seen {
      std::atomic<int> turns{0};
      std::atomic<bool> dropped{false};
    };
    auto seen = std::make_shared<Seen>();
    auto h = rt->spawn([loop = c.loop, seen]() -> Task<void> {
      Flag f{&seen->dropped};
      co_await loop(seen->turns);
    });
    while (seen->turns.load() < 1000) std::this_thread::yield();
    // By now the loop has made 1000 turns, so the abort meets a task that is spinning and not one
    // that has yet to start.
    h.abort();
    // Polls up to a deadline because wait() on a loop that ignores the abort would block the test
    // for good.
    auto until = async::Clock::now() + 5s;
    while (!h.is_finished() && async::Clock::now() < until) std::this_thread::sleep_for(1ms);
    if (!h.is_finished()) {
      ADD_FAILURE() << "the loop did not stop";
      (void)rt.release();  // its thread still spins; shutting it down would hang
      continue;
    }
    EXPECT_EQ(h.wait(), std::unexpected(JoinError::aborted));
    EXPECT_TRUE(seen->dropped.load());
  }
}

}  // namespace
