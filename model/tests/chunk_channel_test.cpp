#include "model/shell/chunk_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace korvik {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kChunk = 64 * 1024;

// A sender that outruns its receiver waits once 8 MiB are queued, loses nothing and
// goes on as the receiver drains; a receiver that goes away releases a waiting sender.
TEST(ChunkChannel, BoundedInBytesWithoutDropping) {
  auto [sink, channel] = ChunkChannel::make();
  constexpr std::size_t kTotal = ChunkChannel::kMaxQueuedBytes / kChunk + 40;
  std::atomic<std::size_t> sent{0};
  std::thread sender([&, sink = std::move(sink)]() mutable {
    for (std::size_t i = 0; i < kTotal; ++i) {
      if (!sink(ChunkChannel::Chunk(kChunk, static_cast<std::uint8_t>(i)))) return;
      ++sent;
    }
  });
  const std::size_t bound = ChunkChannel::kMaxQueuedBytes / kChunk;
  for (int i = 0; i < 400 && sent < bound; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sent.load(), bound) << "the sender waits at the bound";

  for (std::size_t i = 0; i < kTotal; ++i) {
    auto got = channel->recv_for(5s);
    ASSERT_EQ(got.kind, ChunkChannel::Recv::Chunk) << i;
    ASSERT_EQ(got.chunk.size(), kChunk);
    ASSERT_EQ(got.chunk.front(), static_cast<std::uint8_t>(i)) << "in order, none missing";
  }
  sender.join();
  EXPECT_EQ(channel->recv_for(1s).kind, ChunkChannel::Recv::Closed);

  auto [sink2, channel2] = ChunkChannel::make();
  std::atomic<bool> refused{false};
  std::thread blocked([&, sink = std::move(sink2)]() mutable {
    while (sink(ChunkChannel::Chunk(kChunk, 0))) {}
    refused = true;
  });
  for (int i = 0; i < 400 && !refused; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(refused.load());
  channel2.reset();
  blocked.join();
  EXPECT_TRUE(refused.load());
}

// An event-loop receiver: the waker fires once per arming, on a chunk or the sender's
// end, and a batch joins waiting chunks up to its limit without splitting one.
TEST(ChunkChannel, WakesAnArmedReceiverAndJoinsBatchesWithinALimit) {
  auto [sink, channel] = ChunkChannel::make();
  int wakes = 0;
  EXPECT_TRUE(channel->arm_waker([&] { ++wakes; }));
  ASSERT_TRUE(sink(ChunkChannel::Chunk(3, 'a')));
  ASSERT_TRUE(sink(ChunkChannel::Chunk(3, 'b')));
  ASSERT_TRUE(sink(ChunkChannel::Chunk(3, 'c')));
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(channel->arm_waker([&] { ++wakes; }));  // chunks are waiting
  EXPECT_EQ(channel->queued_bytes(), 9u);

  auto first = channel->take_batch(7);
  EXPECT_EQ(std::string(first.bytes.begin(), first.bytes.end()), "aaabbb");
  EXPECT_FALSE(first.closed);
  auto second = channel->take_batch(1);  // the first chunk is taken whatever its size
  EXPECT_EQ(std::string(second.bytes.begin(), second.bytes.end()), "ccc");
  EXPECT_EQ(channel->queued_bytes(), 0u);

  EXPECT_TRUE(channel->arm_waker([&] { ++wakes; }));
  sink = nullptr;
  EXPECT_EQ(wakes, 2);
  auto last = channel->take_batch(7);
  EXPECT_TRUE(last.bytes.empty());
  EXPECT_TRUE(last.closed);
  EXPECT_FALSE(channel->arm_waker([] {}));
}

}  // namespace
}  // namespace korvik
