/*
 * Plays a line-based request service on mux streams. The function from hook() hands frames to
 * on_frame(), which answers an OPEN with markers, notes a FIN and gathers data packets until a
 * request line is whole. Answers from the script or the default go out through send_out(). mu_
 * guards the recorded state but is not held during script calls or sends, so a script may call the
 * accessors.
 */
#include "testing/mux/mux_services.h"

#include "testing/mux/line_packets.h"

namespace korvik::testing {

namespace {

using mux::Lane;

using line_packets::be;
using line_packets::cut_line;

}  // namespace

// `extra` is pasted in before the closing brace, so it must bring its own leading comma, as in
// ,"version":1.
std::vector<MuxServiceOut> MuxControlService::opened_markers(const std::string& service,
                                                             const std::string& extra) {
  std::vector<MuxServiceOut> out;
  for (Lane lane : {Lane::Interactive, Lane::Control, Lane::Bulk})
    out.push_back({lane, R"({"type":"opened","service":")" + service + "\"" + extra + "}", true});
  return out;
}

std::function<void(Lane, const MuxReceived&, const MuxServiceSend&)> MuxControlService::hook() {
  return [this](Lane lane, const MuxReceived& frame, const MuxServiceSend& send) {
    on_frame(lane, frame, send);
  };
}

void MuxControlService::send_out(const std::vector<MuxServiceOut>& out, std::uint64_t stream,
                                 const MuxServiceSend& send) {
  for (const auto& o : out) {
    if (o.raw) {
      send(o.lane, stream, std::vector<std::uint8_t>(o.text.begin(), o.text.end()), o.flags);
      continue;
    }
    std::uint64_t id = o.line_id;
    // A script can set a line id of its own; 0 draws the next one, under the lock because the
    // counter is shared.
    if (id == 0) {
      std::lock_guard lock(mu_);
      id = next_line_++;
    }
    auto packets = cut_line(id, o.text + "\n", o.chunk);
    // Only the last packet carries the flags, so a FIN set on a line cannot arrive before its end:
    // three packets get 0, 0 and o.flags.
    for (std::size_t i = 0; i < packets.size(); ++i)
      send(o.lane, stream, std::move(packets[i]), i + 1 == packets.size() ? o.flags : 0);
  }
}

void MuxControlService::on_frame(Lane lane, const MuxReceived& frame, const MuxServiceSend& send) {
  const std::string payload(frame.payload.begin(), frame.payload.end());
  if (frame.flags & mux::FLAG_OPEN) {
    auto open = nlohmann::json::parse(payload, nullptr, false);
    {
      std::lock_guard lock(mu_);
      stream_ = frame.stream_id;
    }
    auto markers = script_.markers ? script_.markers(open)
                                   : opened_markers(open.value("service", "mux-control"));
    send_out(markers, frame.stream_id, send);
    return;
  }
  if (frame.flags & mux::FLAG_FIN) {
    std::lock_guard lock(mu_);
    fins_.emplace_back(lane, frame.stream_id);
    return;
  }
  // The 20 bytes are the tag, 8 of line id, 4 of index and 4 of count.
  if (payload.size() < 20 || payload.compare(0, 4, "QRNL") != 0) return;
  const auto line_id = be(payload, 4, 8);
  const auto index = static_cast<std::uint32_t>(be(payload, 12, 4));
  const auto count = static_cast<std::uint32_t>(be(payload, 16, 4));
  std::string line;
  {
    std::lock_guard lock(mu_);
    auto& p = partial_[line_id];
    p.count = count;
    p.lane = lane;
    // The map sorts by index, so packets 2, 0, 1 still join in order, and a repeated index
    // replaces its part without counting twice.
    p.parts[index] = payload.substr(20);
    if (p.parts.size() < count) return;
    for (auto& [i, part] : p.parts) line += part;
    // `p` refers into partial_ and is no longer valid after this.
    partial_.erase(line_id);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    requests_.push_back({lane, line_id, line});
  }
  // A line that is not JSON gives a discarded value instead of an exception; a script still sees
  // it, while the default stays silent.
  auto request = nlohmann::json::parse(line, nullptr, false);
  std::vector<MuxServiceOut> out;
  if (script_.answer) {
    out = script_.answer(request, lane);
  } else if (request.is_object()) {
    nlohmann::json reply{{"id", request.value("id", nlohmann::json())},
                         {"ok", true},
                         {"cmd", request.value("cmd", "")}};
    out.push_back({lane, reply.dump()});
  }
  send_out(out, frame.stream_id, send);
}

std::vector<MuxRequestSeen> MuxControlService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::pair<Lane, std::uint64_t>> MuxControlService::fins() const {
  std::lock_guard lock(mu_);
  return fins_;
}

std::uint64_t MuxControlService::stream_id() const {
  // 0 until the first OPEN, then the stream opened last.
  std::lock_guard lock(mu_);
  return stream_;
}

}  // namespace korvik::testing
