/*
 * Keeps one multiplexed session alive over a replaceable set of encrypted links. connect builds
 * the first set; reconnect_attempt builds later ones under a new generation, replays
 * unacknowledged frames and swaps the session inside the shared ConnectionInner. Senders, the
 * receiver and the heartbeat report a dead generation to reconnect_on, where one lock lets the
 * first caller repair it and the others find it repaired. Shutdown raises closing first and then
 * signals a watch channel, which cuts a running reconnect short.
 */
#include "mux/connection.h"

#include <algorithm>
#include <deque>

#include "mux/link_handshake.h"
#include "platform/crypto/random.h"

namespace korvik::mux {

using namespace std::chrono_literals;
using Clock = async::Clock;
using ShutdownRx = async::watch::Receiver<ShutdownState>;
using Parked = std::expected<InboundFrame, ConnectionError>;

// State that the handles of one connection share with its background tasks. The std mutexes are
// never held across a co_await, since a task may resume on another thread.
struct ConnectionInner {
  ConnectOptions options;
  async::RwLock<std::shared_ptr<TransportProvider>> transport;
  // Replaced under its own write lock and that of `transport`, which is taken first. Readers copy
  // the pointer and let go, so a slow send never holds up the swap.
  async::RwLock<std::shared_ptr<MuxSession>> session;
  // The handle in force, copied out of `session` whenever it changes, for
  // readers outside the runtime: they must never wait on an async holder.
  mutable std::mutex published_mu;
  std::shared_ptr<MuxSession> published;
  // Carries the generation in force. It is sent after `session` and `published` are set, so a
  // woken watcher finds the new handle.
  async::watch::Sender<std::uint64_t> generation_tx;
  // Held through a whole reconnect and through the closing of the session at shutdown, so the two
  // never overlap.
  async::Mutex<> reconnect_lock;
  async::watch::Sender<ShutdownState> shutdown_tx;
  std::shared_ptr<TransportFactory> transport_factory;
  mutable std::mutex status_mu;
  ConnectionStatus status;
  // The next number to hand out. connect uses 0, and a failed attempt that has drawn its number
  // uses it up: after two such failures the third attempt runs as 3.
  std::atomic<std::uint64_t> next_generation{1};
  crypto::Bytes32 daemon_key{};
  // One per lane, indexed by lane_number. A sender keeps its lane's lock through a reconnect, so
  // frames of one lane keep their order.
  std::array<async::Mutex<>, 4> lane_send_locks;
  async::Mutex<> aux_lock;
  async::Mutex<> shutdown_lock;
  std::mutex pending_mu;
  // A frame or error that the heartbeat read while looking for a sign of life, kept for the next
  // recv. It is set and taken only under receive_lock, and take_one reads nothing while it is
  // full, so it is never overwritten.
  std::optional<Parked> pending_receive;
  std::mutex activity_mu;
  Clock::time_point last_activity;
  // Raised whenever last_activity moves, for the heartbeat's answer wait.
  async::Notify activity;
  async::Mutex<> receive_lock;
  // Set by the first shutdown and never cleared. It is tested again after long waits, since
  // shutdown may have begun meanwhile.
  std::atomic<bool> closing{false};
  // Heartbeat answers owed to the daemon, each with the generation it is
  // bound to, if any. A task of their own sends them: the room they may need
  // on the control lane comes from acknowledgements that only the receive
  // side reads, so the receive side must never wait to send one itself.
  std::mutex answers_mu;
  std::deque<std::optional<std::uint64_t>> answers;
  // True while a send_answers task runs or is about to start. It changes only under answers_mu,
  // which keeps that task single.
  bool answering = false;
  // Why an unbound answer could not be sent, for the next receive to report.
  std::optional<ConnectionError> answer_failure;

  // `session` is declared before `published`, so it is initialised first and copies `s` before the
  // move empties it. Swapping the declarations would leave `session` null.
  ConnectionInner(std::shared_ptr<TransportProvider> t, std::shared_ptr<MuxSession> s)
      : transport(std::move(t)), session(s), published(std::move(s)) {}

  // 0 follows a successful reconnect, 1 marks one in progress, 2 one that failed, and 3 shutdown.
  // Once closing is raised only 3 gets through, so a reconnect that ends late cannot overwrite it.
  void set_state(std::uint8_t state) {
    std::lock_guard lock(status_mu);
    if (state == 3 || !closing.load()) status.state = state;
  }
  Clock::time_point activity_time() {
    std::lock_guard lock(activity_mu);
    return last_activity;
  }
  // The time moves before the waiters wake, so a woken one already finds the new value.
  void touch(bool notify = true) {
    {
      std::lock_guard lock(activity_mu);
      last_activity = Clock::now();
    }
    if (notify) activity.notify_waiters();
  }
  bool has_pending() {
    std::lock_guard lock(pending_mu);
    return pending_receive.has_value();
  }
};

namespace {

bool link_kind(const LinkError& e) { return e.is<LinkClosed>() || e.is<LinkTransport>(); }

// Decides whether a failed send or recv leads to a reconnect or goes back to the caller as an
// error.
bool session_link_failure(const MuxSessionError& e) {
  if (auto* l = e.get<SessionLink>()) return link_kind(l->error);
  return e.is<SessionLinkMessage>() || e.is<SessionSchedulerClosed>();
}

// Tells run_reconnect whether another attempt makes sense. A broken link, a handshake cut short
// and a timed-out attempt qualify. Other errors end the loop at once, ConnectionProtocol among
// them, so inconsistent resume cursors are not tried again.
bool retryable(const ConnectionError& e) {
  if (auto* p = e.get<ConnectionProvider>()) {
    auto* l = p->error.get<TransportLink>();
    return l && link_kind(l->error);
  }
  if (auto* c = e.get<ConnectionCrypto>()) {
    if (auto* l = c->error.get<HandshakeLinkError>()) return link_kind(l->error);
    return c->error.is<HandshakeUnexpectedEof>() || c->error.is<HandshakeTimeout>();
  }
  if (auto* l = e.get<ConnectionLink>()) return link_kind(l->error);
  if (auto* s = e.get<ConnectionSession>()) return session_link_failure(s->error);
  return e.is<ConnectionReconnectAttemptTimedOut>();
}

// Ends on the next change, and also when the sender is gone, since the result is dropped. Callers
// subscribe before they test closing; the other way round, a shutdown between the two steps would
// go unseen.
async::Task<void> shutdown_signal(ShutdownRx& rx) { (void)co_await rx.changed(); }

struct EstablishedLink {
  std::vector<Lane> lanes;
  std::shared_ptr<NoiseLink> link;
  LaneMap resume;
};

// Opens one link in three steps: raw transport, client handshake, then the daemon's ready message
// with its resume cursors. The last two get the full attempt time-out each, so with 10 s they may
// take 20 s together unless the caller sets a tighter limit.
async::Task<std::expected<EstablishedLink, ConnectionError>> establish_physical_link(
    std::vector<Lane> lanes, LinkAuth auth, std::uint64_t generation, ConnectionAttemptId attempt,
    std::optional<crypto::Bytes32> pin, std::shared_ptr<TransportProvider> transport,
    const ConnectOptions& options, LaneMap resume) {
  auto raw = co_await transport->open(generation, lanes.front());
  if (!raw) co_return std::unexpected(ConnectionProvider{raw.error()});
  ClientHandshake in;
  in.prelude.auth = auth;
  if (auth == LinkAuth::Invitation) in.prelude.invitation_id = options.invitation_id;
  in.prelude.session = options.session_id;
  in.prelude.lane = lanes.front();
  in.prelude.lanes = lanes;
  in.prelude.generation = generation;
  in.prelude.connection_attempt = attempt;
  in.device_name = options.device_name;
  in.resume = std::move(resume);
  in.private_key = options.identity.private_key;
  if (auth == LinkAuth::Invitation) in.psk = options.invitation_secret;
  in.pinned_daemon_key = pin;
  in.timeout = options.config.attempt_timeout;
  auto secured = co_await client_handshake(std::move(*raw), std::move(in));
  if (!secured) co_return std::unexpected(ConnectionCrypto{secured.error()});
  auto ready = co_await async::timeout(options.config.attempt_timeout,
                                       read_link_ready(**secured, options.session_id, generation));
  if (!ready) {
    co_return std::unexpected(ConnectionCrypto{HandshakeTimeout{options.config.attempt_timeout}});
  }
  if (!*ready) co_return std::unexpected(ready->error());
  co_return EstablishedLink{std::move(lanes), std::move(*secured), std::move(**ready)};
}

// A one-shot publisher of the final shutdown state; dropped unpublished, it
// reports the stopped task.
struct Publisher {
  std::shared_ptr<ConnectionInner> inner;
  bool published = false;
  void publish(ShutdownState s) {
    published = true;
    inner->shutdown_tx.send(std::move(s));
  }
  ~Publisher() {
    if (!published && inner)
      inner->shutdown_tx.send({ShutdownState::Failed, std::make_shared<const std::string>(
                                                          "connection shutdown task stopped")});
  }
};

// Closes a session and a transport together, for at most 2 s.
async::Task<std::expected<void, ConnectionError>> close_pair(
    std::shared_ptr<MuxSession> session, std::shared_ptr<TransportProvider> transport) {
  // Both closes start as tasks of their own, so a session that is slow to close does not hold back
  // the transport.
  auto s = async::spawn([session]() -> async::Task<std::expected<void, MuxSessionError>> {
    return session->close();
  });
  async::JoinHandle<std::expected<void, TransportError>> t;
  if (transport)
    t = async::spawn([transport]() -> async::Task<std::expected<void, TransportError>> {
      return transport->close();
    });
  // Waits for both tasks before it reports; if both closes failed, the session's error wins. It
  // borrows s and t from this frame, which stays alive because the wait happens right here.
  auto both = [&]() -> async::Task<std::expected<void, ConnectionError>> {
    auto sr = co_await s.join();
    std::expected<void, TransportError> tr;
    if (t) {
      auto joined = co_await t.join();
      if (joined) tr = *joined;
    }
    if (sr && !*sr) co_return std::unexpected(ConnectionSession{sr->error()});
    if (!tr) co_return std::unexpected(ConnectionProvider{tr.error()});
    co_return std::expected<void, ConnectionError>{};
  };
  // The time-out ends only the wait, so the two tasks are aborted separately.
  auto r = co_await async::timeout(2s, both());
  if (!r) {
    s.abort();
    if (t) t.abort();
    co_return std::unexpected(ConnectionShutdownTimedOut{});
  }
  co_return *r;
}

// Spares the caller the 2 s that close_pair may take. With a null transport only the session is
// closed.
void close_in_background(std::shared_ptr<MuxSession> session,
                         std::shared_ptr<TransportProvider> transport) {
  if (!session) return;
  async::spawn([session, transport]() -> async::Task<void> {
    (void)co_await close_pair(session, transport);
  });
}

// Releases the read lock on return, so the caller can use the session for long without blocking
// its replacement. The copy may be superseded at any time, which send and recv report as
// SessionStaleGeneration.
async::Task<std::shared_ptr<MuxSession>> current_session(ConnectionInner& inner) {
  auto guard = co_await inner.session.read();
  co_return *guard;
}

// Prepares the next generation beside the old one and installs it in one step. Until
// install_generation it edits a copy of the session state, so an attempt that fails or times out
// leaves the old replay for the next attempt.
async::Task<std::expected<void, ConnectionError>> reconnect_attempt(
    std::shared_ptr<ConnectionInner> inner, std::shared_ptr<TransportProvider> provider) {
  using Result = std::expected<void, ConnectionError>;
  if (inner->closing) co_return std::unexpected(ConnectionClosed{});
  auto old = co_await current_session(*inner);
  std::uint64_t generation = inner->next_generation.load();
  for (;;) {
    if (generation == UINT64_MAX) co_return std::unexpected(ConnectionGenerationExhausted{});
    // A failed exchange reloads `generation`, so the limit is tested again before each try and the
    // counter cannot wrap.
    if (inner->next_generation.compare_exchange_weak(generation, generation + 1)) break;
  }
  auto set = co_await establish_link_set(provider, inner->options, generation,
                                         old->resume_cursors(), inner->daemon_key);
  if (!set) co_return std::unexpected(set.error());
  if (inner->closing) co_return std::unexpected(ConnectionClosed{});

  auto core = old->core();
  // Keeps senders out until the install, into which the guard is moved. Otherwise a frame recorded
  // after the copy below would be missing from the replay.
  auto exclusive = co_await core->gate.write();
  SessionState next;
  {
    std::lock_guard lock(core->mu);
    // `old` was read before the links were set up, so the state is used only if it still belongs
    // to that generation.
    if (core->state.generation != old->generation())
      co_return std::unexpected(
          ConnectionGenerationChanged{old->generation(), core->state.generation});
    next = core->state;
  }
  next.generation = generation;
  std::vector<std::pair<Lane, LinkFrame>> resend;
  for (Lane lane : {Lane::Interactive, Lane::Control, Lane::Tunnel, Lane::Bulk}) {
    // The tunnel lane is not replayed. It starts afresh, and send_frame_on tells its senders that
    // the generation changed.
    if (lane == Lane::Tunnel) {
      next.reset_lane(lane);
      continue;
    }
    // A lane missing from the daemon's report counts as cursor 0. The cursor is acknowledged
    // before the replay is read, so that frames it confirms need not go out again.
    auto cursor = set->resume.contains(lane) ? set->resume.at(lane) : 0;
    if (auto acked = acknowledge(next, lane, cursor); !acked)
      co_return std::unexpected(ConnectionSession{acked.error()});
    auto& ls = next.lane(lane);
    // The new stamps change each frame, so it is encoded again and its length taken from the fresh
    // bytes. Two frames of 120 and 80 bytes give a sum of 200.
    ls.replay_bytes = 0;
    for (auto& entry : ls.replay) {
      entry.frame.generation = generation;
      entry.frame.acknowledgement = next.last_received[lane_number(lane)];
      entry.frame.flags |= FLAG_REPLAY;
      auto bytes = entry.frame.encode();
      if (!bytes) co_return std::unexpected(ConnectionSession{SessionFrame{bytes.error()}});
      entry.length = bytes->size();
      ls.replay_bytes += entry.length;
      resend.emplace_back(lane, std::move(*bytes));
    }
  }
  // The replay goes out on the new handle while the gate is still held, ahead of new frames.
  auto handle = MuxSession::with_links(core, set->links, generation);
  for (auto& [lane, bytes] : resend) {
    auto sent = co_await handle->send_on_lane(lane, std::move(bytes));
    if (!sent) co_return std::unexpected(ConnectionSession{sent.error()});
  }
  // Both locks are won before the install. Nothing is awaited after that, so the attempt's
  // time-out cannot strike between installing the generation and publishing its handle.
  auto transport_guard = co_await inner->transport.write();
  auto session_guard = co_await inner->session.write();
  auto installed = MuxSession::install_generation(old->generation(), std::move(next), handle,
                                                  std::move(exclusive), nullptr);
  if (!installed) co_return std::unexpected(ConnectionSession{installed.error()});
  *session_guard = *installed;
  {
    std::lock_guard lock(inner->published_mu);
    inner->published = *installed;
  }
  // Stays null when the transport was kept, so the background close then ends only the old
  // session.
  std::shared_ptr<TransportProvider> superseded;
  if (*transport_guard != provider) {
    superseded = *transport_guard;
    *transport_guard = provider;
  }
  {
    std::lock_guard lock(inner->status_mu);
    inner->status.generation = generation;
  }
  inner->generation_tx.send(generation);
  inner->touch();
  close_in_background(old, superseded);
  co_return Result{};
}

// A daemon that keeps probing while it acknowledges nothing would otherwise
// grow the queue without end; no more answers than the control lane's window
// holds can be on their way anyway.
constexpr std::size_t max_queued_answers = 64;

// The answer being sent stays at the front of the queue, so it counts
// against the bound until it is out.
async::Task<void> send_answers(std::shared_ptr<ConnectionInner> inner) {
  auto conn = MuxConnection::from_inner(inner);
  for (;;) {
    std::optional<std::uint64_t> bound;
    {
      std::lock_guard lock(inner->answers_mu);
      // Emptiness is tested and answering cleared under the lock that queue_answer takes, so no
      // answer can slip in between and be left without a sender.
      if (inner->answers.empty() || inner->closing) {
        inner->answers.clear();
        inner->answering = false;
        co_return;
      }
      bound = inner->answers.front();
    }
    // The mutex is free here, so more answers can be queued meanwhile. An unbound answer follows
    // the connection through a reconnect; a bound one fails with its generation.
    auto sent = co_await conn.send_frame(bound, Lane::Control, 0, FLAG_HEARTBEAT_ANSWER, {});
    std::lock_guard lock(inner->answers_mu);
    if (!inner->answers.empty()) inner->answers.pop_front();
    // An answer bound to a generation that has gone is moot.
    if (!sent && !bound && !inner->closing && !inner->answer_failure)
      inner->answer_failure = sent.error();
  }
}

// Queues one answer without waiting; false when too many already wait.
bool queue_answer(const std::shared_ptr<ConnectionInner>& inner,
                  std::optional<std::uint64_t> bound) {
  {
    std::lock_guard lock(inner->answers_mu);
    if (inner->answers.size() >= max_queued_answers) return false;
    inner->answers.push_back(bound);
    // A running task looks at the queue again under this lock before it stops, so it will find the
    // new entry.
    if (inner->answering) return true;
    inner->answering = true;
  }
  async::spawn(send_answers(inner));
  return true;
}

ConnectionError too_many_answers() {
  return ConnectionProtocol{std::to_string(max_queued_answers) +
                            " heartbeat answers already wait for room on the control lane"};
}

// The heartbeat's wait for a sign of life: true when the daemon is heard
// from (or the round no longer matters), false when nothing came.
async::Task<bool> take_one(std::shared_ptr<ConnectionInner> inner, MuxConnection conn,
                           std::uint64_t g, Clock::time_point t0) {
  // A receiver inside recv_on may hold this lock; its touch then wakes answer_wait instead. Once
  // the lock is won the conditions are tested again, as they may have changed during the wait.
  auto lock = co_await inner->receive_lock.lock();
  if (inner->closing || conn.generation() != g || inner->activity_time() > t0 ||
      inner->has_pending())
    co_return true;
  auto session = co_await current_session(*inner);
  auto got = co_await session->recv();
  if (!got) {
    const auto& e = got.error();
    // A broken link gives false, which points the heartbeat to a reconnect. A stale generation
    // means that one has already happened. Other errors belong to the caller of recv and are
    // parked for it.
    if (session_link_failure(e)) co_return false;
    if (e.is<SessionStaleGeneration>()) co_return true;
    std::lock_guard pl(inner->pending_mu);
    inner->pending_receive = Parked(std::unexpected(ConnectionSession{e}));
    co_return true;
  }
  if (!*got) co_return false;
  // Not announced: the answer wait would take it as the sign of life and
  // abandon this take before it has queued the answer or parked the frame.
  inner->touch(false);
  auto& frame = **got;
  if (frame.flags & FLAG_HEARTBEAT_ANSWER) co_return true;
  if (frame.flags & FLAG_HEARTBEAT_PROBE) co_return queue_answer(inner, g);
  std::lock_guard pl(inner->pending_mu);
  inner->pending_receive = Parked(std::move(frame));
  co_return true;
}

async::Task<bool> answer_wait(std::shared_ptr<ConnectionInner> inner, MuxConnection conn,
                              std::uint64_t g, Clock::time_point t0) {
  // Listens before the test, so a touch between test and wait is not lost. The select then takes
  // what comes first: activity noted by a receiver, or a frame that take_one reads itself when no
  // receiver is at work.
  auto listener = inner->activity.listen();
  if (inner->closing || conn.generation() != g || inner->activity_time() > t0 ||
      inner->has_pending())
    co_return true;
  auto r = co_await async::select(listener.wait(), take_one(inner, conn, g, t0));
  if (r.index() == 0) co_return true;
  co_return std::get<1>(r);
}

// Each round probes generation g and waits for a sign of life; any frame received after t0 counts,
// not just the answer. Between rounds only the weak pointer is held, so the heartbeat does not
// keep the connection alive.
async::Task<void> heartbeat_task(std::weak_ptr<ConnectionInner> weak, Duration interval,
                                 Duration timeout) {
  ShutdownRx shutdown;
  if (auto inner = weak.lock()) {
    shutdown = inner->shutdown_tx.subscribe();
  } else {
    co_return;
  }
  for (;;) {
    auto slept = co_await async::select(async::sleep(interval), shutdown_signal(shutdown));
    if (slept.index() == 1) co_return;
    auto inner = weak.lock();
    if (!inner || inner->closing) co_return;
    // Until recv collects what is parked, take_one may not read, so a probe would test nothing.
    if (inner->has_pending()) continue;
    auto conn = MuxConnection::from_inner(inner);
    auto t0 = inner->activity_time();
    auto g = conn.generation();
    // Life on one link says nothing of the others: a link that owes answers
    // past the time-out is as lost as a silent set, and the reconnect
    // replays what it swallowed.
    if (auto session = conn.session();
        session->generation() == g && session->links()->silent_link(timeout)) {
      (void)co_await conn.reconnect(g);
      continue;
    }
    // One deadline covers sending and waiting. With a time-out of 10 s, a probe that needs 4 s to
    // leave has 6 s for its answer.
    auto deadline = Clock::now() + timeout;
    auto sent = co_await async::select(
        async::timeout_at(deadline, conn.send_frame(g, Lane::Control, 0, FLAG_HEARTBEAT_PROBE, {})),
        shutdown_signal(shutdown));
    if (sent.index() == 1) co_return;
    auto& outcome = std::get<0>(sent);
    if (!outcome) {
      (void)co_await conn.reconnect(g);
      continue;
    }
    // If the link was lost, send_frame_on has already tried to reconnect and reports an error
    // because the probe is bound to g. The next round takes the generation then in force.
    if (!*outcome) continue;
    auto heard = co_await async::select(
        async::timeout_at(deadline, answer_wait(inner, conn, g, t0)), shutdown_signal(shutdown));
    if (heard.index() == 1) co_return;
    if (inner->closing) continue;
    if (conn.generation() != g) continue;
    auto& answer = std::get<0>(heard);
    if (answer && *answer) continue;
    // take_one moves the time without waking anyone and may be cut off by the deadline just after
    // it read a frame, hence this last look.
    if (inner->activity_time() > t0) continue;
    (void)co_await conn.reconnect(g);
  }
}

}  // namespace

// Builds all links of one generation or fails as a whole. The first link is set up alone because
// the others need what it yields: the daemon's key to pin and the cursors to compare. The others
// then run side by side.
async::Task<std::expected<LinkSet, ConnectionError>> establish_link_set(
    std::shared_ptr<TransportProvider> transport, const ConnectOptions& options,
    std::uint64_t generation, LaneMap resume, std::optional<crypto::Bytes32> daemon_key) {
  ConnectionAttemptId attempt{};
  (void)crypto::random_bytes(attempt);
  auto caps = transport->capabilities();
  auto plan = lane_plan(options.lane_layout, caps.empty() ? 0 : caps.front());
  // A key in the options outranks the one learned at connect. If there is neither, the first link
  // runs without a pin and its daemon's key becomes the pin for the rest.
  auto pin = options.pinned_daemon_key ? options.pinned_daemon_key : daemon_key;
  auto first = co_await establish_physical_link(plan.front(), options.auth, generation, attempt,
                                                pin, transport, options, resume);
  if (!first) co_return std::unexpected(first.error());
  LinkSet set;
  set.daemon_key = first->link->remote_static();
  set.resume = first->resume;
  // Later links and later generations must show the same daemon.
  pin = set.daemon_key;
  std::vector<LaneBinding> bindings;
  bindings.push_back(LaneBinding{first->lanes, first->link});
  if (plan.size() > 1) {
    // The invitation serves the first link only. The others go as Enrolled, without its id or
    // secret.
    LinkAuth rest = options.auth == LinkAuth::Invitation ? LinkAuth::Enrolled : options.auth;
    // The other links run on other threads and may outlive this frame when one
    // fails (dropping the set only asks them to stop), so each owns what it reads.
    auto owned = std::make_shared<const ConnectOptions>(options);
    async::TaskSet<std::expected<EstablishedLink, ConnectionError>> running;
    for (std::size_t i = 1; i < plan.size(); ++i) {
      running.spawn([=]() -> async::Task<std::expected<EstablishedLink, ConnectionError>> {
        return establish_physical_link(plan[i], rest, generation, attempt, pin, transport, *owned,
                                       resume);
      });
    }
    // Links arrive in the order they finish, not in plan order, and the first failure ends the
    // whole set.
    while (auto done = co_await running.join_next()) {
      if (!*done) co_return std::unexpected(ConnectionProtocol{"link attempt stopped"});
      auto& link = **done;
      if (!link) co_return std::unexpected(link.error());
      // reconnect_attempt resumes the lanes from this one map, so the links have to agree on it.
      if (link->resume != set.resume)
        co_return std::unexpected(
            ConnectionProtocol{"daemon reported inconsistent resume cursors across lane links"});
      bindings.push_back(LaneBinding{link->lanes, link->link});
    }
  }
  auto mux = LaneMux::create("lanes+" + transport->label(), std::move(bindings));
  if (!mux) co_return std::unexpected(ConnectionLink{mux.error()});
  set.links = std::shared_ptr<LaneMux>(std::move(*mux));
  co_return set;
}

// The config is checked before the transport is used. Generation 0 starts without cursors and
// without a daemon key from an earlier set.
async::Task<std::expected<MuxConnection, ConnectionError>> MuxConnection::connect(
    ConnectOptions options, std::shared_ptr<TransportProvider> transport,
    std::shared_ptr<TransportFactory> factory) {
  if (auto ok = options.config.validate(); !ok) co_return std::unexpected(ok.error());
  auto set = co_await establish_link_set(transport, options, 0, {}, std::nullopt);
  if (!set) co_return std::unexpected(set.error());
  auto session = MuxSession::create(options.session_id, options.limits, set->links);
  auto caps = transport->capabilities();
  auto plan = lane_plan(options.lane_layout, caps.empty() ? 0 : caps.front());
  auto info = co_await transport->describe();
  auto inner = std::make_shared<ConnectionInner>(transport, session);
  inner->generation_tx = async::watch::channel<std::uint64_t>(0).first;
  inner->shutdown_tx = async::watch::channel<ShutdownState>(ShutdownState{}).first;
  inner->transport_factory = std::move(factory);
  inner->status = ConnectionStatus{
      std::move(info), session_id_text(options.session_id), plan, 0, plan.size(), 0};
  inner->daemon_key = set->daemon_key;
  inner->last_activity = Clock::now();
  // Moved this late because the session, plan and status above still read it. The heartbeat starts
  // afterwards, as it takes its settings from the moved options.
  inner->options = std::move(options);
  if (auto hb = inner->options.config.heartbeat)
    async::spawn(heartbeat_task(inner, hb->interval, hb->timeout));
  co_return MuxConnection(std::move(inner));
}

async::watch::Receiver<std::uint64_t> MuxConnection::watch_generation() const {
  return inner_->generation_tx.subscribe();
}

ConnectionStatus MuxConnection::status() const {
  std::lock_guard lock(inner_->status_mu);
  return inner_->status;
}

// The last value sent on the watch. During an install session() can already be ahead of it, which
// is why the heartbeat compares the two.
std::uint64_t MuxConnection::generation() const { return inner_->generation_tx.borrow(); }

const crypto::Bytes32& MuxConnection::daemon_key() const { return inner_->daemon_key; }

ShutdownState MuxConnection::shutdown_state() const { return inner_->shutdown_tx.borrow(); }

std::shared_ptr<MuxSession> MuxConnection::session() const {
  std::lock_guard lock(inner_->published_mu);
  return inner_->published;
}

// The operations are plain functions over static coroutines that own the
// connection: a task started from a handle may run (it starts lazily, maybe on
// another thread) after that handle is gone, a temporary or a spawned copy.
async::Task<std::expected<std::uint64_t, ConnectionError>> MuxConnection::send_frame(
    std::optional<std::uint64_t> generation, Lane lane, std::uint64_t stream_id,
    std::uint16_t flags, std::vector<std::uint8_t> payload) {
  return send_frame_on(inner_, generation, lane, stream_id, flags, std::move(payload));
}

async::Task<std::expected<std::optional<InboundFrame>, ConnectionError>> MuxConnection::recv() {
  return recv_on(inner_);
}

async::Task<std::expected<void, ConnectionError>> MuxConnection::reconnect(std::uint64_t failed) {
  return reconnect_on(inner_, failed);
}

async::Task<std::expected<void, ConnectionError>> MuxConnection::shutdown() {
  return shutdown_on(inner_);
}

// Returns the frame's sequence once it is sent or left to the replay. An unbound frame may cross
// into a new generation. A caller that named one gets ConnectionGenerationChanged instead, and so
// does the tunnel lane.
async::Task<std::expected<std::uint64_t, ConnectionError>> MuxConnection::send_frame_on(
    std::shared_ptr<ConnectionInner> inner, std::optional<std::uint64_t> generation, Lane lane,
    std::uint64_t stream_id, std::uint16_t flags, std::vector<std::uint8_t> payload) {
  auto lane_lock = co_await inner->lane_send_locks[lane_number(lane)].lock();
  if (inner->closing) co_return std::unexpected(ConnectionClosed{});
  for (;;) {
    auto session = co_await current_session(*inner);
    auto g = session->generation();
    if (generation && *generation != g)
      co_return std::unexpected(ConnectionGenerationChanged{*generation, g});
    // The payload is not moved, because the loop may have to send it again.
    auto sent = co_await session->send(lane, flags, stream_id, payload);
    if (sent) co_return *sent;
    auto& failure = sent.error();
    if (auto* stale = failure.error.get<SessionStaleGeneration>()) {
      if (generation)
        co_return std::unexpected(ConnectionGenerationChanged{*generation, stale->expected});
      if (lane == Lane::Tunnel)
        co_return std::unexpected(ConnectionGenerationChanged{g, stale->expected});
      if (inner->closing) co_return std::unexpected(ConnectionClosed{});
      continue;
    }
    if (session_link_failure(failure.error)) {
      // Passing g makes this return at once if another task has already replaced that generation.
      auto r = co_await reconnect_on(inner, g);
      if (!r) co_return std::unexpected(r.error());
      auto current = inner->generation_tx.borrow();
      if (generation) co_return std::unexpected(ConnectionGenerationChanged{*generation, current});
      if (lane == Lane::Tunnel) co_return std::unexpected(ConnectionGenerationChanged{g, current});
      // A frame the closed handle refused was never recorded: it goes out on
      // the new generation instead of being reported as sent.
      if (!failure.recorded) continue;
      // A recorded frame is part of the replay that the reconnect sends, so sending it here again
      // would duplicate it.
      co_return failure.sequence;
    }
    (void)session->try_rollback(lane, failure.sequence);
    co_return std::unexpected(ConnectionSession{failure.error});
  }
}

// Replaces generation `failed`, or does nothing if it is already gone. When a sender and the
// receiver both fail on 4, the first installs 5; the second then gets the lock, sees 5 and returns
// success.
async::Task<std::expected<void, ConnectionError>> MuxConnection::reconnect_on(
    std::shared_ptr<ConnectionInner> inner, std::uint64_t failed) {
  using Result = std::expected<void, ConnectionError>;
  auto shutdown = inner->shutdown_tx.subscribe();
  if (inner->closing) co_return std::unexpected(ConnectionClosed{});
  auto locked = co_await async::select(shutdown_signal(shutdown), inner->reconnect_lock.lock());
  if (locked.index() == 0) co_return std::unexpected(ConnectionClosed{});
  auto guard = std::get<1>(std::move(locked));
  if (inner->closing) co_return std::unexpected(ConnectionClosed{});
  auto current = co_await current_session(*inner);
  if (current->generation() != failed) co_return Result{};
  inner->set_state(1);
  auto outcome = co_await run_reconnect(inner, std::move(current), shutdown);
  if (!outcome && !inner->closing) inner->set_state(2);
  co_return outcome;
}

// Tries until an attempt succeeds, an error is not retryable, the attempts or the time run out, or
// shutdown begins. The caller holds reconnect_lock, so one such loop runs at a time.
async::Task<std::expected<void, ConnectionError>> MuxConnection::run_reconnect(
    std::shared_ptr<ConnectionInner> inner, std::shared_ptr<MuxSession> current,
    async::watch::Receiver<ShutdownState>& shutdown) {
  const auto& config = inner->options.config;
  // A sender stuck writing to a silent link holds the session's gate, and
  // every attempt would wait for it until its time-out: the failed
  // generation's links are closed first, which answers such a sender.
  (void)co_await async::timeout(2s, current->links()->close());
  current.reset();
  Duration delay = config.initial_delay;
  std::optional<Clock::time_point> deadline;
  if (config.max_duration) {
    auto now = Clock::now();
    // Compared by subtraction, since adding first could overflow before the test.
    if (*config.max_duration > Clock::time_point::max() - now)
      co_return std::unexpected(
          ConnectionProtocol{"reconnect maximum duration cannot be represented"});
    deadline = now + *config.max_duration;
  }
  std::uint32_t attempts = 0;
  // Local on purpose: a transport reopened below reaches inner->transport only when an attempt
  // with it succeeds.
  std::shared_ptr<TransportProvider> provider;
  {
    auto t = co_await inner->transport.read();
    provider = *t;
  }
  for (;;) {
    if (inner->closing) co_return std::unexpected(ConnectionClosed{});
    // Stops at UINT32_MAX instead of wrapping to 0, which would restart the count against
    // max_attempts.
    if (attempts < UINT32_MAX) ++attempts;
    // The attempt just counted has not started, hence the minus one.
    if (deadline && Clock::now() >= *deadline)
      co_return std::unexpected(ConnectionReconnectDeadlineExceeded{attempts - 1});
    Duration limit = config.attempt_timeout;
    // With 3 s left and an attempt time-out of 10 s, the attempt gets 3 s.
    if (deadline) limit = std::min<Duration>(limit, *deadline - Clock::now());
    auto raced = co_await async::select(shutdown_signal(shutdown),
                                        async::timeout(limit, reconnect_attempt(inner, provider)));
    if (raced.index() == 0) co_return std::unexpected(ConnectionClosed{});
    auto& timed = std::get<1>(raced);
    std::expected<void, ConnectionError> result;
    if (!timed) {
      // A time-out past the overall deadline is final, while one before it is retryable.
      if (deadline && Clock::now() >= *deadline)
        result = std::unexpected(ConnectionReconnectDeadlineExceeded{attempts});
      else
        result = std::unexpected(ConnectionReconnectAttemptTimedOut{config.attempt_timeout});
    } else {
      result = std::move(*timed);
    }
    if (result) {
      if (inner->closing) co_return std::unexpected(ConnectionClosed{});
      inner->set_state(0);
      co_return result;
    }
    if (!retryable(result.error())) co_return result;
    // Tested after the failure, so a max_attempts of 3 allows three attempts and gives up right
    // after the third, without another wait.
    if (config.max_attempts && attempts >= *config.max_attempts)
      co_return std::unexpected(ConnectionReconnectExhausted{attempts, result.error().text()});
    if (auto factory = inner->transport_factory) {
      // Yields null on failure or time-out, and the next attempt then keeps the current provider.
      // The factory's own limit applies, cut to the deadline or, without one, to attempt_timeout.
      auto reopen = [&]() -> async::Task<std::shared_ptr<TransportProvider>> {
        if (deadline && Clock::now() >= *deadline) co_return nullptr;
        auto bound = deadline ? *deadline : Clock::now() + config.attempt_timeout;
        auto opened = co_await async::timeout_at(
            std::min(bound, Clock::now() + factory->open_timeout(config.attempt_timeout)),
            factory->open());
        if (!opened || !*opened) co_return nullptr;
        co_return std::move(**opened);
      };
      auto reopened = co_await async::select(shutdown_signal(shutdown), reopen());
      if (reopened.index() == 0) co_return std::unexpected(ConnectionClosed{});
      if (auto& fresh = std::get<1>(reopened)) provider = fresh;
    }
    Duration wait = config.backoff_delay(delay);
    // The clamp to zero covers a deadline that has just passed; the loop then goes straight to its
    // test at the top.
    if (deadline)
      wait = std::min<Duration>(wait, std::max<Duration>(*deadline - Clock::now(), 0ns));
    auto slept = co_await async::select(async::sleep(wait), shutdown_signal(shutdown));
    if (slept.index() == 1) co_return std::unexpected(ConnectionClosed{});
    // From 200 ms with a cap of 1 s, the base delays are 200, 400 and 800 ms, then 1 s each time.
    delay = std::min<Duration>(delay * 2, config.max_delay);
  }
}

// Returns the next frame meant for the caller, absorbing heartbeat traffic and repairing lost
// links on the way; nullopt means the connection is closing. The lock is held throughout,
// reconnects included, so one receiver reads at a time.
async::Task<std::expected<std::optional<InboundFrame>, ConnectionError>> MuxConnection::recv_on(
    std::shared_ptr<ConnectionInner> inner) {
  using Result = std::expected<std::optional<InboundFrame>, ConnectionError>;
  auto lock = co_await inner->receive_lock.lock();
  for (;;) {
    if (inner->closing) co_return Result(std::nullopt);
    {
      std::lock_guard pl(inner->pending_mu);
      // What is parked was read before anything the session still holds, so it goes out first.
      if (inner->pending_receive) {
        auto parked = std::move(*inner->pending_receive);
        inner->pending_receive.reset();
        if (!parked) co_return std::unexpected(parked.error());
        co_return Result(std::move(*parked));
      }
    }
    {
      std::lock_guard al(inner->answers_mu);
      // Reported once and then cleared, which lets send_answers record a later failure.
      if (inner->answer_failure) {
        auto failure = std::move(*inner->answer_failure);
        inner->answer_failure.reset();
        co_return std::unexpected(std::move(failure));
      }
    }
    auto session = co_await current_session(*inner);
    auto g = session->generation();
    auto got = co_await session->recv();
    bool links_failed = false;
    if (!got) {
      const auto& e = got.error();
      if (e.is<SessionStaleGeneration>()) continue;
      if (!session_link_failure(e)) co_return std::unexpected(ConnectionSession{e});
      links_failed = true;
    } else if (!*got) {
      links_failed = true;
    }
    if (links_failed) {
      session.reset();
      if (inner->closing) co_return Result(std::nullopt);
      auto r = co_await reconnect_on(inner, g);
      if (!r) {
        // A reconnect cut short by shutdown is a normal end here, not an error.
        if (inner->closing) co_return Result(std::nullopt);
        co_return std::unexpected(r.error());
      }
      continue;
    }
    // Comes before the flags are looked at, so heartbeat frames count as life too.
    inner->touch();
    auto& frame = **got;
    if (frame.flags & FLAG_HEARTBEAT_ANSWER) continue;
    if (frame.flags & FLAG_HEARTBEAT_PROBE) {
      // Unbound, so the answer may still go out on a later generation. With 64 already queued,
      // this recv ends with an error.
      if (!queue_answer(inner, std::nullopt)) co_return std::unexpected(too_many_answers());
      continue;
    }
    co_return Result(std::move(frame));
  }
}

namespace {

// Waits for a shutdown that another caller started. Each state is marked as seen when it is read,
// so a later change still wakes the wait. Failed without text stands for the time-out, as
// shutdown_task publishes it.
async::Task<std::expected<void, ConnectionError>> watch_shutdown(ShutdownRx rx) {
  for (;;) {
    auto state = rx.borrow_and_update();
    if (state.kind == ShutdownState::Done) co_return std::expected<void, ConnectionError>{};
    if (state.kind == ShutdownState::Failed) {
      if (!state.text) co_return std::unexpected(ConnectionShutdownTimedOut{});
      co_return std::unexpected(
          ConnectionProtocol{"previous connection shutdown failed: " + *state.text});
    }
    if (!(co_await rx.changed()))
      co_return std::unexpected(ConnectionProtocol{"connection shutdown state stopped"});
  }
}

async::Task<void> shutdown_task(
    std::shared_ptr<ConnectionInner> inner,
    async::oneshot::Sender<std::expected<void, ConnectionError>> reply) {
  // Created before the first wait, so a task that is stopped early still reports a failure to
  // those watching.
  Publisher publisher{inner};
  std::expected<void, ConnectionError> outcome;
  {
    // A running reconnect gives up on the shutdown signal and frees this lock. While it is held
    // here, no other reconnect can swap the session being closed.
    auto reconnecting = co_await inner->reconnect_lock.lock();
    // The close notice gets at most 1 s and its outcome is ignored, since the session is closed
    // next either way.
    auto session = co_await current_session(*inner);
    (void)co_await async::timeout(
        1s, session->send_once(Lane::Control, FLAG_SESSION_CLOSE, 0, std::vector<std::uint8_t>{}));
    std::shared_ptr<TransportProvider> transport;
    {
      auto t = co_await inner->transport.read();
      transport = *t;
    }
    outcome = co_await close_pair(session, transport);
  }
  if (outcome) {
    publisher.publish({ShutdownState::Done, nullptr});
  } else if (outcome.error().is<ConnectionShutdownTimedOut>()) {
    publisher.publish({ShutdownState::Failed, nullptr});
  } else {
    publisher.publish(
        {ShutdownState::Failed, std::make_shared<const std::string>(outcome.error().text())});
  }
  (void)reply.send(std::move(outcome));
}

}  // namespace

async::Task<std::expected<void, ConnectionError>> MuxConnection::shutdown_on(
    std::shared_ptr<ConnectionInner> inner) {
  {
    auto guard = co_await inner->shutdown_lock.lock();
    // exchange returns the old value, so of several callers exactly one sees false and does the
    // work; the others wait for its outcome.
    if (inner->closing.exchange(true)) {
      auto rx = inner->shutdown_tx.subscribe();
      co_return co_await watch_shutdown(std::move(rx));
    }
    // Wakes the waits that race against shutdown_signal. closing is already true, so whoever wakes
    // finds it set.
    inner->shutdown_tx.send({ShutdownState::InProgress, nullptr});
  }
  inner->set_state(3);
  auto reply = async::oneshot::channel<std::expected<void, ConnectionError>>();
  auto reply_rx = std::move(reply.second);
  async::spawn(shutdown_task(inner, std::move(reply.first)));
  auto answer = co_await reply_rx.recv();
  if (answer) co_return std::move(*answer);
  // Without a reply the task ended before it could answer, so the result is taken from the watch
  // channel, where Publisher leaves one in either case.
  co_return co_await watch_shutdown(inner->shutdown_tx.subscribe());
}

}  // namespace korvik::mux
