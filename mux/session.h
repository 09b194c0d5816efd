// The logical session of a multiplexer connection: per-lane sequences and
// acknowledgements, the delivery window and replay buffer that outlive a
// reconnect, and one handle per connection generation that binds the shared
// core to that generation's link set, outbound queues, lane writers and
// acknowledgement tasks.
//
// Lock order everywhere: a lane's send lock, then the gate, then the state
// lock. Sending and accepting a frame hold the gate shared; a reconnect holds
// it exclusively while it prepares and installs the next generation.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mux/connection_config.h"
#include "mux/frame.h"
#include "mux/lane_json.h"
#include "mux/lane_mux.h"
#include "platform/async/async.h"

namespace korvik::mux {

// One accepted inbound frame, as the session hands it on.
struct DeliveredFrame {
  std::vector<std::uint8_t> payload;
  std::uint64_t generation = 0;
  std::uint64_t stream_id = 0;
  std::uint64_t sequence = 0;
  std::uint16_t flags = 0;
  Lane lane = Lane::Interactive;
};
using InboundFrame = DeliveredFrame;

struct ReplayEntry {
  MuxFrame frame;
  std::uint64_t length = 0;  // encoded bytes
};

struct LaneSendState {
  std::deque<std::pair<std::uint64_t, std::uint64_t>> window;  // sequence, length
  std::deque<ReplayEntry> replay;                              // never on the tunnel lane
  std::uint64_t next_sequence = 1;
  std::uint64_t window_bytes = 0;
  std::uint64_t replay_bytes = 0;

  // Nothing is recorded on failure.
  std::expected<void, MuxSessionError> record_sent(MuxFrame frame, std::uint64_t length,
                                                   const SessionLimits& limits);
  // Takes back the newest frame when nothing was recorded after it.
  bool rollback(Lane lane, std::uint64_t sequence);
};

struct SessionState {
  std::uint64_t generation = 0;
  std::array<LaneSendState, 4> send{};
  std::array<std::uint64_t, 4> last_received{};

  LaneSendState& lane(Lane l) { return send[lane_number(l)]; }
  void reset_lane(Lane l);
};

// Applies an acknowledgement to a lane; true when window entries left it.
std::expected<bool, MuxSessionError> acknowledge(SessionState& state, Lane lane,
                                                 std::uint64_t acknowledgement);

// What outlives every generation of one connection.
struct SessionCore {
  async::RwGate gate;
  SessionId session_id{};
  SessionLimits limits;
  std::array<async::Mutex<>, 4> lane_send_locks;
  std::array<async::Notify, 4> window_signals;
  std::mutex mu;  // over state; never held across a wait
  SessionState state;

  void raise_all() {
    for (auto& s : window_signals) s.notify_waiters();
  }
};

struct OutboundItem {
  LinkFrame bytes;
  // Empty on success, else why the write failed.
  async::oneshot::Sender<std::optional<std::string>> done;
  Lane lane = Lane::Interactive;
};

using QueuedBytes = std::array<std::atomic<std::uint64_t>, 4>;

// Wakes a lane writer: raised for every queued frame, at the stop of the
// generation and when the queues close.
struct WriterWake {
  std::array<async::Notify, 4> lanes;
  void all() {
    for (auto& n : lanes) n.notify_one();
  }
};

struct OutboundQueues {
  std::array<async::mpsc::Sender<OutboundItem>, 4> senders;
  std::shared_ptr<QueuedBytes> queued;
  std::shared_ptr<WriterWake> wake;
  SessionLimits limits;

  // Empties a queue without waiting, answering every item with `text`.
  static void fail_pending(const async::mpsc::Receiver<OutboundItem>& rx, QueuedBytes& queued,
                           const std::string& text);
};

// Why a send did not go out, and whether its frame stayed recorded (it will
// then be replayed on the next generation).
struct SendFailure {
  MuxSessionError error;
  bool recorded = false;
  std::uint64_t sequence = 0;
};

class MuxSession : public std::enable_shared_from_this<MuxSession> {
 public:
  // Generation 0 over the first link set. Must run inside the runtime.
  static std::shared_ptr<MuxSession> create(const SessionId& id, const SessionLimits& limits,
                                            std::shared_ptr<LaneMux> links);
  // A handle of `generation` over `links`: starts four lane writers and four
  // acknowledgement tasks.
  static std::shared_ptr<MuxSession> with_links(std::shared_ptr<SessionCore> core,
                                                std::shared_ptr<LaneMux> links,
                                                std::uint64_t generation);
  ~MuxSession();

  std::uint64_t generation() const { return generation_; }
  const std::shared_ptr<SessionCore>& core() const { return core_; }
  const std::shared_ptr<LaneMux>& links() const { return links_; }
  bool closed() const { return closed_->load(); }

  // Waits for room in the window or replay buffer when the frame could ever fit. The
  // payload is read, not kept: the caller awaits the send before it lets it go.
  async::Task<std::expected<std::uint64_t, SendFailure>> send(
      Lane lane, std::uint16_t flags, std::uint64_t stream_id,
      const std::vector<std::uint8_t>& payload);
  async::Task<std::expected<std::uint64_t, SendFailure>> send_once(
      Lane lane, std::uint16_t flags, std::uint64_t stream_id,
      const std::vector<std::uint8_t>& payload);
  // Queues encoded bytes for the lane's writer and waits for its answer.
  // QueueFull is the refusal of the queued-byte budget.
  async::Task<std::expected<void, MuxSessionError>> send_on_lane(Lane lane, LinkFrame bytes);

  // The next accepted data frame; nullopt when the link set's traffic ends.
  async::Task<std::expected<std::optional<DeliveredFrame>, MuxSessionError>> recv();

  std::uint64_t next_sequence(Lane lane);
  // Tunnel is always 0: it is never resumed.
  LaneMap resume_cursors();
  bool try_rollback(Lane lane, std::uint64_t sequence);
  std::expected<LinkFrame, MuxSessionError> ack_frame(std::uint64_t generation, Lane lane);
  // Whether the frames received since the last acknowledgement should be acknowledged now.
  bool ack_due(Lane lane);

  // Puts a prepared state and its handle in force while the caller holds the
  // gate exclusively; the old link set is closed in the background.
  static std::expected<std::shared_ptr<MuxSession>, MuxSessionError> install_generation(
      std::uint64_t expected_generation, SessionState next, std::shared_ptr<MuxSession> handle,
      async::RwGate::Hold exclusive, std::shared_ptr<LaneMux> old_links);

  // Marks the handle closed, wakes waiting senders and closes the link set.
  async::Task<std::expected<void, MuxSessionError>> close();

 private:
  MuxSession() = default;
  static bool link_failure(const MuxSessionError& e);

  std::shared_ptr<SessionCore> core_;
  std::shared_ptr<LaneMux> links_;
  OutboundQueues outbound_;
  std::array<async::mpsc::Sender<std::monostate>, 4> ack_requests_;
  // What each lane received since its last acknowledgement, under core_->mu.
  struct Unacked {
    std::uint64_t frames = 0, bytes = 0;
    bool woken_due = false;
  };
  std::array<Unacked, 4> unacked_{};
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t generation_ = 0;
  // A frame taken off the links by a receive that was abandoned before it
  // applied it; the next receive starts with it.
  std::mutex unread_mu_;
  std::optional<LinkFrame> unread_;
  std::shared_ptr<async::watch::Sender<bool>> stop_;
};

// Closes a link set in a task of its own, for at most 2 s; the outcome is dropped.
void close_links_in_background(std::shared_ptr<LaneMux> links);

}  // namespace korvik::mux
