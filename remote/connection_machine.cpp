/*
 * Decides what a connection does next: step takes one event, updates the phase and returns effects
 * without carrying out any itself. An attempt goes from MintTicket through TicketReady and Connect
 * to success or failure, and a failure while online leads to a timed wait that RetryDue ends.
 * Every attempt gets a new generation, and a result bearing another one changes no phase. From
 * Offline only MacOnline starts an attempt, and no event leaves Ended. The helpers at the end work
 * out the retry delay and the ticket file's name.
 */
#include "remote/connection_machine.h"

#include <algorithm>
#include <limits>

#include "platform/codec/utf8.h"

namespace korvik::remote {

namespace {

using i18n::MessageId;
using Phase = ConnectionPhase;

// Joins the lambdas into one visitor for std::visit; an event type without a matching handler does
// not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

MachineEffect show(MessageId id) { return {MachineEffect::Show{id}}; }

}  // namespace

// Raising the generation makes late results of the previous attempt stale. They are compared only
// for equality, so wrapping to 0 does no harm.
void ConnectionMachine::begin_attempt(std::uint32_t attempt) {
  ++generation_;  // wraps
  ticket_minted_ = false;
  phase_ = {Phase::Connecting{attempt}};
}

// While offline no retry is scheduled and the failure is not counted, since MacOnline starts
// afresh. Otherwise a third failure in a row at 10,000 ms gives a delay of 4,000 and a retry at
// 14,000.
void ConnectionMachine::fail(std::string error, std::uint64_t now_ms,
                             std::vector<MachineEffect>& effects) {
  last_error_ = std::move(error);
  if (!online_) {
    phase_ = {Phase::Offline{}};
    effects.push_back(show(MessageId::Offline));
    return;
  }
  if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
  std::uint64_t delay = remote_session::reconnect_delay_ms(failures_);
  // Compares before adding, so a huge clock value gives the latest possible time instead of
  // wrapping to an early one.
  std::uint64_t at = now_ms > std::numeric_limits<std::uint64_t>::max() - delay
                         ? std::numeric_limits<std::uint64_t>::max()
                         : now_ms + delay;
  phase_ = {Phase::Reconnecting{failures_, at}};
  effects.push_back(show(MessageId::Reconnecting));
  effects.push_back({MachineEffect::ScheduleRetry{at}});
}

std::vector<MachineEffect> ConnectionMachine::step(MachineEvent event, std::uint64_t now_ms) {
  // Runs before the event is handled, so a failure that ends a long connection already counts as
  // the first. Connected at 5,000, a failure at 15,000 waits 1 s; one at 14,999 adds to the
  // earlier count.
  if (phase_.is<Phase::Connected>()) {
    // The first comparison keeps the unsigned subtraction from wrapping when the clock reads
    // earlier than the connect time.
    if (connected_since_ && now_ms >= *connected_since_ &&
        now_ms - *connected_since_ >= kForgetFailuresAfterMs) {
      failures_ = 0;
      connected_since_.reset();
    }
  } else {
    connected_since_.reset();
  }

  std::vector<MachineEffect> effects;
  // Taken before the visit, so handlers judge the phase the event arrived in even after they
  // change phase_.
  const bool connecting = phase_.is<Phase::Connecting>();
  const bool connected = phase_.is<Phase::Connected>();
  const bool ended = phase_.is<Phase::Ended>();
  std::visit(Overloaded{
                 [&](MachineEvent::Start&) {
                   if (!phase_.is<Phase::Disconnected>()) return;
                   if (online_) {
                     begin_attempt(1);
                     effects.push_back(show(MessageId::Connecting));
                     effects.push_back({MachineEffect::MintTicket{generation_}});
                   } else {
                     phase_ = {Phase::Offline{}};
                     effects.push_back(show(MessageId::Offline));
                   }
                 },
                 [&](MachineEvent::ConnectSucceeded& e) {
                   if (connecting && ticket_minted_ && e.generation == generation_) {
                     phase_ = {Phase::Connected{}};
                     connected_since_ = now_ms;
                   } else if (!(connected && e.generation == generation_)) {
                     // A success that came too late, such as after MacOffline, is a connection to
                     // drop by its own generation. A repeated success of the current connection is
                     // left alone.
                     effects.push_back({MachineEffect::Disconnect{e.generation}});
                   }
                 },
                 [&](MachineEvent::ConnectionFailed& e) {
                   // While connecting, a failure counts only after the ticket came, because
                   // Connect is not issued before that.
                   if (e.generation == generation_ && ((connecting && ticket_minted_) || connected))
                     fail(std::move(e.error), now_ms, effects);
                 },
                 [&](MachineEvent::TicketReady& e) {
                   // The ticket_minted_ test lets one ticket through per attempt, so a repeated
                   // result cannot issue a second Connect.
                   if (!connecting || ticket_minted_ || e.generation != generation_) return;
                   if (auto* file = std::get_if<TicketFile>(&e.outcome)) {
                     ticket_minted_ = true;
                     effects.push_back({MachineEffect::Connect{file->path, e.generation}});
                   } else {
                     fail(api_error_display(std::get<CoreErr>(e.outcome)), now_ms, effects);
                   }
                 },
                 [&](MachineEvent::RetryDue&) {
                   auto* r = std::get_if<Phase::Reconnecting>(&phase_.value);
                   // An early RetryDue changes nothing; one exactly at the due time counts.
                   if (!r || now_ms < r->retry_at_ms) return;
                   std::uint32_t attempt = r->attempt;
                   if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
                   begin_attempt(attempt);
                   effects.push_back({MachineEffect::MintTicket{generation_}});
                 },
                 [&](MachineEvent::MacOffline&) {
                   // A live connection keeps its phase here; if it fails later, the cleared flag
                   // makes fail go to Offline instead of scheduling a retry.
                   online_ = false;
                   if (connecting) {
                     phase_ = {Phase::Offline{}};
                     effects.push_back({MachineEffect::Disconnect{generation_}});
                     effects.push_back(show(MessageId::Offline));
                   } else if (phase_.is<Phase::Reconnecting>()) {
                     phase_ = {Phase::Offline{}};
                     effects.push_back(show(MessageId::Offline));
                   }
                 },
                 [&](MachineEvent::MacOnline&) {
                   online_ = true;
                   if (!phase_.is<Phase::Offline>()) return;
                   failures_ = 0;
                   begin_attempt(1);
                   effects.push_back(show(MessageId::Connecting));
                   effects.push_back({MachineEffect::MintTicket{generation_}});
                 },
                 [&](MachineEvent::LastTerminalEnded&) {
                   if (ended) return;
                   phase_ = {Phase::Ended{}};
                   effects.push_back(show(MessageId::RemoteEnded));
                   // Without a generation, so it covers whichever connection exists.
                   effects.push_back({MachineEffect::Disconnect{}});
                 },
                 [&](MachineEvent::Shutdown&) {
                   if (ended) return;
                   phase_ = {Phase::Ended{}};
                   effects.push_back({MachineEffect::Disconnect{}});
                 },
             },
             event.value);
  return effects;
}

namespace remote_session {

// Attempt 1 gives 1,000 ms, 5 gives 16,000, and 6 gives 32,000 cut to 30,000. Raising 0 to 1 first
// avoids wrapping below zero, and the limit of 5 keeps the shift valid for large attempts.
std::uint64_t reconnect_delay_ms(std::uint32_t attempt) {
  std::uint32_t shift = std::min<std::uint32_t>(std::max<std::uint32_t>(attempt, 1) - 1, 5);
  return std::min<std::uint64_t>(1'000ull << shift, 30'000);
}

// Works on decoded characters, so a two-byte "é" gives one "-". Capitals are replaced too, which
// is why connect_ticket_name lowers them first.
std::string slugify(std::string_view text) {
  std::string out;
  for (char32_t c : codec::decode_utf8_lossy(text)) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    out += keep ? static_cast<char>(c) : '-';
  }
  return out;
}

// "My Mac" becomes "connect-my-mac.ticket". The slug is plain ASCII, so the cut cannot split a
// character, and the whole name is at most 8 + 49 + 7 = 64 bytes.
std::string connect_ticket_name(std::string_view machine_id) {
  std::string lower(machine_id);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string slug = slugify(lower);
  if (slug.size() > 49) slug.resize(49);
  return "connect-" + slug + ".ticket";
}

}  // namespace remote_session

}  // namespace korvik::remote
