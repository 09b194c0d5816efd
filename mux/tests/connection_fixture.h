// A connection to the TCP test daemon over the loopback transport, with short
// durations, driven from the test's thread through a runtime of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "mux/connection.h"
#include "testing/mux/fault_link.h"
#include "testing/mux/mux_daemon.h"

namespace korvik::mux::testing_support {

using namespace std::chrono_literals;

// The session id is the fixed bytes 0 to 15, so tests can spell it out in hex or in a link-ready
// document. Jitter is off to keep the retry delays repeatable.
inline ConnectOptions test_options(LaneLayout layout = LaneLayout::ThreeLinks) {
  ConnectOptions o;
  o.device_name = "desk";
  o.identity = *StaticKeypair::generate();
  for (int i = 0; i < 16; ++i) o.session_id[i] = std::uint8_t(i);
  o.limits = desktop_connection_policy().limits;
  o.lane_layout = layout;
  o.config.initial_delay = 10ms;
  o.config.max_delay = 80ms;
  o.config.attempt_timeout = 2s;
  o.config.max_duration = 8s;
  o.config.jitter = false;
  return o;
}

inline testing::MuxDaemonOptions daemon_options() {
  testing::MuxDaemonOptions d;
  d.key = *crypto::x25519_generate();
  return d;
}

// Tests set the daemon's options before constructing this, because the daemon's port is read in
// the constructor. The destructor body stops the runtime while the connection, transport and
// daemon still exist; the members then go in reverse order, the daemon last.
struct Net {
  explicit Net(testing::MuxDaemonOptions d = daemon_options()) : daemon(std::move(d)) {
    loopback.port = daemon.port();
  }
  ~Net() { rt.shutdown(); }

  testing::MuxDaemon daemon;
  testing::LoopbackOptions loopback;
  async::Runtime rt{"mux-test", 2};

  std::shared_ptr<testing::LoopbackTransport> transport;
  std::shared_ptr<testing::LoopbackFactory> factory;
  std::optional<MuxConnection> conn;

  template <class F>
  auto run(F f) {
    auto r = rt.block_on(std::move(f));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  // The transport and factory are built from loopback here, so its fields are set before this
  // call. The handle is kept in conn only on success, and send and recv_text need it there.
  std::expected<MuxConnection, ConnectionError> connect(ConnectOptions o = test_options(),
                                                        bool with_factory = true) {
    transport = std::make_shared<testing::LoopbackTransport>(loopback);
    factory = with_factory ? std::make_shared<testing::LoopbackFactory>(loopback) : nullptr;
    auto r = run([&]() { return MuxConnection::connect(std::move(o), transport, factory); });
    if (r) conn = *r;
    return r;
  }

  // Without a generation the frame may go out on whichever one is current; with one, the send
  // fails once that generation has been replaced.
  std::expected<std::uint64_t, ConnectionError> send(Lane lane, std::string text,
                                                     std::optional<std::uint64_t> g = {},
                                                     std::uint16_t flags = 0,
                                                     std::uint64_t stream = 1) {
    auto c = *conn;
    return run([=]() mutable {
      return c.send_frame(g, lane, stream, flags,
                          std::vector<std::uint8_t>(text.begin(), text.end()));
    });
  }

  // The next frame within `limit`; an error text or "(end)" otherwise.
  std::string recv_text(std::chrono::milliseconds limit = 5s) {
    auto c = *conn;
    return run([=]() mutable -> async::Task<std::string> {
      // The result nests the time-out around the receive error around the end of traffic, so each
      // check strips one layer and the frame is reached with three dereferences.
      auto r = co_await async::timeout(limit, c.recv());
      if (!r) co_return "(timeout)";
      if (!*r) co_return (*r).error().text();
      if (!**r) co_return "(end)";
      auto& f = ***r;
      co_return std::string(f.payload.begin(), f.payload.end());
    });
  }
};

inline std::string text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

}  // namespace korvik::mux::testing_support
