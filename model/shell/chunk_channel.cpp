#include "model/shell/chunk_channel.h"

namespace korvik {

struct ChunkChannel::SenderGuard {
  explicit SenderGuard(std::shared_ptr<ChunkChannel> ch) : channel(std::move(ch)) {}
  SenderGuard(const SenderGuard&) = delete;
  SenderGuard& operator=(const SenderGuard&) = delete;
  std::shared_ptr<ChunkChannel> channel;
  ~SenderGuard() {
    {
      std::lock_guard guard(channel->lock_);
      channel->sender_gone_ = true;
    }
    channel->ready_.notify_all();
  }
};

std::pair<local_pty::ChunkSink, std::shared_ptr<ChunkChannel>> ChunkChannel::make() {
  auto channel = std::shared_ptr<ChunkChannel>(new ChunkChannel());
  // The receiver is gone once only the sender's reference is left.
  auto guard = std::make_shared<SenderGuard>(channel);
  local_pty::ChunkSink sink = [guard](std::vector<std::uint8_t>&& chunk) {
    auto& ch = *guard->channel;
    if (guard->channel.use_count() <= 1) return false;
    {
      std::lock_guard l(ch.lock_);
      ch.queue_.push_back(std::move(chunk));
    }
    ch.ready_.notify_one();
    return true;
  };
  return {std::move(sink), std::move(channel)};
}

ChunkChannel::Received ChunkChannel::recv_for(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  ready_.wait_for(guard, limit, [&] { return !queue_.empty() || sender_gone_; });
  if (!queue_.empty()) {
    Received out{Recv::Chunk, std::move(queue_.front())};
    queue_.pop_front();
    return out;
  }
  return Received{sender_gone_ ? Recv::Closed : Recv::Timeout, {}};
}

std::optional<ChunkChannel::Chunk> ChunkChannel::try_recv() {
  std::lock_guard guard(lock_);
  if (queue_.empty()) return std::nullopt;
  auto chunk = std::move(queue_.front());
  queue_.pop_front();
  return chunk;
}

}  // namespace korvik
