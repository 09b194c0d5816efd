/*
 * Checks the host's shared state without any network: which keys may open a session, which
 * sessions are listed and how they are told to close. A session is admitted with a key, a notifier
 * and an id. Closing only leaves a permit on the notifier, and the entry stays until
 * `release_session` is called with its id.
 */
#include "link/host_state.h"

#include <gtest/gtest.h>

#include "platform/async/runtime.h"
#include "platform/async/time.h"

namespace korvik::link {
namespace {

using namespace std::chrono_literals;

crypto::Bytes32 key_of(std::uint8_t fill) {
  crypto::Bytes32 k;
  k.fill(fill);
  return k;
}

class HostStateTest : public ::testing::Test {
 protected:
  // Whether the notifier holds a permit now (takes it).
  bool has_permit(const std::shared_ptr<async::Notify>& n) {
    // A waiting permit completes the wait at once; otherwise the 30 ms run out and the inner
    // result is empty.
    auto r = rt_.block_on(async::timeout(30ms, n->notified()));
    return r && r->has_value();
  }
  std::shared_ptr<async::Notify> closer() { return std::make_shared<async::Notify>(); }

  async::Runtime rt_{"host-state-test", 1};
  // Key 1 is listed twice on purpose: a single `untrust_key` must still remove it completely.
  std::shared_ptr<HostState> state_ =
      HostState::create("1.0", "desk", nullptr, key_of(9), {key_of(1), key_of(1), key_of(2)});
};

TEST_F(HostStateTest, AdmissionFollowsTheTrustedSetLive) {
  EXPECT_FALSE(state_->admit(key_of(3), closer(), 1));
  state_->trust_key(key_of(3));
  EXPECT_TRUE(state_->admit(key_of(3), closer(), 2));
  state_->untrust_key(key_of(1));
  EXPECT_FALSE(state_->admit(key_of(1), closer(), 3));
  EXPECT_TRUE(state_->admit(key_of(2), closer(), 4));
  // Refused attempts 1 and 3 leave no entry, so only ids 2 and 4 are listed, in the order they
  // were admitted.
  ASSERT_EQ(state_->sessions().size(), 2u);
  EXPECT_EQ(state_->sessions()[0].id, 2u);
  EXPECT_EQ(state_->sessions()[1].id, 4u);
}

TEST_F(HostStateTest, UntrustClosesEverySessionOfThatPhoneOnly) {
  auto a1 = closer(), a2 = closer(), b = closer();
  ASSERT_TRUE(state_->admit(key_of(1), a1, 10));
  ASSERT_TRUE(state_->admit(key_of(1), a2, 11));
  ASSERT_TRUE(state_->admit(key_of(2), b, 12));
  state_->untrust_key(key_of(1));
  EXPECT_TRUE(has_permit(a1));
  EXPECT_TRUE(has_permit(a2));
  EXPECT_FALSE(has_permit(b));
  // Entries stay until their sessions end; an untrust of an untrusted key still closes.
  EXPECT_EQ(state_->sessions().size(), 3u);
  state_->untrust_key(key_of(1));
  // The earlier check took the first permit, so this one can only come from the second untrust.
  EXPECT_TRUE(has_permit(a1));
  state_->release_session(10);
  ASSERT_EQ(state_->sessions().size(), 2u);
  EXPECT_EQ(state_->sessions()[0].id, 11u);
}

TEST_F(HostStateTest, CloseAllKeepsOnePermitPerSession) {
  state_->close_all_sessions();  // nobody yet: nothing happens
  auto a = closer(), b = closer();
  ASSERT_TRUE(state_->admit(key_of(1), a, 20));
  ASSERT_TRUE(state_->admit(key_of(2), b, 21));
  state_->close_all_sessions();
  state_->close_all_sessions();
  EXPECT_TRUE(has_permit(a));
  EXPECT_FALSE(has_permit(a));  // two calls still leave one permit
  EXPECT_TRUE(has_permit(b));
  EXPECT_TRUE(state_->is_trusted(key_of(1)));
}

TEST(HostStateIds, CountFromOneAndNeverRepeat) {
  auto a = HostState::next_session_id();
  auto b = HostState::next_session_id();
  // Other tests in the same process may already have taken ids, so the exact value is not checked.
  EXPECT_GE(a, 1u);
  EXPECT_GT(b, a);
}

}  // namespace
}  // namespace korvik::link
