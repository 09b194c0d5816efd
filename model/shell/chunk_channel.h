// The plain channel between a "pty-reader" thread and a probe, pane or self-test that
// drains it. It holds at most kMaxQueuedBytes (a chunk is let in while less is queued):
// past that the sender waits, so the reader stops reading and the program's output
// waits in the pty instead of in memory; nothing is dropped. The receiver learns the end
// once the sender is gone, and a waiting sender gives up once the receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "model/shell/local_pty.h"

namespace korvik {

class ChunkChannel {
 public:
  using Chunk = std::vector<std::uint8_t>;
  static constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;

  enum class Recv { Chunk, Timeout, Closed };
  struct Received {
    Recv kind = Recv::Timeout;
    Chunk chunk;
  };

  // The sending side as a reader sink; when the sink is destroyed the channel closes.
  static std::pair<local_pty::ChunkSink, std::shared_ptr<ChunkChannel>> make();

  Received recv_for(std::chrono::milliseconds limit);
  std::optional<Chunk> try_recv();

 private:
  Chunk pop_locked();
  struct SenderGuard;
  std::mutex lock_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<Chunk> queue_;
  std::size_t queued_bytes_ = 0;
  bool sender_gone_ = false;
};

}  // namespace korvik
