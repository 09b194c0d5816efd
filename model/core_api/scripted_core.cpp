/*
 * Plays back canned results under one mutex that guards both the log and the reply table, so calls
 * from several threads are logged in the order they are answered.
 */
#include "model/core_api/scripted_core.h"

#include <algorithm>

namespace korvik {

ScriptedCore& ScriptedCore::set_replies(std::string_view method, std::vector<CoreResult> results) {
  std::lock_guard lock(mutex_);
  replies_.insert_or_assign(std::string(method), Entry{std::move(results), 0});
  return *this;
}

ScriptedCore& ScriptedCore::set_reply(std::string_view method, CoreResult result) {
  std::vector<CoreResult> list;
  list.push_back(std::move(result));
  // Takes no lock itself, as set_replies locks the same non-recursive mutex.
  return set_replies(method, std::move(list));
}

CoreResult ScriptedCore::call(std::string_view method, codec::Json params) {
  std::lock_guard lock(mutex_);
  log_.push_back({std::string(method), std::move(params)});
  auto it = replies_.find(method);
  if (it == replies_.end() || it->second.results.empty())
    return std::unexpected(CoreErr("unknown_method", method));
  auto& entry = it->second;
  // Two results are given out as 0, 1, 1, 1; the empty check above keeps size() - 1 from wrapping.
  std::size_t index = std::min(entry.used, entry.results.size() - 1);
  ++entry.used;
  return entry.results[index];  // a deep copy
}

std::vector<ScriptedCore::Call> ScriptedCore::calls() const {
  std::lock_guard lock(mutex_);
  return log_;
}

}  // namespace korvik
