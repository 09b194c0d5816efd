/*
 * Implements the bounded channel with one mutex, a condition variable for each direction and an
 * optional waker. make() ties the sending side to a SenderGuard shared by the copies of the sink,
 * so the channel closes when the last copy goes. The receiver's departure shows only in the
 * channel's reference count, so the sending side must hold no reference besides the guard's.
 * Chunks leave through pop_locked(), which keeps queued_bytes_ in step with the queue.
 */
#include "model/shell/chunk_channel.h"

#include <utility>

namespace korvik {

struct ChunkChannel::SenderGuard {
  explicit SenderGuard(std::shared_ptr<ChunkChannel> ch) : channel(std::move(ch)) {}
  SenderGuard(const SenderGuard&) = delete;
  SenderGuard& operator=(const SenderGuard&) = delete;
  std::shared_ptr<ChunkChannel> channel;
  ~SenderGuard() {
    std::function<void()> wake;
    {
      std::lock_guard guard(channel->lock_);
      channel->sender_gone_ = true;
      // Taken out under the lock but called after it: a waker that calls back into the channel
      // would otherwise deadlock on lock_.
      wake = std::exchange(channel->waker_, nullptr);
    }
    channel->ready_.notify_all();
    if (wake) wake();
  }
};

std::pair<local_pty::ChunkSink, std::shared_ptr<ChunkChannel>> ChunkChannel::make() {
  auto channel = std::shared_ptr<ChunkChannel>(new ChunkChannel());
  // The receiver is gone once only the sender's reference is left.
  auto guard = std::make_shared<SenderGuard>(channel);
  local_pty::ChunkSink sink = [guard](std::vector<std::uint8_t>&& chunk) {
    auto& ch = *guard->channel;
    std::function<void()> wake;
    {
      std::unique_lock l(ch.lock_);
      // The receiver drops its reference without a word, so a waiting sender looks again
      // now and then.
      while (guard->channel.use_count() > 1 && ch.queued_bytes_ >= kMaxQueuedBytes)
        ch.space_.wait_for(l, std::chrono::milliseconds(50));
      if (guard->channel.use_count() <= 1) return false;
      // The limit is tested before the chunk is added, so with 8388607 bytes queued a chunk of
      // 65536 still enters and the total reaches 8454143.
      ch.queued_bytes_ += chunk.size();
      ch.queue_.push_back(std::move(chunk));
      wake = std::exchange(ch.waker_, nullptr);
    }
    ch.ready_.notify_one();
    if (wake) wake();
    return true;
  };
  return {std::move(sink), std::move(channel)};
}

ChunkChannel::Received ChunkChannel::recv_for(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  ready_.wait_for(guard, limit, [&] { return !queue_.empty() || sender_gone_; });
  // The queue is looked at before sender_gone_, so chunks sent before the close are still
  // delivered.
  if (!queue_.empty()) return Received{Recv::Chunk, pop_locked()};
  return Received{sender_gone_ ? Recv::Closed : Recv::Timeout, {}};
}

std::optional<ChunkChannel::Chunk> ChunkChannel::try_recv() {
  std::lock_guard guard(lock_);
  if (queue_.empty()) return std::nullopt;
  return pop_locked();
}

ChunkChannel::Batch ChunkChannel::take_batch(std::size_t limit) {
  Batch batch;
  std::vector<Chunk> rest;
  std::size_t total = 0;
  {
    std::lock_guard guard(lock_);
    if (queue_.empty()) {
      // Reported only with an empty batch; a caller that got bytes learns of the end on its next
      // call.
      batch.closed = sender_gone_;
      return batch;
    }
    total = queue_.front().size();
    batch.bytes = pop_locked();
    // With a limit of 100 and chunks of 60, 30 and 20 waiting, the first two are taken and the 20
    // stays.
    while (!queue_.empty() && total + queue_.front().size() <= limit) {
      total += queue_.front().size();
      rest.push_back(pop_locked());
    }
  }
  // Joined outside the lock: a sender waiting for it is a reader not reading the pty,
  // and a full pty stalls the program's output.
  if (rest.empty()) return batch;
  batch.bytes.reserve(total);
  for (const Chunk& next : rest) batch.bytes.insert(batch.bytes.end(), next.begin(), next.end());
  return batch;
}

bool ChunkChannel::arm_waker(std::function<void()> wake) {
  std::lock_guard guard(lock_);
  // Tested under the same lock that stores the waker, so no chunk can slip in between and go
  // unannounced.
  if (!queue_.empty() || sender_gone_) return false;
  waker_ = std::move(wake);
  return true;
}

std::size_t ChunkChannel::queued_bytes() {
  std::lock_guard guard(lock_);
  return queued_bytes_;
}

// The caller holds lock_ and has checked that the queue is not empty.
ChunkChannel::Chunk ChunkChannel::pop_locked() {
  Chunk chunk = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= chunk.size();
  space_.notify_one();
  return chunk;
}

}  // namespace korvik
