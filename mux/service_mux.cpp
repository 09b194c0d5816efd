/*
 * Runs many service streams over one transport. A single reader coroutine takes each inbound
 * frame, registers streams the peer opens and queues data for the handles, while handles send and
 * finish on their own. Both sides meet in shared state: the stream table, the record of closed
 * ids, and per-stream finish flags, lane FIN bits and a status watch. Code outside the reader
 * records an id as closed before it erases the entry, or a late frame would look like one for an
 * unknown stream and stop the reader. RESETs go out from background tasks, so neither reader nor
 * destructor waits for them.
 */
#include "mux/service_mux.h"

#include <fmt/format.h>

#include <algorithm>

#include "mux/frame.h"
#include "mux/service_control.h"

namespace korvik::mux {

using namespace std::chrono_literals;

namespace {

bool is_tunnel(ServiceKind kind) { return kind == ServiceKind::TcpTunnel; }

// The lanes a finish sends FIN on, in order.
std::vector<Lane> stream_lanes(ServiceKind kind, Lane own) {
  // A mux-control stream spans three lanes, so it needs a FIN on each; these are the lanes that
  // the mask 0x07 stands for in LaneFins and in the closed record.
  if (kind == ServiceKind::MuxControl) return {Lane::Interactive, Lane::Control, Lane::Bulk};
  if (is_tunnel(kind)) return {Lane::Tunnel};
  return {own};
}

std::uint8_t lane_set(const std::vector<Lane>& lanes) {
  std::uint8_t set = 0;
  for (Lane l : lanes) set |= lane_bit(l);
  return set;
}

// Where the RESET of a released handle or a refused open goes.
Lane reset_lane(ServiceKind kind) { return is_tunnel(kind) ? Lane::Tunnel : Lane::Control; }

// A stream whose FIN exchange is over, as a reset task and a release judge it.
bool counts_as_finished(std::uint8_t flags, ServiceKind kind) {
  // A tunnel closes each direction on its own, so LOCAL_DONE alone leaves it half open and not
  // finished. For the other kinds either flag is enough; ABORTED by itself counts for none.
  if (is_tunnel(kind)) return (flags & (LOCAL_DONE | REMOTE_DONE)) == (LOCAL_DONE | REMOTE_DONE);
  return (flags & (LOCAL_DONE | REMOTE_DONE)) != 0;
}

// The sender is shared because the table entry, the handle and a pending open all publish to or
// read from the same status.
StatusPublisher new_status() {
  auto [tx, rx] = async::watch::channel<StreamStatus>(StreamStatus{});
  return std::make_shared<async::watch::Sender<StreamStatus>>(std::move(tx));
}

// Closing comes first so that nothing new can enter while the loop drains. Each dropped delivery
// takes its byte charge with it.
void close_delivery(const async::mpsc::Receiver<StreamDelivery>& rx) {
  rx.close();
  while (rx.try_recv()) {}
}

// BackPressure is worth a retry, Gone means no RESET is needed any more, and Failure makes
// reset_task shut the transport down.
enum class ResetOutcome { BackPressure, Gone, Failure };

// A session error can hang below a connection error, itself possibly inside a daemon error, or
// directly below the daemon error, so both places are searched.
const MuxSessionError* session_error(const ServiceError& e) {
  if (auto* c = e.connection())
    if (auto* s = c->get<ConnectionSession>()) return &s->error;
  if (auto* d = e.get<ServiceDaemon>())
    if (auto* s = d->error.get<DaemonSession>()) return &s->error;
  return nullptr;
}

// Sorts a failed RESET send. The full-queue test comes before the tests for closed peers, and
// whatever matches nothing is a Failure. With tunnel_bound set, a lost link counts as Gone,
// because the stream was tied to that link's generation; for any other stream the same error is a
// Failure.
ResetOutcome classify(const ServiceError& e, bool tunnel_bound) {
  if (e.is<ServiceClosed>() || e.is<ServiceGenerationChanged>()) return ResetOutcome::Gone;
  const auto* session = session_error(e);
  if (session && (session->is<SessionReplayFull>() || session->is<SessionQueueFull>()))
    return ResetOutcome::BackPressure;
  if (auto* c = e.connection();
      c && (c->is<ConnectionClosed>() || c->is<ConnectionGenerationChanged>()))
    return ResetOutcome::Gone;
  if (auto* d = e.get<ServiceDaemon>();
      d && (d->error.is<DaemonClosed>() || d->error.is<DaemonGeneration>()))
    return ResetOutcome::Gone;
  if (tunnel_bound && session) {
    if (auto* l = session->get<SessionLink>();
        l && (l->error.is<LinkClosed>() || l->error.is<LinkTransport>()))
      return ResetOutcome::Gone;
    if (session->is<SessionLinkMessage>() || session->is<SessionSchedulerClosed>())
      return ResetOutcome::Gone;
  }
  return ResetOutcome::Failure;
}

// Tries to deliver one RESET within limiter->window. The permit is taken by value so that the
// coroutine holds it to the end, which bounds how many of these run at once. If the RESET cannot
// be delivered in time the whole transport is shut down, since the peer would otherwise go on
// believing the stream is open.
async::Task<void> reset_task(std::shared_ptr<ResetLimiter> limiter, async::Semaphore::Permit permit,
                             std::shared_ptr<ServiceTransport> transport,
                             std::optional<std::uint64_t> generation, Lane lane, std::uint64_t id,
                             std::optional<ServiceMux::FinishCheck> check) {
  auto finished = [&] { return check && counts_as_finished(check->flags->load(), check->kind); };
  const auto deadline = async::Clock::now() + limiter->window;
  Duration delay = 2ms;
  for (;;) {
    // Another task may have given the transport up already, or the FIN exchange may have completed
    // during the last sleep; either way the RESET is moot.
    if (limiter->failed.load() || finished()) co_return;
    auto sent = co_await async::timeout_at(
        deadline, transport->send(generation, lane, id, std::vector<std::uint8_t>{}, FLAG_RESET));
    if (!sent) break;
    if (*sent) co_return;
    // Only a send that carries a generation and uses the tunnel lane may treat a lost link as the
    // end of its stream.
    auto outcome = classify(sent->error(), generation && lane == Lane::Tunnel);
    if (outcome == ResetOutcome::Gone) co_return;
    if (outcome == ResetOutcome::Failure || async::Clock::now() >= deadline) break;
    // Pauses grow 2, 4, 8, 16 and then stay at 32 ms. The last one is cut to what is left of the
    // window.
    co_await async::sleep(std::min<Duration>(delay, deadline - async::Clock::now()));
    delay = std::min<Duration>(delay * 2, 32ms);
  }
  // The stream may have finished while the last attempt was waiting, so check again before taking
  // the transport down.
  if (finished()) co_return;
  // exchange returns the old value, so just the first task to fail calls shutdown().
  if (!limiter->failed.exchange(true)) (void)co_await transport->shutdown();
  (void)permit;
}

async::Task<void> close_task(std::shared_ptr<ServiceTransport> transport) {
  (void)co_await transport->shutdown();
}

// Forgets a stream whose handle or pending open went away: records it, removes it and
// sends the RESET that is owed.
async::Task<void> forget_task(SharedClosed closed, SharedTable streams,
                              std::shared_ptr<ResetLimiter> limiter,
                              std::shared_ptr<ServiceTransport> transport, std::uint64_t id,
                              std::optional<std::uint64_t> generation, ServiceKind kind,
                              std::uint8_t lanes, bool reset,
                              std::optional<ServiceMux::FinishCheck> check) {
  {
    // Recorded before the erase below: on_stream_frame looks in the table first and in this record
    // second, so a frame arriving between the two steps is still recognised.
    auto c = co_await closed->lock();
    c->record(id, lanes);
  }
  {
    auto t = co_await streams->lock();
    t->erase(id);
  }
  if (reset)
    ServiceMux::spawn_task(limiter, transport, generation, reset_lane(kind), id, std::move(check));
}

// Removes the entry without waiting where no runtime can run the clean-up.
void forget_now(const SharedTable& streams, std::uint64_t id) {
  // If the lock is held the entry stays where it is. Nothing is recorded and no RESET is sent on
  // this path.
  if (auto t = streams->try_lock()) (*t)->erase(id);
}

}  // namespace

std::shared_ptr<LaneFins> LaneFins::make(ServiceKind kind) {
  auto fins = std::make_shared<LaneFins>();
  // An expected mask of 0, the value other kinds keep, lets the first FIN on any lane end the
  // stream. Here all three lanes must deliver theirs.
  if (kind == ServiceKind::MuxControl) fins->expected = 0x07;
  return fins;
}

// Puts a stream that has left the table into its final state. With all the flags set, the handle's
// destructor owes no RESET and a RESET task that watches the flags stops. The status goes last, so
// whoever it wakes finds the flags already in place.
void mark_retired(StreamEntry& entry, StreamStatus status) {
  entry.fins->finishing = true;
  entry.fins->sent = 0xff;
  entry.fins->received = 0xff;
  entry.finish->store(LOCAL_DONE | REMOTE_DONE | ABORTED);
  entry.status->send(std::move(status));
}

// ---- ServiceStream

ServiceStream::ServiceStream(Parts p)
    : generation_(p.records.generation),
      transport_(std::move(p.records.transport)),
      streams_(std::move(p.records.streams)),
      closed_(std::move(p.records.closed)),
      limiter_(std::move(p.records.limiter)),
      status_(std::move(p.records.status)),
      finish_(std::move(p.records.finish)),
      fins_(std::move(p.fins)),
      id_(p.records.id),
      receive_(ReceiveState{std::move(p.delivery), status_->subscribe(), false}),
      lane_(primary_lane(p.records.kind)),
      kind_(p.records.kind) {}

// Handles must live in a shared_ptr: recv, send and finish pass shared_from_this() to their
// coroutines, which keeps the stream alive until they complete.
std::shared_ptr<ServiceStream> ServiceStream::make(Parts parts) {
  return std::shared_ptr<ServiceStream>(new ServiceStream(std::move(parts)));
}

// Releases the stream by handing the clean-up to a spawned task, as a destructor cannot wait for
// the locks. The flags from before ABORTED was added decide whether a RESET is owed: a tunnel owes
// one unless both directions are done, so also when half closed; another kind owes one if no flag
// was set.
ServiceStream::~ServiceStream() {
  const auto before = finish_->fetch_or(ABORTED);
  const bool owed = is_tunnel(kind_) ? !counts_as_finished(before, kind_) : (before & 0x07) == 0;
  if (auto* rt = async::Runtime::current()) {
    // The shared flags travel along, so the RESET is called off if the stream turns out finished
    // while the task is still retrying.
    rt->spawn(forget_task(closed_, streams_, limiter_, transport_, id_, generation_, kind_,
                          kind_lanes(kind_), owed, ServiceMux::FinishCheck{finish_, kind_}));
  } else {
    forget_now(streams_, id_);
  }
}

std::optional<ServiceError> ServiceStream::status_error() const {
  auto s = status_->borrow();
  switch (s.kind) {
    case StreamStatus::Open:
      return std::nullopt;
    case StreamStatus::Reset:
      return ServiceError(ServiceReset{std::move(s.reason)});
    case StreamStatus::Failed:
      return ServiceError(ServiceTransportFailed{std::move(s.reason)});
    case StreamStatus::GenerationChanged:
      // An unbound stream has no generation of its own, so the new number stands in for the
      // expected one.
      return ServiceError(
          ServiceGenerationChanged{generation_.value_or(s.generation), s.generation});
  }
  return std::nullopt;
}

async::Task<std::expected<std::optional<StreamDelivery>, ServiceError>> ServiceStream::recv() {
  return recv_on(shared_from_this());
}

async::Task<std::expected<void, ServiceError>> ServiceStream::finish() {
  return finish_on(shared_from_this());
}

async::Task<std::expected<void, ServiceError>> ServiceStream::send(
    Lane lane, std::vector<std::uint8_t> bytes) {
  return send_on(shared_from_this(), lane, std::move(bytes));
}

// Takes a queued delivery without waiting, but yields nothing once the status has moved. That
// keeps a reset or failure ahead of data still in the queue, as the select in recv_on would.
std::optional<StreamDelivery> ServiceStream::take_waiting(ReceiveState& state) {
  if (state.ended || state.status.has_changed() || !state.status.sender_alive()) return {};
  auto queued = state.delivery.try_recv();
  if (!queued) return {};
  return std::move(*queued);
}

// Called when the last delivery is handed to the caller. A tunnel keeps its sending side open; for
// other kinds the peer's end closes both directions, so a later send returns ServiceClosed.
void ServiceStream::note_fin(ServiceStream& self, ReceiveState& state) {
  state.ended = true;
  if (is_tunnel(self.kind_))
    self.finish_->fetch_or(REMOTE_DONE);
  else
    self.finish_->store(LOCAL_DONE | REMOTE_DONE);
}

// An empty result may mean no data, a receive already running, a failed stream or an ended one.
// Only recv() tells these apart.
std::optional<StreamDelivery> ServiceStream::try_recv() {
  auto guard = receive_.try_lock();
  if (!guard || status_error()) return {};
  auto delivery = take_waiting(**guard);
  if (delivery && delivery->fin) note_fin(*this, **guard);
  return delivery;
}

// Order matters here: a failure in the status wins over queued data, then a FIN already seen gives
// an empty result, and only then is the queue read. The lock is held across the wait, so
// concurrent receivers take turns.
async::Task<std::expected<std::optional<StreamDelivery>, ServiceError>> ServiceStream::recv_on(
    std::shared_ptr<ServiceStream> self) {
  using Result = std::expected<std::optional<StreamDelivery>, ServiceError>;
  auto guard = co_await self->receive_.lock();
  auto& state = *guard;
  auto failed = [&](ServiceError e) {
    // With the queue closed, the reader's next try_send fails as closed and it retires the stream
    // without a RESET.
    close_delivery(state.delivery);
    return Result(std::unexpected(std::move(e)));
  };
  if (auto e = self->status_error()) co_return failed(std::move(*e));
  if (state.ended) co_return Result(std::nullopt);
  // A delivery that already waits, with the status as it was, is what the wait below
  // would give first; taking it here spares a flood the select per frame.
  std::optional<StreamDelivery> delivery = take_waiting(state);
  if (!delivery) {
    // Index 0 means the status moved, which the checks further down sort out. Index 1 with an
    // empty value means the queue has ended.
    auto won = co_await async::select(state.status.changed(), state.delivery.recv());
    if (won.index() == 1) delivery = std::move(std::get<1>(won));
  }
  if (delivery) {
    // The final delivery still reaches the caller with its payload; the call after it gets the
    // empty result.
    if (delivery->fin) note_fin(*self, state);
    co_return Result(std::move(delivery));
  }
  // The queue ended, or the status moved.
  if (auto e = self->status_error()) co_return failed(std::move(*e));
  // Finishing a non-tunnel stream locally erases its entry and with it a queue sender, so the
  // queue may end without a FIN delivery. Both done flags without ABORTED mark that as a normal
  // end.
  if ((self->finish_->load() & 0x07) == (LOCAL_DONE | REMOTE_DONE)) co_return Result(std::nullopt);
  co_return std::unexpected(
      ServiceTransportFailed{"service stream delivery ended without FIN or RESET"});
}

// Sends FIN on each lane of the stream, then updates the flags and, unless a tunnel still waits
// for its peer, unregisters the stream. A repeated call after success returns at once.
async::Task<std::expected<void, ServiceError>> ServiceStream::finish_on(
    std::shared_ptr<ServiceStream> self) {
  using Result = std::expected<void, ServiceError>;
  if (auto e = self->status_error()) co_return std::unexpected(std::move(*e));
  if (self->finish_->load() & LOCAL_DONE) co_return Result{};
  // Set before the first FIN so that no new send starts. It stays set if a FIN fails, so
  // afterwards only another finish() makes progress.
  self->fins_->finishing = true;
  const auto lanes = stream_lanes(self->kind_, self->lane_);
  for (Lane lane : lanes) {
    // send_on holds the same lock for all chunks of a payload, so the FIN cannot land in the
    // middle of one.
    auto lock = co_await self->lane_locks_[lane_number(lane)].lock();
    // Lets a finish that failed part way resume. If Interactive went out and Control failed, the
    // next call skips Interactive and starts at Control.
    if (self->fins_->sent.load() & lane_bit(lane)) continue;
    auto sent = co_await self->transport_->send(self->generation_, lane, self->id_,
                                                std::vector<std::uint8_t>{}, FLAG_FIN);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    self->fins_->sent.fetch_or(lane_bit(lane));
  }
  // A reset may have arrived while the FINs were being sent; it is reported instead of success.
  if (auto e = self->status_error()) co_return std::unexpected(std::move(*e));
  const bool tunnel = is_tunnel(self->kind_);
  // For a tunnel this pairs with the fetch_or of REMOTE_DONE in on_stream_frame. Whichever side
  // comes second sees the other's flag and removes the entry.
  const auto before = self->finish_->fetch_or(tunnel ? LOCAL_DONE : LOCAL_DONE | REMOTE_DONE);
  // A tunnel stays registered for the peer's remaining data and its FIN.
  if (tunnel && !(before & REMOTE_DONE)) co_return Result{};
  {
    auto closed = co_await self->closed_->lock();
    closed->record(self->id_, lane_set(lanes));
  }
  {
    auto table = co_await self->streams_->lock();
    table->erase(self->id_);
  }
  co_return Result{};
}

async::Task<std::expected<void, ServiceError>> ServiceStream::send_on(
    std::shared_ptr<ServiceStream> self, Lane lane, std::vector<std::uint8_t> bytes) {
  using Result = std::expected<void, ServiceError>;
  // Taken before the checks, so a send that waited behind a finish or another send judges the
  // state as they left it.
  auto lock = co_await self->lane_locks_[lane_number(lane)].lock();
  if (auto e = self->status_error()) co_return std::unexpected(std::move(*e));
  const auto flags = self->finish_->load();
  // A tunnel may go on sending after the peer's FIN; for the other kinds any flag at all ends
  // sending.
  const bool done = is_tunnel(self->kind_) ? (flags & (LOCAL_DONE | ABORTED)) != 0 : flags != 0;
  if (self->fins_->finishing.load() || done) co_return std::unexpected(ServiceClosed{});
  // A line packet is one frame; anything longer goes as several.
  std::size_t at = 0;
  // The body runs at least once, so an empty payload still sends one empty frame. A payload of 2 *
  // MAX_FRAME_PAYLOAD + 1 bytes goes as two full frames and one of a single byte.
  do {
    const std::size_t n = std::min(bytes.size() - at, MAX_FRAME_PAYLOAD);
    std::vector<std::uint8_t> chunk;
    if (at == 0 && n == bytes.size()) {
      // A payload that fits one frame is moved, not copied. That leaves bytes empty, so the loop
      // condition ends after this pass.
      chunk = std::move(bytes);
    } else {
      chunk.assign(bytes.begin() + at, bytes.begin() + at + n);
    }
    at += n;
    auto sent =
        co_await self->transport_->send(self->generation_, lane, self->id_, std::move(chunk), 0);
    // Chunks sent before the failure are not taken back, so the peer may hold part of the payload.
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  } while (at < bytes.size());
  co_return Result{};
}

// ---- the reader

namespace {

// What the reader coroutine owns. It shares the table, the records and the limiter with the
// ServiceMux but holds no pointer to the multiplexer itself, so it does not keep it alive.
struct Reader {
  std::shared_ptr<ServiceTransport> transport;
  SharedTable streams;
  SharedClosed closed;
  std::shared_ptr<ResetLimiter> limiter;
  async::mpsc::Sender<IncomingStream> incoming;
  async::watch::Sender<std::optional<std::string>> stop_text;
  async::watch::Receiver<std::uint64_t> generation;
  async::watch::Receiver<bool> stop;
  std::shared_ptr<ByteBudgets> budgets;
  // The low bit that ids opened by the peer must have; ids opened on this side have the other one.
  std::uint8_t parity = 0;
};

// Why the reader stops; no text: the default one.
struct Stop {
  std::optional<std::string> text;
};

// Passes no finish check: the reader has already dropped or refused the stream, so no flag should
// call the RESET off.
void send_reset(Reader& r, std::optional<std::uint64_t> generation, Lane lane, std::uint64_t id) {
  ServiceMux::spawn_task(r.limiter, r.transport, generation, lane, id, std::nullopt);
}

// Ends a stream locally and returns whether it was registered. It sends nothing to the peer;
// callers add send_reset where the peer does not know yet.
async::Task<bool> reset_stream(Reader& r, std::uint64_t id, Lane lane, std::string reason) {
  std::optional<StreamEntry> entry;
  {
    auto t = co_await r.streams->lock();
    if (auto it = t->find(id); it != t->end()) {
      entry = std::move(it->second);
      t->erase(it);
    }
  }
  std::uint8_t lanes = lane_bit(lane);
  // The offending frame's lane is added to the kind's own lanes, so that more frames already on
  // their way there are ignored too.
  if (entry)
    lanes =
        entry->kind == ServiceKind::MuxControl ? 0x07 : kind_lanes(entry->kind) | lane_bit(lane);
  {
    auto c = co_await r.closed->lock();
    c->record(id, lanes);
  }
  if (!entry) co_return false;
  mark_retired(*entry, StreamStatus{StreamStatus::Reset, std::move(reason)});
  co_return true;
}

// Erasing before recording works here because this runs on the reader, which is also the one that
// looks frames up: no frame is examined between the two steps.
async::Task<void> retire(Reader& r, std::uint64_t id, std::uint8_t lanes) {
  {
    auto t = co_await r.streams->lock();
    t->erase(id);
  }
  auto c = co_await r.closed->lock();
  c->record(id, lanes);
}

// Ends the tunnels bound to another generation; other kinds carry on. Nothing goes into the closed
// record, because on_stream_frame drops tunnel frames of an old generation by comparing numbers.
async::Task<void> on_generation(Reader& r, std::uint64_t g) {
  std::vector<StreamEntry> passed;
  {
    auto t = co_await r.streams->lock();
    for (auto it = t->begin(); it != t->end();) {
      if (it->second.kind == ServiceKind::TcpTunnel && it->second.generation != g) {
        passed.push_back(std::move(it->second));
        it = t->erase(it);
      } else {
        ++it;
      }
    }
  }
  // Done after the table lock is released, so woken receivers do not run into it.
  for (auto& e : passed) mark_retired(e, StreamStatus{StreamStatus::GenerationChanged, {}, g});
}

std::uint8_t refused_lanes(ServiceKind kind, Lane lane) {
  return kind == ServiceKind::MuxControl ? 0x07 : kind_lanes(kind) | lane_bit(lane);
}

// Handles a peer's OPEN. A returned Stop ends the reader and with it all streams, and is kept for
// breaches of the protocol. Running out of room refuses just this one stream with a RESET.
async::Task<std::optional<Stop>> on_open(Reader& r, InboundFrame& f) {
  if ((f.flags & (FLAG_FIN | FLAG_RESET)) || (f.stream_id & 1) != r.parity)
    co_return Stop{fmt::format("invalid peer stream id {}", f.stream_id)};
  auto control = mux_wire::parse_service_control(
      std::string_view(reinterpret_cast<const char*>(f.payload.data()), f.payload.size()));
  auto* open = control ? std::get_if<ServiceControl::Open>(&control->value) : nullptr;
  if (!open) co_return Stop{"invalid service open frame"};
  const ServiceKind kind = open->service;
  std::optional<std::uint64_t> binding;
  if (is_tunnel(kind)) {
    if (f.lane != Lane::Tunnel) co_return Stop{"service open frame used an invalid lane"};
    // An OPEN left over from an earlier generation is dropped without an answer, as its link is no
    // longer the current one.
    if (f.generation != r.generation.borrow()) co_return std::nullopt;
    binding = f.generation;
  } else if (f.lane == Lane::Tunnel) {
    co_return Stop{"service open frame used an invalid lane"};
  }
  {
    auto c = co_await r.closed->lock();
    if (c->remembered(f.stream_id))
      co_return Stop{fmt::format("closed stream {} was opened again", f.stream_id)};
  }
  auto [tx, rx] = async::mpsc::channel<StreamDelivery>(STREAM_DELIVERY_QUEUE);
  auto status = new_status();
  auto finish = std::make_shared<FinishFlags>(0);
  auto fins = LaneFins::make(kind);
  bool full = false;
  {
    auto t = co_await r.streams->lock();
    full = t->size() >= MAX_SERVICE_STREAMS;
    if (!full) {
      auto [it, fresh] =
          t->insert_or_assign(f.stream_id, StreamEntry{binding, tx, status, finish, fins, kind});
      if (!fresh) co_return Stop{stream_opened_twice_text(f.stream_id)};
    }
  }
  if (full) {
    {
      auto c = co_await r.closed->lock();
      // The peer may have sent data right behind its OPEN. The record lets those frames be ignored
      // instead of stopping the reader.
      c->record(f.stream_id, refused_lanes(kind, f.lane));
    }
    send_reset(r, binding, reset_lane(kind), f.stream_id);
    co_return std::nullopt;
  }
  auto handle = ServiceStream::make(
      {{binding, r.transport, r.streams, r.closed, r.limiter, status, finish, f.stream_id, kind},
       fins,
       std::move(rx)});
  // Uses try_send because waiting for a slow acceptor would hold up the frames of every other
  // stream.
  auto queued = r.incoming.try_send(IncomingStream{handle, std::move(open->metadata), kind});
  if (queued) co_return std::nullopt;
  if (queued.error().kind == async::SendError<IncomingStream>::closed) {
    // The multiplexer is gone; the handle's release does the rest.
    co_return Stop{};
  }
  {
    auto c = co_await r.closed->lock();
    c->record(f.stream_id, refused_lanes(kind, f.lane));
  }
  std::optional<StreamEntry> entry;
  {
    auto t = co_await r.streams->lock();
    if (auto it = t->find(f.stream_id); it != t->end()) {
      entry = std::move(it->second);
      t->erase(it);
    }
  }
  // This also sets the done flags, so when the refused handle is released its destructor owes no
  // RESET and the one sent below stands alone.
  if (entry)
    mark_retired(*entry, StreamStatus{StreamStatus::Reset, "too many pending service streams"});
  send_reset(r, binding, reset_lane(kind), f.stream_id);
  co_return std::nullopt;
}

// Routes one frame without OPEN to its stream. The checks run from unknown stream through lane and
// generation, repeated FIN, RESET and byte budget to the queue. Most trouble costs only the one
// stream; an unexplained id or a tunnel frame of the wrong generation stops the reader.
async::Task<std::optional<Stop>> on_stream_frame(Reader& r, InboundFrame& f) {
  std::optional<StreamEntry> entry;
  {
    auto t = co_await r.streams->lock();
    // Copied, so the table lock is not held over the awaits below. The pointers in the copy still
    // lead to the shared flags and status.
    if (auto it = t->find(f.stream_id); it != t->end()) entry = it->second;
  }
  const std::uint8_t bit = lane_bit(f.lane);
  if (!entry) {
    // A FIN or RESET for an id no longer in the table is harmless news about a stream already
    // gone. Data is ignored only if the closed record covers its lane.
    if (f.flags & (FLAG_FIN | FLAG_RESET)) co_return std::nullopt;
    {
      auto c = co_await r.closed->lock();
      if (c->lanes(f.stream_id) & bit) co_return std::nullopt;
    }
    if (f.lane == Lane::Tunnel && f.generation != r.generation.borrow()) co_return std::nullopt;
    co_return Stop{fmt::format("frame for unknown stream {}", f.stream_id)};
  }
  const auto id = f.stream_id;
  if (entry->kind == ServiceKind::MuxControl && f.lane == Lane::Tunnel) {
    co_await reset_stream(r, id, f.lane, "mux-control frame used the tunnel lane");
    send_reset(r, entry->generation, Lane::Tunnel, id);
    co_return std::nullopt;
  }
  if (is_tunnel(entry->kind) &&
      (f.lane != Lane::Tunnel || !entry->generation || *entry->generation != f.generation))
    co_return Stop{"tunnel stream frame crossed its generation boundary"};
  if (entry->fins->received.load() & bit) {
    // A second bare FIN on a lane is tolerated; other frames after the FIN reset the stream.
    if ((f.flags & FLAG_FIN) && !(f.flags & FLAG_RESET) && f.payload.empty())
      co_return std::nullopt;
    co_await reset_stream(r, id, f.lane, "peer sent a frame after FIN on the same lane");
    send_reset(r, entry->generation, f.lane, id);
    co_return std::nullopt;
  }
  if (f.flags & FLAG_RESET) {
    co_await reset_stream(r, id, f.lane, "remote peer reset the stream");
    co_return std::nullopt;
  }
  bool finished = false;
  if (f.flags & FLAG_FIN) {
    // fetch_or returns the old bits, hence the extra OR. With expected 0x07, bits of 0x03 leave
    // the stream open and 0x07 finishes it.
    const auto received = entry->fins->received.fetch_or(bit) | bit;
    const auto expected = entry->fins->expected.load();
    finished = expected == 0 || (received & expected) == expected;
    // An early FIN without data has nothing to deliver. One with a payload goes on as ordinary
    // data, with its fin field false.
    if (!finished && f.payload.empty()) co_return std::nullopt;
  }
  // Keeps the cast to 32 bits in the charge below from cutting the length short.
  if (f.payload.size() > UINT32_MAX) {
    co_await reset_stream(r, id, f.lane,
                          "incoming frame length exceeded the stream budget representation");
    co_return std::nullopt;
  }
  // Small and empty frames are charged MIN_DELIVERY_CHARGE, so even they use up budget while they
  // wait in the queue.
  auto charges = r.budgets->try_charge(
      f.lane, static_cast<std::uint32_t>(std::max(f.payload.size(), MIN_DELIVERY_CHARGE)));
  if (!charges) {
    co_await reset_stream(r, id, f.lane, "incoming stream byte budget was exhausted");
    send_reset(r, entry->generation, f.lane, id);
    co_return std::nullopt;
  }
  // The flag is set before the delivery is queued, and the old value tells the end of this
  // function whether the local side had finished.
  const auto before = finished ? entry->finish->fetch_or(REMOTE_DONE) : entry->finish->load();
  auto queued = entry->delivery.try_send(
      StreamDelivery{std::move(*charges), std::move(f.payload), f.sequence, f.lane, finished});
  const std::uint8_t retired_lanes = entry->kind == ServiceKind::MuxControl ? 0x07 : bit;
  if (!queued) {
    // A full queue means the receiver is too slow, and the peer is told. A closed one means the
    // receiver has stopped reading, so the stream is retired quietly.
    if (queued.error().kind == async::SendError<StreamDelivery>::full) {
      co_await reset_stream(r, id, f.lane, "incoming stream delivery queue was full");
      send_reset(r, entry->generation, f.lane, id);
    } else {
      co_await retire(r, id, retired_lanes);
    }
    co_return std::nullopt;
  }
  // A finished stream leaves the table unless it is a tunnel whose local side is still open;
  // finish_on removes that one later.
  if (finished && !(is_tunnel(entry->kind) && !(before & LOCAL_DONE)))
    co_await retire(r, id, retired_lanes);
  co_return std::nullopt;
}

// Loops until a stop request, the end of the generation watch, a transport error or close, or a
// Stop from a handler. Then it fails whatever streams remain with the same text that later opens
// will get.
async::Task<void> read_loop(Reader r) {
  std::optional<std::string> text;
  for (;;) {
    auto won =
        co_await async::select(r.stop.changed(), r.generation.changed(), r.transport->recv());
    if (won.index() == 0) break;
    if (won.index() == 1) {
      if (!std::get<1>(won)) break;
      co_await on_generation(r, r.generation.borrow());
      continue;
    }
    auto& got = std::get<2>(won);
    if (!got) {
      text = got.error().text();
      break;
    }
    if (!*got) {
      text = "remote session closed";
      break;
    }
    auto& frame = **got;
    // Not a conditional over two awaits: g++ 12 destroys its result too early.
    std::optional<Stop> stop;
    if (frame.flags & FLAG_OPEN) {
      stop = co_await on_open(r, frame);
    } else {
      stop = co_await on_stream_frame(r, frame);
    }
    if (stop) {
      text = std::move(stop->text);
      break;
    }
  }
  const std::string final = text.value_or("service multiplexer reader stopped");
  // Published before the table is emptied. open() checks this text under the table lock, so a
  // racing open either sees it or has its entry swept up by the swap below.
  r.stop_text.send(final);
  StreamTable all;
  {
    auto t = co_await r.streams->lock();
    all.swap(*t);
  }
  for (auto& [id, entry] : all) mark_retired(entry, StreamStatus{StreamStatus::Failed, final});
}

// The guard of an open between its registration and its OPEN frame: dropped armed (the
// caller gave up), it cancels the open.
class PendingOpen {
 public:
  explicit PendingOpen(ServiceMux::ArmedOpen open) : open_(std::move(open)) {}
  PendingOpen(const PendingOpen&) = delete;
  PendingOpen& operator=(const PendingOpen&) = delete;
  ~PendingOpen() {
    // Disarmed guards do nothing. An armed one owes a RESET regardless of progress, since the OPEN
    // may already have gone out.
    if (!open_) return;
    auto& o = *open_;
    o.status->send(StreamStatus{StreamStatus::Reset, "service open was cancelled"});
    if (auto* rt = async::Runtime::current()) {
      rt->spawn(forget_task(o.closed, o.streams, o.limiter, o.transport, o.id, o.generation, o.kind,
                            cancelled_open_lanes(o.kind), true, std::nullopt));
    } else {
      forget_now(o.streams, o.id);
    }
  }
  // Call at most once; the optional must still hold the open.
  ServiceMux::ArmedOpen disarm() {
    auto o = std::move(*open_);
    open_.reset();
    return o;
  }

 private:
  std::optional<ServiceMux::ArmedOpen> open_;
};

}  // namespace

// ---- ServiceMux

std::shared_ptr<ServiceMux> ServiceMux::start(std::shared_ptr<ServiceTransport> transport,
                                              std::uint8_t role) {
  std::shared_ptr<ServiceMux> m(new ServiceMux());
  m->transport_ = transport;
  m->streams_ = std::make_shared<async::Mutex<StreamTable>>();
  m->closed_ = std::make_shared<async::Mutex<ClosedStreams>>();
  m->limiter_ = std::make_shared<ResetLimiter>();
  auto [in_tx, in_rx] = async::mpsc::channel<IncomingStream>(MAX_INCOMING_STREAMS);
  m->incoming_ = std::move(in_rx);
  auto [text_tx, text_rx] = async::watch::channel<std::optional<std::string>>(std::nullopt);
  m->stop_text_ = std::move(text_rx);
  m->budgets_ = std::make_shared<ByteBudgets>();
  m->generation_ = transport->watch_state();
  auto [stop_tx, stop_rx] = async::watch::channel<bool>(false);
  m->stop_ = std::move(stop_tx);
  // Role 0 opens ids 1, 3, 5 and expects even ids from the peer; role 1 opens 2, 4, 6 and expects
  // odd ones. This is why the reader's parity is role & 1.
  m->next_id_ = 1 + std::uint64_t(role);
  Reader r{transport,
           m->streams_,
           m->closed_,
           m->limiter_,
           std::move(in_tx),
           std::move(text_tx),
           transport->watch_state(),
           std::move(stop_rx),
           m->budgets_,
           std::uint8_t(role & 1)};
  // Spawned last, when the state it shares with the multiplexer has been set up.
  m->reader_ = async::spawn(read_loop(std::move(r)));
  return m;
}

ServiceMux::~ServiceMux() = default;

// Asks the reader to stop and waits for it. The handle is swapped out under the mutex, so only one
// caller joins; a second returns without waiting.
async::Task<void> ServiceMux::shutdown() {
  stop_.send(true);
  std::optional<async::JoinHandle<void>> reader;
  {
    std::lock_guard lock(reader_mu_);
    reader.swap(reader_);
  }
  if (reader) (void)co_await reader->join();
}

// Starts a RESET in the background without blocking. When no permit is left, RESETs are piling up
// faster than they go out, and the transport is closed instead, once.
void ServiceMux::spawn_task(std::shared_ptr<ResetLimiter> limiter,
                            std::shared_ptr<ServiceTransport> transport,
                            std::optional<std::uint64_t> generation, Lane lane, std::uint64_t id,
                            std::optional<FinishCheck> check) {
  if (limiter->failed.load()) return;
  if (auto permit = limiter->permits.try_acquire()) {
    async::spawn(reset_task(limiter, std::move(*permit), std::move(transport), generation, lane, id,
                            std::move(check)));
    return;
  }
  if (!limiter->failed.exchange(true)) async::spawn(close_task(std::move(transport)));
}

// Undoes an open whose OPEN frame could not be sent. The RESET uses open_lane, the same lane as
// the OPEN itself.
async::Task<void> ServiceMux::abort_open(ArmedOpen open, std::string reason) {
  open.finish->store(LOCAL_DONE | REMOTE_DONE | ABORTED);
  open.status->send(StreamStatus{StreamStatus::Reset, std::move(reason)});
  {
    auto c = co_await open.closed->lock();
    c->record(open.id, cancelled_open_lanes(open.kind));
  }
  {
    auto t = co_await open.streams->lock();
    t->erase(open.id);
  }
  spawn_task(open.limiter, open.transport, open.generation, open_lane(open.kind), open.id,
             std::nullopt);
}

async::Task<std::expected<std::shared_ptr<ServiceStream>, ServiceError>> ServiceMux::open(
    ServiceKind kind, std::map<std::string, std::string> metadata) {
  std::uint64_t id = next_id_.load();
  do {
    // The largest id that passes is UINT64_MAX - 2, and adding 2 gives exactly UINT64_MAX without
    // wrapping. Steps of 2 keep the parity of this side.
    if (id >= UINT64_MAX - 1) co_return std::unexpected(ServiceStreamIdsExhausted{});
  } while (!next_id_.compare_exchange_weak(id, id + 2));
  auto [tx, rx] = async::mpsc::channel<StreamDelivery>(STREAM_DELIVERY_QUEUE);
  auto status = new_status();
  auto finish = std::make_shared<FinishFlags>(0);
  auto fins = LaneFins::make(kind);
  std::optional<std::uint64_t> binding;
  if (is_tunnel(kind)) binding = generation_.borrow();
  {
    auto t = co_await streams_->lock();
    if (auto text = stop_text_.borrow())
      co_return std::unexpected(ServiceTransportFailed{std::move(*text)});
    if (t->size() >= MAX_SERVICE_STREAMS) co_return std::unexpected(ServiceTooManyStreams{});
    // Registered before the OPEN is sent, so that a quick answer from the peer already finds its
    // stream.
    t->insert_or_assign(id, StreamEntry{binding, std::move(tx), status, finish, fins, kind});
  }
  // From here to disarm() a caller that drops this coroutine triggers the guard, which removes the
  // entry and sends the RESET.
  PendingOpen pending(
      ArmedOpen{binding, transport_, streams_, closed_, limiter_, status, finish, id, kind});
  std::string json;
  json.reserve(128);
  ServiceControl{ServiceControl::Open{kind, std::move(metadata)}}.to_json(json);
  auto sent = co_await transport_->send(
      binding, open_lane(kind), id, std::vector<std::uint8_t>(json.begin(), json.end()), FLAG_OPEN);
  // The send has returned, so responsibility moves on: to abort_open on failure, or to the new
  // handle on success.
  auto armed = pending.disarm();
  if (!sent) {
    co_await abort_open(std::move(armed), "service open failed before completion");
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return ServiceStream::make({std::move(armed), fins, std::move(rx)});
}

}  // namespace korvik::mux
