// The service layer over a real connection to the test daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "mux/mux_client.h"
#include "mux/service_mux.h"
#include "mux/tests/connection_fixture.h"
#include "testing/mux/mux_services.h"

namespace korvik::mux {
namespace {

using namespace testing_support;

korvik::testing::MuxDaemonOptions options_with(korvik::testing::MuxControlService& service) {
  auto options = daemon_options();
  options.services = service.hook();
  return options;
}

// The multiplexer, then the stream's handle, then the connection.
void stop(Net& net, std::shared_ptr<ServiceMux>& services, std::shared_ptr<ServiceStream>& stream) {
  (void)net.run([&]() -> async::Task<bool> {
    co_await services->shutdown();
    stream.reset();
    services.reset();
    co_return true;
  });
  (void)net.run([&]() { return net.conn->shutdown(); });
}

std::shared_ptr<ServiceMux> start_services(Net& net) {
  return net.run([&]() -> async::Task<std::shared_ptr<ServiceMux>> {
    co_return ServiceMux::start(connection_service_transport(*net.conn));
  });
}

// Why the reader stopped, once it has; "(none)" if it does not within 30 s.
std::string stop_text_of(Net& net, ServiceMux& services) {
  return net.run([&]() -> async::Task<std::string> {
    auto rx = services.stop_watch();
    auto text =
        co_await async::timeout(30s, rx.wait_for([](const auto& t) { return t.has_value(); }));
    if (!text || !*text) co_return "(none)";
    co_return ***text;
  });
}

TEST(ServiceConnection, TheDaemonsSessionCloseEndsTheReader) {
  Net net;
  ASSERT_TRUE(net.connect());
  auto services = net.run([&]() -> async::Task<std::shared_ptr<ServiceMux>> {
    co_return ServiceMux::start(connection_service_transport(*net.conn));
  });
  auto stream = net.run([&]() { return services->open(ServiceKind::WorkspaceRpc, {}); });
  ASSERT_TRUE(stream) << stream.error().text();
  ASSERT_TRUE(net.daemon.send(Lane::Control, 0, {}, FLAG_SESSION_CLOSE));
  auto stopped = stop_text_of(net, *services);
  EXPECT_EQ(stopped, "remote session closed");
  // The reader publishes its stop before it takes the stream table to fail the streams.
  for (int i = 0; i < 2000 && !(*stream)->status_error(); ++i) std::this_thread::sleep_for(1ms);
  const auto failed = (*stream)->status_error();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text(), "service transport failed: remote session closed");
  stop(net, services, *stream);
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
  Net net(options_with(service));
  ASSERT_TRUE(net.connect());
  auto services = start_services(net);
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

TEST(ServiceConnection, TheDaemonsFinResetAndDataAfterFin) {
  using korvik::testing::MuxServiceOut;
  struct Case {
    std::string name;
    std::vector<MuxServiceOut> sent;  // after the OPEN, on the stream
    std::vector<std::string> got;     // payload texts, "(end)" or error texts
  };
  auto data = [](std::string t) { return MuxServiceOut{Lane::Control, std::move(t), true}; };
  auto flagged = [](std::string t, std::uint16_t flags) {
    return MuxServiceOut{Lane::Control, std::move(t), true, 0, flags};
  };
  // A FIN ends its delivery ("|fin"); a RESET stays the stream's answer.
  const std::string reset = "service stream was reset: remote peer reset the stream";
  const std::vector<Case> cases = {
      {"data, then its FIN", {data("one"), flagged("two", FLAG_FIN)}, {"one", "two|fin", "(end)"}},
      {"a bare FIN", {data("one"), flagged("", FLAG_FIN)}, {"one", "|fin", "(end)"}},
      {"a RESET", {flagged("", FLAG_RESET)}, {reset, reset}},
      {"data after the FIN", {flagged("", FLAG_FIN), data("late")}, {"|fin", "(end)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvik::testing::MuxControlScript script;
    script.markers = [&](const nlohmann::json&) { return c.sent; };
    korvik::testing::MuxControlService service(script);
    Net net(options_with(service));
    ASSERT_TRUE(net.connect());
    auto services = start_services(net);
    auto stream = net.run([&]() { return services->open(ServiceKind::WorkspaceRpc, {}); });
    ASSERT_TRUE(stream) << stream.error().text();
    for (const auto& want : c.got) {
      auto got = net.run([&]() -> async::Task<std::string> {
        auto r = co_await async::timeout(30s, (*stream)->recv());
        if (!r) co_return "(timeout)";
        if (!*r) co_return r->error().text();
        if (!**r) co_return "(end)";
        co_return std::string((**r)->payload.begin(), (**r)->payload.end()) +
            ((**r)->fin ? "|fin" : "");
      });
      EXPECT_EQ(got, want);
    }
    stop(net, services, *stream);
  }
}

// Streams the daemon opens itself: queued for this side, or a breach that stops the
// reader; the 129th waiting stream is refused with a RESET that reaches the daemon.
TEST(ServiceConnection, TheDaemonsOwnStreams) {
  using Daemon = korvik::testing::MuxDaemon;
  auto bytes = [](std::string_view t) { return std::vector<std::uint8_t>(t.begin(), t.end()); };
  struct Case {
    std::string name;
    std::function<void(Daemon&)> send;
    std::string stop;  // empty: the reader goes on
    std::size_t waiting = 0;
  };
  const std::vector<Case> cases = {
      {"its data, its FIN, then the same id again",
       [&](Daemon& d) {
         d.open_stream(Lane::Control, 2, "workspace-rpc", {{"path", "/w"}});
         d.send(Lane::Control, 2, bytes("hello"));
         d.send(Lane::Control, 2, bytes("bye"), FLAG_FIN);
         d.open_stream(Lane::Control, 2, "workspace-rpc");
       },
       "closed stream 2 was opened again"},
      {"an id of this side", [](Daemon& d) { d.open_stream(Lane::Control, 3, "workspace-rpc"); },
       "invalid peer stream id 3"},
      {"an open with FIN",
       [](Daemon& d) { d.open_stream(Lane::Control, 4, "workspace-rpc", {}, FLAG_FIN); },
       "invalid peer stream id 4"},
      {"no open message", [&](Daemon& d) { d.send(Lane::Control, 2, bytes("hi"), FLAG_OPEN); },
       "invalid service open frame"},
      {"a tunnel off the tunnel lane",
       [](Daemon& d) { d.open_stream(Lane::Control, 2, "tcp-tunnel"); },
       "service open frame used an invalid lane"},
      {"opened twice",
       [](Daemon& d) {
         d.open_stream(Lane::Interactive, 2, "process-stream");
         d.open_stream(Lane::Interactive, 2, "process-stream");
       },
       "stream 2 was opened twice"},
      {"129 waiting",
       [](Daemon& d) {
         for (std::uint64_t id = 2; id <= 258; id += 2)
           d.open_stream(Lane::Bulk, id, "mux-control");
       },
       "", 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Net net;
    ASSERT_TRUE(net.connect());
    auto services = start_services(net);
    c.send(net.daemon);
    if (c.stop.empty()) {
      // The refused open's RESET comes back on the control lane.
      ASSERT_TRUE(net.daemon.wait_until(
          [](const Daemon& d) {
            for (const auto& f : d.received(Lane::Control))
              if (f.flags & FLAG_RESET) return true;
            return false;
          },
          30s))
          << net.daemon.describe();
      const auto control = net.daemon.received(Lane::Control);
      ASSERT_EQ(control.size(), 1u);
      EXPECT_EQ(control[0].stream_id, 258u);
      EXPECT_EQ(services->incoming_waiting(), c.waiting);
      EXPECT_FALSE(services->stop_text());
      // The reader still serves this side's own streams.
      auto own = net.run([&]() { return services->open(ServiceKind::WorkspaceRpc, {}); });
      EXPECT_TRUE(own) << own.error().text();
    } else {
      auto stopped = stop_text_of(net, *services);
      EXPECT_EQ(stopped, c.stop);
    }
    (void)net.run([&]() -> async::Task<bool> {
      co_await services->shutdown();
      services.reset();
      co_return true;
    });
    (void)net.run([&]() { return net.conn->shutdown(); });
  }
}

}  // namespace
}  // namespace korvik::mux
