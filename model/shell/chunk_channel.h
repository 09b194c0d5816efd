// The plain channel between a "pty-reader" thread and a probe, pane or self-test that
// drains it. It holds at most kMaxQueuedBytes (a chunk is let in while less is queued):
// past that the sender waits, so the reader stops reading and the program's output
// waits in the pty instead of in memory; nothing is dropped. The receiver learns the end
// once the sender is gone, and a waiting sender gives up once the receiver is gone.
//
// A receiver on an event loop arms a waker instead of blocking: it is called once, from
// the sending thread, when a chunk arrives or the sender goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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

  struct Batch {
    Chunk bytes;          // the waiting chunks joined, empty when none waited
    bool closed = false;  // the sender is gone and nothing is left
  };
  // Joins waiting chunks while the total stays within `limit`; the first one is taken
  // whatever its size.
  Batch take_batch(std::size_t limit);
  // Stores `wake` unless a chunk is waiting or the sender is gone (then false: look
  // again now). A stored waker replaces an earlier one.
  bool arm_waker(std::function<void()> wake);
  std::size_t queued_bytes();

 private:
  Chunk pop_locked();
  struct SenderGuard;
  std::mutex lock_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<Chunk> queue_;
  std::size_t queued_bytes_ = 0;
  bool sender_gone_ = false;
  std::function<void()> waker_;
};

}  // namespace korvik
