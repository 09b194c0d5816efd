/*
 * Sends and receives numbered, acknowledged frames over four independent lanes, and lets a later
 * generation of links take over the same state. send numbers and records a frame under the core's
 * mutex, send_on_lane queues its bytes, and the lane's writer task passes them to the links and
 * answers the waiting sender. recv checks an inbound frame against its lane's sequence, applies
 * the acknowledgement it carries, which makes room for blocked senders, and wakes the lane's
 * acknowledgement task. Locks are taken in the order lane send lock, gate, mutex, and the mutex is
 * never held across a suspension.
 */
#include "mux/session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace korvik::mux {

namespace {

// Saturates instead of wrapping: a wrapped sum would look small and pass the limit checks below.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a < b ? 0 : a - b; }

using Stop = async::watch::Receiver<bool>;

using namespace std::chrono_literals;

// How long an acknowledgement may wait for more frames, and how much it may leave
// unacknowledged before it goes at once: well inside any window a peer keeps (the
// smallest seen is 32 frames).
constexpr auto kAckDelay = 1ms;
constexpr std::uint64_t kAckFrames = 8;
constexpr std::uint64_t kAckBytes = 64 * 1024;

async::Task<void> lane_writer(std::shared_ptr<LaneMux> links, Lane lane,
                              async::mpsc::Receiver<OutboundItem> rx,
                              std::shared_ptr<QueuedBytes> queued,
                              std::shared_ptr<async::watch::Sender<bool>> stop_tx, Stop stop_rx,
                              std::shared_ptr<WriterWake> wake) {
  auto& counter = (*queued)[lane_number(lane)];
  auto& ready = wake->lanes[lane_number(lane)];
  for (;;) {
    // Registered before looking, so a frame queued or a stop raised after the
    // look still wakes the writer; one wait instead of racing two.
    auto listener = ready.listen();
    // The stop comes from another lane's failed write. Leaving by break, not by co_return, makes
    // the frames still queued here fail with an answer.
    if (stop_rx.has_changed() && stop_rx.borrow_and_update()) break;
    std::optional<OutboundItem> item;
    if (auto next = rx.try_recv()) {
      item = std::move(*next);
    } else if (next.error() == async::RecvError::closed) {
      co_return;
    } else {
      co_await listener.wait();
      continue;
    }
    if (!item) co_return;
    // The bytes leave the count before the write, so the lane's byte limit covers the waiting
    // frames and not the one being written.
    counter.fetch_sub(item->bytes.size());
    auto sent = co_await links->send(lane, std::move(item->bytes));
    if (sent) {
      (void)item->done.send(std::nullopt);
      continue;
    }
    // One failed write ends the writers of all lanes. The stop is raised before the wake-up: a
    // writer woken first would look, see no stop and go back to waiting.
    stop_tx->send(true);
    wake->all();
    (void)item->done.send(sent.error().text());
    break;
  }
  OutboundQueues::fail_pending(rx, *queued, "physical link failed");
}

// Sends the acknowledgements of one lane until its request channel closes, the session is gone or
// a send fails. It holds the session weakly, so a waiting task does not keep it alive.
async::Task<void> ack_task(std::weak_ptr<MuxSession> owner, std::shared_ptr<SessionCore> core,
                           std::uint64_t generation, Lane lane,
                           async::mpsc::Receiver<std::monostate> requests) {
  (void)core;
  for (;;) {
    auto request = co_await requests.recv();
    if (!request) co_return;
    // A burst of frames shares one acknowledgement: each costs a sealed record and a
    // write on the link. It waits a moment unless enough is unacknowledged to matter
    // to the peer's window; the receive side wakes it early then.
    bool due = false;
    {
      // The strong reference ends with this block, so the session can be destroyed during the wait
      // that follows.
      auto session = owner.lock();
      if (!session) co_return;
      due = session->ack_due(lane);
    }
    if (!due) (void)co_await async::timeout(kAckDelay, requests.recv());
    // Drained before ack_frame reads the last sequence: the acknowledgement covers what these
    // requests stood for, while a request arriving later stays for the next round.
    while (requests.try_recv()) {}
    auto session = owner.lock();
    if (!session) co_return;
    auto frame = session->ack_frame(generation, lane);
    if (!frame) co_return;
    auto sent = co_await session->send_on_lane(lane, std::move(*frame));
    if (!sent) co_return;
  }
}

}  // namespace

// Takes room for one frame in the delivery window and, except on the tunnel lane, in the replay
// store. Both are checked before either changes, so a refusal leaves the state as it was. With a
// byte limit of 1000 and 900 held, a frame of 100 fits and one of 101 is refused.
std::expected<void, MuxSessionError> LaneSendState::record_sent(MuxFrame frame,
                                                                std::uint64_t length,
                                                                const SessionLimits& limits) {
  Lane lane = frame.lane;
  if (window.size() >= limits.window_max_frames ||
      sat_add(window_bytes, length) > limits.window_max_bytes)
    return std::unexpected(SessionDeliveryWindowFull{lane});
  if (lane != Lane::Tunnel && (replay.size() >= limits.replay_max_frames ||
                               sat_add(replay_bytes, length) > limits.replay_max_bytes))
    return std::unexpected(SessionReplayFull{lane});
  window_bytes = sat_add(window_bytes, length);
  window.emplace_back(frame.sequence, length);
  if (lane == Lane::Tunnel) return {};
  replay_bytes = sat_add(replay_bytes, length);
  replay.push_back(ReplayEntry{std::move(frame), length});
  return {};
}

// Takes back the newest frame only, so its number can be used again: with next_sequence 8, frame 7
// can be undone and 7 is next again, while frame 6 is refused. It also refuses when the frame has
// already left the window through an acknowledgement. All tests come before the first change.
bool LaneSendState::rollback(Lane lane, std::uint64_t sequence) {
  if (next_sequence != sat_add(sequence, 1)) return false;
  if (window.empty() || window.back().first != sequence) return false;
  bool keeps_replay = lane != Lane::Tunnel;
  if (keeps_replay && (replay.empty() || replay.back().frame.sequence != sequence)) return false;
  window_bytes = sat_sub(window_bytes, window.back().second);
  window.pop_back();
  if (keeps_replay) {
    replay_bytes = sat_sub(replay_bytes, replay.back().length);
    replay.pop_back();
  }
  next_sequence = sequence;
  return true;
}

void SessionState::reset_lane(Lane l) {
  send[lane_number(l)] = LaneSendState{};
  // With 0 as the last received, the next frame expected on the lane is number 1.
  last_received[lane_number(l)] = 0;
}

// Acknowledgements are cumulative: with frames 3, 4 and 5 in the window, an ack of 4 drops 3 and 4
// and keeps 5. A repeated or older one drops nothing and is no error. The result tells whether
// window room was freed, which is when waiting senders need a wake-up.
std::expected<bool, MuxSessionError> acknowledge(SessionState& state, Lane lane,
                                                 std::uint64_t ack) {
  auto& s = state.lane(lane);
  // next_sequence has not been sent yet, so an acknowledgement of it or of a higher number cannot
  // be true.
  if (ack >= s.next_sequence)
    return std::unexpected(SessionInvalidAcknowledgement{lane, ack, s.next_sequence});
  bool progress = false;
  while (!s.window.empty() && s.window.front().first <= ack) {
    s.window_bytes = sat_sub(s.window_bytes, s.window.front().second);
    s.window.pop_front();
    progress = true;
  }
  while (!s.replay.empty() && s.replay.front().frame.sequence <= ack) {
    s.replay_bytes = sat_sub(s.replay_bytes, s.replay.front().length);
    s.replay.pop_front();
  }
  return progress;
}

void OutboundQueues::fail_pending(const async::mpsc::Receiver<OutboundItem>& rx,
                                  QueuedBytes& queued, const std::string& text) {
  // Closed first, so no new frame can join while the queue is emptied. Each item then gives back
  // its byte count and gets its answer; send_on_lane would otherwise wait on for it.
  rx.close();
  for (;;) {
    auto item = rx.try_recv();
    if (!item) return;
    queued[lane_number(item->lane)].fetch_sub(item->bytes.size());
    (void)item->done.send(text);
  }
}

std::shared_ptr<MuxSession> MuxSession::create(const SessionId& id, const SessionLimits& limits,
                                               std::shared_ptr<LaneMux> links) {
  auto core = std::make_shared<SessionCore>();
  core->session_id = id;
  core->limits = limits;
  return with_links(std::move(core), std::move(links), 0);
}

// Builds the handle of one generation over a core that may outlive it. Sequences, windows and
// replay stay in the core, while the queues, byte counts, stop flag and tasks are new, so a failed
// write on older links cannot stop these writers.
std::shared_ptr<MuxSession> MuxSession::with_links(std::shared_ptr<SessionCore> core,
                                                   std::shared_ptr<LaneMux> links,
                                                   std::uint64_t generation) {
  std::shared_ptr<MuxSession> s(new MuxSession());
  s->core_ = core;
  s->links_ = links;
  s->generation_ = generation;
  s->outbound_.limits = core->limits;
  s->outbound_.queued = std::make_shared<QueuedBytes>();
  s->outbound_.wake = std::make_shared<WriterWake>();
  auto [stop_tx, stop_rx] = async::watch::channel<bool>(false);
  s->stop_ = std::make_shared<async::watch::Sender<bool>>(std::move(stop_tx));
  // A limit of 0 still gives a queue of one frame, and a huge one is cut to 1,048,576 before the
  // cast to size_t.
  auto capacity = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(core->limits.outbound_queue_frames, 1, 1u << 20));
  for (Lane lane : all_lanes) {
    auto [tx, rx] = async::mpsc::channel<OutboundItem>(capacity);
    s->outbound_.senders[lane_number(lane)] = std::move(tx);
    async::spawn(lane_writer(links, lane, std::move(rx), s->outbound_.queued, s->stop_, stop_rx,
                             s->outbound_.wake));
  }
  for (Lane lane : all_lanes) {
    // One slot is enough: a waiting request already stands for whatever has been received by the
    // time it is served.
    auto [tx, rx] = async::mpsc::channel<std::monostate>(1);
    s->ack_requests_[lane_number(lane)] = std::move(tx);
    async::spawn(ack_task(s, core, generation, lane, std::move(rx)));
  }
  return s;
}

MuxSession::~MuxSession() {
  // The writers end when their queues close; they wait on the wake-ups, not
  // on the queues, so close the queues first and then wake them.
  for (auto& sender : outbound_.senders) sender = {};
  if (outbound_.wake) outbound_.wake->all();
}

// Tells a lost link or stopped writer from a breach of the session's own rules. Of the link
// errors, only closed and transport failures count.
bool MuxSession::link_failure(const MuxSessionError& e) {
  if (auto* l = e.get<SessionLink>())
    return l->error.is<LinkClosed>() || l->error.is<LinkTransport>();
  return e.is<SessionLinkMessage>() || e.is<SessionSchedulerClosed>();
}

// Repeats send_once while the lane's window or replay store is full, and returns other failures at
// once. The payload is held by reference across the waits, so the caller must keep it alive until
// the task ends.
async::Task<std::expected<std::uint64_t, SendFailure>> MuxSession::send(
    Lane lane, std::uint16_t flags, std::uint64_t stream_id,
    const std::vector<std::uint8_t>& payload) {
  auto self = shared_from_this();
  const auto& limits = core_->limits;
  for (;;) {
    // Registered before the attempt: an acknowledgement that frees room between the refusal and
    // the wait would otherwise be missed, and the sender could sleep on.
    auto listener = core_->window_signals[lane_number(lane)].listen();
    auto r = co_await send_once(lane, flags, stream_id, payload);
    if (r) co_return r;
    const auto& e = r.error().error;
    std::uint64_t size = FRAME_HEADER_LEN + payload.size();
    // Waiting helps only if the frame would fit into an empty window or store. With a limit of
    // 1000 bytes, a frame of 1200 with its header would wait forever, so its error is returned.
    bool wait = false;
    if (auto* w = e.get<SessionDeliveryWindowFull>(); w && w->lane == lane)
      wait = limits.window_max_frames > 0 && size <= limits.window_max_bytes;
    if (auto* w = e.get<SessionReplayFull>(); w && w->lane == lane)
      wait =
          lane != Lane::Tunnel && limits.replay_max_frames > 0 && size <= limits.replay_max_bytes;
    if (!wait) co_return r;
    co_await listener.wait();
  }
}

async::Task<std::expected<std::uint64_t, SendFailure>> MuxSession::send_once(
    Lane lane, std::uint16_t flags, std::uint64_t stream_id,
    const std::vector<std::uint8_t>& payload) {
  auto self = shared_from_this();
  auto fail = [](MuxSessionError e) { return std::unexpected(SendFailure{std::move(e)}); };
  if (closed()) co_return fail(SessionLink{LinkClosed{}});
  if (payload.size() > MAX_FRAME_PAYLOAD) co_return fail(SessionPayloadTooLarge{payload.size()});
  // Held until the writer has answered, so data frames of a lane are queued in the order of their
  // numbers and a rollback still finds its frame the newest.
  auto lane_lock = co_await core_->lane_send_locks[lane_number(lane)].lock();
  // A shared hold: the generation cannot be replaced, by a caller holding the gate exclusively,
  // between numbering the frame and its answer.
  auto gate = co_await core_->gate.read();
  // Asked again because the session may have been closed while this send waited for the lock and
  // the gate.
  if (closed()) co_return fail(SessionLink{LinkClosed{}});
  LinkFrame bytes;
  std::uint64_t sequence = 0;
  {
    std::lock_guard lock(core_->mu);
    auto& state = core_->state;
    if (state.generation != generation_)
      co_return fail(SessionStaleGeneration{state.generation, generation_});
    auto& ls = state.lane(lane);
    sequence = ls.next_sequence;
    // The last number is never used, so the increment below cannot wrap to 0, which recv rejects.
    if (sequence == UINT64_MAX) co_return fail(SessionSequenceExhausted{lane});
    MuxFrame frame{core_->session_id,
                   generation_,
                   sequence,
                   state.last_received[lane_number(lane)],
                   stream_id,
                   static_cast<std::uint16_t>(flags | FLAG_ACK),
                   lane,
                   payload};
    auto encoded = frame.encode();
    if (!encoded) co_return fail(SessionFrame{encoded.error()});
    bytes = std::move(*encoded);
    // Recorded and counted before the frame is queued: the peer's acknowledgement may arrive
    // before the writer answers, and acknowledge would reject a number not yet below
    // next_sequence.
    if (auto rec = ls.record_sent(std::move(frame), bytes.size(), core_->limits); !rec)
      co_return fail(rec.error());
    ls.next_sequence = sequence + 1;
  }
  auto queued = co_await send_on_lane(lane, std::move(bytes));
  if (queued) co_return sequence;
  // A full byte budget means the frame never reached the queue, so its number is taken back; left
  // spent, it would be a gap to the peer. After other failures the frame may have gone out, so it
  // stays recorded.
  if (queued.error().is<SessionQueueFull>()) {
    bool taken = false;
    {
      std::lock_guard lock(core_->mu);
      if (core_->state.generation == generation_)
        taken = core_->state.lane(lane).rollback(lane, sequence);
    }
    // The rollback freed window room, and a sender waiting in send learns of it only through this
    // signal.
    if (taken) core_->window_signals[lane_number(lane)].notify_waiters();
    co_return std::unexpected(SendFailure{queued.error(), !taken, sequence});
  }
  co_return std::unexpected(SendFailure{queued.error(), true, sequence});
}

// Queues encoded bytes and waits for the writer's answer. Data frames and acknowledgements both
// pass here, and acknowledgements come without the lane send lock, hence the atomic reservation of
// bytes.
async::Task<std::expected<void, MuxSessionError>> MuxSession::send_on_lane(Lane lane,
                                                                           LinkFrame bytes) {
  auto self = shared_from_this();
  auto& counter = (*outbound_.queued)[lane_number(lane)];
  std::uint64_t n = bytes.size();
  std::uint64_t seen = counter.load();
  for (;;) {
    // The first test keeps the sum from overflowing. With a limit of 1000 and 900 queued, 200 more
    // are refused and nothing is reserved; when the exchange fails, seen is reloaded and tested
    // again.
    if (seen > UINT64_MAX - n || seen + n > outbound_.limits.outbound_queue_bytes)
      co_return std::unexpected(SessionQueueFull{lane});
    if (counter.compare_exchange_weak(seen, seen + n)) break;
  }
  auto done = async::oneshot::channel<std::optional<std::string>>();
  auto done_rx = std::move(done.second);
  OutboundItem item{std::move(bytes), std::move(done.first), lane};
  auto queued = co_await outbound_.senders[lane_number(lane)].send(std::move(item));
  if (!queued) {
    // The item never reached a writer, so the reservation is returned here; for queued items the
    // writer or fail_pending does it.
    counter.fetch_sub(n);
    co_return std::unexpected(SessionSchedulerClosed{});
  }
  // After the item is in the queue: the writer registers before it looks, so it either finds the
  // item or gets this wake-up.
  outbound_.wake->lanes[lane_number(lane)].notify_one();
  auto answer = co_await done_rx.recv();
  // Three outcomes: no answer means the item was dropped unanswered, an empty text means the links
  // took the frame, and a text is the link's failure.
  if (!answer) co_return std::unexpected(SessionSchedulerClosed{});
  if (*answer) co_return std::unexpected(SessionLinkMessage{std::move(**answer)});
  co_return std::expected<void, MuxSessionError>{};
}

async::Task<std::expected<std::optional<DeliveredFrame>, MuxSessionError>> MuxSession::recv() {
  using Result = std::expected<std::optional<DeliveredFrame>, MuxSessionError>;
  auto self = shared_from_this();
  // Puts a frame back when the receive is abandoned before the frame was applied.
  struct Held {
    // A plain pointer is enough: self is declared earlier and so outlives each Held.
    MuxSession* s;
    std::optional<LinkFrame> bytes;
    ~Held() {
      if (!bytes) return;
      std::lock_guard lock(s->unread_mu_);
      s->unread_ = std::move(bytes);
    }
  };
  for (;;) {
    Held held{this, std::nullopt};
    {
      std::lock_guard lock(unread_mu_);
      // A frame put back by an abandoned receive comes before anything new from the links, which
      // keeps the lane's order.
      held.bytes = std::exchange(unread_, std::nullopt);
    }
    if (!held.bytes) {
      auto got = co_await links_->recv();
      if (!got) co_return std::unexpected(SessionLink{got.error()});
      if (!*got) co_return Result(std::nullopt);
      held.bytes = std::move(**got);
    }
    auto decoded = MuxFrame::decode_header(*held.bytes);
    if (!decoded) {
      // A refused frame is cleared here and in the two checks below, or Held would put it back and
      // the next recv would fail on it again.
      held.bytes.reset();
      co_return std::unexpected(SessionFrame{decoded.error()});
    }
    auto& frame = *decoded;
    if (frame.session_id != core_->session_id) {
      held.bytes.reset();
      co_return std::unexpected(SessionWrongSession{});
    }
    if (frame.generation != generation_) {
      held.bytes.reset();
      co_return std::unexpected(SessionStaleGeneration{generation_, frame.generation});
    }
    // The only suspension while a frame is held, and so the point where an abandoned receive puts
    // it back. The gate then keeps the generation fixed while the frame is applied.
    auto gate = co_await core_->gate.read();
    // The payload is the held bytes past the header: moved down, not copied out.
    frame.payload = std::move(*held.bytes);
    // Moving from the optional does not empty it; without the reset, Held would put the emptied
    // bytes back as a frame.
    held.bytes.reset();
    frame.payload.erase(frame.payload.begin(), frame.payload.begin() + FRAME_HEADER_LEN);
    Lane lane = frame.lane;
    bool duplicate = false;
    {
      std::lock_guard lock(core_->mu);
      auto& state = core_->state;
      if (state.generation != generation_)
        co_return std::unexpected(SessionStaleGeneration{state.generation, generation_});
      // Applied before the sequence is judged, so acknowledgement-only frames and duplicates also
      // free window room.
      auto acked = acknowledge(state, lane, frame.acknowledgement);
      if (!acked) co_return std::unexpected(acked.error());
      if (*acked) core_->window_signals[lane_number(lane)].notify_waiters();
      // Must come before the zero check: acknowledgement-only frames carry sequence 0.
      if (frame.flags & FLAG_ACK_ONLY) continue;
      auto& last = state.last_received[lane_number(lane)];
      // With 4 as the last received, 5 is delivered, 4 or lower is a duplicate, and 6 is a gap
      // that ends the receive with an error.
      std::uint64_t expected = sat_add(last, 1);
      if (frame.sequence == 0) co_return std::unexpected(SessionZeroSequence{});
      if (frame.sequence > expected)
        co_return std::unexpected(SessionSequenceGap{lane, expected, frame.sequence});
      if (frame.sequence < expected) {
        duplicate = true;
      } else {
        last = frame.sequence;
      }
    }
    if (!duplicate) {
      // The first frame since the last acknowledgement starts its wait, one that makes
      // it due ends it.
      bool wake = false;
      {
        std::lock_guard lock(core_->mu);
        auto& pending = unacked_[lane_number(lane)];
        ++pending.frames;
        pending.bytes = sat_add(pending.bytes, frame.payload.size());
        // Frame 1 wakes the task, small frames 2 to 7 do not, and frame 8 wakes it again because 8
        // are now due. woken_due then keeps later frames quiet until ack_frame clears the record.
        wake = pending.frames == 1;
        if (!pending.woken_due && (pending.frames >= kAckFrames || pending.bytes >= kAckBytes))
          wake = pending.woken_due = true;
      }
      // A full channel may be ignored: the request in it is still to be served, and the task
      // checks ack_due itself when it takes it.
      if (wake) (void)ack_requests_[lane_number(lane)].try_send(std::monostate{});
      co_return Result(DeliveredFrame{std::move(frame.payload), frame.generation, frame.stream_id,
                                      frame.sequence, frame.flags, lane});
    }
    // A duplicate is not delivered but answered at once, so a peer that missed the earlier
    // acknowledgement can drop the frame.
    auto answer = ack_frame(generation_, lane);
    std::expected<void, MuxSessionError> sent;
    if (!answer) {
      sent = std::unexpected(answer.error());
    } else {
      sent = co_await send_on_lane(lane, std::move(*answer));
    }
    if (sent) continue;
    const auto& e = sent.error();
    bool link_kind =
        e.is<SessionLink>() || e.is<SessionLinkMessage>() || e.is<SessionSchedulerClosed>();
    // For a replayed control frame, a failed answer does not end the receive while the links still
    // report pending input; the loop goes on to read it.
    if (lane == Lane::Control && link_kind && (frame.flags & FLAG_REPLAY) &&
        links_->ingress_pending())
      continue;
    co_return std::unexpected(e);
  }
}

bool MuxSession::ack_due(Lane lane) {
  std::lock_guard lock(core_->mu);
  const auto& pending = unacked_[lane_number(lane)];
  return pending.frames >= kAckFrames || pending.bytes >= kAckBytes;
}

std::uint64_t MuxSession::next_sequence(Lane lane) {
  std::lock_guard lock(core_->mu);
  return core_->state.lane(lane).next_sequence;
}

// The tunnel lane reports 0 because its frames are never kept for replay; the others report the
// last sequence received.
LaneMap MuxSession::resume_cursors() {
  std::lock_guard lock(core_->mu);
  LaneMap m;
  for (Lane l : all_lanes)
    m[l] = l == Lane::Tunnel ? 0 : core_->state.last_received[lane_number(l)];
  return m;
}

// Never waits: a busy lane lock or gate gives false, and the frame stays recorded. The lock order
// is that of send_once.
bool MuxSession::try_rollback(Lane lane, std::uint64_t sequence) {
  auto lane_lock = core_->lane_send_locks[lane_number(lane)].try_lock();
  if (!lane_lock) return false;
  auto gate = core_->gate.try_read();
  if (!gate) return false;
  bool taken = false;
  {
    std::lock_guard lock(core_->mu);
    if (core_->state.generation == generation_)
      taken = core_->state.lane(lane).rollback(lane, sequence);
  }
  if (taken) core_->window_signals[lane_number(lane)].notify_waiters();
  return taken;
}

std::expected<LinkFrame, MuxSessionError> MuxSession::ack_frame(std::uint64_t generation,
                                                                Lane lane) {
  std::uint64_t last = 0;
  {
    std::lock_guard lock(core_->mu);
    if (core_->state.generation != generation)
      return std::unexpected(SessionStaleGeneration{core_->state.generation, generation});
    last = core_->state.last_received[lane_number(lane)];
    // Cleared in the same locked step that reads last, so a frame received afterwards counts
    // towards the next acknowledgement and not this one.
    unacked_[lane_number(lane)] = {};
  }
  // Sequence 0 uses up no number, and the frame enters neither window nor replay, so an
  // acknowledgement can go out when the lane's window is full.
  MuxFrame frame{core_->session_id, generation, 0, last, 0, FLAG_ACK_ONLY, lane, {}};
  auto bytes = frame.encode();
  if (!bytes) return std::unexpected(SessionFrame{bytes.error()});
  return std::move(*bytes);
}

// Puts the next state into the shared core if the generation is still the expected one; of two
// resumes started from the same generation, the second gets a stale error. The caller passes the
// gate's exclusive hold, which lasts through the call. The old links are closed either way.
std::expected<std::shared_ptr<MuxSession>, MuxSessionError> MuxSession::install_generation(
    std::uint64_t expected_generation, SessionState next, std::shared_ptr<MuxSession> handle,
    async::RwGate::Hold exclusive, std::shared_ptr<LaneMux> old_links) {
  auto& core = *handle->core_;
  {
    std::unique_lock lock(core.mu);
    if (core.state.generation != expected_generation) {
      auto current = core.state.generation;
      // Unlocked before the handle is dropped: the handle may hold the last reference to the core,
      // and its mutex must not be destroyed while locked. The generation was copied out for the
      // same reason.
      lock.unlock();
      handle.reset();
      close_links_in_background(std::move(old_links));
      return std::unexpected(SessionStaleGeneration{current, expected_generation});
    }
    core.state = std::move(next);
  }
  // After the new state is in place, so a woken sender of the older generation finds the mismatch
  // and returns instead of waiting again.
  core.raise_all();
  close_links_in_background(std::move(old_links));
  (void)exclusive;
  return handle;
}

async::Task<std::expected<void, MuxSessionError>> MuxSession::close() {
  auto self = shared_from_this();
  // Set before the signals are raised, so a sender that wakes and tries again sees the session
  // closed.
  closed_->store(true);
  core_->raise_all();
  auto r = co_await links_->close();
  if (!r) co_return std::unexpected(SessionLink{r.error()});
  co_return std::expected<void, MuxSessionError>{};
}

void close_links_in_background(std::shared_ptr<LaneMux> links) {
  // Spawning needs a current runtime; without one this returns and just drops its reference to the
  // links.
  if (!links || !async::Runtime::current()) return;
  async::spawn([links]() -> async::Task<void> {
    (void)co_await async::timeout(std::chrono::seconds(2), links->close());
  });
}

}  // namespace korvik::mux
