/*
 * Carries out JSON requests over a control stream, one exchange at a time. open_mux_control opens
 * the stream, collects the open markers and builds a MuxClient that inherits the deliveries which
 * came in between them. A request takes the writer lock, sends its line as packets and then reads
 * deliveries, the early ones first, until a complete line has its id. The lock spans the whole
 * exchange, so the early queue, the reassembler and the closed flag have one user at a time. Once
 * the closed flag is set, a request fails before it sends anything.
 */
#include "mux/mux_client.h"

#include "mux/command_lane.h"
#include "mux/service_control.h"

namespace korvik::mux {

namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

BridgeError rejected(std::string text) { return BridgeRejected{std::move(text)}; }

// JSON values equal as stored: the same kind of number as well as the same value.
bool same_value(const codec::Json& a, const codec::Json& b) {
  return a.type() == b.type() && a == b;
}

// A marker is a whole payload that is one object typed "opened" or "rejected".
bool is_marker(std::span<const std::uint8_t> payload) {
  auto value = codec::parse_json(as_text(payload));
  if (!value || !value->is_object()) return false;
  auto type = value->find("type");
  return type != value->end() && type->is_string() && (*type == "opened" || *type == "rejected");
}

}  // namespace

MuxClient::MuxClient(std::shared_ptr<ServiceStream> stream, std::deque<StreamDelivery> early)
    : stream_(std::move(stream)), writer_(Writer{std::move(early), MuxLineReassembler{}, false}) {}

// The client must be owned by a shared_ptr. The coroutine is a static function holding its own
// reference, so the client outlives the exchange even if the caller drops theirs.
async::Task<std::expected<codec::Json, BridgeError>> MuxClient::request(codec::Json request) {
  return request_on(shared_from_this(), std::move(request));
}

async::Task<std::expected<void, BridgeError>> MuxClient::close() {
  return close_on(shared_from_this());
}

async::Task<std::expected<codec::Json, BridgeError>> MuxClient::request_on(
    std::shared_ptr<MuxClient> self, codec::Json request) {
  if (!request.is_object() || !request.contains("id"))
    co_return std::unexpected(rejected("mux request has no id"));
  std::string line;
  try {
    line = request.dump();
  } catch (const std::exception& e) {
    co_return std::unexpected(BridgeJson{{e.what()}});
  }
  // The id as a reply would read it back.
  auto id = codec::parse_json(line);
  if (!id) co_return std::unexpected(BridgeJson{{id.error().message}});
  const codec::Json want = (*id)["id"];
  // The limit applies to the line without its newline, while the error counts it: 16777217 bytes
  // are refused and reported as 16777218.
  if (line.size() > mux_client::MAX_REQUEST_LINE)
    co_return std::unexpected(BridgeLineTooLarge{line.size() + 1});
  line.push_back('\n');

  // Held until this coroutine returns. Released after sending, it would let a second request read
  // and drop the reply this one is waiting for.
  auto writer = co_await self->writer_.lock();
  if (writer->closed) co_return std::unexpected(rejected("mux control stream is closed"));
  const auto line_id = self->next_line_id_.fetch_add(1);
  if (line_id == UINT64_MAX) co_return std::unexpected(BridgeMessageIdsExhausted{});
  // Chosen once from the whole line, so the packets of one line all travel on the same lane.
  const Lane lane = mux_client::command_lane(line);
  auto packets = mux_client::encode_line_packets(
      line_id, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  if (!packets) co_return std::unexpected(BridgeLinePacket{packets.error()});
  for (auto& packet : *packets) {
    auto sent = co_await self->stream_->send(lane, std::vector<std::uint8_t>(*packet));
    if (!sent) co_return std::unexpected(BridgeService{std::move(sent.error())});
  }
  // Nothing below needs the encoded packets, so they are let go before a wait that may be long.
  packets->clear();

  for (;;) {
    std::optional<StreamDelivery> delivery;
    // Early deliveries arrived before anything recv() can still return, so they must reach the
    // reassembler first or a line's packets would be out of order.
    if (!writer->early.empty()) {
      delivery = std::move(writer->early.front());
      writer->early.pop_front();
    } else {
      auto got = co_await self->stream_->recv();
      if (!got) co_return std::unexpected(BridgeService{std::move(got.error())});
      if (!*got) {
        writer->closed = true;
        co_return std::unexpected(rejected("mux control stream closed"));
      }
      delivery = std::move(*got);
    }
    // Read now because the delivery is reset below. A last payload is handled before its fin takes
    // effect.
    const bool fin = delivery->fin;
    if (!delivery->payload.empty()) {
      auto packet = std::make_shared<const std::vector<std::uint8_t>>(std::move(delivery->payload));
      const Lane from = delivery->lane;
      // The packet is stored: its budget goes back now.
      delivery.reset();
      auto pushed = writer->replies.push(std::move(packet), from);
      if (!pushed) co_return std::unexpected(BridgeLinePacket{pushed.error()});
      // A complete line with another id, or with none, is dropped and the loop reads on.
      if (auto* done = std::get_if<LineComplete>(&*pushed))
        if (auto reply = mux_client::match_reply(done->line, want)) co_return std::move(*reply);
    }
    // Reached only if the final payload did not complete the wanted reply; a reply that did has
    // already been returned.
    if (fin) {
      writer->closed = true;
      co_return std::unexpected(rejected("mux control stream closed"));
    }
  }
}

async::Task<std::expected<void, BridgeError>> MuxClient::close_on(std::shared_ptr<MuxClient> self) {
  {
    // Waits for a request in flight, which keeps the lock until it returns.
    auto writer = co_await self->writer_.lock();
    writer->closed = true;
  }
  // The lock is free again here, so waiting requests see the flag and fail without waiting for
  // finish().
  auto done = co_await self->stream_->finish();
  if (!done) co_return std::unexpected(BridgeService{std::move(done.error())});
  co_return std::expected<void, BridgeError>{};
}

}  // namespace korvik::mux

namespace korvik::mux_client {

using mux::BridgeError;

// Parses the payload twice: as plain JSON to look for the feature, then as a service control
// message to decide between acceptance and refusal.
std::expected<bool, BridgeError> parse_open_marker(std::span<const std::uint8_t> payload,
                                                   mux::ServiceKind expected) {
  const auto text = mux::as_text(payload);
  auto value = codec::parse_json(text);
  if (!value) return std::unexpected(mux::BridgeJson{{value.error().message}});
  bool compact = false;
  if (value->is_object()) {
    auto features = value->find("features");
    // A missing list or one without the feature gives false, not an error; entries that are not
    // strings are passed over.
    if (features != value->end() && features->is_array())
      for (const auto& f : *features) compact = compact || (f.is_string() && f == "mux-input-v1");
  }
  auto control = mux_wire::parse_service_control(text);
  if (!control) return std::unexpected(mux::BridgeJson{{control.error().text()}});
  // An "opened" for a different service does not match here and ends in the error at the bottom.
  if (auto* opened = std::get_if<mux::ServiceControl::Opened>(&control->value);
      opened && opened->service == expected)
    return compact;
  if (auto* refused = std::get_if<mux::ServiceControl::Rejected>(&control->value))
    return std::unexpected(mux::rejected(refused->message));
  return std::unexpected(mux::rejected("invalid service-open response"));
}

// Gives nullopt for bad JSON, a non-object or a different id alike, which the reply loop takes as
// "keep reading".
std::optional<codec::Json> match_reply(std::span<const std::uint8_t> line, const codec::Json& id) {
  auto value = codec::parse_json(mux::as_text(line));
  if (!value || !value->is_object()) return std::nullopt;
  auto got = value->find("id");
  if (got == value->end() || !mux::same_value(*got, id)) return std::nullopt;
  return std::move(*value);
}

}  // namespace korvik::mux_client

namespace korvik::mux_bridge {

using namespace mux;

async::Task<std::expected<OpenMarkers, BridgeError>> await_open_markers(
    std::shared_ptr<ServiceStream> stream) {
  OpenMarkers out;
  std::optional<bool> agreed;
  std::uint8_t seen = 0;
  // Three lane bits make 0x07. Markers with bits 1, 4 and 2 take `seen` through 0x01 and 0x05 to
  // 0x07; a repeated marker on one lane leaves it unchanged.
  while (seen != 0x07) {
    auto got = co_await stream->recv();
    if (!got) co_return std::unexpected(BridgeService{std::move(got.error())});
    if (!*got) co_return std::unexpected(rejected("stream closed before every mux lane was ready"));
    auto& delivery = **got;
    if (!is_marker(delivery.payload)) {
      // Kept in arrival order, to be replayed by the client's first requests.
      out.early.push_back(std::move(delivery));
      continue;
    }
    auto features = mux_client::parse_open_marker(delivery.payload, stream->kind());
    if (!features) co_return std::unexpected(std::move(features.error()));
    // The first marker sets the value and each later one must equal it, whether true or false.
    if (agreed && *agreed != *features)
      co_return std::unexpected(rejected("mux lanes advertised inconsistent open features"));
    agreed = *features;
    if (delivery.lane == Lane::Tunnel)
      co_return std::unexpected(rejected("mux open marker arrived on the tunnel lane"));
    seen |= lane_bit(delivery.lane);
  }
  out.compact_input = agreed.value_or(false);
  co_return out;
}

async::Task<std::expected<std::shared_ptr<MuxClient>, BridgeError>> open_mux_control(
    std::shared_ptr<ServiceMux> services) {
  auto stream = co_await services->open(ServiceKind::MuxControl, {});
  if (!stream) co_return std::unexpected(BridgeService{std::move(stream.error())});
  auto markers = co_await await_open_markers(*stream);
  // The stream is finished before the error goes back. The result of finish() is ignored, so the
  // caller sees why the markers failed.
  if (!markers) {
    (void)co_await (*stream)->finish();
    co_return std::unexpected(std::move(markers.error()));
  }
  co_return std::make_shared<MuxClient>(std::move(*stream), std::move(markers->early));
}

}  // namespace korvik::mux_bridge
