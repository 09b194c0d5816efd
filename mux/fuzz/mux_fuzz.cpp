// libFuzzer target for everything the multiplexer reads from a peer. Each input is
// taken as a session frame (one that decodes must encode back to the same bytes), as
// every JSON document (a relay or service control that reads must be written and read
// back unchanged), as a request line, and as line packets: both the input cut by the
// encoder (joined back to the same line, in an input-chosen order) and raw slices of
// it pushed as hostile packets (the reassembler's caps must hold), as a relay batch (one
// that decodes must encode back to the same bytes) and as an enrollment URI.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "mux/enrollment.h"
#include "mux/envelope.h"
#include "mux/frame.h"
#include "mux/handshake.h"
#include "mux/invitation.h"
#include "mux/line_packet.h"
#include "mux/relay/relay_batch.h"
#include "mux/relay_control.h"
#include "mux/service_control.h"
#include "platform/codec/base64.h"

using namespace korvik;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void frames(std::span<const std::uint8_t> bytes) {
  auto frame = mux::MuxFrame::decode(bytes);
  if (!frame) return;
  auto wire = frame->encode();
  check(wire && std::ranges::equal(*wire, bytes));
}

void documents(std::string_view text) {
  if (auto relay = mux_wire::parse_relay_control(text)) {
    auto again = mux_wire::parse_relay_control(relay->to_json_string());
    check(again && *again == *relay);
  }
  if (auto control = mux_wire::parse_service_control(text)) {
    std::string out;
    control->to_json(out);
    auto again = mux_wire::parse_service_control(out);
    check(again && *again == *control);
  }
  if (auto value = codec::parse_strict(text, {.max_depth = 128}))
    (void)mux_wire::service_control_from_value(std::move(*value));
  (void)mux_wire::parse_server_welcome(text);
  (void)mux_wire::parse_link_handshake_response(text);
  (void)mux_wire::parse_enrollment_invitation(text);
  (void)mux_wire::parse_mux_envelope(text);
}

void packets(std::span<const std::uint8_t> bytes) {
  // The input as a line: cut, pushed in an order the input picks, joined unchanged.
  auto cut = mux_client::encode_line_packets_with_limit(7, bytes, mux::CLIENT_MAX_LINE_BYTES);
  check(cut.has_value());
  mux::MuxLineReassembler joiner;
  std::vector<mux::SharedBuffer> order = *cut;
  if (!bytes.empty() && order.size() > 1)
    std::rotate(order.begin(), order.begin() + bytes[0] % order.size(), order.end());
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto r = joiner.push(order[i], mux::Lane::Bulk);
    check(r.has_value());
    if (i + 1 < order.size()) continue;
    // A line that ends without its newline and is at the cap would fail the final
    // check; under this limit every line completes.
    auto* done = std::get_if<mux::LineComplete>(&*r);
    check(done && std::ranges::equal(done->line, bytes));
  }
  check(joiner.buffered_bytes() == 0 && joiner.pending_lines() == 0);

  // Raw slices as packets: lengths from the input, lanes from the slice.
  mux::MuxLineReassembler hostile(bytes.empty() ? 1 : 1 + bytes[0] * 1024u);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, 20 + bytes[at] % 64);
    auto packet =
        std::make_shared<std::vector<std::uint8_t>>(bytes.begin() + at, bytes.begin() + at + n);
    auto lane = mux::lane_from_number(bytes[at] & 3);
    (void)hostile.push(packet, *lane);
    check(hostile.buffered_bytes() <= mux::MAX_BUFFERED_LINE_BYTES);
    check(hostile.pending_lines() <= mux::MAX_PENDING_LINES);
    at += n;
  }
}

void batches(std::span<const std::uint8_t> bytes) {
  auto batch = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  auto frames = mux::relay_batch_decode(batch, 65535);
  if (!frames) return;
  std::vector<std::span<const std::uint8_t>> views;
  for (const auto& f : *frames) views.push_back(f.bytes());
  auto again = mux::relay_batch_encode(views);
  check(again && std::ranges::equal(*again, bytes));
}

void enrollment_uris(std::string_view text) {
  (void)enrollment::parse_uri_at(text, 1'900'000'000);
  // The same bytes as the payload of a well-formed URI, so the JSON checks run too.
  auto uri = std::string(enrollment::uri_prefix) + codec::base64url_encode(text);
  (void)enrollment::parse_uri_at(uri, 1'900'000'000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  frames(bytes);
  documents(std::string_view(reinterpret_cast<const char*>(data), size));
  packets(bytes);
  batches(bytes);
  enrollment_uris(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
