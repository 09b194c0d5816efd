/*
 * Runs one phone's link session from handshake to shutdown. After the handshake and the host's
 * admission, it starts a session task that owns the circuit and a view actor, joined to a
 * LinkSession by channels. A loop then waits for whichever event comes first and passes it to the
 * LinkSession, until the host closes the session, the phone falls silent, the inbound queue ends
 * or dispatch asks to stop. Registration must exist before the tasks are spawned, so that leaving
 * early still aborts them and releases the session.
 */
#include "link/host_session.h"

#include <optional>
#include <utility>
#include <variant>

#include "link/dispatcher.h"
#include "link/noise.h"
#include "model/logger.h"
#include "platform/async/select.h"
#include "platform/async/time.h"

// g++ 12 inlines the frame allocation of a coroutine called from one place and then takes
// Asio's aligned frame new and its delete for a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvik::link {

namespace {

constexpr std::string_view kHostLog = "link-host korvik_link::host";
constexpr std::string_view kSessionLog = "link-host korvik_link::session";

using Admitted = std::pair<noise::Transport, crypto::Bytes32>;

// Plays the responder in a three-message exchange: read, write, read. A failure at one of these
// steps gives nullopt, and there is no time limit in here, so the caller wraps it in a timeout.
// The result pairs the transport with the key that admit checks.
async::Task<std::optional<Admitted>> handshake(const HostState& host, CircuitIo& circuit) {
  auto state = noise::responder(host.static_key());
  if (!state) co_return std::nullopt;
  auto first = co_await circuit.recv();
  if (!first || !*first) co_return std::nullopt;
  if (!noise::read_handshake(*state, **first)) co_return std::nullopt;
  auto second = noise::write_handshake(*state);
  if (!second) co_return std::nullopt;
  co_await circuit.send(std::move(*second));
  auto third = co_await circuit.recv();
  if (!third || !*third) co_return std::nullopt;
  auto done = noise::finish_handshake(std::move(*state), **third);
  if (!done) co_return std::nullopt;
  co_return std::move(*done);
}

enum class Wake { Close, Silence, Inbound, Ping, Listing, TaskDone };
struct LoopEvent {
  Wake wake;
  std::optional<std::string> frame;  // Inbound: none when the queue ended
  bool watch_gone = false;           // Listing
};

// Undoes what belongs to an admitted session on every path, a torn-down task included.
struct Registration {
  std::shared_ptr<HostState> host;
  std::uint64_t id;
  async::JoinHandle<void> session_task;
  async::JoinHandle<void> view_task;
  ~Registration() {
    session_task.abort();
    view_task.abort();
    host->release_session(id);
  }
};

// On return the task has ended: if it outlasts the limit it is aborted and joined a second time.
async::Task<void> stop_within(const async::JoinHandle<void>& task, async::Duration limit) {
  auto joined = co_await async::timeout(limit, task.join());
  if (!joined) {
    task.abort();
    (void)co_await task.join();
  }
}

}  // namespace

async::Task<void> run_host_session(std::shared_ptr<HostState> host,
                                   std::unique_ptr<CircuitIo> circuit, LinkTimings timings) {
  auto shaken = co_await async::timeout(timings.handshake_timeout, handshake(*host, *circuit));
  if (!shaken || !*shaken) {
    log::info(kHostLog, "handshake failed or timed out");
    co_return;
  }
  noise::Transport transport = std::move((**shaken).first);
  const crypto::Bytes32 phone_key = (**shaken).second;

  auto closer = std::make_shared<async::Notify>();
  const std::uint64_t session_id = HostState::next_session_id();
  if (!host->admit(phone_key, closer, session_id)) {
    log::info(kHostLog, "untrusted phone dropped");
    co_return;
  }
  // Created after admit succeeds, so a refused phone does not release a session it never had.
  // Being declared before the channels and the session, it is destroyed after them.
  Registration registration{host, session_id, {}, {}};

  auto replies = async::mpsc::unbounded_channel<std::string>();
  // Room for one frame, so view frames cannot pile up behind a slow circuit as replies can.
  auto frames = async::mpsc::channel<std::string>(1);
  auto inbound = async::mpsc::unbounded_channel<std::string>();
  const auto& inbound_rx = inbound.second;
  registration.session_task = async::spawn(
      LinkSession::run(std::move(circuit), std::move(transport), std::move(replies.second),
                       std::move(frames.second), std::move(inbound.first)));
  auto view = view::spawn(host->provider(), session_id, std::move(frames.first));
  // The handle is read here because `view` is moved into the LinkSession next.
  registration.view_task = view.task();
  auto session =
      std::make_unique<LinkSession>(host->host_version(), host->machine_name(), host->provider(),
                                    std::move(replies.first), std::move(view), timings);
  auto silence_deadline = async::Clock::now() + timings.silence_timeout;

  for (bool running = true; running;) {
    // The arms are rebuilt on each pass, since dispatch may have changed which of the optional
    // ones exist. Their inputs are parameters, not captures: a coroutine copies parameters into
    // its frame, while captures would die with the temporary lambda.
    std::vector<async::Task<LoopEvent>> arms;
    arms.push_back([](std::shared_ptr<async::Notify> n) -> async::Task<LoopEvent> {
      co_await n->notified();
      co_return LoopEvent{Wake::Close};
    }(closer));
    arms.push_back([](async::Instant at) -> async::Task<LoopEvent> {
      co_await async::sleep_until(at);
      co_return LoopEvent{Wake::Silence};
    }(silence_deadline));
    arms.push_back([](const async::mpsc::Receiver<std::string>& rx) -> async::Task<LoopEvent> {
      auto frame = co_await rx.recv();
      co_return LoopEvent{Wake::Inbound, std::move(frame)};
    }(inbound_rx));
    if (auto* interval = session->ping_interval())
      arms.push_back([](async::Interval* i) -> async::Task<LoopEvent> {
        co_await i->tick();
        co_return LoopEvent{Wake::Ping};
      }(interval));
    if (auto* watch = session->listing_watch())
      arms.push_back([](async::watch::Receiver<Listing>* w) -> async::Task<LoopEvent> {
        auto changed = co_await w->changed();
        co_return LoopEvent{Wake::Listing, std::nullopt, !changed};
      }(watch));
    if (!session->tasks().empty())
      arms.push_back([](async::TaskSet<void>* tasks) -> async::Task<LoopEvent> {
        (void)co_await tasks->join_next();
        co_return LoopEvent{Wake::TaskDone};
      }(&session->tasks()));

    // (No structured binding here: g++ 12 frees its hidden object early in a coroutine.)
    auto picked = co_await async::select_any(std::move(arms), async::SelectOrder::random);
    LoopEvent event = std::move(picked.second);
    switch (event.wake) {
      case Wake::Close:
        running = false;
        break;
      case Wake::Silence:
        log::info(kSessionLog, "closing a session silent for 45 s");
        running = false;
        break;
      case Wake::Inbound:
        // The only inbound sender was moved into the session task, so an ended queue means that
        // task is over.
        if (!event.frame) {
          running = false;
          break;
        }
        // Only inbound frames move the deadline. It is a fixed instant, so pings and listing
        // changes wake the loop without giving a silent phone more time.
        silence_deadline = async::Clock::now() + timings.silence_timeout;
        if (session->dispatch(*event.frame)) running = false;
        break;
      case Wake::Ping:
        session->send_ping();
        break;
      case Wake::Listing:
        // A watch that has ended is dropped, or later passes would go on waiting on it.
        if (event.watch_gone)
          session->drop_listing_watch();
        else
          session->send_workspace_changed();
        break;
      case Wake::TaskDone:
        break;
    }
  }

  // Shutdown, in order: request tasks, the view actor, the replies, the session task.
  co_await session->tasks().shutdown();
  // The view actor has to stop before the session task is waited for, because it holds the sender
  // of the frames queue and LinkSession::run ends by itself only when both outbound queues have
  // ended.
  session->view().close_commands();
  co_await stop_within(registration.view_task, timings.stop_wait);
  session->view() = ViewHandle{};
  // Ends the second outbound queue. Replies already queued have up to stop_wait to go out before
  // the task is aborted.
  session->close_replies();
  co_await stop_within(registration.session_task, timings.stop_wait);
  session.reset();
}

}  // namespace korvik::link
