// A test stand-in for the daemon on a paired Mac, on 127.0.0.1 at a port the
// system chooses. Every TCP connection is one physical link carrying
// length-prefixed records (4 bytes big-endian, then the bytes): the cleartext
// prelude, the Noise handshake as responder (XX, or XXpsk3 for an invitation),
// the welcome and the link-ready answer, then session frames in Noise records.
//
// Its session is its own code, written from the wire description: sequences
// and acknowledgements per lane, resume cursors, its own replay after a new
// generation, the tunnel lane restarting, probes answered, the session close
// recorded. Scripted per link: refusals, another key, other cursors, stalls.
// Plain threads and blocking sockets, so nothing of the client's runtime runs here.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mux/frame.h"
#include "platform/crypto/x25519.h"

namespace korvik::testing {

struct MuxLinkInfo {
  std::size_t index = 0;  // links accepted so far, from 0
  nlohmann::json prelude;
  nlohmann::json device_hello;  // empty for a stalled link
};

// What the daemon does on one link; decided when its prelude arrives.
struct MuxLinkScript {
  bool stall = false;                        // answer nothing after the prelude
  bool hang_up = false;                      // close the link after the prelude
  std::optional<std::string> refuse;         // welcome with accepted false and this error
  bool reject_session = false;               // link-ready: session-unavailable
  std::optional<crypto::X25519Keypair> key;  // present another static key
  std::optional<std::map<std::string, std::uint64_t>> cursors;  // other resume cursors
  std::optional<std::string> link_ready;                        // raw link-ready JSON
};

struct MuxReceived {
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  std::uint64_t stream_id = 0;
  std::uint16_t flags = 0;
  std::vector<std::uint8_t> payload;
};

// Sends one data frame from inside a service hook (the daemon's lock is held there).
using MuxServiceSend = std::function<void(mux::Lane lane, std::uint64_t stream_id,
                                          std::vector<std::uint8_t> payload, std::uint16_t flags)>;

struct MuxDaemonOptions {
  crypto::X25519Keypair key;
  std::optional<crypto::SecureKey> psk;
  std::string welcome_name = "Studio Mac";
  bool answer_probes = true;
  bool echo = false;          // send every accepted data payload back
  bool keep_payloads = true;  // false: count the bytes only
  // A link of another session at generation 0 starts that session afresh (the old one's
  // links are cut); false: it is refused as unavailable.
  bool new_sessions = false;
  // Own unacknowledged frames per lane: the protocol's window, as the desktop keeps its own.
  std::uint64_t send_window = 64;
  std::function<MuxLinkScript(const MuxLinkInfo&)> script;
  // Sees every accepted data frame of the client, in order, and may answer at once.
  std::function<void(mux::Lane, const MuxReceived&, const MuxServiceSend&)> services;
};

struct MuxDaemonCounts {
  std::size_t links = 0;
  std::size_t probes = 0;
  std::size_t answers = 0;  // heartbeat answers from the client
  std::size_t duplicates = 0;
  std::size_t stale = 0;
  std::size_t session_closes = 0;
  std::uint64_t payload_bytes = 0;  // accepted data payloads
  std::uint64_t generation = 0;
  std::vector<std::string> errors;  // gaps, bad frames, bad acknowledgements
};

class MuxDaemon {
 public:
  explicit MuxDaemon(MuxDaemonOptions options);
  ~MuxDaemon();
  MuxDaemon(const MuxDaemon&) = delete;
  MuxDaemon& operator=(const MuxDaemon&) = delete;

  std::uint16_t port() const { return port_; }
  const crypto::Bytes32& public_key() const { return options_.key.public_key; }

  // Sends a data frame on the current generation, waiting up to `wait` for
  // room in its own window and for a link carrying the lane; false if none.
  bool send(mux::Lane lane, std::uint64_t stream_id, std::vector<std::uint8_t> payload,
            std::uint16_t flags = 0, std::chrono::milliseconds wait = std::chrono::seconds(5));
  bool send_probe() { return send(mux::Lane::Control, 0, {}, mux::FLAG_HEARTBEAT_PROBE); }
  // Opens a stream of its own: an OPEN frame asking for `service` with `metadata`
  // (extra flags for a broken open).
  bool open_stream(mux::Lane lane, std::uint64_t stream_id, const std::string& service,
                   const nlohmann::json& metadata = nlohmann::json::object(),
                   std::uint16_t flags = 0);
  // Raw bytes as one record on the link carrying the lane.
  bool send_raw(mux::Lane lane, std::vector<std::uint8_t> bytes);
  // Drops the next data frame it would send on the lane (its sequence is used up).
  void skip_next(mux::Lane lane);
  // Reads and discards everything while set.
  void set_silent(bool silent);
  // While held, the lane's frames are taken in but every acknowledgement the
  // daemon sends for it stays where it was; releasing sends the current one.
  void hold_acknowledgements(mux::Lane lane, bool hold);
  void set_echo(bool echo);
  // Closes every link.
  void cut_links();

  std::vector<MuxReceived> received(mux::Lane lane) const;
  // Every frame of the lane as it arrived, accepted or not (acknowledgements aside).
  std::vector<MuxReceived> arrivals(mux::Lane lane) const;
  MuxDaemonCounts counts() const;
  std::vector<MuxLinkInfo> links() const;
  // One line per lane and per live link, for a test's failure output.
  std::string describe() const;
  // Waits until pred(*this) holds; false after the time-out.
  bool wait_until(const std::function<bool(const MuxDaemon&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Link;

 private:
  void accept_loop();
  void serve(std::shared_ptr<Link> link);
  void on_frame(Link& link, std::vector<std::uint8_t> plain, std::array<bool, 4>& needs_ack);
  // Under mu_.
  bool send_locked(mux::Lane lane, std::uint64_t stream_id, std::vector<std::uint8_t> payload,
                   std::uint16_t flags);
  void send_ack_locked(mux::Lane lane);
  void note_ack_sent_locked(mux::Lane lane, std::uint64_t ack, const std::shared_ptr<Link>& link);
  bool ack_carried_locked(mux::Lane lane) const;
  std::shared_ptr<Link> link_for_locked(mux::Lane lane) const;

  MuxDaemonOptions options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool silent_ = false;
  std::vector<std::shared_ptr<Link>> all_links_;
  std::vector<MuxLinkInfo> infos_;
  std::optional<mux::SessionId> session_;
  std::uint64_t generation_ = 0;
  struct LaneState {
    std::uint64_t next_sequence = 1;
    std::uint64_t last_received = 0;
    struct Kept {
      mux::MuxFrame frame;
      bool unsent = false;  // no link carried the lane when it was made
    };
    std::vector<Kept> replay;           // not acknowledged (never on tunnel)
    std::uint64_t unacked = 0;          // own window, every lane
    std::vector<std::uint64_t> window;  // sequences in flight, for the tunnel too
    std::vector<MuxReceived> log;
    std::vector<MuxReceived> arrivals;
    bool skip_next = false;
    std::optional<std::uint64_t> held_ack;
    // The acknowledgement the lane's last frame carried, and on which link.
    std::uint64_t ack_sent = 0;
    std::weak_ptr<Link> ack_sent_on;

    std::uint64_t acknowledgement() const { return held_ack ? *held_ack : last_received; }
  };
  std::array<LaneState, 4> lanes_{};
  MuxDaemonCounts counts_;
};

}  // namespace korvik::testing
