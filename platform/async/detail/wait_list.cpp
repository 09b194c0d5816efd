#include "platform/async/detail/wait_list.h"

#include "platform/async/detail/drop.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iterator>

namespace korvik::async::detail {

namespace {
enum Woken : int { by_one = 1, by_all = 2 };
// Type-erased with the executor kept beside it (Asio's own eraser of this
// version passes for copyable and recurses when copied).
using Handler = std::move_only_function<void(boost::system::error_code, int)>;
}  // namespace

struct WaitList::Waiter {
  unsigned list = 0;
  std::size_t tag = 0;
  bool queued = false;
  std::list<std::shared_ptr<Waiter>>::iterator pos;
  Executor executor;
  Handler handler;
};

struct WaitAccess {
  // With the owner's mutex held: takes the waiter off its list and resumes it
  // on its own executor.
  static void complete(WaitList& owner, std::shared_ptr<WaitList::Waiter> w,
                       boost::system::error_code ec, int woken) {
    owner.lists_[w->list].erase(w->pos);
    w->queued = false;
    boost::asio::post(
        w->executor, [h = std::move(w->handler), ec, woken]() mutable { std::move(h)(ec, woken); });
  }
  // With the owner's mutex held: takes the waiter off its list without
  // resuming it; the caller destroys the handler after unlocking.
  static Handler remove(WaitList& owner, const std::shared_ptr<WaitList::Waiter>& w) {
    owner.lists_[w->list].erase(w->pos);
    w->queued = false;
    return std::move(w->handler);
  }
  static void enqueue(WaitList& owner, const std::shared_ptr<WaitList::Waiter>& w) {
    auto& l = owner.lists_[w->list];
    l.push_back(w);
    w->pos = std::prev(l.end());
    w->queued = true;
  }
};

namespace {

struct CancelWait {
  std::shared_ptr<WaitList> owner;
  std::shared_ptr<WaitList::Waiter> waiter;

  void operator()(boost::asio::cancellation_type) const {
    Handler dropped;  // destroyed after the unlock: that drops the waiting stack
    std::lock_guard lock(owner->mu);
    if (!waiter->queued) return;
    if (dropping_losers())
      dropped = WaitAccess::remove(*owner, waiter);
    else
      WaitAccess::complete(*owner, waiter, boost::asio::error::operation_aborted, 0);
  }
};

}  // namespace

WaitList::WaitList() = default;
WaitList::~WaitList() = default;

bool WaitList::wake_one(unsigned list) {
  notify_blocked();
  auto& l = lists_[list];
  if (l.empty()) return false;
  WaitAccess::complete(*this, l.front(), {}, by_one);
  return true;
}

void WaitList::wake_all(unsigned list) {
  notify_blocked();
  auto& l = lists_[list];
  while (!l.empty()) WaitAccess::complete(*this, l.front(), {}, by_all);
}

bool WaitList::has_waiters(unsigned list) const { return !lists_[list].empty(); }

std::size_t WaitList::front_tag(unsigned list) const { return lists_[list].front()->tag; }

void WaitList::block(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
  ++blocked_;
  cv_.wait(lock, ready);
  --blocked_;
}

bool WaitList::block_until(std::unique_lock<std::mutex>& lock,
                           std::chrono::steady_clock::time_point deadline,
                           const std::function<bool()>& ready) {
  ++blocked_;
  const bool ok = cv_.wait_until(lock, deadline, ready);
  --blocked_;
  return ok;
}

void WaitList::notify_blocked() {
  if (blocked_ > 0) cv_.notify_all();
}

Task<void> wait(std::shared_ptr<WaitList> owner, unsigned list, std::size_t tag,
                std::function<bool()> ready, std::function<void()> undo) {
  if (cancelled(co_await boost::asio::this_coro::cancellation_state)) throw_aborted();
  // What is free is taken at once: resuming through the executor cost every uncontended
  // lock, permit and stored wake-up a trip through the scheduler, often a wake-up of
  // another worker. The budget still lets the executor in now and then, so a loop that
  // never waits can be aborted.
  if (!spend_budget()) {
    std::lock_guard lock(owner->mu);
    if (ready()) co_return;
  }
  int woken = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<Executor>&,
                                                   void(boost::system::error_code, int)>(
      [&](auto handler) {
        std::lock_guard lock(owner->mu);
        Executor ex = boost::asio::get_associated_executor(handler);
        if (ready()) {
          boost::asio::post(ex, [h = std::move(handler)]() mutable {
            std::move(h)(boost::system::error_code{}, by_one);
          });
          return;
        }
        auto w = std::make_shared<WaitList::Waiter>();
        w->list = list;
        w->tag = tag;
        w->executor = ex;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{owner, w});
        w->handler = Handler(std::move(handler));
        WaitAccess::enqueue(*owner, w);
      },
      boost::asio::use_awaitable);
  if (cancelled(co_await boost::asio::this_coro::cancellation_state)) {
    if (undo && woken == by_one) {
      std::lock_guard lock(owner->mu);
      undo();
    }
    throw_aborted();
  }
}

}  // namespace korvik::async::detail
