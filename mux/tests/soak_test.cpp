// Numbered payloads both ways on every lane while the links are cut, delayed,
// duplicated and silenced at seeded points: the interactive, control and bulk
// lanes deliver each payload exactly once and in order, the tunnel at most
// once and in order, restarting at sequence 1 on every generation.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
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

std::vector<int> all_numbers(int count) {
  std::vector<int> v(count);
  for (int i = 0; i < count; ++i) v[i] = i;
  return v;
}

bool strictly_increasing(const std::vector<int>& v) {
  for (std::size_t i = 1; i < v.size(); ++i)
    if (v[i] <= v[i - 1]) return false;
  return true;
}

// Both sides of the connection, for a failure message.
std::string state_of(const MuxConnection& c, const MuxDaemon& daemon) {
  auto st = c.status();
  auto session = c.session();
  auto stop = session->links()->stop_error();
  std::string out = fmt::format("client generation {} state {} stop {}\n", st.generation, st.state,
                                stop ? stop->text() : "-");
  {
    std::lock_guard lock(session->core()->mu);
    auto& state = session->core()->state;
    for (Lane l : all_lanes) {
      auto& ls = state.lane(l);
      out +=
          fmt::format("  {} next {} window {} replay {} last {}\n", lane_name(l), ls.next_sequence,
                      ls.window.size(), ls.replay.size(), state.last_received[lane_number(l)]);
    }
  }
  return out + daemon.describe();
}

// Faults that a test applies itself while the payloads flow; the client's
// senders go on, paced, until it is done.
using Driver = std::function<void(Net&, MuxConnection)>;

void soak(std::optional<std::uint32_t> seed, Driver driver = {}) {
  SCOPED_TRACE(fmt::format("seed {}", seed ? std::to_string(*seed) : "none"));
  Net net;
  if (seed) net.loopback.faults = std::make_shared<korvik::testing::FaultPlan>(*seed);
  auto o = test_options();
  o.config.heartbeat = HeartbeatConfig{.interval = 50ms, .timeout = 200ms};
  o.config.attempt_timeout = 500ms;
  o.config.max_duration.reset();
  auto connected = net.connect(std::move(o));
  ASSERT_TRUE(connected) << connected.error().text();
  auto c = *net.conn;

  // Under heavy load every link can crawl (delayed records) or every new link
  // set can fail during its replay for seconds on end, so the daemon waits
  // for room within the run's whole time, as the receiving side does.
  auto daemon_deadline = std::chrono::steady_clock::now() + 30s;
  std::thread daemon_sender([&] {
    for (int i = 0; i < per_lane; ++i)
      for (Lane lane : all_lanes) {
        auto text = std::to_string(i);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            daemon_deadline - std::chrono::steady_clock::now());
        if (!net.daemon.send(lane, 2, {text.begin(), text.end()}, 0, std::max(left, 1ms))) {
          ADD_FAILURE() << "the daemon found no room for " << lane_name(lane) << " payload " << i
                        << "\n"
                        << state_of(c, net.daemon);
          return;
        }
      }
  });

  std::atomic<bool> driving{bool(driver)};
  std::array<std::atomic<int>, 4> sent{};
  std::thread driver_thread([&] {
    if (!driver) return;
    driver(net, c);
    driving = false;
  });

  auto received = net.run([c, &net, &driving,
                           &sent]() mutable -> async::Task<std::array<std::vector<int>, 4>> {
    std::array<std::vector<int>, 4> got;
    async::TaskSet<bool> senders;
    for (Lane lane : all_lanes) {
      senders.spawn([c, lane, &driving, &sent]() mutable -> async::Task<bool> {
        for (int i = 0; i < per_lane || driving; ++i) {
          if (driving) co_await async::sleep(2ms);
          sent[lane_number(lane)] = i + 1;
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
    // Acknowledgements are taken in only as inbound frames are read, so the
    // receiving goes on until the senders are done as well: a sender with more
    // than a window left once the daemon's payloads are in waits for them.
    auto deadline = async::Clock::now() + 30s;
    while ((!reliable_done() || !senders.empty()) && async::Clock::now() < deadline) {
      std::optional<std::expected<std::optional<InboundFrame>, ConnectionError>> r;
      if (senders.empty()) {
        auto next = co_await async::timeout_at(deadline, c.recv());
        if (!next) break;
        r = std::move(*next);
      } else {
        auto next =
            co_await async::timeout_at(deadline, async::select(c.recv(), senders.join_next()));
        if (!next) break;
        if (next->index() == 1) {
          auto& done = std::get<1>(*next);
          if (done) {
            EXPECT_TRUE(*done && **done) << "a sender failed";
          }
          continue;
        }
        r = std::move(std::get<0>(*next));
      }
      if (!*r) {
        ADD_FAILURE() << "receive failed: " << r->error().text();
        break;
      }
      if (!**r) break;
      auto& f = ***r;
      got[lane_number(f.lane)].push_back(std::stoi(text_of(f.payload)));
    }
    if (!reliable_done() || !senders.empty())
      ADD_FAILURE() << "stuck: received " << got[0].size() << " " << got[1].size() << " "
                    << got[2].size() << ", senders left " << senders.size() << "\n"
                    << state_of(c, net.daemon);
    co_return got;
  });
  daemon_sender.join();
  driver_thread.join();

  ASSERT_TRUE(net.daemon.wait_until(
      [&](const MuxDaemon& d) {
        for (Lane l : {Lane::Interactive, Lane::Control, Lane::Bulk})
          if (d.received(l).size() < std::size_t(sent[lane_number(l)])) return false;
        return true;
      },
      20s));
  for (Lane lane : {Lane::Interactive, Lane::Control, Lane::Bulk}) {
    SCOPED_TRACE(lane_name(lane));
    EXPECT_EQ(received[lane_number(lane)], all_numbers(per_lane));
    EXPECT_EQ(numbers(net.daemon.received(lane)), all_numbers(sent[lane_number(lane)]));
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

// Waits for the connection to leave generation `g`; how long it took.
std::optional<std::chrono::milliseconds> replaced_within(const MuxConnection& c, std::uint64_t g,
                                                         std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  while (c.generation() == g) {
    if (std::chrono::steady_clock::now() - start > limit) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

TEST(Soak, EachSilentLinkOfThreeIsReplaced) {
  // The heartbeat's time-out is 200 ms and an attempt takes tens of
  // milliseconds here; a loaded machine gets a second more.
  constexpr auto bound = 200ms + 50ms + 1500ms;
  soak(std::nullopt, [&](Net& net, MuxConnection c) {
    for (Lane lane : {Lane::Interactive, Lane::Control, Lane::Tunnel}) {
      SCOPED_TRACE(lane_name(lane));
      std::this_thread::sleep_for(100ms);
      auto g = c.generation();
      net.loopback.faults->silence_link(lane);
      auto took = replaced_within(c, g, 10s);
      ASSERT_TRUE(took) << "the silent link was never replaced";
      EXPECT_LE(*took, bound);
    }
  });
}

TEST(Soak, EveryLaneSurvivesSeededLinkFaults) {
  // One seed keeps it to a few seconds; the faults still replace the link
  // set several times.
  soak(7);
}

}  // namespace
}  // namespace korvik::mux
