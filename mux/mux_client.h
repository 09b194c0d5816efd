// The client of the daemon's "mux-control" service: the stream is opened and confirmed
// by an open marker on each of its three lanes, then JSON requests go out one at a
// time as line packets on the lane their command calls for, and each waits on the
// stream for the reply line that carries its "id".
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "mux/line_packet.h"
#include "mux/service_mux.h"
#include "platform/codec/json.h"

namespace korvik::mux {

class MuxClient : public std::enable_shared_from_this<MuxClient> {
 public:
  MuxClient(std::shared_ptr<ServiceStream> stream, std::deque<StreamDelivery> early);

  // One request in flight per client; others wait their turn.
  async::Task<std::expected<codec::Json, BridgeError>> request(codec::Json request);
  // FIN on the three lanes; every later request is refused.
  async::Task<std::expected<void, BridgeError>> close();
  const std::shared_ptr<ServiceStream>& stream() const { return stream_; }

 private:
  static async::Task<std::expected<codec::Json, BridgeError>> request_on(
      std::shared_ptr<MuxClient> self, codec::Json request);
  static async::Task<std::expected<void, BridgeError>> close_on(std::shared_ptr<MuxClient> self);

  struct Writer {
    std::deque<StreamDelivery> early;
    MuxLineReassembler replies{CLIENT_MAX_LINE_BYTES};
    bool closed = false;
  };
  std::shared_ptr<ServiceStream> stream_;
  std::atomic<std::uint64_t> next_line_id_{1};
  async::Mutex<Writer> writer_;
};

}  // namespace korvik::mux

namespace korvik::mux_bridge {

struct OpenMarkers {
  bool compact_input = false;  // every lane listed "mux-input-v1"
  std::deque<mux::StreamDelivery> early;
};

async::Task<std::expected<std::shared_ptr<mux::MuxClient>, mux::BridgeError>> open_mux_control(
    std::shared_ptr<mux::ServiceMux> services);
async::Task<std::expected<OpenMarkers, mux::BridgeError>> await_open_markers(
    std::shared_ptr<mux::ServiceStream> stream);

}  // namespace korvik::mux_bridge

namespace korvik::mux_client {

inline constexpr std::uint64_t MAX_REQUEST_LINE = 16'777'216;

// Whether an "opened" marker lists "mux-input-v1"; a refusal or any other answer fails.
std::expected<bool, mux::BridgeError> parse_open_marker(std::span<const std::uint8_t> payload,
                                                        mux::ServiceKind expected);
// The parsed line when its "id" equals `id` as stored (1 and 1.0 differ).
std::optional<codec::Json> match_reply(std::span<const std::uint8_t> line, const codec::Json& id);

}  // namespace korvik::mux_client
