// Waiting for the first of several operations. The first arm to finish wins;
// the others are cancelled and awaited before select returns, so nothing of a
// losing arm outlives the call.
//
//   auto r = co_await select(replies.recv(), circuit.recv(), sleep(1s));
//   switch (r.index()) { case 0: ... std::get<0>(r) ... }
//
// select() is biased: arms start in argument order, and an arm that can finish
// at once (a queued message) wins before later arms are even started.
// select_random() starts at a random arm and goes round, for fairness.
//
// Loss-free receiving: a receive of this runtime's channels that loses takes
// nothing, so the message is there for the next receive. This rests on all
// arms running on the calling task's strand (every task of this runtime has
// one). Another library's operation that completes after losing has its
// result dropped, and so has an arm that took a message and then waited again
// before returning (a select nested in an arm finishes through the executor):
// receive in an arm with nothing between the receive and the arm's return.
//
// An arm that ends with an exception wins like any other arm: select rethrows
// it. When the calling task is aborted, every arm is cancelled and select
// throws operation_aborted.
//
// A loser waiting in one of this runtime's own waits (channels, watches,
// locks, notifications, sleeps) ends without an exception: its stack is
// destroyed, so its destructors run but no catch block of it does
// (detail/drop.h). Don't rely on a catch in an arm to clean up; use a
// destructor.
#pragma once

#include "platform/async/task.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvik::async {

template <typename T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

enum class SelectOrder { biased, random };

namespace detail {

class SelectCore;
std::shared_ptr<SelectCore> make_select_core(std::size_t arms);
// Claims the win for arm i; false when another arm has already won.
bool claim(SelectCore& core, std::size_t arm);
// Runs the arms and gives the index of the winner (rethrows its exception).
Task<std::size_t> run_select(std::shared_ptr<SelectCore> core, std::vector<Task<void>> arms,
                             SelectOrder order);

template <typename T>
Task<void> select_arm(Task<T> task, std::shared_ptr<SelectCore> core, std::size_t index,
                      std::optional<SelectValue<T>>* out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    if (claim(*core, index)) out->emplace();
  } else {
    auto value = co_await std::move(task);
    if (claim(*core, index)) out->emplace(std::move(value));
  }
}

template <typename Variant, typename Outs, std::size_t... I>
Variant take_winner(Outs& outs, std::size_t winner, std::index_sequence<I...>) {
  std::optional<Variant> result;
  ((I == winner ? (void)result.emplace(std::in_place_index<I>, std::move(*std::get<I>(outs)))
                : (void)0),
   ...);
  return std::move(*result);
}

template <typename Outs, typename... Ts, std::size_t... I>
std::vector<Task<void>> make_arms(const std::shared_ptr<SelectCore>& core, Outs& outs,
                                  std::index_sequence<I...>, Task<Ts>... tasks) {
  std::vector<Task<void>> arms;
  arms.reserve(sizeof...(Ts));
  (arms.push_back(select_arm<Ts>(std::move(tasks), core, I, &std::get<I>(outs))), ...);
  return arms;
}

template <typename... Ts>
Task<std::variant<SelectValue<Ts>...>> select_in(SelectOrder order, Task<Ts>... tasks) {
  std::tuple<std::optional<SelectValue<Ts>>...> outs;
  auto core = make_select_core(sizeof...(Ts));
  auto arms = make_arms<decltype(outs), Ts...>(core, outs, std::index_sequence_for<Ts...>{},
                                               std::move(tasks)...);
  std::size_t winner = co_await run_select(core, std::move(arms), order);
  co_return take_winner<std::variant<SelectValue<Ts>...>>(outs, winner,
                                                          std::index_sequence_for<Ts...>{});
}

template <typename T>
Task<std::pair<std::size_t, SelectValue<T>>> select_vector(std::vector<Task<T>> tasks,
                                                           SelectOrder order) {
  std::vector<std::optional<SelectValue<T>>> outs(tasks.size());
  auto core = make_select_core(tasks.size());
  std::vector<Task<void>> arms;
  arms.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i)
    arms.push_back(select_arm<T>(std::move(tasks[i]), core, i, &outs[i]));
  std::size_t winner = co_await run_select(core, std::move(arms), order);
  co_return std::pair<std::size_t, SelectValue<T>>(winner, std::move(*outs[winner]));
}

}  // namespace detail

template <typename... Ts>
Task<std::variant<SelectValue<Ts>...>> select(Task<Ts>... tasks) {
  static_assert(sizeof...(Ts) > 0);
  return detail::select_in<Ts...>(SelectOrder::biased, std::move(tasks)...);
}

template <typename... Ts>
Task<std::variant<SelectValue<Ts>...>> select_random(Task<Ts>... tasks) {
  static_assert(sizeof...(Ts) > 0);
  return detail::select_in<Ts...>(SelectOrder::random, std::move(tasks)...);
}

// Any number of arms of one type: the winner's index and value. The vector
// must not be empty.
template <typename T>
Task<std::pair<std::size_t, SelectValue<T>>> select_any(std::vector<Task<T>> tasks,
                                                        SelectOrder order = SelectOrder::biased) {
  return detail::select_vector<T>(std::move(tasks), order);
}

}  // namespace korvik::async
