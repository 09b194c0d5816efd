// Test helper: waits for every task of a set and checks that none failed.
#pragma once

#include <gtest/gtest.h>

#include "platform/async/async.h"

namespace korvik::async::testing {

inline Task<void> join_all(TaskSet<>& set) {
  for (;;) {
    auto done = co_await set.join_next();
    if (!done) break;
    EXPECT_TRUE(done->has_value());
  }
}

}  // namespace korvik::async::testing
