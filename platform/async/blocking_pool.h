// The pool of named threads that runs a runtime's blocking work. It grows on
// demand up to its limit and keeps its threads until shutdown.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvik::async {

class Runtime;

namespace detail {

class BlockingPool {
 public:
  BlockingPool(Runtime& owner, std::string thread_name, unsigned max_threads);
  ~BlockingPool();

  // Queues a job; after shutdown the job is dropped without running.
  void submit(std::move_only_function<void()> job);
  // Lets running jobs finish, drops queued ones and joins every thread.
  void shutdown();

 private:
  void run();

  Runtime& owner_;
  std::string name_;
  unsigned max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  unsigned idle_ = 0;
  bool stopping_ = false;
};

// Names the calling thread (the system keeps at most 15 bytes).
void name_thread(const std::string& name);
// Marks the calling thread as belonging to a runtime (worker or blocking).
void enter_runtime_thread(Runtime* runtime, bool worker);

}  // namespace detail
}  // namespace korvik::async
