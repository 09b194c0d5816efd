// Keeps the machine from going to sleep while a guard lives: a thread holds a logind
// "sleep" inhibitor in "block" mode until the guard is dropped. The display may still
// turn off. Without a system bus (or without logind) the guard silently does nothing.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace korvik::os {

// Replaces the inhibitor for tests: called with true on the keep-awake thread when it
// takes the hold and with false when it lets go. An empty hook restores the real one.
using KeepAwakeHook = std::function<void(bool held)>;
void set_keep_awake_hook(KeepAwakeHook hook);

class KeepAwake {
 public:
  // Starts the thread "link-wake"; when it cannot start the guard holds nothing.
  static KeepAwake start();

  KeepAwake() = default;
  KeepAwake(KeepAwake&&) noexcept = default;
  KeepAwake& operator=(KeepAwake&& other) noexcept;
  ~KeepAwake();

  bool has_thread() const { return thread_.joinable(); }

 private:
  struct Channel {
    std::mutex mutex;
    std::condition_variable cv;
    bool closed = false;
  };
  void close();

  std::shared_ptr<Channel> channel_;
  std::thread thread_;
};

}  // namespace korvik::os
