// The service layer over a real connection to the test daemon.
#include <gtest/gtest.h>

#include "mux/mux_client.h"
#include "mux/service_mux.h"
#include "mux/tests/connection_fixture.h"
#include "testing/mux/mux_services.h"

namespace korvik::mux {
namespace {

using namespace testing_support;

TEST(ServiceConnection, TheDaemonsSessionCloseEndsTheReader) {
  Net net;
  ASSERT_TRUE(net.connect());
  auto services = net.run([&]() -> async::Task<std::shared_ptr<ServiceMux>> {
    co_return ServiceMux::start(connection_service_transport(*net.conn));
  });
  auto stream = net.run([&]() { return services->open(ServiceKind::WorkspaceRpc, {}); });
  ASSERT_TRUE(stream) << stream.error().text();
  ASSERT_TRUE(net.daemon.send(Lane::Control, 0, {}, FLAG_SESSION_CLOSE));
  auto stopped = net.run([&]() -> async::Task<std::string> {
    auto rx = services->stop_watch();
    auto text =
        co_await async::timeout(5s, rx.wait_for([](const auto& t) { return t.has_value(); }));
    if (!text || !*text) co_return "(none)";
    co_return ***text;
  });
  EXPECT_EQ(stopped, "remote session closed");
  EXPECT_EQ((*stream)->status_error()->text(), "service transport failed: remote session closed");
  (void)net.run([&]() -> async::Task<bool> {
    co_await services->shutdown();
    stream->reset();
    services.reset();
    co_return true;
  });
  (void)net.run([&]() { return net.conn->shutdown(); });
}

TEST(ServiceConnection, MuxControlOverThreeLinks) {
  using korvik::testing::MuxServiceOut;
  // Each reply is cut into packets of 7 bytes, after an event and a reply for another id.
  korvik::testing::MuxControlScript script;
  script.answer = [](const nlohmann::json& request, Lane lane) {
    nlohmann::json reply{
        {"id", request["id"]}, {"cmd", request.value("cmd", "")}, {"lane", lane_name(lane)}};
    return std::vector<MuxServiceOut>{
        {lane, R"({"event":"surface-changed"})"},
        {lane, R"({"id":"other"})"},
        {lane, reply.dump(), false, 7},
    };
  };
  korvik::testing::MuxControlService service(script);
  auto options = daemon_options();
  options.services = service.hook();
  Net net(std::move(options));
  ASSERT_TRUE(net.connect());
  auto services = net.run([&]() -> async::Task<std::shared_ptr<ServiceMux>> {
    co_return ServiceMux::start(connection_service_transport(*net.conn));
  });
  auto client = net.run([&]() { return mux_bridge::open_mux_control(services); });
  ASSERT_TRUE(client) << client.error().text();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"identify", "control"}, {"vt-state", "bulk"}, {"send", "interactive"}};
  std::uint64_t id = 1;
  for (const auto& [cmd, lane] : cases) {
    auto reply = net.run([&]() { return (*client)->request({{"id", id}, {"cmd", cmd}}); });
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ((*reply)["id"], id);
    EXPECT_EQ((*reply)["lane"], lane) << cmd;
    ++id;
  }
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].line_id, 1u);
  EXPECT_EQ(seen[2].line_id, 3u);

  // Closing in order: the client, the connection, the multiplexer.
  ASSERT_TRUE(net.run([&]() { return (*client)->close(); }));
  ASSERT_TRUE(net.daemon.wait_until([&](const auto&) { return service.fins().size() == 3; }));
  ASSERT_TRUE(net.run([&]() { return net.conn->shutdown(); }));
  (void)net.run([&]() -> async::Task<bool> {
    co_await services->shutdown();
    client->reset();
    services.reset();
    co_return true;
  });
  EXPECT_EQ(net.daemon.counts().session_closes, 1u);
}

}  // namespace
}  // namespace korvik::mux
