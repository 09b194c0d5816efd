// The daemon's services for tests, hooked into the test daemon: it answers the OPEN of
// "mux-control" with scripted markers per lane, joins the client's line packets into
// request lines ("QRNL", line id, index, count, data; code of its own) and answers each
// with the lines a script gives, cut into packets of a chosen size. Other OPENs get the
// scripted markers too, so a test can refuse any service.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/mux/mux_daemon.h"

namespace korvik::testing {

// One payload the service sends: a line cut into packets, or raw bytes.
struct MuxServiceOut {
  mux::Lane lane = mux::Lane::Control;
  std::string text;  // a line (the newline is added) or, with raw, the payload itself
  bool raw = false;
  std::size_t chunk = 49132;  // line bytes per packet
  std::uint16_t flags = 0;
  std::uint64_t line_id = 0;  // 0: the next of the service's own
};

struct MuxControlScript {
  // Sent after an OPEN, in this order; the default: "opened" on interactive, control, bulk.
  std::function<std::vector<MuxServiceOut>(const nlohmann::json& open)> markers;
  // Sent for each request line; the default: {"id": ..., "ok": true, "cmd": ...} on the
  // request's lane.
  std::function<std::vector<MuxServiceOut>(const nlohmann::json& request, mux::Lane lane)> answer;
};

struct MuxRequestSeen {
  mux::Lane lane = mux::Lane::Control;
  std::uint64_t line_id = 0;
  std::string line;  // without its newline
};

class MuxControlService {
 public:
  explicit MuxControlService(MuxControlScript script = {}) : script_(std::move(script)) {}
  // For MuxDaemonOptions::services; the service must outlive the daemon.
  std::function<void(mux::Lane, const MuxReceived&, const MuxServiceSend&)> hook();

  std::vector<MuxRequestSeen> requests() const;
  std::vector<std::pair<mux::Lane, std::uint64_t>> fins() const;  // lane, stream
  std::uint64_t stream_id() const;

  static std::vector<MuxServiceOut> opened_markers(const std::string& service,
                                                   const std::string& extra = "");

 private:
  void on_frame(mux::Lane lane, const MuxReceived& frame, const MuxServiceSend& send);
  void send_out(const std::vector<MuxServiceOut>& out, std::uint64_t stream,
                const MuxServiceSend& send);

  MuxControlScript script_;
  mutable std::mutex mu_;
  std::uint64_t stream_ = 0;
  std::uint64_t next_line_ = 1;
  struct Partial {
    std::uint32_t count = 0;
    std::map<std::uint32_t, std::string> parts;
    mux::Lane lane = mux::Lane::Control;
  };
  std::map<std::uint64_t, Partial> partial_;
  std::vector<MuxRequestSeen> requests_;
  std::vector<std::pair<mux::Lane, std::uint64_t>> fins_;
};

}  // namespace korvik::testing
