// What a remote client shares with its connect flow, its attach streams and its close
// thread, and the requests it sends on the daemon's "mux-control" service: each takes the
// next id, waits at most 15 s (the wait for the one request in flight included) and turns
// the reply into data or the Mac's refusal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/remote/remote_error.h"
#include "mux/connection.h"
#include "mux/mux_client.h"
#include "mux/service_mux.h"
#include "platform/async/async.h"
#include "platform/codec/json.h"

namespace korvik::remote {

inline constexpr std::chrono::seconds kRequestLimit{15};
inline constexpr std::string_view kClientClosed = "the connection to the Mac is closed";

struct RemoteClientShared {
  RemoteClientShared(std::string name, mux::MuxConnection connection,
                     std::shared_ptr<mux::ServiceMux> services,
                     std::shared_ptr<mux::MuxClient> mux_client,
                     async::watch::Receiver<std::optional<std::string>> end_watch)
      : name(std::move(name)),
        connection(std::move(connection)),
        services(std::move(services)),
        mux_client(std::move(mux_client)),
        end_watch(std::move(end_watch)) {}

  // The daemon key's fingerprint.
  const std::string name;
  mux::MuxConnection connection;
  std::shared_ptr<mux::ServiceMux> services;
  std::shared_ptr<mux::MuxClient> mux_client;
  // Why the service multiplexer stopped; a text means the connection has ended.
  const async::watch::Receiver<std::optional<std::string>> end_watch;
  std::atomic<std::uint64_t> next_request_id{1};
  std::atomic<bool> closed{false};

  // Released, or the connection has ended; never waits.
  bool is_closed() const { return closed.load() || end_watch.borrow().has_value(); }
};

// Sets "id": in its place when the request has one, else after the other members.
void set_request_id(codec::Json& request, std::uint64_t id);

// Numbers the request, sends it and waits for its reply: TimedOut after 15 s, Closed when
// the request could not go, Refused with the Mac's refusal.
async::Task<std::expected<codec::Json, RemoteError>> mux_request(
    std::shared_ptr<RemoteClientShared> client, codec::Json request);

}  // namespace korvik::remote

namespace korvik::remote_mux {

// The lane of a line an attach stream writes itself, by its command.
mux::Lane command_lane(std::string_view command);

}  // namespace korvik::remote_mux
