// Core answers for tests of the window's account: scripted results per method, methods a
// test can hold (a held call blocks until released), and the calls made so far; plus a
// wait that runs the test app until a condition holds, for outcomes that come back from
// the account service's own threads.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/core_api/scripted_core.h"
#include "platform/codec/json.h"
#include "platform/ui/test_app.h"

namespace korvik {

class HeldCore final : public CoreApi {
 public:
  ScriptedCore script;

  ~HeldCore() override { release_all(); }

  void hold(const std::string& method) {
    std::lock_guard lock(mutex_);
    held_.insert(method);
  }
  void release(const std::string& method) {
    {
      std::lock_guard lock(mutex_);
      held_.erase(method);
    }
    cv_.notify_all();
  }
  void release_all() {
    {
      std::lock_guard lock(mutex_);
      held_.clear();
    }
    cv_.notify_all();
  }
  // Calls of that method that are blocked right now.
  int waiting(const std::string& method) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& m : waiting_) n += m == method;
    return n;
  }
  std::size_t count(std::string_view method) const {
    std::size_t n = 0;
    for (const auto& c : script.calls()) n += c.method == method;
    return n;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : script.calls()) out.push_back(c.method);
    return out;
  }

  CoreResult call(std::string_view method, codec::Json params) override {
    {
      std::unique_lock lock(mutex_);
      waiting_.emplace_back(method);
      cv_.wait(lock, [&] { return !held_.contains(std::string(method)); });
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), std::string(method)));
    }
    return script.call(method, std::move(params));
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::string, std::less<>> held_;
  std::vector<std::string> waiting_;
};

// {"machines": [...]} with this machine (is_this_machine) among them when `self` is given.
inline codec::Json machines_result(const std::vector<std::string>& others,
                                   std::optional<std::string> self) {
  codec::Json list = codec::Json::array();
  auto entry = [](const std::string& id, bool mine) {
    return codec::Json{{"is_this_machine", mine},
                       {"machine_id", id},
                       {"name", id},
                       {"platform", mine ? "windows" : "macos"},
                       {"online", true},
                       {"last_seen_unix", 0},
                       {"fingerprint", nullptr},
                       {"can_host", true}};
  };
  for (const auto& id : others) list.push_back(entry(id, false));
  if (self) list.push_back(entry(*self, true));
  return codec::Json{{"machines", std::move(list)}};
}

// Runs the app until `done` holds; the account service's answers come from its threads.
template <typename Done>
bool pump_until(ui::TestApp& t, Done done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    t.run_until_idle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace korvik
