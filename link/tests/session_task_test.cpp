/*
 * Drives LinkSession::run over an in-memory circuit, with TestPhone starting the handshake and
 * accept answering it for the host. Once the handshake is done, the transport, the host end of the
 * circuit and one end of each of three queues move into the task, while the test keeps the
 * opposite ends. What the phone receives shows the order of sending, and each test finishes by
 * watching the circuit and the task end.
 */
#include <gtest/gtest.h>

#include "link/dispatcher.h"
#include "link/noise.h"
#include "platform/async/runtime.h"
#include "platform/async/time.h"
#include "testing/test_phone.h"

namespace korvik::link {
namespace {

using namespace std::chrono_literals;
using testing::TestPhone;

// The host's side of a handshake over the circuit, by hand.
async::Task<std::optional<noise::Transport>> accept(CircuitIo& circuit, crypto::Bytes32 key) {
  // Three messages in a fixed order: read the first, answer with the second, then finish on the
  // third, which uses up the state. recv gives a value inside another, and both layers are tested
  // before the bytes are used.
  auto state = noise::responder(key);
  auto m1 = co_await circuit.recv();
  if (!m1 || !*m1 || !noise::read_handshake(*state, **m1)) co_return std::nullopt;
  auto m2 = noise::write_handshake(*state);
  co_await circuit.send(std::move(*m2));
  auto m3 = co_await circuit.recv();
  if (!m3 || !*m3) co_return std::nullopt;
  auto done = noise::finish_handshake(std::move(*state), **m3);
  if (!done) co_return std::nullopt;
  co_return std::move(done->first);
}

TEST(SessionTask, RepliesFirstDrainOnEndAndOversizedFramesEnd) {
  async::Runtime rt("link-host", 2);
  auto r = rt.block_on([]() -> async::Task<void> {
    auto circuit = testing::memory_circuit();
    TestPhone phone(std::move(circuit.phone), TestPhone::random_key());
    auto host_key = TestPhone::random_key();
    // The responder has to run beside the phone, since each waits for the other's messages. It
    // holds a reference to circuit.host, so it is joined before that pointer moves into the task.
    auto accepted = async::spawn(accept(*circuit.host, host_key));
    EXPECT_TRUE(co_await phone.handshake());
    auto transport = co_await accepted.join();
    EXPECT_TRUE(transport && *transport);
    // The ASSERT macros use a plain return, which a coroutine cannot contain, so the condition is
    // tested again with co_return before the double dereference below.
    if (!transport || !*transport) co_return;

    auto replies = async::mpsc::unbounded_channel<std::string>();
    auto frames = async::mpsc::channel<std::string>(1);
    auto inbound = async::mpsc::unbounded_channel<std::string>();
    // Both queues hold a frame before the task starts: the reply goes first.
    (void)frames.first.try_send(R"({"v":1,"t":"terminal.view.ended"})");
    (void)replies.first.send(R"({"nonce":1,"v":1,"t":"ping"})");
    (void)replies.first.send(R"({"nonce":2,"v":1,"t":"ping"})");
    auto task = async::spawn(LinkSession::run(std::move(circuit.host), std::move(**transport),
                                              std::move(replies.second), std::move(frames.second),
                                              std::move(inbound.first)));
    auto a = co_await phone.recv();
    auto b = co_await phone.recv();
    auto c = co_await phone.recv();
    EXPECT_TRUE(a && (*a)["nonce"] == 1);
    EXPECT_TRUE(b && (*b)["nonce"] == 2);
    EXPECT_TRUE(c && (*c)["t"] == "terminal.view.ended");

    // Inbound messages are decrypted onto the inbound queue.
    co_await phone.send(R"({"v":1,"t":"pong","nonce":1})");
    auto in = co_await async::timeout(2s, inbound.second.recv());
    EXPECT_TRUE(in && *in && **in == R"({"v":1,"t":"pong","nonce":1})");

    // A frame over 65,519 bytes does not encrypt: the task ends and releases the circuit.
    (void)replies.first.send(std::string(65'520, ' '));
    // A Noise message is at most 65,535 bytes, 16 of which are the tag; that leaves 65,519 for
    // text, one less than was just queued.
    EXPECT_TRUE(co_await phone.ended(2s));
    auto joined = co_await async::timeout(2s, task.join());
    EXPECT_TRUE(joined.has_value());
    // The outer value means the wait did not time out; the empty inner one means the sender held
    // by the task is gone.
    auto end = co_await async::timeout(1s, inbound.second.recv());
    EXPECT_TRUE(end && !*end);  // the inbound queue ended with it
  });
  ASSERT_TRUE(r.has_value());
}

TEST(SessionTask, QueuedFramesStillGoOutWhenBothQueuesEnd) {
  async::Runtime rt("link-host", 2);
  auto r = rt.block_on([]() -> async::Task<void> {
    auto circuit = testing::memory_circuit();
    TestPhone phone(std::move(circuit.phone), TestPhone::random_key());
    // accept takes the key by value, so its coroutine keeps a copy of this temporary; the circuit
    // is taken by reference and has to outlive the join.
    auto accepted = async::spawn(accept(*circuit.host, TestPhone::random_key()));
    EXPECT_TRUE(co_await phone.handshake());
    auto transport = co_await accepted.join();
    if (!transport || !*transport) co_return;
    auto replies = async::mpsc::unbounded_channel<std::string>();
    auto frames = async::mpsc::channel<std::string>(1);
    auto inbound = async::mpsc::unbounded_channel<std::string>();
    (void)frames.first.try_send(R"({"v":1,"t":"x"})");
    (void)replies.first.send(R"({"v":1,"t":"y"})");
    {
      // Moving the senders into locals of this block destroys them at its closing brace, so both
      // queues have ended, each still holding one frame, before the task starts.
      auto drop_r = std::move(replies.first);
      auto drop_f = std::move(frames.first);
    }
    auto task = async::spawn(LinkSession::run(std::move(circuit.host), std::move(**transport),
                                              std::move(replies.second), std::move(frames.second),
                                              std::move(inbound.first)));
    auto y = co_await phone.recv();
    auto x = co_await phone.recv();
    EXPECT_TRUE(y && (*y)["t"] == "y");
    EXPECT_TRUE(x && (*x)["t"] == "x");
    EXPECT_TRUE(co_await phone.ended(2s));
    (void)co_await task.join();
  });
  ASSERT_TRUE(r.has_value());
}

}  // namespace
}  // namespace korvik::link
