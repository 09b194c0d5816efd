#include "platform/async/select.h"

#include "platform/async/detail/drop.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/system/system_error.hpp>

#include <random>
#include <utility>

namespace korvik::async::detail {

namespace {

thread_local bool dropping = false;

// Marks the synchronous delivery of a select's cancellation to its losers.
class DropScope {
 public:
  explicit DropScope(bool on) : saved_(dropping) { dropping = on; }
  ~DropScope() { dropping = saved_; }
  DropScope(const DropScope&) = delete;
  DropScope& operator=(const DropScope&) = delete;

 private:
  bool saved_;
};

}  // namespace

bool dropping_losers() noexcept { return dropping; }

// The shared state of one select. Everything here runs on the calling task's
// strand, so it needs no lock.
class SelectCore {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  explicit SelectCore(std::size_t n)
      : signals(new boost::asio::cancellation_signal[n]), spawned(n, false) {}

  // `drop`: the arms lost, so waits of ours drop their stacks instead of throwing.
  void cancel_all_but(std::size_t keep, bool drop) {
    DropScope scope(drop);
    for (std::size_t i = 0; i < spawned.size(); ++i) {
      if (i != keep && spawned[i]) signals[i].emit(boost::asio::cancellation_type::terminal);
    }
  }

  void arm_done(std::size_t i, std::exception_ptr e) {
    --running;
    if (e && winner == npos) {
      winner = i;
      error = e;
      cancel_all_but(i, true);
    }
    maybe_complete();
  }

  void maybe_complete() {
    if (running != 0 || starting || !handler) return;
    auto h = std::exchange(handler, nullptr);
    // This select is itself a dropped loser: destroying its handler drops the
    // stack that awaits it, now that no arm still runs.
    if (dropped) return;
    // Every arm's stack was destroyed without a result (an operation that
    // dropped its handler outside a select's cancellation): as an abort.
    if (winner == npos && !error)
      error = std::make_exception_ptr(
          boost::system::system_error(boost::asio::error::operation_aborted));
    boost::asio::post(executor,
                      [h = std::move(h), e = error, w = winner]() mutable { std::move(h)(e, w); });
  }

  std::unique_ptr<boost::asio::cancellation_signal[]> signals;
  std::vector<bool> spawned;
  std::size_t winner = npos;
  std::exception_ptr error;
  std::size_t running = 0;
  bool starting = false;
  bool dropped = false;
  Executor executor;
  std::move_only_function<void(std::exception_ptr, std::size_t)> handler;
};

namespace {

struct CancelSelect {
  std::shared_ptr<SelectCore> core;
  void operator()(boost::asio::cancellation_type) const {
    // A select inside a losing arm loses with it: its own arms are dropped too.
    const bool drop = dropping;
    if (drop) core->dropped = true;
    core->cancel_all_but(SelectCore::npos, drop);
  }
};

// An arm's completion. An arm whose stack was dropped never calls it, so the
// destructor reports the end instead (on the strand, where Asio destroys it).
class ArmDone {
 public:
  ArmDone(std::shared_ptr<SelectCore> core, std::size_t arm) : core_(std::move(core)), arm_(arm) {}
  ArmDone(ArmDone&& o) noexcept : core_(std::move(o.core_)), arm_(o.arm_) {}
  ArmDone& operator=(ArmDone&&) = delete;
  ~ArmDone() {
    if (core_) core_->arm_done(arm_, nullptr);
  }
  void operator()(std::exception_ptr e) { std::exchange(core_, nullptr)->arm_done(arm_, e); }

 private:
  std::shared_ptr<SelectCore> core_;
  std::size_t arm_;
};

std::size_t random_start(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace

std::shared_ptr<SelectCore> make_select_core(std::size_t arms) {
  return std::make_shared<SelectCore>(arms);
}

bool claim(SelectCore& core, std::size_t arm) {
  if (core.winner != SelectCore::npos) return false;
  core.winner = arm;
  core.cancel_all_but(arm, true);
  return true;
}

Task<std::size_t> run_select(std::shared_ptr<SelectCore> core, std::vector<Task<void>> arms,
                             SelectOrder order) {
  if (cancelled(co_await boost::asio::this_coro::cancellation_state)) throw_aborted();
  Executor ex = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<Executor>&,
                                                 void(std::exception_ptr, std::size_t)>(
      [&](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelSelect>(CancelSelect{core});
        core->executor = ex;
        core->handler = std::move(handler);
        core->starting = true;
        std::size_t n = arms.size();
        std::size_t first = order == SelectOrder::random ? random_start(n) : 0;
        // In order; once an arm has won at once, the later ones are never started.
        for (std::size_t k = 0; k < n && core->winner == SelectCore::npos; ++k) {
          std::size_t i = (first + k) % n;
          ++core->running;
          core->spawned[i] = true;
          boost::asio::co_spawn(
              ex, std::move(arms[i]),
              boost::asio::bind_cancellation_slot(core->signals[i].slot(), ArmDone(core, i)));
        }
        core->starting = false;
        core->maybe_complete();
      },
      boost::asio::use_awaitable);
}

}  // namespace korvik::async::detail
