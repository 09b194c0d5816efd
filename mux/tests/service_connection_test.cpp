// The service layer over a real connection to the test daemon.
#include <gtest/gtest.h>

#include "mux/service_mux.h"
#include "mux/tests/connection_fixture.h"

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

}  // namespace
}  // namespace korvik::mux
