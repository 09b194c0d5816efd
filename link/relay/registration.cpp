/*
 * Keeps one link slot registered with the relay and joins the circuits announced on it.
 * RegistrationLoop::run() owns the decisions: it spawns attempts, serving tasks and joins, and the
 * first two report back through one event channel, so its state is touched by the loop alone. A
 * successful attempt hands its socket to serve_registration(), which pings, answers pings and
 * forwards announcements until it is stopped or fails. A renewal registers the new socket before
 * the old one is retired, so the two overlap for a while. Joins run on their own sockets and
 * deliver straight to the CircuitHandler.
 */
#include "link/relay/registration.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "link/relay/circuit.h"
#include "link/ticket_claims.h"
#include "model/logger.h"
#include "platform/async/channel_watch.h"
#include "platform/async/select.h"
#include "platform/async/time.h"

// g++ 12 mishandles a temporary bound to a reference across a co_await (it frees a copy
// of it), so every control sent below is a named value first. It also inlines the frame allocation
// of a coroutine called from one place and then takes Asio's aligned frame new and its delete for a
// mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvik::link_relay {
namespace {

using namespace std::chrono_literals;
using async::Clock;

constexpr std::string_view kLog = "link-host korvik_link::relay";
constexpr std::string_view kRole = "daemon";
constexpr std::string_view kPeerDisconnected = "peer-disconnected";

// A renewal wait beyond any ticket's sensible lifetime still has to fit the clock.
Clock::duration bounded(std::chrono::duration<double> wait) {
  // Ten years of 365 days, 315,360,000 s. The clamp is applied while the value is still a double,
  // because converting a double that does not fit the clock's integer ticks is undefined.
  constexpr double kMaxSeconds = 10.0 * 365 * 24 * 3600;
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::min(wait.count(), kMaxSeconds)));
}

// A failure after the socket opened: our Close frame first, then the failure.
template <typename T>
async::Task<std::expected<T, RelayError>> closing(RelaySocket& socket, RelayError error,
                                                  const RelayLimits& limits) {
  co_await close_socket(socket, limits);
  co_return std::unexpected(std::move(error));
}

// Mints, connects, registers and waits for one answer, in that order. Failures before the socket
// exists return directly; later ones go through failed(), which closes the socket first. The
// reference parameters must outlive the call, which holds because register_attempt() awaits it
// with its own copies.
async::Task<std::expected<LiveRegistration, RelayError>> attempt(const std::string& slot,
                                                                 TicketSource& source,
                                                                 const RelayLimits& limits) {
  auto ticket = co_await source.mint();
  // A mint failure becomes Other, which lets run() tell it from a relay failure and give up on a
  // final one even after an earlier success.
  if (!ticket)
    co_return std::unexpected(RelayError::other(ticket.error().retryable, ticket.error().code));
  // Taken before connecting, so the time spent on connect and register counts towards the renewal
  // wait instead of delaying it.
  const auto t0 = Clock::now();
  std::optional<std::uint64_t> issued;
  // Without readable claims the issue time stays empty, and renew_after() counts the lifetime from
  // now.
  if (auto claims = link::TicketClaims::decode(ticket->ticket)) issued = claims->issued_at_unix;
  const auto renew_at =
      t0 + bounded(renew_after(issued, ticket->expires_at_unix, link_host::unix_now()));

  auto url = normalize_url(ticket->relay_url);
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto socket = co_await connect(*url, ticket->ticket, limits, kControlSocketLimit);
  if (!socket) co_return std::unexpected(std::move(socket.error()));

  auto failed = [&](RelayError error) {
    return closing<LiveRegistration>(*socket, std::move(error), limits);
  };
  // The ticket text is moved out here, so this has to stay after connect() and the renewal
  // calculation.
  const Control request{Control::Register{kRelayProtocol, slot, std::move(ticket->ticket)}};
  auto sent = co_await send_control(*socket, request);
  if (!sent) co_return co_await failed(std::move(sent.error()));

  // Two layers: an empty outer result is the time limit, an error in the inner one comes from
  // next_control().
  auto answer = co_await async::timeout(limits.answer, next_control(*socket));
  if (!answer) co_return co_await failed(RelayError::timeout());
  if (!*answer) co_return co_await failed(std::move(answer->error()));
  if (const auto* registered = (*answer)->get<Control::Registered>())
    co_return LiveRegistration{std::move(*socket), std::move(*url), registered->lease_seconds,
                               renew_at};
  if (const auto* error = (*answer)->get<Control::Error>())
    co_return co_await failed(RelayError::rejected(error->retryable, error->code));
  // The first control has to be Registered or Error. Anything else, a Ping included, ends the
  // attempt as Invalid, which is not retryable.
  co_return co_await failed(RelayError::invalid(messages::kNotRegistered));
}

// Drops what recv() yields: that the wait ended is the whole signal.
async::Task<void> stop_fired(const StopReceiver& stop) { (void)co_await stop.recv(); }

// What the relay sent to a live registration: a failure ends the serving.
async::Task<std::optional<RelayError>> on_control(LiveRegistration& registration,
                                                  const EventSender& events, Control control) {
  // Taken by mutable pointer so that the strings can be moved into the event. The registration's
  // URL is copied, as later announcements need it again.
  if (auto* incoming = std::get_if<Control::Incoming>(&control.value)) {
    // A loop that has ended drops the announcement; the serving goes on.
    (void)events.send({RegistrationEvent::CircuitAnnounced{
        {registration.url, std::move(incoming->circuit), std::move(incoming->lane),
         std::move(incoming->join_ticket), incoming->generation}}});
    co_return std::nullopt;
  }
  if (const auto* ping = control.get<Control::Ping>()) {
    const Control pong{Control::Pong{ping->nonce}};
    auto sent = co_await send_control(registration.socket, pong);
    if (!sent) co_return std::move(sent.error());
    co_return std::nullopt;
  }
  if (const auto* error = control.get<Control::Error>())
    co_return RelayError::rejected(error->retryable, error->code);
  co_return std::nullopt;  // pongs and everything else change nothing
}

async::Task<std::expected<std::unique_ptr<CircuitHandle>, RelayError>> join_work(
    const std::string& slot, const CircuitAnnouncement& announcement, Shutdown shutdown,
    const RelayLimits& limits) {
  // The join uses the URL of the registration that carried the announcement, which may already
  // have been replaced by a newer one.
  const net::Url url = circuit_url(announcement.url, announcement.circuit);
  auto socket = co_await connect(url, announcement.join_ticket, limits, kCircuitSocketLimit);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  auto failed = [&](RelayError error) {
    return closing<std::unique_ptr<CircuitHandle>>(*socket, std::move(error), limits);
  };

  const Control request{Control::Join{kRelayProtocol, slot, announcement.circuit, announcement.lane,
                                      announcement.generation, announcement.join_ticket,
                                      std::string(kRole)}};
  auto sent = co_await send_control(*socket, request);
  if (!sent) co_return co_await failed(std::move(sent.error()));

  // Pings are answered on the way; they do not move the deadline.
  const auto deadline = Clock::now() + limits.answer;
  for (;;) {
    // Each turn waits against the same deadline: with a 10 s limit, a Ping answered after 9 s
    // leaves 1 s for Ready.
    auto next = co_await async::timeout_at(deadline, next_control(*socket));
    if (!next) co_return co_await failed(RelayError::timeout());
    if (!*next) co_return co_await failed(std::move(next->error()));
    const Control& control = **next;
    if (const auto* ready = control.get<Control::Ready>()) {
      // All three must match, so a Ready for the same circuit with a different generation is
      // passed over as well.
      if (ready->circuit == announcement.circuit && ready->lane == announcement.lane &&
          ready->generation == announcement.generation)
        break;
      continue;  // another circuit's
    }
    if (const auto* ping = control.get<Control::Ping>()) {
      const Control pong{Control::Pong{ping->nonce}};
      auto sent_pong = co_await send_control(*socket, pong);
      if (!sent_pong) co_return co_await failed(std::move(sent_pong.error()));
      continue;
    }
    if (const auto* error = control.get<Control::Error>())
      co_return co_await failed(RelayError::rejected(error->retryable, error->code));
  }
  // The socket moves into the circuit, so from here on failed() must not be used.
  co_return spawn_circuit(std::move(*socket), std::move(shutdown), limits);
}

}  // namespace

// Gives about three pings per lease: 30 s gives 10 s, 10 s gives 3 s. Raising the lease to 3
// before dividing keeps the period at 1 s or more, even for a lease of 0.
std::chrono::seconds ping_period(std::uint32_t lease_seconds) {
  return std::chrono::seconds(std::max<std::uint32_t>(lease_seconds, 3) / 3);
}

// Takes its arguments by value because it runs as a separate task whose frame must own them.
// Success and failure alike are sent as one AttemptDone, and run() relies on that event to allow
// the next attempt.
async::Task<void> register_attempt(std::string slot, std::shared_ptr<TicketSource> source,
                                   EventSender events, RelayLimits limits) {
  auto outcome = co_await attempt(slot, *source, limits);
  // With the loop gone, a registered socket goes without a Close frame.
  (void)events.send({RegistrationEvent::AttemptDone{std::move(outcome)}});
}

async::Task<void> serve_registration(LiveRegistration registration, EventSender events,
                                     Shutdown shutdown, std::uint64_t registration_id,
                                     StopReceiver stop, RelayLimits limits) {
  const auto period = ping_period(registration.lease_seconds);
  // The first tick comes one full period after serving starts, not at once.
  async::Interval ticks(Clock::now() + period, period);
  std::uint64_t nonce = 0;
  std::optional<RelayError> failure;
  while (!failure) {
    auto next = co_await async::select_random(stop_fired(stop), wait_shutdown(shutdown),
                                              ticks.tick(), next_control(registration.socket));
    switch (next.index()) {
      // A requested end closes the socket but sends no RegistrationLost, so run() does not take it
      // for a failure and schedule a retry.
      case 0:
      case 1:
        co_await close_socket(registration.socket, limits);
        co_return;
      case 2: {
        ticks.reset();  // a late tick is taken once; the next comes a full period later
        const Control ping{Control::Ping{++nonce}};
        auto sent = co_await send_control(registration.socket, ping);
        if (!sent) failure = std::move(sent.error());
        break;
      }
      default: {
        auto& control = std::get<3>(next);
        if (!control) {
          failure = std::move(control.error());
        } else {
          failure = co_await on_control(registration, events, std::move(*control));
        }
        break;
      }
    }
  }
  // The while loop is left only with failure set, so dereferencing it below is valid. The close
  // comes first, so run() hears of the loss, and starts its retry delay, only afterwards.
  co_await close_socket(registration.socket, limits);
  (void)events.send({RegistrationEvent::RegistrationLost{std::move(*failure), registration_id}});
}

// Owns the old registration's stop sender during the wait, which lets run() put the new
// registration in its place at once. The send result is ignored because that registration may have
// ended by itself meanwhile.
async::Task<void> delayed_stop(StopSender stop, RelayLimits limits) {
  co_await async::sleep(limits.retire);
  (void)stop.send(StopValue{});
}

async::Task<void> join_circuit(std::string slot, CircuitAnnouncement announcement,
                               std::shared_ptr<CircuitHandler> handler, Shutdown shutdown,
                               RelayLimits limits) {
  // One copy is waited on here; the other goes into join_work() and on to the circuit, which
  // outlives this task.
  Shutdown watched = shutdown;
  auto result = co_await async::select_random(wait_shutdown(watched),
                                              join_work(slot, announcement, shutdown, limits));
  if (result.index() == 0) co_return;  // abandoned where it stood, silently
  auto& joined = std::get<1>(result);
  if (!joined) {
    // A failed join is only logged. The loop is not told and nothing retries it; another attempt
    // takes a new announcement.
    log::warn(kLog, "circuit join failed on slot {}: {}", short_id(slot), joined.error().reason());
    co_return;
  }
  handler->on_circuit(std::move(*joined));
}

// short_slot_ is built from the member slot_, because the parameter has been moved from by then.
// This needs slot_ to be declared before short_slot_ in the class, as members are initialised in
// declaration order.
RegistrationLoop::RegistrationLoop(std::string slot, std::shared_ptr<TicketSource> source,
                                   std::shared_ptr<CircuitHandler> handler, Shutdown host_stop,
                                   RelayLimits limits)
    : slot_(std::move(slot)),
      short_slot_(short_id(slot_)),
      source_(std::move(source)),
      handler_(std::move(handler)),
      host_stop_(std::move(host_stop)),
      limits_(limits) {}

// Here "slot" is where the task handle is stored, while link_slot is the relay slot. Storing
// replaces the previous handle, so callers start a new attempt only when none is in flight.
void RegistrationLoop::spawn_attempt(const std::string& link_slot,
                                     const std::shared_ptr<TicketSource>& source,
                                     const EventSender& events, const RelayLimits& limits,
                                     async::JoinHandle<void>& slot) {
  slot = async::spawn(register_attempt(link_slot, source, events, limits));
}

// Returns an empty success when the host stops, and an error only when trying again is pointless:
// a final mint failure at any time, or a final relay failure before the first success.
async::Task<std::expected<void, RelayError>> RegistrationLoop::run() {
  using Result = std::expected<void, RelayError>;
  auto [events, inbox] = async::mpsc::unbounded_channel<RegistrationEvent>();
  // Serving tasks and joins watch this channel, not host_stop_. Nothing is sent on it; the sender
  // is destroyed with this frame, whichever way run() ends.
  auto [loop_stop, loop_stop_rx] = async::watch::channel(false);
  RelayBackoff backoff;
  bool ever_registered = false;
  bool attempt_in_flight = false;
  // Remembers that the live registration was lost while an attempt was running, so that a success
  // is still logged as "renewed".
  bool ended_during_attempt = false;
  std::uint64_t counter = 0;
  std::optional<Current> current;
  // An empty time means the timer is off. At most one of the two is set: a success sets renew_at,
  // a failure or loss sets retry_at with renew_at already cleared, and both are empty while an
  // attempt runs.
  std::optional<async::Instant> renew_at;
  std::optional<async::Instant> retry_at;
  std::deque<async::JoinHandle<void>> joins;  // oldest first; dropping a handle detaches it
  bool joins_dropped = false;

  // A stop raised before run() ends it here, before a ticket is minted.
  if (host_stop_.borrow_and_update()) co_return Result{};
  attempt_in_flight = true;
  spawn_attempt(slot_, source_, events, limits_, attempt_);

  auto start_attempt = [&] {
    if (attempt_in_flight) return;
    attempt_in_flight = true;
    spawn_attempt(slot_, source_, events, limits_, attempt_);
  };
  // A retry already planned is kept. If a renewal fails and the old registration is then lost
  // during the wait, the second call neither moves the time nor uses up a backoff step.
  auto schedule_retry = [&] {
    if (!retry_at) retry_at = Clock::now() + backoff.next_delay();
  };

  for (;;) {
    // An unset timer sleeps for an hour instead. Waking on it is harmless, because cases 2 and 3
    // test the optional before acting.
    const auto idle = Clock::now() + 3600s;
    auto next = co_await async::select_random(host_stop_.changed(), inbox.recv(),
                                              async::sleep_until(renew_at.value_or(idle)),
                                              async::sleep_until(retry_at.value_or(idle)));
    switch (next.index()) {
      case 0:
        co_return Result{};
      case 2:
        if (renew_at) {
          // Cleared before the attempt starts; a time left in the past would fire again on the
          // next turn.
          renew_at.reset();
          start_attempt();
        }
        continue;
      case 3:
        if (retry_at) {
          retry_at.reset();
          start_attempt();
        }
        continue;
      default:
        break;
    }
    auto& event = std::get<1>(next);
    if (!event) co_return Result{};  // cannot happen while the loop holds a sender

    if (auto* done = std::get_if<RegistrationEvent::AttemptDone>(&event->value)) {
      if (!done->outcome) {
        const RelayError& error = done->outcome.error();
        // Ends the loop even while an older registration is still being served, because no further
        // ticket can be had.
        if (const auto* other = error.get<RelayError::Other>(); other && !other->retryable)
          co_return std::unexpected(error);
        // After one success, even a final relay code such as "unauthorized" leads to a retry,
        // which mints a fresh ticket.
        if (!ever_registered && !error.is_retryable()) co_return std::unexpected(error);
        attempt_in_flight = false;
        ended_during_attempt = false;
        log::warn(kLog, "registration failed on slot {}: {}", short_slot_, error.reason());
        schedule_retry();
        continue;
      }
      LiveRegistration& registration = *done->outcome;
      ever_registered = true;
      attempt_in_flight = false;
      backoff.reset();
      // Numbers start at 1 and identify the serving task, so a late RegistrationLost can be
      // matched against the current one.
      const std::uint64_t number = ++counter;
      const bool renewed = current.has_value() || ended_during_attempt;
      ended_during_attempt = false;
      // Read before the registration is moved into serve_registration() below.
      renew_at = registration.renew_at;
      auto [stop, stop_rx] = async::oneshot::channel<StopValue>();
      // The old stop sender must be moved out before current is overwritten. With the default
      // limits the old registration serves 5 s more, and circuits it announces in that time are
      // still joined.
      if (current) async::spawn(delayed_stop(std::move(current->stop), limits_));
      current = Current{number, std::move(stop)};
      async::spawn(serve_registration(std::move(registration), events, loop_stop_rx, number,
                                      std::move(stop_rx), limits_));
      log::info(kLog, "slot {} {}", short_slot_, renewed ? "renewed" : "registered");
    } else if (auto* lost = std::get_if<RegistrationEvent::RegistrationLost>(&event->value)) {
      // If 2 has replaced 1 and 1 then fails, its event carries 1, does not match, and leaves the
      // timers alone.
      if (!current || current->number != lost->registration_id) continue;  // a replaced one
      current.reset();
      renew_at.reset();
      // The running attempt settles what comes next: success installs a new registration, failure
      // plans the retry. Planning one here would start the backoff too early.
      if (attempt_in_flight) {
        ended_during_attempt = true;
        continue;
      }
      log::warn(kLog, "registration on slot {} ended: {}", short_slot_, lost->error.reason());
      schedule_retry();
    } else {
      // The last remaining kind of event; std::get throws should another be added without a branch
      // of its own.
      auto& announced = std::get<RegistrationEvent::CircuitAnnounced>(event->value);
      // A relay that keeps announcing circuits that never open must not pile up joins:
      // beyond the cap the oldest pending one goes.
      std::erase_if(joins, [](const async::JoinHandle<void>& j) { return j.is_finished(); });
      // Finished joins were removed just above, so only running ones count. Making room at the cap
      // keeps the list at kMaxPendingJoins or fewer after the push.
      if (joins.size() >= kMaxPendingJoins) {
        // Needs the explicit abort, as popping the handle alone would leave the join running.
        joins.front().abort();
        joins.pop_front();
        // Warns once per run(), so a flood of announcements does not flood the log too.
        if (!joins_dropped) {
          joins_dropped = true;
          log::warn(kLog, "more than {} circuit joins pending on slot {}: the oldest are dropped",
                    kMaxPendingJoins, short_slot_);
        }
      }
      joins.push_back(async::spawn(
          join_circuit(slot_, std::move(announced.announcement), handler_, loop_stop_rx, limits_)));
    }
  }
}

}  // namespace korvik::link_relay
