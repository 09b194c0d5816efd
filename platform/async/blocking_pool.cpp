/*
 * Runs queued jobs on threads started as demand grows. One mutex guards the queue, the idle count
 * and the stop flag, and is released while a job runs.
 */
#include "platform/async/blocking_pool.h"

namespace korvik::async::detail {

BlockingPool::BlockingPool(Runtime& owner, std::string thread_name, unsigned max_threads)
    : owner_(owner),
      name_(std::move(thread_name)),
      max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    job = nullptr;
    return;
  }
  jobs_.push_back(std::move(job));
  // A notified thread counts as idle until it wakes, so the queue length is compared with it: two
  // queued jobs and one idle thread start another.
  if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { run(); });
  } else {
    cv_.notify_one();
  }
}

void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    dropped.swap(jobs_);
  }
  cv_.notify_all();
  dropped.clear();
  for (auto& t : threads) t.join();
}

void BlockingPool::run() {
  name_thread(name_);
  enter_runtime_thread(&owner_, false);
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // Destroys the job's captures before the lock is taken again, since their destructors may call
    // submit.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace korvik::async::detail
