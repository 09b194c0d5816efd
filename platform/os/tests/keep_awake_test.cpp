#include "platform/os/keep_awake.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <vector>

namespace korvik::os {
namespace {

TEST(KeepAwake, HeldUntilDroppedAndSilentWithoutABus) {
  std::vector<bool> held;
  set_keep_awake_hook([&](bool h) { held.push_back(h); });
  {
    KeepAwake guard = KeepAwake::start();
    EXPECT_TRUE(guard.has_thread());
    KeepAwake moved = std::move(guard);  // the hold goes with the guard
  }
  set_keep_awake_hook({});
  EXPECT_EQ(held, (std::vector<bool>{true, false}));

  // The real inhibitor with a bus address that leads nowhere.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/korvik-bus", 1);
  const auto t0 = std::chrono::steady_clock::now();
  { KeepAwake guard = KeepAwake::start(); }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace korvik::os
