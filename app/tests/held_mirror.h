// Mirror options whose "link-mirror" thread waits before each command until the gate
// opens: a mirror starved of its core, on purpose. The gate outlives a failed test that
// leaves the thread waiting, and opens when its holder goes.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/src/link_host/mirror.h"

namespace korvik::held_mirror {

struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool hold = true;
  void open() {
    {
      std::lock_guard lock(mutex);
      hold = false;
    }
    cv.notify_all();
  }
};

struct Held {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { gate->open(); }
  void open() { gate->open(); }
  link_host::MirrorOptions options(std::uint64_t backlog_cap = link_host::kMirrorBacklogCap) const {
    link_host::MirrorOptions o;
    o.backlog_cap = backlog_cap;
    o.before_command = [gate = gate] {
      std::unique_lock lock(gate->mutex);
      gate->cv.wait(lock, [&] { return !gate->hold; });
    };
    return o;
  }
};

}  // namespace korvik::held_mirror
