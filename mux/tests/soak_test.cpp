// Numbered payloads both ways on every lane while the links are cut, delayed,
// duplicated and silenced at seeded points: the interactive, control and bulk
// lanes deliver each payload exactly once and in order, the tunnel at most
// once and in order, restarting at sequence 1 on every generation.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "mux/tests/connection_fixture.h"

namespace korvik::mux {
namespace {

using namespace testing_support;
using korvik::testing::MuxDaemon;

constexpr int per_lane = 100;

std::vector<int> numbers(const std::vector<korvik::testing::MuxReceived>& log) {
  std::vector<int> out;
  for (auto& f : log) out.push_back(std::stoi(text_of(f.payload)));
  return out;
}

std::vector<int> all_numbers() {
  std::vector<int> v(per_lane);
  for (int i = 0; i < per_lane; ++i) v[i] = i;
  return v;
}

bool strictly_increasing(const std::vector<int>& v) {
  for (std::size_t i = 1; i < v.size(); ++i)
    if (v[i] <= v[i - 1]) return false;
  return true;
}

void soak(std::uint32_t seed) {
  SCOPED_TRACE(fmt::format("seed {}", seed));
  Net net;
  net.loopback.faults = std::make_shared<korvik::testing::FaultPlan>(seed);
  auto o = test_options();
  o.config.heartbeat = HeartbeatConfig{.interval = 50ms, .timeout = 200ms};
  o.config.attempt_timeout = 500ms;
  o.config.max_duration.reset();
  auto connected = net.connect(std::move(o));
  ASSERT_TRUE(connected) << connected.error().text();
  auto c = *net.conn;

  std::thread daemon_sender([&] {
    for (int i = 0; i < per_lane; ++i)
      for (Lane lane : all_lanes) {
        auto text = std::to_string(i);
        if (!net.daemon.send(lane, 2, {text.begin(), text.end()}, 0, 5s)) return;
      }
  });

  auto received = net.run([c]() mutable -> async::Task<std::array<std::vector<int>, 4>> {
    std::array<std::vector<int>, 4> got;
    async::TaskSet<bool> senders;
    for (Lane lane : all_lanes) {
      senders.spawn([c, lane]() mutable -> async::Task<bool> {
        for (int i = 0; i < per_lane; ++i) {
          auto text = std::to_string(i);
          auto r = co_await c.send_frame(std::nullopt, lane, 1, 0, {text.begin(), text.end()});
          // Only the tunnel may lose a frame, to a change of generation.
          if (!r)
            std::fprintf(stderr, "%s send %d failed: %s\n", std::string(lane_name(lane)).c_str(), i,
                         r.error().text().c_str());
          if (!r && lane != Lane::Tunnel) co_return false;
          if (!r && !r.error().is<ConnectionGenerationChanged>()) co_return false;
        }
        co_return true;
      });
    }
    auto reliable_done = [&] {
      return got[0].size() >= per_lane && got[1].size() >= per_lane && got[2].size() >= per_lane;
    };
    auto deadline = async::Clock::now() + 30s;
    while (!reliable_done() && async::Clock::now() < deadline) {
      auto r = co_await async::timeout_at(deadline, c.recv());
      if (!r) break;
      if (!*r) {
        std::fprintf(stderr, "receive failed: %s\n", r->error().text().c_str());
        ADD_FAILURE() << "receive failed: " << r->error().text();
        break;
      }
      if (!**r) break;
      auto& f = ***r;
      got[lane_number(f.lane)].push_back(std::stoi(text_of(f.payload)));
    }
    if (!reliable_done()) {
      // What the connection looked like when the payloads stopped coming.
      auto st = c.status();
      auto session = c.session();
      std::fprintf(
          stderr, "stuck: gen %llu state %d stop %s got %zu %zu %zu\n",
          (unsigned long long)st.generation, st.state,
          session->links()->stop_error() ? session->links()->stop_error()->text().c_str() : "-",
          got[0].size(), got[1].size(), got[2].size());
      std::lock_guard lock(session->core()->mu);
      for (Lane l : all_lanes) {
        auto& ls = session->core()->state.lane(l);
        std::fprintf(stderr, "  %s next %llu window %zu replay %zu last %llu\n",
                     std::string(lane_name(l)).c_str(), (unsigned long long)ls.next_sequence,
                     ls.window.size(), ls.replay.size(),
                     (unsigned long long)session->core()->state.last_received[lane_number(l)]);
      }
    }
    // Senders still waiting for room once nothing is received are stopped.
    auto joined = co_await async::timeout(10s, [&]() -> async::Task<void> {
      while (auto done = co_await senders.join_next())
        EXPECT_TRUE(*done && **done) << "a sender failed";
    }());
    EXPECT_TRUE(joined.has_value()) << "senders did not finish";
    co_return got;
  });
  daemon_sender.join();

  ASSERT_TRUE(net.daemon.wait_until(
      [](const MuxDaemon& d) {
        for (Lane l : {Lane::Interactive, Lane::Control, Lane::Bulk})
          if (d.received(l).size() < per_lane) return false;
        return true;
      },
      20s));
  for (Lane lane : {Lane::Interactive, Lane::Control, Lane::Bulk}) {
    SCOPED_TRACE(lane_name(lane));
    EXPECT_EQ(received[lane_number(lane)], all_numbers());
    EXPECT_EQ(numbers(net.daemon.received(lane)), all_numbers());
  }
  EXPECT_TRUE(strictly_increasing(received[lane_number(Lane::Tunnel)]));
  auto tunnel = net.daemon.received(Lane::Tunnel);
  EXPECT_TRUE(strictly_increasing(numbers(tunnel)));
  // Within a generation the tunnel's sequences run 1, 2, 3, ...
  for (std::size_t i = 0; i < tunnel.size(); ++i) {
    bool first = i == 0 || tunnel[i].generation != tunnel[i - 1].generation;
    EXPECT_EQ(tunnel[i].sequence, first ? 1u : tunnel[i - 1].sequence + 1);
  }
  auto counts = net.daemon.counts();
  EXPECT_TRUE(counts.errors.empty()) << counts.errors.front();
  EXPECT_GE(counts.generation, 1u) << "the faults never replaced a link set";
  (void)net.run([c]() mutable { return c.shutdown(); });
}

TEST(Soak, EveryLaneSurvivesSeededLinkFaults) {
  // One seed keeps it to a few seconds; the faults still replace the link
  // set several times.
  soak(7);
}

}  // namespace
}  // namespace korvik::mux
