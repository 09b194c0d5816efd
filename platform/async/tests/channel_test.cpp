/*
 * Checks the mpsc, oneshot and watch channels through non-waiting calls, tasks and plain threads.
 * A table of scripts runs through one interpreter for bounded and unbounded channels, which pins
 * down the queue rules without any timing; the other tests add a Runtime, threads or both to cover
 * waiting and wake-ups. Coroutine bodies mostly collect their checks in a bool that block_on()
 * hands back for a final comparison with true. Those checks are chained with &&, so after the
 * first failure the later operands, awaits included, are skipped.
 */
#include "platform/async/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace async = korvik::async;
namespace mpsc = korvik::async::mpsc;
namespace oneshot = korvik::async::oneshot;
namespace watch = korvik::async::watch;
using async::RecvError;
using async::SendError;
using async::Task;

namespace {

// A script of non-waiting operations on one channel and what each must give.
enum class Op {
  send,
  send_full,
  send_closed,
  recv,
  recv_empty,
  recv_closed,
  clone_sender,
  drop_sender,
  close,
  drop_receiver
};
struct Step {
  Op op;
  // The number to send, or the one a recv must give; a refused send must also hand it back in its
  // error. The other operations ignore it.
  int value = 0;
};
struct Script {
  const char* name;
  std::size_t capacity;  // 0: unbounded
  std::vector<Step> steps;
};

// Every script starts with one sender and one receiver. In the third, the clone makes two senders,
// so after the first drop an empty queue still reads as empty; only the second drop, once the
// queued 2 is taken, turns it into closed.
const Script kScripts[] = {
    {"full channel refuses until a receive makes room",
     2,
     {{Op::send, 1},
      {Op::send, 2},
      {Op::send_full, 3},
      {Op::recv, 1},
      {Op::send, 3},
      {Op::recv, 2},
      {Op::recv, 3},
      {Op::recv_empty}}},
    {"close refuses sends and keeps what is queued",
     4,
     {{Op::send, 1},
      {Op::send, 2},
      {Op::close},
      {Op::send_closed, 3},
      {Op::recv, 1},
      {Op::recv, 2},
      {Op::recv_closed}}},
    {"the end comes after the last sender is gone",
     4,
     {{Op::clone_sender},
      {Op::send, 1},
      {Op::drop_sender},
      {Op::recv, 1},
      {Op::recv_empty},
      {Op::send, 2},
      {Op::drop_sender},
      {Op::recv, 2},
      {Op::recv_closed}}},
    {"a dropped receiver refuses sends", 1, {{Op::drop_receiver}, {Op::send_closed, 1}}},
    {"unbounded never fills",
     0,
     {{Op::send, 1}, {Op::send, 2}, {Op::send, 3}, {Op::send, 4}, {Op::recv, 1}, {Op::recv, 2}}},
    {"unbounded ends with its senders",
     0,
     {{Op::clone_sender},
      {Op::send, 1},
      {Op::drop_sender},
      {Op::drop_sender},
      {Op::recv, 1},
      {Op::recv_closed}}},
};

template <typename Tx>
std::expected<void, SendError<int>> try_send(const Tx& tx, int v) {
  // Picks the non-waiting send at compile time: try_send() where the sender type has one,
  // otherwise send(), whose result must then convert to the same expected type.
  if constexpr (requires { tx.try_send(v); }) {
    return tx.try_send(v);
  } else {
    return tx.send(v);
  }
}

template <typename Tx>
void run_script(const Script& script, std::pair<Tx, mpsc::Receiver<int>> ends) {
  // Used as a stack: clone_sender copies the last sender and drop_sender destroys it. A script
  // must not send or clone after dropping them all, as back() needs a non-empty vector.
  std::vector<Tx> senders;
  // Moved rather than copied, because a live sender left behind in ends would keep the channel
  // open and recv_closed would never come true.
  senders.push_back(std::move(ends.first));
  mpsc::Receiver<int> rx = std::move(ends.second);
  for (std::size_t i = 0; i < script.steps.size(); ++i) {
    const Step& s = script.steps[i];
    SCOPED_TRACE(std::string(script.name) + ", step " + std::to_string(i));
    switch (s.op) {
      case Op::send:
        EXPECT_TRUE(try_send(senders.back(), s.value).has_value());
        break;
      case Op::send_full:
      case Op::send_closed: {
        auto r = try_send(senders.back(), s.value);
        // Leaves the script on failure, since error() may only be read when there is no value.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind,
                  s.op == Op::send_full ? SendError<int>::full : SendError<int>::closed);
        EXPECT_EQ(r.error().value, s.value);
        break;
      }
      case Op::recv:
        EXPECT_EQ(rx.try_recv(), s.value);
        break;
      case Op::recv_empty:
        EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::empty));
        break;
      case Op::recv_closed:
        EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::closed));
        break;
      case Op::clone_sender:
        senders.push_back(senders.back());
        break;
      case Op::drop_sender:
        senders.pop_back();
        break;
      case Op::close:
        rx.close();
        break;
      case Op::drop_receiver:
        // Assigning an empty receiver drops the real one while rx itself stays in scope for the
        // remaining steps.
        rx = mpsc::Receiver<int>();
        break;
    }
  }
}

TEST(Mpsc, Scripts) {
  for (const auto& script : kScripts) {
    // The two channel functions give different sender types, so the choice has to be a branch with
    // its own run_script() instantiation on each side.
    if (script.capacity == 0) {
      run_script(script, mpsc::unbounded_channel<int>());
    } else {
      run_script(script, mpsc::channel<int>(script.capacity));
    }
  }
}

TEST(Mpsc, SendWaitsForRoomAndKeepsOrder) {
  async::Runtime rt("mpsc-test");
  auto r = rt.block_on([]() -> Task<bool> {
    auto [tx, rx] = mpsc::channel<int>(1);
    std::atomic<int> sent{0};
    // The producer takes the only sender with it, so the receive loop below ends once the producer
    // has finished and its captures are gone.
    auto producer = async::spawn([tx = std::move(tx), &sent]() -> Task<void> {
      for (int i = 1; i <= 3; ++i) {
        (void)co_await tx.send(i);
        ++sent;
      }
    });
    // Waits up to about a second for the first send to complete; the further 10 ms give a second
    // send time to slip through if the capacity of 1 were not kept.
    for (int i = 0; i < 1000 && sent.load() == 0; ++i) co_await async::sleep(1ms);
    co_await async::sleep(10ms);
    bool ok = sent.load() == 1;  // one queued, the second send waits for room
    std::vector<int> got;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) break;
      got.push_back(*v);
    }
    // The end of the channel comes after the last ++sent, because the sender lives until the
    // producer is done, so the count is settled at 3 here.
    ok = ok && got == std::vector<int>{1, 2, 3} && sent.load() == 3;
    co_return ok && (co_await producer.join()).has_value();
  });
  EXPECT_EQ(r, true);
}

TEST(Mpsc, WaitersSeeTheOtherSideGo) {
  async::Runtime rt("mpsc-test");
  auto r = rt.block_on([]() -> Task<bool> {
    // A waiting receive sees the end when the last sender goes.
    auto [tx, rx] = mpsc::channel<int>(1);
    // The delay lets the receive below start waiting first, so that the drop has to wake it rather
    // than be found on entry.
    auto dropper = async::spawn([tx = std::move(tx)]() mutable -> Task<void> {
      co_await async::sleep(5ms);
      tx = mpsc::Sender<int>();
    });
    bool ok = !(co_await rx.recv()).has_value();

    // A send waiting for room gets its value back when the receiver goes.
    auto [tx2, rx2] = mpsc::channel<std::string>(1);
    (void)tx2.try_send("queued");
    // The single slot is already taken by the first string, so the send below can only wait until
    // the receiver goes.
    auto taker = async::spawn([rx2 = std::move(rx2)]() mutable -> Task<void> {
      co_await async::sleep(5ms);
      rx2 = mpsc::Receiver<std::string>();
    });
    auto sent = co_await tx2.send("waiting");
    ok = ok && !sent && sent.error().kind == SendError<std::string>::closed &&
         sent.error().value == "waiting";
    co_await dropper.join();
    co_await taker.join();
    co_return ok;
  });
  EXPECT_EQ(r, true);
}

TEST(Mpsc, PlainThreadsSendIntoTasks) {
  async::Runtime rt("mpsc-test");
  auto [tx, rx] = mpsc::channel<int>(2);
  auto [utx, urx] = mpsc::unbounded_channel<int>();
  // Runs on the runtime while the main thread joins the producer; without this draining, the
  // producer would block for good once 2 messages were queued.
  auto consumer = rt.spawn([rx = std::move(rx), urx = std::move(urx)]() -> Task<int> {
    int sum = 0;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) break;
      sum += *v;
    }
    auto u = co_await urx.recv();
    // Packs both results into one int: 1275 and 7 give 1275007, while a missing unbounded message
    // would give 1274999.
    co_return sum * 1000 + u.value_or(-1);
  });
  std::thread producer([tx = std::move(tx), utx = std::move(utx)] {
    for (int i = 1; i <= 50; ++i)
      EXPECT_TRUE(tx.blocking_send(i).has_value());  // blocks while full
    EXPECT_TRUE(utx.send(7).has_value());
  });
  producer.join();
  EXPECT_EQ(consumer.wait(), (50 * 51 / 2) * 1000 + 7);

  // And a plain thread receives from a task.
  auto [tx3, rx3] = mpsc::channel<int>(1);
  rt.spawn([tx3 = std::move(tx3)]() -> Task<void> {
    co_await async::sleep(2ms);
    (void)co_await tx3.send(9);
  });
  EXPECT_EQ(rx3.blocking_recv(), 9);
  // The task has ended after its one message and taken the only sender with it, so this receive
  // reports the end instead of blocking.
  EXPECT_EQ(rx3.blocking_recv(), std::nullopt);
}

// A plain thread's timed receive: a time-out says empty and keeps the channel, a message
// sent while it waits wakes it, and the end says closed at once, after what was queued.
TEST(Mpsc, TimedBlockingReceive) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto start = std::chrono::steady_clock::now();
  auto none = rx.blocking_recv_for(20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), RecvError::empty);

  std::thread late([&tx] {
    std::this_thread::sleep_for(10ms);
    (void)tx.send(4);
  });
  EXPECT_EQ(rx.blocking_recv_for(10s).value_or(-1), 4);
  // The thread uses tx by reference, so it has to finish before tx is moved away below.
  late.join();

  (void)tx.send(5);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.blocking_recv_for(10s).value_or(-1), 5);
  start = std::chrono::steady_clock::now();
  auto ended = rx.blocking_recv_for(10s);
  // The limit is 10 s, so staying under 5 s shows that the end was reported without waiting out
  // the time, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), RecvError::closed);
}

// Queued work taken out from another thread: only what was picked, the rest in order, and
// a bounded channel's waiting sender gets the room that frees.
TEST(Mpsc, TakesPickedQueuedMessages) {
  auto [tx, rx] = mpsc::channel<int>(4);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(tx.try_send(i));
  std::thread sender([&tx] { EXPECT_TRUE(tx.blocking_send(5).has_value()); });
  // 5 is odd too but is not picked: the queue is full with 1 to 4, so it can enter only after 1
  // and 3 have made room.
  auto odd = rx.take_queued_if([](const int& v) { return v % 2 == 1; });
  // Joined before draining, so that 5 is surely queued and the loop below cannot stop short at 2
  // and 4.
  sender.join();
  EXPECT_EQ(std::vector<int>(odd.begin(), odd.end()), (std::vector<int>{1, 3}));
  std::vector<int> rest;
  while (auto v = rx.try_recv()) rest.push_back(*v);
  EXPECT_EQ(rest, (std::vector<int>{2, 4, 5}));
}

TEST(Oneshot, ValueClosedAndDroppedReceiver) {
  {
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::empty));
    EXPECT_TRUE(tx.send(3).has_value());
    EXPECT_EQ(rx.try_recv(), 3);
    // A oneshot carries a single value, so once it is taken the channel reads as closed even
    // though tx is still in scope.
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::closed));
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    tx = oneshot::Sender<int>();
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::closed));
  }
  {
    auto [tx, rx] = oneshot::channel<std::string>();
    EXPECT_FALSE(tx.is_closed());
    rx = oneshot::Receiver<std::string>();
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send("lost?");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value, "lost?");
  }

  async::Runtime rt("oneshot-test");
  auto r = rt.block_on([]() -> Task<bool> {
    // The sender waits for the receiver to go; the receiver waits for a value.
    auto [tx, rx] = oneshot::channel<int>();
    auto watcher = async::spawn([tx = std::move(tx)]() -> Task<bool> {
      // Suspends until the receiver closes; the 2 ms sleep outside gives the watcher time to get
      // here before rx.close().
      co_await tx.closed();
      co_return tx.is_closed();
    });
    co_await async::sleep(2ms);
    rx.close();
    bool ok = (co_await watcher.join()) == true;

    auto [tx2, rx2] = oneshot::channel<int>();
    std::thread t([tx2 = std::move(tx2)]() mutable {
      std::this_thread::sleep_for(2ms);
      (void)tx2.send(11);
    });
    auto v = co_await rx2.recv();
    t.join();
    co_return ok&& v == 11;
  });
  EXPECT_EQ(r, true);
}

TEST(Watch, WakesOnlyOnNewVersionsAndSeesSenderGo) {
  async::Runtime rt("watch-test");
  auto r = rt.block_on([]() -> Task<bool> {
    auto [tx, rx] = watch::channel<int>(0);
    bool ok = !rx.has_changed();
    // An outer result without a value means the time limit passed, so changed() was still waiting:
    // the initial 0 counts as seen.
    ok = ok && !(co_await async::timeout(5ms, rx.changed())).has_value();  // nothing new yet

    // Two sends before the receiver looks: one change, the latest value.
    tx.send(1);
    tx.send(2);
    ok = ok && (co_await rx.changed()).has_value() && rx.borrow_and_update() == 2 &&
         !rx.has_changed();

    // A modification that changes nothing publishes nothing.
    ok = ok && !tx.send_if_modified([](int&) { return false; });
    ok = ok && !(co_await async::timeout(5ms, rx.changed())).has_value();
    ok = ok && tx.send_if_modified([](int& v) {
      v = 5;
      return true;
    });
    ok = ok && (co_await rx.changed()).has_value() && rx.borrow() == 5;

    // A new subscriber has seen the current version; a copy keeps the reader's.
    auto late = tx.subscribe();
    ok = ok && !late.has_changed();
    tx.send(6);
    // Copied while late has not looked at 6 yet, so the copy has an unseen change as well. The
    // count of 3 is rx, late and copy.
    auto copy = late;
    ok = ok && copy.has_changed() && tx.receiver_count() == 3;

    // wait_for checks at once, then on every change.
    auto waiter = async::spawn([copy]() mutable -> Task<int> {
      co_return (co_await copy.wait_for([](int v) { return v >= 8; })).value_or(-1);
    });
    // 7 fails the predicate and must not end the wait. If the task starts late it may find 8
    // straight away, and the result is the same.
    tx.send(7);
    co_await async::sleep(2ms);
    tx.send(8);
    ok = ok && (co_await waiter.join()) == 8;

    // A waiting receiver wakes with the end when the sender goes.
    (void)late.borrow_and_update();
    auto ender = async::spawn([tx = std::move(tx)]() mutable -> Task<void> {
      co_await async::sleep(3ms);
      tx = watch::Sender<int>();
    });
    ok = ok && (co_await late.changed()) == std::unexpected(RecvError::closed);
    co_await ender.join();
    // The last value stays readable after the sender is gone.
    co_return ok && !late.sender_alive() && late.borrow() == 8;
  });
  EXPECT_EQ(r, true);
}

}  // namespace
