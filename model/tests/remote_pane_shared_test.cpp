/*
 * Exercises the object that a remote pane's view and its session's pump share. Input and size
 * changes go to the sink attached at the time, and output is counted against a budget that blocks
 * the pump when it is full. Each attach returns a generation number, by which an old pump is told
 * from the current one. The output test blocks real threads, so its calls depend on the order they
 * are written in.
 */
#include "model/remote/remote_pane_shared.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>

#include "model/tests/fake_remote_terminal.h"

namespace korvik {
namespace {

using testing_fakes::FakeRemoteTerminal;
using Size = std::pair<std::uint16_t, std::uint16_t>;

void send(SessionIo& io, std::string_view text) {
  io.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(RemotePaneShared, InputReachesOnlyAnAttachedOpenSink) {
  RemotePaneShared pane(80, 24);
  send(pane, "lost");
  auto sink = std::make_shared<FakeRemoteTerminal>();
  sink->fail = true;  // errors of the sink are dropped
  // Generations start at 1 and go up with each attach: the second attach below returns 2, although
  // the first sink has been taken by then.
  EXPECT_EQ(pane.attach_sink(sink, 80, 24), 1u);
  EXPECT_TRUE(sink->resizes.empty()) << "same size: no resize";
  send(pane, "");
  send(pane, "ls\n");
  EXPECT_EQ(sink->input, "ls\n");
  EXPECT_EQ(sink->input_calls, 1);

  pane.take_sink();
  send(pane, "dropped");
  EXPECT_FALSE(pane.has_sink());
  EXPECT_EQ(sink->input, "ls\n");

  auto again = std::make_shared<FakeRemoteTerminal>();
  EXPECT_EQ(pane.attach_sink(again, 80, 24), 2u);
  pane.mark_closed();
  send(pane, "after end");
  EXPECT_TRUE(again->input.empty());
  EXPECT_TRUE(pane.has_exited());
  EXPECT_FALSE(pane.has_sink());
}

TEST(RemotePaneShared, SizesAreBoundedStoredAndCarriedToTheNextSink) {
  RemotePaneShared pane(80, 24);
  auto sink = std::make_shared<FakeRemoteTerminal>();
  pane.attach_sink(sink, 80, 24);
  ASSERT_TRUE(pane.resize(1, 0, 9, 18));
  ASSERT_TRUE(pane.resize(2, 1, 9, 18));
  // The smallest size is 2 columns by 1 row, so (1, 0) became (2, 1); the second call then changed
  // nothing and was not sent again.
  EXPECT_EQ(sink->resizes, (std::vector<Size>{{2, 1}}));

  pane.take_sink();
  ASSERT_TRUE(pane.resize(120, 40, 9, 18));
  EXPECT_EQ(pane.size(), (Size{120, 40}));
  auto next = std::make_shared<FakeRemoteTerminal>();
  auto generation = pane.attach_sink(next, 80, 24);
  EXPECT_EQ(next->resizes, (std::vector<Size>{{120, 40}})) << "attached at another size";
  EXPECT_TRUE(pane.is_current(generation));
  EXPECT_FALSE(pane.is_current(generation - 1)) << "an older pump stops delivering";
}

// The session's pump holds back while 8 MiB wait for the view; what the view feeds lets
// it go on, and a view that is gone ends the wait.
TEST(RemotePaneShared, OutputWaitsWhileEightMebibytesWaitForTheView) {
  RemotePaneShared pane(80, 24);
  const std::size_t mib = 1024 * 1024;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pane.wait_for_output_room(mib));
  EXPECT_EQ(pane.output_waiting(), 8 * mib);
  std::atomic<bool> passed{false};
  std::thread pump([&] { passed = pane.wait_for_output_room(mib); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(passed.load()) << "held while 8 MiB wait";
  pane.output_fed(mib);
  pump.join();
  EXPECT_TRUE(passed.load());
  EXPECT_EQ(pane.output_waiting(), 8 * mib);

  // Starts as true, so that a false seen later can only come from the wait itself.
  std::atomic<bool> ended{true};
  std::thread late([&] { ended = pane.wait_for_output_room(1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Must come before the join: the budget is still full, and nothing else would wake the thread.
  pane.close_output();
  late.join();
  EXPECT_FALSE(ended.load()) << "the view is gone";
  pane.output_fed(100 * mib);
  EXPECT_EQ(pane.output_waiting(), 0u) << "never below zero";
}

}  // namespace
}  // namespace korvik
