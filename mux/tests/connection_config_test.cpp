/*
 * Checks the connection settings as plain values, with no connection opened: which configs
 * validate accepts and which message it gives, the range of backoff_delay, and the fixed contents
 * of the desktop policy and the lane plans. Every validation case starts from a fresh good()
 * config and applies one change function, so cases cannot affect each other.
 */
#include "mux/connection_config.h"

#include <gtest/gtest.h>

#include <set>

namespace korvik::mux {
namespace {

using namespace std::chrono_literals;

// These texts are compared in full behind the error's prefix, so rewording a message in validate
// breaks the cases that expect it.
constexpr const char* kDelays =
    "reconnect delays and attempt timeout must be positive, with max delay at least initial";
constexpr const char* kAttempts = "reconnect maximum attempts must be positive or unlimited";
constexpr const char* kDuration = "reconnect maximum duration must be positive or unlimited";
constexpr const char* kHeartbeat =
    "heartbeat interval and timeout must be positive when heartbeats are enabled";

ConnectionConfig good() {
  ConnectionConfig c;
  c.initial_delay = 250ms;
  c.max_delay = 4s;
  c.attempt_timeout = 15s;
  return c;
}

TEST(ConnectionConfig, ValidateReportsTheFirstBrokenRule) {
  struct Case {
    const char* name;
    void (*change)(ConnectionConfig&);
    const char* error;  // nullptr: accepted
  };
  // The cases one nanosecond apart fix the comparison of the delays as inclusive: with an initial
  // delay of 250 ms a maximum of 250 ms passes and 1 ns less fails. The cases that break two rules
  // fix the order of the checks: delays, then attempts, then heartbeat.
  const Case cases[] = {
      {"defaults", [](ConnectionConfig&) {}, nullptr},
      {"max equals initial", [](ConnectionConfig& c) { c.max_delay = c.initial_delay; }, nullptr},
      {"max one ns above", [](ConnectionConfig& c) { c.max_delay = 250ms + 1ns; }, nullptr},
      {"max one ns below", [](ConnectionConfig& c) { c.max_delay = 250ms - 1ns; }, kDelays},
      {"zero initial", [](ConnectionConfig& c) { c.initial_delay = 0s; }, kDelays},
      {"max below initial", [](ConnectionConfig& c) { c.max_delay = 100ms; }, kDelays},
      {"zero attempt timeout", [](ConnectionConfig& c) { c.attempt_timeout = 0s; }, kDelays},
      {"zero attempts", [](ConnectionConfig& c) { c.max_attempts = 0; }, kAttempts},
      {"one attempt", [](ConnectionConfig& c) { c.max_attempts = 1; }, nullptr},
      {"zero duration", [](ConnectionConfig& c) { c.max_duration = 0s; }, kDuration},
      {"some duration", [](ConnectionConfig& c) { c.max_duration = 1ns; }, nullptr},
      {"zero interval",
       [](ConnectionConfig& c) {
         c.heartbeat = HeartbeatConfig{0s, 1s};
       },
       kHeartbeat},
      {"zero heartbeat timeout",
       [](ConnectionConfig& c) {
         c.heartbeat = HeartbeatConfig{1s, 0s};
       },
       kHeartbeat},
      {"delays before attempts",
       [](ConnectionConfig& c) {
         c.initial_delay = 0s;
         c.max_attempts = 0;
       },
       kDelays},
      {"attempts before heartbeat",
       [](ConnectionConfig& c) {
         c.max_attempts = 0;
         c.heartbeat = HeartbeatConfig{0s, 0s};
       },
       kAttempts},
  };
  for (const auto& c : cases) {
    auto config = good();
    c.change(config);
    auto result = config.validate();
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), std::string("connection protocol failed: ") + c.error)
        << c.name;
  }
}

TEST(ConnectionConfig, BackoffDelayStaysWithinTheDelay) {
  auto config = good();
  EXPECT_EQ(config.backoff_delay(4s), 4s);
  config.jitter = true;
  std::set<Duration::rep> seen;
  for (int i = 0; i < 50; ++i) {
    auto d = config.backoff_delay(4s);
    EXPECT_GE(d, 0ns);
    EXPECT_LE(d, 4s);
    seen.insert(d.count());
  }
  // Fifty draws over 4 s counted in nanoseconds should hardly ever repeat, so 45 leaves slack for
  // chance while a constant or coarse jitter would fail.
  EXPECT_GT(seen.size(), 45u);
  // With jitter still on, a zero delay leaves a range of one value and must give zero.
  EXPECT_EQ(config.backoff_delay(0ns), 0ns);
}

TEST(ConnectionConfig, DesktopPolicyAndLanePlans) {
  auto p = desktop_connection_policy();
  EXPECT_TRUE(p.config.validate().has_value());
  // With no limit on attempts, the 30 s maximum duration below is what ends a reconnect.
  EXPECT_FALSE(p.config.max_attempts.has_value());
  EXPECT_EQ(p.config.initial_delay, 250ms);
  EXPECT_EQ(p.config.max_delay, 4s);
  EXPECT_EQ(p.config.attempt_timeout, 15s);
  ASSERT_TRUE(p.config.heartbeat.has_value());
  EXPECT_EQ(p.config.heartbeat->interval, 5s);
  EXPECT_EQ(p.config.heartbeat->timeout, 15s);
  EXPECT_EQ(p.config.max_duration, std::optional<Duration>(30s));
  EXPECT_TRUE(p.config.jitter);
  EXPECT_EQ(p.limits, (SessionLimits{4096, 16777216, 64, 262144, 256, 8388608}));
  EXPECT_EQ(p.layout, LaneLayout::ThreeLinks);

  using enum Lane;
  using Plan = std::vector<std::vector<Lane>>;
  const Plan single{{Interactive, Control, Bulk, Tunnel}};
  EXPECT_EQ(lane_plan(LaneLayout::SingleLink, 1), single);
  // The second argument decides whether the layout is granted. ThreeLinks falls back to one link
  // at 0 and splits at 1; LinkPerLane still falls back at 2 and splits at 3. The order of lanes
  // inside a link is compared too.
  EXPECT_EQ(lane_plan(LaneLayout::ThreeLinks, 0), single);
  EXPECT_EQ(lane_plan(LaneLayout::LinkPerLane, 2), single);
  EXPECT_EQ(lane_plan(LaneLayout::ThreeLinks, 1), (Plan{{Interactive}, {Control}, {Tunnel, Bulk}}));
  EXPECT_EQ(lane_plan(LaneLayout::LinkPerLane, 3),
            (Plan{{Interactive}, {Control}, {Tunnel}, {Bulk}}));
}

}  // namespace
}  // namespace korvik::mux
