// The plain channel between a "pty-reader" thread and a probe or self-test that drains
// it: unbounded, and the receiver learns the end once the sender is gone.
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
  struct SenderGuard;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Chunk> queue_;
  bool sender_gone_ = false;
};

}  // namespace korvik
