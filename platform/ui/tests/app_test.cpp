// Entities, effects, globals, tasks, timers and the background executor.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "platform/ui/test_app.h"

namespace korvik::ui {
namespace {

using namespace std::chrono_literals;

struct Counter {
  int value = 0;
};
// Carries its own copy of the value at the time of the emit, so by delivery it can differ from the
// counter it came from.
struct Changed {
  int value;
};

// The handles live in the entity, so releasing the watcher destroys them and ends both deliveries.
struct Watcher {
  std::vector<int> seen;
  int notified = 0;
  Subscription sub, obs;
};

TEST(Entities, WeakHandleFailsAfterRelease) {
  TestApp t;
  App& app = t.app();
  WeakEntity<Counter> weak;
  {
    auto e = app.new_entity<Counter>([](Context<Counter>&) { return Counter{3}; });
    weak = e.downgrade();
    ASSERT_TRUE(weak.upgrade().has_value());
    EXPECT_EQ(weak.upgrade()->read(app).value, 3);
  }
  // The block held the one strong handle. Its end released the entity, so the weak handle has
  // nothing left to upgrade to.
  EXPECT_FALSE(weak.upgrade().has_value());
  EXPECT_FALSE(weak.update(app, [](Counter&, Context<Counter>&) {}));
}

TEST(Entities, ReserveThenConstructHandsOutOwnWeakHandle) {
  TestApp t;
  App& app = t.app();
  struct SelfAware {
    WeakEntity<SelfAware> self;
  };
  // Reserving fixes the id before the value exists, which lets the constructor store a weak handle
  // to itself. Upgrading fails until insert_entity has run.
  auto r = app.reserve_entity<SelfAware>();
  auto weak = r.weak();
  EXPECT_FALSE(weak.upgrade().has_value());  // not constructed yet
  auto e = app.insert_entity(std::move(r), [&](Context<SelfAware>& cx) {
    EXPECT_EQ(cx.entity_id(), weak.id());
    return SelfAware{cx.weak_entity()};
  });
  EXPECT_EQ(e.read(app).self.id(), e.id());
  EXPECT_TRUE(weak.upgrade().has_value());
}

TEST(Entities, EffectsAreDeferredToTheEndOfTheUpdate) {
  TestApp t;
  App& app = t.app();
  auto counter = app.new_entity<Counter>([](Context<Counter>&) { return Counter{}; });
  std::vector<std::string> log;
  auto watcher = app.new_entity<Watcher>([&](Context<Watcher>& cx) {
    Watcher w;
    w.sub = cx.subscribe<Changed>(
        counter, [&](Watcher& self, Entity<Counter>, const Changed& ev, Context<Watcher>&) {
          log.push_back("event " + std::to_string(ev.value));
          self.seen.push_back(ev.value);
        });
    // An observer gets the entity but no payload, so it reads the current value itself.
    w.obs = cx.observe(counter, [&](Watcher& self, Entity<Counter> c, Context<Watcher>&) {
      log.push_back("notify " + std::to_string(c.read(app).value));
      ++self.notified;
    });
    return w;
  });
  counter.update(app, [&](Counter& c, Context<Counter>& cx) {
    c.value = 1;
    cx.emit(Changed{1});
    cx.notify();
    c.value = 2;  // handlers see the state at the end of the update
    log.push_back("update done");
  });
  // Both emit and notify queue their effects, so the log starts with the update's own line. The
  // event keeps the 1 it was made with, while the observer reads the final 2.
  EXPECT_EQ(log, (std::vector<std::string>{"update done", "event 1", "notify 2"}));
  EXPECT_EQ(watcher.read(app).seen, std::vector<int>{1});
}

TEST(Entities, SubscriptionsEndOnDrop) {
  TestApp t;
  App& app = t.app();
  auto counter = app.new_entity<Counter>([](Context<Counter>&) { return Counter{}; });
  int calls = 0;
  // The counts are checked straight after each call with no run_until_idle between, so effects
  // must be flushed by the time update returns.
  auto emit = [&] {
    counter.update(app, [](Counter&, Context<Counter>& cx) { cx.emit(Changed{0}); });
  };
  {
    auto watcher = app.new_entity<Watcher>([&](Context<Watcher>& cx) {
      Watcher w;
      w.sub = cx.subscribe<Changed>(
          counter, [&](Watcher&, Entity<Counter>, const Changed&, Context<Watcher>&) { ++calls; });
      return w;
    });
    emit();
    EXPECT_EQ(calls, 1);
    // The watcher stays alive here, which separates ending a subscription by overwriting its
    // handle from ending it by releasing its owner.
    watcher.update(app, [](Watcher& w, Context<Watcher>&) { w.sub = Subscription(); });
    emit();
    EXPECT_EQ(calls, 1);
    watcher.update(app, [&](Watcher& w, Context<Watcher>& cx) {
      w.sub = cx.subscribe<Changed>(
          counter, [&](Watcher&, Entity<Counter>, const Changed&, Context<Watcher>&) { ++calls; });
    });
    emit();
    EXPECT_EQ(calls, 2);
  }
  emit();  // the watcher is gone, and with it its subscription
  EXPECT_EQ(calls, 2);
}

TEST(Globals, SetReadAndObserve) {
  TestApp t;
  App& app = t.app();
  struct Theme {
    int generation = 0;
  };
  EXPECT_FALSE(app.has_global<Theme>());
  int seen = 0;
  // The observer lasts as long as sub, so the handle is kept to the end of the test. It fires both
  // for the first set and for an update in place.
  auto sub = app.observe_global<Theme>([&](App& a) { seen = a.global<Theme>().generation; });
  app.set_global(Theme{1});
  EXPECT_EQ(seen, 1);
  app.update_global<Theme>([](Theme& th, App&) { th.generation = 5; });
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(app.global<Theme>().generation, 5);
}

// The receiver is taken by value so that it lives in the coroutine frame. The vector is reached
// through a pointer and must outlive the task.
Task<void> consume(Channel<int>::Receiver rx, std::vector<int>* out) {
  while (auto v = co_await rx.recv()) out->push_back(*v);
  out->push_back(-1);  // every sender is gone
}

TEST(Tasks, ForegroundTaskAwaitsChannelFedByAnotherThread) {
  TestApp t;
  App& app = t.app();
  auto [tx, rx] = channel<int>();
  std::vector<int> got;
  // The task handle must be kept, as dropping it cancels the coroutine. The lambda itself is no
  // coroutine: it moves the receiver on into consume's frame.
  auto task =
      app.spawn([&, rx = std::move(rx)](App&) mutable { return consume(std::move(rx), &got); });
  // The sender moves into the thread and is destroyed with it, which closes the channel. Were a
  // sender left in the test, the loop would keep waiting and -1 would not arrive.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 3; ++i) tx.send(i);
  });
  producer.join();
  t.run_until_idle();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, -1}));
  EXPECT_TRUE(task.is_ready());
}

// The job writes the worker's id before its result is handed back, so the caller may read it once
// the task is ready.
Task<int> wait_and_compute(App& app, std::thread::id* worker) {
  co_await app.timer(100ms);
  int v = co_await app.background([worker] {
    *worker = std::this_thread::get_id();
    return 42;
  });
  co_return v;
}

TEST(Tasks, TimerAndBackgroundResultReturnOnUiThread) {
  TestApp t;
  App& app = t.app();
  std::thread::id worker;
  auto task = app.spawn([&](App& a) { return wait_and_compute(a, &worker); });
  t.run_until_idle();
  EXPECT_FALSE(task.is_ready());  // the timer has not fired in virtual time
  // This one call has to carry the task through both awaits, the timer and then the background
  // job, since readiness is checked right after it.
  t.advance_clock(100ms);
  ASSERT_TRUE(task.is_ready());
  EXPECT_EQ(task.result(), 42);
  EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(Tasks, DroppingATaskCancelsIt) {
  TestApp t;
  App& app = t.app();
  bool finished = false;
  {
    // The inner coroutine takes its inputs as parameters, which are copied into its frame.
    // Captures would live in the temporary lambda, which is gone before the timer fires.
    auto task = app.spawn([&](App& a) -> Task<void> {
      return [](App& a, bool* done) -> Task<void> {
        co_await a.timer(10ms);
        *done = true;
      }(a, &finished);
    });
    // Brings the task to its timer, so the handle is dropped while the coroutine is suspended.
    t.run_until_idle();
  }
  t.advance_clock(20ms);
  EXPECT_FALSE(finished);
}

TEST(Timers, OneShotRepeatingAndPostFromThread) {
  TestApp t;
  App& app = t.app();
  int once = 0, ticks = 0;
  auto a = app.set_timeout(50ms, [&](App&) { ++once; });
  auto b = app.set_interval(20ms, [&](App&) { ++ticks; });
  t.advance_clock(100ms);
  EXPECT_EQ(once, 1);
  // Ticks fall at 20, 40, 60, 80 and 100 ms: a timer due exactly at the new time counts.
  EXPECT_EQ(ticks, 5);
  b.cancel();
  t.advance_clock(100ms);
  EXPECT_EQ(ticks, 5);

  std::thread::id ran_on;
  // Posting is done from the other thread, but the callback runs on the thread that calls
  // run_until_idle.
  std::thread poster([&] { app.post([&](App&) { ran_on = std::this_thread::get_id(); }); });
  poster.join();
  t.run_until_idle();
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  int result = 0;
  app.background_spawn([] { return 7; }, [&](int v, App&) { result = v; });
  t.run_until_idle();
  EXPECT_EQ(result, 7);
}

// Names the calling thread, so it has to be called inside the job whose thread is wanted.
std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Polls in real time, as worker threads do not follow the virtual clock, and gives up after five
// seconds instead of hanging. The predicate runs on the test's thread and must do its own locking.
template <typename F>
bool eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(1ms))
    if (done()) return true;
  return false;
}

// Calls that block for a long time run beside the shared pool, never in it, and quitting
// leaves them behind instead of waiting.
TEST(BlockingExecutor, HangingCallsHoldNeitherTheSharedPoolNorQuitting) {
  auto t = std::make_unique<TestApp>();
  App& app = t->app();
  // hardware_concurrency may return 0, so two cores are the least assumed and the pool gets at
  // least one thread. With 8 cores the pool has min(4, 7) = 4 threads.
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  EXPECT_EQ(app.background_executor().thread_count(), std::min(4u, cores - 1));
  EXPECT_GE(app.blocking_executor().thread_count(), 2u);

  std::string answer;
  app.blocking_spawn([] { return thread_name(); }, [&](std::string v, App&) { answer = v; });
  t->run_until_idle();
  EXPECT_TRUE(answer.starts_with("ui-blocking-")) << answer;

  std::promise<void> gate;
  // Each job copies the shared future, so a single set_value releases both.
  std::shared_future<void> open = gate.get_future().share();
  std::mutex mutex;
  std::set<std::string> names;
  std::atomic<int> finished = 0;
  bool delivered = false;
  for (int i = 0; i < 2; ++i)
    app.blocking_spawn(
        [&, open] {
          {
            std::lock_guard lock(mutex);
            names.insert(thread_name());
          }
          // The lock is released before this wait. Held here, it would block the second job and
          // the test's own look at the names.
          open.wait();
          ++finished;
          return 1;
        },
        [&](int, App&) { delivered = true; });
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return names.size() == 2;
  })) << "both hanging calls run at once";

  std::atomic<bool> shared_ran = false;
  app.background_executor().submit([&] { shared_ran = true; });
  EXPECT_TRUE(app.background_executor().wait_idle(2s));
  EXPECT_TRUE(shared_ran);

  const auto before = std::chrono::steady_clock::now();
  // The gate is still shut, so a destructor that waited for the two calls would not return. The
  // app reference is dangling from here on.
  t.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  gate.set_value();
  // The abandoned calls still use this test's locals, so both must finish before the test returns.
  EXPECT_TRUE(eventually([&] { return finished == 2; }));
  EXPECT_FALSE(delivered) << "an abandoned call's result never reaches a gone app";
}

TEST(Services, ClipboardUrlsAndQuitHooksHeadless) {
  TestApp t;
  App& app = t.app();
  EXPECT_FALSE(app.read_clipboard().has_value());
  app.write_clipboard("copied \xE2\x9C\x93");
  EXPECT_EQ(app.read_clipboard(), "copied \xE2\x9C\x93");
  app.open_url("https://example.invalid/help");
  EXPECT_EQ(t.platform().opened_urls(), std::vector<std::string>{"https://example.invalid/help"});
  int hooks = 0;
  app.on_quit([&](App&) { ++hooks; });
  // The test platform just records the request, so the test goes on after quitting.
  app.quit();
  app.quit();  // hooks run once
  EXPECT_EQ(hooks, 1);
  EXPECT_TRUE(t.platform().quit_requested());
}

}  // namespace
}  // namespace korvik::ui
