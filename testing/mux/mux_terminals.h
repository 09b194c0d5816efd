// The terminals of a test Mac: real shells on pseudo terminals behind the daemon's
// "mux-control" service. Every stream the client opens gets the three open markers; its
// request lines (joined per stream, code of its own) get replies, and a stream that
// attached a surface gets "resized" with the surface's recent output as its replay, then
// "output" events as the shell writes. The shells outlive the daemon, so a test can stop
// the daemon and start another one over the same terminals.
//
// Answers: "identify" (the scripted capabilities), "set-client-info", "list-workspaces",
// "new-workspace", "attach-surface" (with "cols" and "rows" when given), "send",
// "resize-surface"; anything else is refused. On demand: "detached", "overflow".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/mux/mux_daemon.h"

namespace korvik::testing {

struct MuxTerminalOptions {
  std::vector<std::string> capabilities{"attach-initial-size"};
  // The shell of every surface, with its arguments.
  std::vector<std::string> shell{"/bin/bash", "--norc", "--noprofile"};
  std::string prompt = "mac$ ";
  std::size_t initial_surfaces = 1;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  // A refusal text for a request, or none to answer it.
  std::function<std::optional<std::string>(const nlohmann::json& request)> refuse;
  // Kept per surface for the replay of an attach.
  std::size_t recent_bytes = 64 * 1024;
};

class MuxTerminalService {
 public:
  explicit MuxTerminalService(MuxTerminalOptions options = {});
  ~MuxTerminalService();
  MuxTerminalService(const MuxTerminalService&) = delete;
  MuxTerminalService& operator=(const MuxTerminalService&) = delete;

  // For MuxDaemonOptions::services.
  std::function<void(mux::Lane, const MuxReceived&, const MuxServiceSend&)> hook();
  // The daemon whose streams the shells' output goes to; null while there is none.
  void set_daemon(MuxDaemon* daemon);

  std::vector<std::uint64_t> surfaces() const;
  // Every request line seen, in order, without its newline.
  std::vector<std::string> requests() const;
  // The bytes the client sent into a surface.
  std::string input(std::uint64_t surface) const;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> size(std::uint64_t surface) const;
  std::size_t attached_streams(std::uint64_t surface) const;
  // Sends an event line ({"event":"detached"} or {"event":"overflow"}) on every stream
  // attached to the surface, and forgets them.
  void send_event(std::uint64_t surface, const std::string& event);

  struct Surface;

 private:
  void on_frame(mux::Lane lane, const MuxReceived& frame, const MuxServiceSend& send);
  void answer(std::uint64_t stream, mux::Lane lane, const nlohmann::json& request,
              const MuxServiceSend& send);
  std::uint64_t add_surface_locked();
  // Encodes a read and sends it on each stream, then gives the daemon back (end_send).
  void send_output(MuxDaemon* daemon, const std::vector<std::uint64_t>& streams,
                   std::span<const std::uint8_t> bytes);
  void send_line(std::uint64_t stream, mux::Lane lane, const std::string& line,
                 const MuxServiceSend& send);
  nlohmann::json listing_locked() const;

  MuxTerminalOptions options_;
  mutable std::mutex mu_;
  MuxDaemon* daemon_ = nullptr;
  // Sends to daemon_ under way outside the lock; set_daemon waits for them, so a daemon
  // destroyed after it is no longer used by a reader.
  int sending_ = 0;
  std::condition_variable sends_done_;
  // Takes the daemon for one send outside the lock (null: none); end_send gives it back.
  MuxDaemon* begin_send_locked();
  void end_send();
  // Whether `daemon` is still the one to send to.
  bool still_daemon(const MuxDaemon* daemon) const;
  std::map<std::uint64_t, std::shared_ptr<Surface>> surfaces_;
  std::uint64_t next_surface_ = 1;
  std::atomic<std::uint64_t> next_line_{1};
  struct Partial {
    std::uint32_t count = 0;
    std::map<std::uint32_t, std::string> parts;
  };
  std::map<std::pair<std::uint64_t, std::uint64_t>, Partial> partial_;  // stream, line
  std::vector<std::string> requests_;
};

}  // namespace korvik::testing
