#include "mux/connection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mux/keys.h"
#include "mux/tests/connection_fixture.h"

namespace korvik::mux {
namespace {

using namespace testing_support;
using korvik::testing::LinkFault;
using korvik::testing::MuxDaemon;
using korvik::testing::MuxLinkInfo;
using korvik::testing::MuxLinkScript;

TEST(Connection, ThreeLinksCarryEveryLaneBothWays) {
  Net net;
  auto c = net.connect();
  ASSERT_TRUE(c) << c.error().text();
  auto status = c->status();
  EXPECT_EQ(status.session_text, "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(status.link_count, 3u);
  EXPECT_EQ(status.state, 0);
  EXPECT_EQ(status.transport_info, fmt::format("loopback tcp 127.0.0.1:{}", net.daemon.port()));
  EXPECT_EQ(c->daemon_key(), net.daemon.public_key());
  auto links = net.daemon.links();
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].prelude["lanes"], nlohmann::json({"interactive"}));

  for (Lane lane : all_lanes) {
    auto s = net.send(lane, fmt::format("to {}", lane_name(lane)));
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, 1u);
  }
  ASSERT_TRUE(net.daemon.wait_until([](const MuxDaemon& d) {
    for (Lane l : all_lanes)
      if (d.received(l).size() != 1) return false;
    return true;
  }));
  EXPECT_EQ(text_of(net.daemon.received(Lane::Bulk)[0].payload), "to bulk");
  for (Lane lane : all_lanes) ASSERT_TRUE(net.daemon.send(lane, 5, {'h', 'i'}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(net.recv_text(), "hi");
  EXPECT_TRUE(net.run([&]() { return net.conn->shutdown(); }).has_value());
  EXPECT_EQ(net.recv_text(), "(end)");
}

}  // namespace
}  // namespace korvik::mux
