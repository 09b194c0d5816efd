/*
 * Runs one remote session: a manager thread owns the connection state and the terminals, and
 * short-lived detached threads do the blocking work of minting, connecting, attaching, pumping
 * output and checking ends. Callers and jobs alike reach the manager through one command channel,
 * so its state needs no lock of its own. Commands become events for the connection machine, whose
 * effects start further jobs. Results carry the connection generation, and for a pump or end check
 * also the attach generation, so that late ones can be told apart and dropped. The manager
 * publishes its status under a lock shared with the session object, and that lock also decides
 * whether a new terminal can still be accepted.
 */
#include "remote/remote_session.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "model/core_api/typed_client.h"
#include "model/logger.h"
#include "platform/codec/utf8.h"
#include "platform/os/thread.h"
#include "remote/connection_machine.h"

namespace korvik::remote {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Phase = ConnectionPhase;

constexpr std::string_view kLogTarget = "korvik_desktop::remote_session";
constexpr std::string_view kFinished = "this remote session has finished";
// In real milliseconds. It bounds how long loop_once sleeps, and so how late a closed connection
// is noticed when no command arrives.
constexpr std::uint64_t kMaxWaitMs = 500;
// Serves both as the limit for joining small outputs and as the size large ones are cut to.
constexpr std::size_t kOutputPiece = 1024 * 1024;

// Merges several lambdas into one visitor for std::visit, one overload for each alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Runs `body` on a detached thread named `name`; when no thread can be made, logs why
// and sends `fallback` instead.
template <typename Body>
void spawn_job(std::string_view phase, Body body, const Sender<SessionCommand>& sender,
               SessionCommand fallback) {
  // The fallback matters because the manager waits for an answer to each job: without it a slot
  // would stay marked as attaching, or an enrolling connect would hold back later ones.
  try {
    std::thread([name = remote_session::job_thread_name(phase), body = std::move(body)]() mutable {
      os::prepare_thread(name);
      body();
    }).detach();
  } catch (const std::system_error& e) {
    log::warn(kLogTarget, "korvik: could not start the {} job: {}", phase, e.what());
    sender.send(std::move(fallback));
  }
}

std::string spawn_failure(std::string_view phase) {
  return fmt::format("could not start the {} thread", phase);
}

// What the jobs share with the manager, copied at start.
struct JobConfig {
  std::string machine_id;
  std::string ticket_name;
  fs::path remote_dir;
  fs::path tickets_dir;
  std::string device_name;
  std::shared_ptr<CoreApi> core;
  std::shared_ptr<RemoteConnector> connector;
  // Guards the link below. Copies of this config share both pointers, so a job's update of the
  // link is seen by the manager and by later jobs.
  std::shared_ptr<std::mutex> link_lock;
  std::shared_ptr<RemoteLink> link;
  std::optional<LinksLocation> links;

  // Returns a snapshot, so callers can do slow work without holding the lock.
  RemoteLink copy_link() const {
    std::lock_guard lock(*link_lock);
    return *link;
  }
};

std::variant<TicketFile, CoreErr> mint_ticket(const JobConfig& config) {
  auto file = core_api::tickets_mint_file(*config.core, config.machine_id, config.ticket_name);
  if (!file) return file.error();
  return *file;
}

// The connect flow's ticket source: first the ticket minted for this attempt, then a
// fresh one per call.
class TicketMinter final : public TicketSource {
 public:
  TicketMinter(JobConfig config, std::string queued)
      : config_(std::move(config)), queued_(std::move(queued)) {}
  // The first call hands out the queued path, the second mints a new file, and so on. The lock
  // keeps two overlapping calls from both taking the queued ticket.
  std::expected<std::string, ConnectTicketError> mint() override {
    std::lock_guard lock(lock_);
    if (queued_) {
      std::string path = std::move(*queued_);
      queued_.reset();
      return path;
    }
    auto outcome = mint_ticket(config_);
    if (auto* file = std::get_if<TicketFile>(&outcome)) return file->path;
    return std::unexpected(
        ConnectTicketError::source(api_error_display(std::get<CoreErr>(outcome))));
  }

 private:
  JobConfig config_;
  std::mutex lock_;
  std::optional<std::string> queued_;
};

// Connects, then checks that the daemon key accepted is the one recorded in the link. A trust
// problem comes back as TrustError, which ends the session, and another failure as ConnectError,
// which goes to the connection machine as a failed attempt.
ConnectOutcome connect_job(const JobConfig& config, const std::string& ticket,
                           bool use_invitation) {
  RemoteLink link = config.copy_link();
  std::optional<fs::path> invite;
  if (use_invitation && link.invite_path) invite = *link.invite_path;
  ConnectRequest request{config.remote_dir,
                         config.device_name,
                         link.relay_route,
                         link.relay_slot,
                         invite,
                         std::make_shared<TicketMinter>(config, ticket)};
  auto client = config.connector->connect(std::move(request));
  if (!client) {
    const std::string text = client.error().text();
    if (client.error().kind == ConnectError::Kind::NeedsAccess) {
      // The Mac wants a new request, so the invitation is used up: it is deleted and dropped from
      // the link, while the enrolled flag keeps its value because `connected` is false.
      remote_session::finish_enrollment(config.tickets_dir, config.links, *config.link_lock,
                                        *config.link, link, false);
      return {TrustError{TrustError::NeedsPairing{text}}};
    }
    return {std::move(client.error())};
  }
  std::string name = (*client)->name();
  // Checked before enrollment is finished, so a connection to a different key neither marks the
  // link enrolled nor deletes the invitation.
  if (name != link.daemon_fingerprint)
    return {TrustError{TrustError::FingerprintMismatch{link.daemon_fingerprint, name}}};
  std::optional<std::string> save_error;
  // Skipped for a link that is already enrolled and has no invitation left, which spares a rewrite
  // of the links on each reconnect. A save error does not fail the connect; it travels with the
  // client.
  if (!link.enrolled || link.invite_path)
    save_error = remote_session::finish_enrollment(config.tickets_dir, config.links,
                                                   *config.link_lock, *config.link, link, true);
  return {ConnectOutcome::Ready{save_error, std::move(*client)}};
}

bool lists(const std::vector<RemoteSurface>& listed, const std::string& id) {
  return std::any_of(listed.begin(), listed.end(),
                     [&](const RemoteSurface& s) { return s.id == id; });
}

// Picks the terminal to attach. For target "7" and a list of 3 and 7 it takes 7; for a list of 3
// and 5 with 3 excluded it takes 5; with both excluded it makes a new one. A target that is
// neither New nor Terminal takes the first listed, and an empty list also leads to a new terminal.
AttachOutcome attach_job(RemoteClient& client, TerminalTarget target, std::uint16_t cols,
                         std::uint16_t rows, const std::vector<std::string>& excluded) {
  std::optional<std::string> created;
  std::optional<std::string> chosen;
  bool make_new = std::holds_alternative<TerminalTarget::New>(target.value);
  if (!make_new) {
    auto listed = client.list_workspaces();
    if (!listed) return {AttachOutcome::Failed{std::move(listed.error()), std::nullopt}};
    if (auto* t = std::get_if<TerminalTarget::Terminal>(&target.value)) {
      if (lists(*listed, t->id)) {
        chosen = t->id;
      } else if (auto* next = remote_session::filter_unlisted_next(*listed, excluded)) {
        chosen = next->id;
      }
    } else if (!listed->empty()) {
      chosen = listed->front().id;
    }
  }
  if (!chosen) {
    auto id = client.new_terminal();
    if (!id) return {AttachOutcome::Failed{std::move(id.error()), created}};
    // Remembered apart from the choice, so that a failed attach still reports the terminal it made
    // and the retry can go to that one instead of making another.
    created = *id;
    chosen = *id;
  }
  auto attached = client.attach(*chosen, cols, rows);
  if (!attached) return {AttachOutcome::Failed{std::move(attached.error()), created}};
  return {AttachOutcome::Attached{std::make_shared<AttachedTerminal>(std::move(*attached)), *chosen,
                                  cols, rows}};
}

// Moves events from the attach stream to the view until the stream, the attachment or the view
// ends, and answers with the reason. It runs on its own thread and blocks both for events and for
// room in the pane, which slows reading when the view falls behind.
PumpOutcome pump_job(AttachedTerminal& terminal, RemotePaneShared& pane,
                     const RemotePaneEventSink& events, std::uint64_t attach_generation) {
  // Reported with Detached, because the end check looks for the terminal again only after a replay
  // was seen.
  bool replayed = false;
  std::optional<AttachEvent> held;  // taken while joining outputs, handled next
  for (;;) {
    auto event = held ? std::exchange(held, std::nullopt) : terminal.events.blocking_recv();
    if (!event) return {PumpOutcome::Gone{}};
    // Tested after the blocking receive, since the pane may have been given another sink during
    // the wait. An event of the old attachment is then dropped.
    if (!pane.is_current(attach_generation)) return {PumpOutcome::Stale{}};
    std::optional<RemotePaneEvent> forward;
    if (auto* r = std::get_if<AttachEvent::Replay>(&event->value)) {
      replayed = true;
      if (!pane.wait_for_output_room(r->bytes.size())) return {PumpOutcome::Gone{}};
      forward = RemotePaneEvent{RemotePaneEvent::Replay{std::move(r->bytes)}};
    } else if (auto* o = std::get_if<AttachEvent::Output>(&event->value)) {
      // Outputs that already wait go to the view as one batch of at most a piece, so a
      // flood costs the view a wake per piece rather than one per line of the Mac's.
      if (o->bytes.size() < kOutputPiece) {
        // Takes only what already waits, so a lone output is passed on without delay. Whatever
        // does not fit or is no output stays in `held` and is handled in the next round, which
        // keeps the order.
        held = try_take(terminal.events);
        auto* next = held ? std::get_if<AttachEvent::Output>(&held->value) : nullptr;
        if (next && o->bytes.size() + next->bytes.size() <= kOutputPiece) {
          std::vector<std::uint8_t> batch;
          // Reserving a full piece once lets the appends below run without moving the buffer, as
          // the loop condition keeps the batch within that size. For example, 300 KiB and 500 KiB
          // are joined to 800 KiB, and a further 300 KiB waits for the next round.
          batch.reserve(kOutputPiece);
          batch.insert(batch.end(), o->bytes.begin(), o->bytes.end());
          o->bytes = std::move(batch);
          do {
            o->bytes.insert(o->bytes.end(), next->bytes.begin(), next->bytes.end());
            held = try_take(terminal.events);
            next = held ? std::get_if<AttachEvent::Output>(&held->value) : nullptr;
          } while (next && o->bytes.size() + next->bytes.size() <= kOutputPiece);
        }
      }
      // The view feeds at most 1 MiB a wake, so output goes to it in pieces of that size.
      std::span<const std::uint8_t> rest(o->bytes);
      // An output of 2.5 MiB leaves here as two full pieces, and the remaining 0.5 MiB is
      // forwarded below. One of exactly 1 MiB skips the loop and is moved without a copy.
      while (rest.size() > kOutputPiece) {
        if (!pane.wait_for_output_room(kOutputPiece)) return {PumpOutcome::Gone{}};
        auto piece = rest.first(kOutputPiece);
        if (!events(RemotePaneEvent{RemotePaneEvent::Output{{piece.begin(), piece.end()}}}))
          return {PumpOutcome::Gone{}};
        rest = rest.subspan(kOutputPiece);
      }
      if (!pane.wait_for_output_room(rest.size())) return {PumpOutcome::Gone{}};
      forward = RemotePaneEvent{RemotePaneEvent::Output{
          rest.size() == o->bytes.size() ? std::move(o->bytes)
                                         : std::vector<std::uint8_t>(rest.begin(), rest.end())}};
    } else if (auto* s = std::get_if<AttachEvent::Resize>(&event->value)) {
      // A Mac may report a 0-column or 0-row grid; the pane's terminal keeps 2 x 1.
      forward = RemotePaneEvent{RemotePaneEvent::Reset{std::max<std::uint16_t>(s->cols, 2),
                                                       std::max<std::uint16_t>(s->rows, 1)}};
    } else if (std::holds_alternative<AttachEvent::Detached>(event->value)) {
      return {PumpOutcome::Detached{replayed}};
    } else {
      return {PumpOutcome::Failed{
          RemoteError::closed(std::move(std::get<AttachEvent::Closed>(event->value).reason))}};
    }
    if (!events(std::move(*forward))) return {PumpOutcome::Gone{}};
  }
}

// Decides what a detach meant. The terminal counts as still there only if this attachment had
// shown a replay and the Mac still lists it; a detach before any replay ends it, so it cannot lead
// to an endless round of attaching.
EndCheckOutcome end_check_job(RemoteClient& client, const std::optional<std::string>& current,
                              bool replayed) {
  auto listed = client.list_workspaces();
  if (!listed) return {EndCheckOutcome::Failed{std::move(listed.error())}};
  // A list that was answered just before the connection closed says nothing certain, so a closed
  // connection is reported as such and the terminal is not taken for ended.
  if (client.is_closed())
    return {EndCheckOutcome::Failed{RemoteError::closed("the Mac closed the connection")}};
  if (current && replayed && lists(*listed, *current)) return {EndCheckOutcome::StillThere{}};
  return {EndCheckOutcome::Ended{}};
}

struct TerminalSlot {
  // The attach generation the pane gave for the present sink, empty while nothing is attached.
  // Pump and end-check results must match it.
  std::optional<std::uint64_t> attached;
  // On the manager's scaled clock, like retry_deadline_.
  std::optional<std::uint64_t> retry_at;
  // The Mac's terminal this slot uses. It survives a disconnect, and other slots avoid it when
  // their own terminal is gone.
  std::optional<std::string> current;
  // The id the view was last told successfully, so that Retarget is sent only for a change.
  std::optional<std::string> announced;
  TerminalTarget target;
  std::shared_ptr<RemotePaneShared> pane;
  RemotePaneEventSink events;
  // Failed attaches in a row, which set the retry delay; an attach that succeeds sets it back to
  // 0.
  std::uint32_t failures = 0;
  // Set while an attach job is out, so that a second one is not started for the same slot.
  bool attaching = false;
};

// Closing follows the close of the last terminal and can still be revived by a new one. Finished
// is final, except that the commands still queued are drained.
enum class Closing { Running, Closing, Finished };

// Sticks at the largest value, so a huge delay means a deadline far off and not one that wrapped
// into the past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Apart from construction, its members are used on the manager thread only. Jobs get copies or
// shared pointers and answer through job_sender_.
class Manager {
 public:
  Manager(JobConfig config, Receiver<SessionCommand> commands, Sender<SessionCommand> job_sender,
          std::shared_ptr<SessionShared> shared, Clock::time_point started, std::uint64_t scale)
      : config_(std::move(config)),
        commands_(std::move(commands)),
        job_sender_(std::move(job_sender)),
        shared_(std::move(shared)),
        started_(started),
        scale_(scale) {}

  // Serves commands until the session closes, then lets an enrolling connect finish, publishes the
  // end and drains the queue. A terminal opened in the meantime can bring a closing session back
  // to the top of the loop.
  void run() {
    for (;;) {
      while (closing_ == Closing::Running) loop_once();
      connect_wanted_.reset();
      parked_connect_.reset();
      disconnect();
      bool revived = false;
      // An enrolling connect is waited for, because its job may still change the link and delete
      // the invitation. The status is not yet finished here, so open_terminal still accepts
      // terminals.
      if (closing_ == Closing::Closing && enrolling_) {
        publish_status();
        while (closing_ == Closing::Closing && enrolling_) {
          auto command = commands_.blocking_recv();
          if (!command) break;
          // Revive first, so that the machine is ready for the Start event that handling the new
          // terminal may send it.
          if (std::holds_alternative<SessionCommand::OpenTerminal>(command->value)) {
            revive();
            revived = true;
          }
          handle_message(std::move(*command));
          if (revived) break;
        }
        if (revived) continue;
      }
      // From here on open_terminal refuses. It checks `finished` and sends under the same status
      // lock, so an open it accepted earlier is already in the queue and the drain below finds it.
      publish_status();
      std::vector<SessionCommand::OpenTerminal> held;
      while (auto command = commands_.try_recv()) {
        if (auto* open = std::get_if<SessionCommand::OpenTerminal>(&command->value)) {
          if (closing_ == Closing::Closing || revived) {
            if (!revived) revive();
            revived = true;
            handle_message(std::move(*command));
            continue;
          }
          if (closing_ == Closing::Finished) {
            // Kept aside until the queue is empty, as a queued result or command may still change
            // what these terminals should be told.
            held.push_back(std::move(*open));
            continue;
          }
        }
        handle_message(std::move(*command));
      }
      if (revived) continue;
      for (auto& open : held) {
        // With a trust error the view gets a Status event and can read the cause from the status.
        // Without one the terminal is simply reported as ended.
        if (error_) {
          open.events(RemotePaneEvent{RemotePaneEvent::Status{}});
        } else {
          open.pane->mark_closed();
          open.pane->take_sink();
          open.events(RemotePaneEvent{RemotePaneEvent::Ended{}});
        }
      }
      return;
    }
  }

 private:
  // Milliseconds since the start, multiplied by the clock scale and capped at the largest value
  // instead of wrapping. At scale 10, 200 real milliseconds count as 2000.
  std::uint64_t now() const {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
    auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
    if (ms != 0 && scale_ > std::numeric_limits<std::uint64_t>::max() / ms)
      return std::numeric_limits<std::uint64_t>::max();
    return ms * scale_;
  }

  // One round: sleep until a command or the nearest deadline, handle at most one command, then
  // fire what is due and look for a connection that has closed.
  void loop_once() {
    std::optional<std::uint64_t> deadline = retry_deadline_;
    for (auto& [id, slot] : terminals_)
      if (slot.retry_at) deadline = deadline ? std::min(*deadline, *slot.retry_at) : *slot.retry_at;
    std::uint64_t wait = kMaxWaitMs;
    if (deadline) {
      std::uint64_t t = now();
      // Deadlines are on the scaled clock but the wait is real time: 2000 ms left at scale 10 is a
      // wait of 200 ms. A deadline already past gives 0.
      std::uint64_t remaining = *deadline > t ? (*deadline - t) / scale_ : 0;
      wait = std::min(remaining, kMaxWaitMs);
    }
    if (auto command = commands_.blocking_recv_for(std::chrono::milliseconds(wait)))
      handle_message(std::move(*command));
    if (closing_ != Closing::Running) return;
    std::uint64_t t = now();
    if (retry_deadline_ && t >= *retry_deadline_) {
      // Cleared before the event, because the event's effects may set a new deadline that must not
      // be wiped.
      retry_deadline_.reset();
      apply_event({MachineEvent::RetryDue{}});
    }
    // Ids are collected first and looked up again, so no iterator is held while attaches are
    // started.
    std::vector<std::uint64_t> due;
    for (auto& [id, slot] : terminals_)
      if (slot.retry_at && *slot.retry_at <= t) due.push_back(id);
    for (std::uint64_t id : due) {
      auto it = terminals_.find(id);
      if (it == terminals_.end()) continue;
      it->second.retry_at.reset();
      start_attach(id);
    }
    if (client_ && client_->second->is_closed()) {
      // The generation is copied out because disconnect() empties client_, and the event still has
      // to name the connection that failed.
      std::uint32_t g = client_->first;
      disconnect();
      apply_event({MachineEvent::ConnectionFailed{"the connection to the Mac closed", g}});
    }
  }

  // Publishing at the end makes the status unfinished again, so further terminals are accepted. An
  // enrolling connect may still be running and is left alone; a connect asked for meanwhile is
  // parked behind it.
  void revive() {
    machine_ = ConnectionMachine::revived(machine_);
    closing_ = Closing::Running;
    shown_.reset();
    attach_error_.reset();
    retry_deadline_.reset();
    publish_status();
  }

  bool client_is(std::uint32_t generation) const { return client_ && client_->first == generation; }

  void handle_message(SessionCommand command) {
    std::visit(
        Overloaded{
            [&](SessionCommand::OpenTerminal& c) {
              // A terminal opened on a known id counts as announced already, so attaching to that
              // same id sends the view no Retarget.
              TerminalSlot slot;
              if (auto* t = std::get_if<TerminalTarget::Terminal>(&c.target.value))
                slot.current = slot.announced = t->id;
              slot.target = c.target;
              slot.pane = c.pane;
              slot.events = c.events;
              terminals_.insert_or_assign(c.id, std::move(slot));
              // In the remaining case a connection is under way or awaited, and
              // handle_connect_result attaches all slots once it is ready.
              if (machine_.phase().is<Phase::Disconnected>())
                apply_event({MachineEvent::Start{}});
              else if (client_)
                start_attach(c.id);
              // Sent even when the status did not change, since publish_status stays silent then
              // and a new view would have no cue to read it.
              if (auto it = terminals_.find(c.id); it != terminals_.end())
                it->second.events(RemotePaneEvent{RemotePaneEvent::Status{}});
            },
            [&](SessionCommand::CloseTerminal& c) { close_terminal(c.id); },
            [&](SessionCommand::SetOnline& c) {
              apply_event(c.online ? MachineEvent{MachineEvent::MacOnline{}}
                                   : MachineEvent{MachineEvent::MacOffline{}});
            },
            [&](SessionCommand::Close&) {
              // Set before the event, so that the status published while handling it already says
              // finished.
              closing_ = Closing::Finished;
              apply_event({MachineEvent::Shutdown{}});
            },
            [&](SessionCommand::MintFinished& c) {
              apply_event({MachineEvent::TicketReady{std::move(c.outcome), c.generation}});
            },
            [&](SessionCommand::ConnectFinished& c) {
              handle_connect_result(c.generation, std::move(c.outcome));
            },
            [&](SessionCommand::AttachFinished& c) { attach_finished(c); },
            [&](SessionCommand::PumpFinished& c) {
              TerminalSlot* slot = current_slot(c.id, c.attach_generation, c.generation);
              if (!slot) return;
              std::visit(
                  Overloaded{
                      [&](PumpOutcome::Detached& d) {
                        // A detach may be just the first sign of a lost connection. Only on a live
                        // one is the Mac asked whether the terminal still exists.
                        if (client_->second->is_closed())
                          connection_lost(c.generation, "the Mac closed the connection");
                        else
                          start_end_check(c.id, *slot, d.replayed, c.attach_generation);
                      },
                      [&](PumpOutcome::Failed& f) { connection_lost(c.generation, f.error); },
                      [&](PumpOutcome::Gone&) {
                        // Gone covers both an event stream that ran out and a view that stopped
                        // taking events. If the connection is closed the terminal is kept for the
                        // reconnect; otherwise it is closed.
                        if (client_->second->is_closed())
                          connection_lost(c.generation, "the connection to the Mac closed");
                        else
                          close_terminal(c.id);
                      },
                      [&](PumpOutcome::Stale&) {},
                  },
                  c.outcome.value);
            },
            [&](SessionCommand::EndCheckFinished& c) {
              TerminalSlot* slot = current_slot(c.id, c.attach_generation, c.generation);
              if (!slot) return;
              std::visit(
                  Overloaded{
                      [&](EndCheckOutcome::Failed& f) { connection_lost(c.generation, f.error); },
                      [&](EndCheckOutcome::StillThere&) {
                        // The old sink and attach generation are cleared before attaching again,
                        // so a late result of the old attachment no longer matches the slot.
                        slot->pane->take_sink();
                        slot->attached.reset();
                        start_attach(c.id);
                      },
                      [&](EndCheckOutcome::Ended&) { terminal_ended(c.id); },
                  },
                  c.outcome.value);
            },
        },
        command.value);
  }

  // Finds the slot a job result belongs to, or null when the connection, the terminal or its
  // attachment has changed since. A non-null answer also means client_ is set, which the callers
  // rely on.
  TerminalSlot* current_slot(std::uint64_t id, std::uint64_t attach_generation,
                             std::uint32_t generation) {
    if (!client_is(generation)) return nullptr;
    auto it = terminals_.find(id);
    if (it == terminals_.end() || it->second.attached != attach_generation) return nullptr;
    return &it->second;
  }

  bool any_slot_failing() const {
    return std::any_of(terminals_.begin(), terminals_.end(),
                       [](const auto& entry) { return entry.second.failures > 0; });
  }

  // Closes on the view's side; the Mac's terminal is not ended. An id already gone still reaches
  // the check for the last terminal.
  void close_terminal(std::uint64_t id) {
    auto it = terminals_.find(id);
    if (it != terminals_.end()) {
      it->second.pane->take_sink();
      terminals_.erase(it);
    }
    if (terminals_.empty()) {
      // Must come before Shutdown: apply_event turns a session that is still Running into Finished
      // when the machine has ended, and Finished cannot be revived.
      if (closing_ == Closing::Running) closing_ = Closing::Closing;
      apply_event({MachineEvent::Shutdown{}});
    } else if (attach_error_ && !any_slot_failing()) {
      attach_error_.reset();
      publish_status();
    }
  }

  void attach_finished(SessionCommand::AttachFinished& c) {
    auto it = terminals_.find(c.id);
    // Returning without clearing `attaching` is right here, because disconnect() has reset it and
    // a newer attach may have set it again.
    if (!client_is(c.generation) || it == terminals_.end()) return;
    TerminalSlot& slot = it->second;
    std::uint64_t t = now();
    slot.attaching = false;
    if (auto* failed = std::get_if<AttachOutcome::Failed>(&c.outcome.value)) {
      if (client_->second->is_closed()) {
        disconnect();
        apply_event({MachineEvent::ConnectionFailed{failed->error.text(), c.generation}});
        return;
      }
      // Turns the slot's target into the terminal just made. A retry with the New target would
      // make one more on the Mac each time.
      if (failed->created) {
        slot.current = *failed->created;
        slot.target = {TerminalTarget::Terminal{*failed->created}};
      }
      if (slot.failures < std::numeric_limits<std::uint32_t>::max()) ++slot.failures;
      slot.retry_at = saturating_add(t, remote_session::reconnect_delay_ms(slot.failures));
      attach_error_ = failed->error.text();
      publish_status();
      return;
    }
    auto& attached = std::get<AttachOutcome::Attached>(c.outcome.value);
    slot.failures = 0;
    // The id is recorded only if the sink took the event, so a refused one is sent again after the
    // next attach. A slot opened on "7" that ended up on "9" is told "9" here.
    if (slot.announced != attached.remote_id &&
        slot.events(RemotePaneEvent{RemotePaneEvent::Retarget{attached.remote_id}}))
      slot.announced = attached.remote_id;
    slot.current = attached.remote_id;
    // From now on a reconnect looks for this very terminal, even if the slot began as New.
    slot.target = {TerminalTarget::Terminal{attached.remote_id}};
    std::uint64_t a = slot.pane->attach_sink(attached.terminal->sink, attached.cols, attached.rows);
    // Stored before the pump starts, as the pump's result is matched against it.
    slot.attached = a;
    if (!any_slot_failing()) attach_error_.reset();
    start_pump(c.id, slot, attached.terminal, a, c.generation);
    publish_status();
  }

  void terminal_ended(std::uint64_t id) {
    auto it = terminals_.find(id);
    if (it != terminals_.end()) {
      // Moved out and erased first, so the slot is no longer in the map when the view hears that
      // its terminal has ended.
      TerminalSlot slot = std::move(it->second);
      terminals_.erase(it);
      slot.pane->mark_closed();
      slot.pane->take_sink();
      slot.events(RemotePaneEvent{RemotePaneEvent::Ended{}});
    }
    if (terminals_.empty()) apply_event({MachineEvent::LastTerminalEnded{}});
  }

  void connection_lost(std::uint32_t generation, std::string error) {
    // Only the connection named is dropped; a newer one stays open. The event goes to the machine
    // in both cases, with the generation it concerns.
    if (client_is(generation)) disconnect();
    apply_event({MachineEvent::ConnectionFailed{std::move(error), generation}});
  }
  void connection_lost(std::uint32_t generation, const RemoteError& error) {
    connection_lost(generation, error.text());
  }

  // Takes the result of a connect that is still wanted. The result of an enrolling connect also
  // clears enrolling_, even when nobody wants it any more, so that a parked connect can go on.
  void handle_connect_result(std::uint32_t g, ConnectOutcome outcome) {
    if (enrolling_ == g) {
      enrolling_.reset();
      if (connect_wanted_ != g) {
        auto parked = std::move(parked_connect_);
        parked_connect_.reset();
        if (!parked) return;
        // If the enrolling connect failed, the parked one now runs with its own ticket. If it gave
        // a client or a trust error, that outcome is used for the parked generation, so the Mac is
        // not connected to twice.
        if (std::holds_alternative<ConnectError>(outcome.value))
          start_connect(parked->first, parked->second);
        else
          handle_connect_result(parked->first, std::move(outcome));
        return;
      }
    } else if (connect_wanted_ != g) {
      return;
    }
    // Once the session is closing the outcome is dropped, together with any client in it.
    if (closing_ != Closing::Running) return;
    connect_wanted_.reset();
    std::visit(Overloaded{
                   [&](ConnectOutcome::Ready& ready) {
                     if (ready.save_error) save_error_ = ready.save_error;
                     apply_event({MachineEvent::ConnectSucceeded{g}});
                     // If the machine did not move to Connected, the new client is not kept and
                     // goes away with the outcome.
                     if (!machine_.phase().is<Phase::Connected>()) return;
                     client_ = {g, std::move(ready.client)};
                     std::vector<std::uint64_t> ids;
                     for (auto& [id, slot] : terminals_) ids.push_back(id);
                     for (std::uint64_t id : ids) start_attach(id);
                   },
                   [&](TrustError& e) {
                     // Stored before Shutdown, so that the status published for it already carries
                     // the reason.
                     error_ = std::move(e);
                     apply_event({MachineEvent::Shutdown{}});
                   },
                   [&](ConnectError& failed) {
                     apply_event({MachineEvent::ConnectionFailed{failed.text(), g}});
                   },
               },
               outcome.value);
  }

  // Feeds the machine one event, carries out its effects in order and publishes the result. The
  // effect handlers do not call this again, so the steps do not nest.
  void apply_event(MachineEvent event) {
    for (MachineEffect& effect : machine_.step(std::move(event), now())) {
      std::visit(Overloaded{
                     [&](MachineEffect::MintTicket& m) { start_mint(m.generation); },
                     [&](MachineEffect::Connect& c) {
                       connect_wanted_ = c.generation;
                       // Only one connect at a time may use the invitation, so another generation
                       // waits until the enrolling one has answered. A newer parked connect
                       // replaces an older one.
                       if (enrolling_ && *enrolling_ != c.generation)
                         parked_connect_ = {c.generation, c.ticket};
                       else
                         start_connect(c.generation, c.ticket);
                     },
                     [&](MachineEffect::ScheduleRetry& r) { retry_deadline_ = r.at_ms; },
                     [&](MachineEffect::Show& s) { shown_ = s.message; },
                     [&](MachineEffect::Disconnect& d) {
                       // With a generation, only the attempt or client of that number is dropped.
                       // Without one everything is dropped, and a running session whose machine
                       // has ended becomes finished.
                       if (d.generation) {
                         if (connect_wanted_ == d.generation) connect_wanted_.reset();
                         if (parked_connect_ && parked_connect_->first == *d.generation)
                           parked_connect_.reset();
                         if (client_is(*d.generation)) disconnect();
                       } else {
                         connect_wanted_.reset();
                         parked_connect_.reset();
                         disconnect();
                         if (machine_.phase().is<Phase::Ended>() && closing_ == Closing::Running)
                           closing_ = Closing::Finished;
                       }
                     },
                 },
                 effect.value);
    }
    if (machine_.phase().is<Phase::Connected>()) shown_.reset();
    publish_status();
  }

  // Builds the whole status anew and tells the terminals only if it differs from the last one, so
  // calling it too often costs no wakes.
  void publish_status() {
    SessionStatus status;
    status.phase = machine_.phase();
    status.shown = shown_;
    status.reason = machine_.last_error();
    status.error = error_;
    status.save_error = save_error_;
    status.attach_error = attach_error_;
    // A closing session with an enrolling connect is not finished yet, so it can still take a
    // terminal.
    status.finished =
        closing_ == Closing::Finished || (closing_ == Closing::Closing && !enrolling_);
    {
      std::lock_guard lock(shared_->status_lock);
      if (shared_->status == status) return;
      shared_->status = std::move(status);
    }
    // Done after the lock is released, since a sink that reads status() straight away would
    // otherwise wait for this very lock.
    for (auto& [id, slot] : terminals_) slot.events(RemotePaneEvent{RemotePaneEvent::Status{}});
  }

  // Drops the client and the per-connection part of each slot. Targets, current ids and failure
  // counts stay, so the next connection can attach the same terminals.
  void disconnect() {
    client_.reset();
    for (auto& [id, slot] : terminals_) {
      slot.pane->take_sink();
      slot.attached.reset();
      // An attach result of the dropped connection is ignored later and would not clear this flag,
      // which would block attaching after a reconnect.
      slot.attaching = false;
      slot.retry_at.reset();
    }
  }

  void start_mint(std::uint32_t g) {
    // Carries the same generation as the job, so the machine sees an ordinary failed mint for the
    // ticket it is waiting for.
    SessionCommand fallback{
        SessionCommand::MintFinished{CoreErr("spawn", spawn_failure("mint")), g}};
    spawn_job(
        "mint",
        [config = config_, sender = job_sender_, g] {
          sender.send({SessionCommand::MintFinished{mint_ticket(config), g}});
        },
        job_sender_, std::move(fallback));
  }

  void start_connect(std::uint32_t g, const std::string& ticket) {
    RemoteLink link = config_.copy_link();
    // The invitation is used only while the link is not enrolled and the slot store does not know
    // the daemon key.
    bool use_invitation =
        link.invite_path && !link.enrolled &&
        !config_.connector->slot_is_known(config_.remote_dir, link.daemon_fingerprint);
    // Set before the job starts. The fallback carries the same generation, so it is cleared even
    // if no thread could be made.
    if (use_invitation) enrolling_ = g;
    SessionCommand fallback{SessionCommand::ConnectFinished{{spawn_failure("connect")}, g}};
    spawn_job(
        "connect",
        [config = config_, sender = job_sender_, g, ticket, use_invitation] {
          sender.send(
              {SessionCommand::ConnectFinished{connect_job(config, ticket, use_invitation), g}});
        },
        job_sender_, std::move(fallback));
  }

  // Does nothing without a client, for an unknown id or while an attach is already out, so callers
  // need not check these first.
  void start_attach(std::uint64_t id) {
    auto it = terminals_.find(id);
    if (!client_ || it == terminals_.end() || it->second.attaching) return;
    TerminalSlot& slot = it->second;
    slot.attaching = true;
    slot.retry_at.reset();
    // What the other slots use, so that a slot whose own terminal has vanished does not take over
    // one that is already shown.
    std::vector<std::string> excluded;
    for (auto& [other, s] : terminals_)
      if (other != id && s.current) excluded.push_back(*s.current);
    auto [cols, rows] = slot.pane->size();
    std::uint32_t g = client_->first;
    SessionCommand fallback{SessionCommand::AttachFinished{
        {AttachOutcome::Failed{RemoteError::local(spawn_failure("attach")), {}}}, id, g}};
    spawn_job(
        "attach",
        [client = client_->second, sender = job_sender_, g, id, target = slot.target, cols, rows,
         excluded] {
          sender.send({SessionCommand::AttachFinished{
              attach_job(*client, target, cols, rows, excluded), id, g}});
        },
        job_sender_, std::move(fallback));
  }

  // The job holds its own references to the stream, the pane and the sink, so it can go on after
  // the slot has been erased; its result is then ignored.
  void start_pump(std::uint64_t id, TerminalSlot& slot, std::shared_ptr<AttachedTerminal> terminal,
                  std::uint64_t a, std::uint32_t g) {
    SessionCommand fallback{SessionCommand::PumpFinished{
        {PumpOutcome::Failed{RemoteError::local(spawn_failure("pump"))}}, id, a, g}};
    spawn_job(
        "pump",
        [terminal = std::move(terminal), pane = slot.pane, events = slot.events,
         sender = job_sender_, id, a, g] {
          sender.send(
              {SessionCommand::PumpFinished{pump_job(*terminal, *pane, events, a), id, a, g}});
        },
        job_sender_, std::move(fallback));
  }

  // Needs client_ to be set. The caller got its slot from current_slot, which has checked that.
  void start_end_check(std::uint64_t id, TerminalSlot& slot, bool replayed, std::uint64_t a) {
    std::uint32_t g = client_->first;
    SessionCommand fallback{SessionCommand::EndCheckFinished{
        {EndCheckOutcome::Failed{RemoteError::local(spawn_failure("end-check"))}}, id, a, g}};
    spawn_job(
        "end-check",
        [client = client_->second, sender = job_sender_, current = slot.current, replayed, id, a,
         g] {
          sender.send({SessionCommand::EndCheckFinished{end_check_job(*client, current, replayed),
                                                        id, a, g}});
        },
        job_sender_, std::move(fallback));
  }

  JobConfig config_;
  Receiver<SessionCommand> commands_;
  Sender<SessionCommand> job_sender_;
  std::shared_ptr<SessionShared> shared_;
  Clock::time_point started_;
  // At least 1, which start() makes sure of; loop_once divides by it.
  std::uint64_t scale_;

  ConnectionMachine machine_;
  std::optional<std::uint64_t> retry_deadline_;
  std::optional<std::string> save_error_;
  std::optional<std::string> attach_error_;
  // The generation and ticket of a connect held back until the enrolling one has answered.
  std::optional<std::pair<std::uint32_t, std::string>> parked_connect_;
  std::optional<TrustError> error_;
  // The generation whose connect result will be accepted; other results are dropped unless they
  // belong to the enrolling connect.
  std::optional<std::uint32_t> connect_wanted_;
  // The generation of the connect job that is using the invitation. It outlives a disconnect,
  // because the job cannot be called back.
  std::optional<std::uint32_t> enrolling_;
  std::map<std::uint64_t, TerminalSlot> terminals_;
  // The live client with its generation, empty while not connected.
  std::optional<std::pair<std::uint32_t, std::shared_ptr<RemoteClient>>> client_;
  std::optional<i18n::MessageId> shown_;
  Closing closing_ = Closing::Running;
};

}  // namespace

// Starts the manager thread and returns at once; the first connect waits for a terminal to be
// opened. The error here is a thread that could not be made, while connection trouble shows up in
// the status.
std::expected<std::shared_ptr<RemoteSession>, RemoteError> RemoteSession::start(
    SessionConfig config) {
  auto [sender, receiver] = make_channel<SessionCommand>();
  auto shared = std::make_shared<SessionShared>();
  JobConfig jobs{config.link.machine_id,
                 remote_session::connect_ticket_name(config.link.machine_id),
                 config.remote_dir,
                 config.tickets_dir,
                 config.device_name,
                 config.core,
                 config.connector,
                 std::make_shared<std::mutex>(),
                 std::make_shared<RemoteLink>(config.link),
                 config.links};
  // A scale of 0 would stop the clock and divide by zero, so it counts as 1.
  std::uint64_t scale = std::max<std::uint64_t>(config.clock_scale, 1);
  auto session = std::make_shared<RemoteSession>(config.link.machine_id, sender, shared);
  session->thread_name_ = "korvik-session-" + config.link.machine_id;
  auto manager = std::make_shared<Manager>(std::move(jobs), std::move(receiver), sender, shared,
                                           Clock::now(), scale);
  try {
    std::thread([manager, name = session->thread_name_]() mutable {
      os::prepare_thread(name);
      manager->run();
      manager.reset();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(RemoteError::local(e.what()));
  }
  return session;
}

SessionStatus RemoteSession::status() const {
  std::lock_guard lock(shared_->status_lock);
  return shared_->status;
}

// The sink is called from the manager thread and from pump threads, so it has to cope with both.
// The id returned is the one close_terminal takes.
std::expected<std::pair<std::shared_ptr<RemotePaneShared>, std::uint64_t>, RemoteError>
RemoteSession::open_terminal(TerminalTarget target, std::uint16_t cols, std::uint16_t rows,
                             RemotePaneEventSink events) {
  // Held over both the check and the send. If it were released in between, the manager could
  // finish and drain its queue first, and this terminal would get no answer.
  std::lock_guard lock(shared_->status_lock);
  if (shared_->status.finished) return std::unexpected(RemoteError::closed(std::string(kFinished)));
  std::uint64_t id = next_terminal_id_.fetch_add(1);
  auto pane = std::make_shared<RemotePaneShared>(cols, rows);
  if (!commands_.send(
          {SessionCommand::OpenTerminal{std::move(target), pane, std::move(events), id}}))
    return std::unexpected(RemoteError::closed(std::string(kFinished)));
  return std::pair{pane, id};
}

void RemoteSession::close_terminal(std::uint64_t id) {
  commands_.send({SessionCommand::CloseTerminal{id}});
}
void RemoteSession::set_online(bool online) { commands_.send({SessionCommand::SetOnline{online}}); }
void RemoteSession::close() { commands_.send({SessionCommand::Close{}}); }

namespace remote_session {

std::string job_thread_name(std::string_view phase) {
  return fmt::format("korvik-remote-{}", phase);
}

// Returns the first surface in list order that is not excluded, or null. The pointer leads into
// `listed` and is valid only as long as that is.
const RemoteSurface* filter_unlisted_next(const std::vector<RemoteSurface>& listed,
                                          const std::vector<std::string>& excluded) {
  for (const RemoteSurface& s : listed)
    if (std::find(excluded.begin(), excluded.end(), s.id) == excluded.end()) return &s;
  return nullptr;
}

namespace {

// Guards the delete in finish_enrollment, whose path comes from the stored link: the file must be
// named like an invitation and lie directly in the tickets folder.
bool is_invitation_in(const fs::path& path, const fs::path& tickets_dir) {
  std::string name = path.filename().string();
  std::size_t chars = 0;
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes. "invite-" and ".uri" make
  // 11, so a minimum of 12 demands at least one character between them.
  for (unsigned char c : name) chars += (c & 0xC0) != 0x80;
  if (!codec::is_valid_utf8(name) || chars < 12 || !name.starts_with("invite-") ||
      !name.ends_with(".uri"))
    return false;
  if (!path.has_parent_path()) return false;
  std::error_code e1, e2;
  // Both folders are resolved, so links and ".." cannot make different folders look equal. A
  // folder that does not exist gives an error, and the answer is then no.
  fs::path parent = fs::canonical(fs::absolute(path.parent_path(), e1), e1);
  fs::path tickets = fs::canonical(fs::absolute(tickets_dir, e2), e2);
  return !e1 && !e2 && parent == tickets;
}

}  // namespace

// Deletes the invitation, updates the shared link and saves it. Each step runs even if an earlier
// one failed, and the failures come back as one text joined with "; ", or nothing if all went
// well.
std::optional<std::string> finish_enrollment(const fs::path& tickets_dir,
                                             const std::optional<LinksLocation>& links,
                                             std::mutex& link_lock, RemoteLink& shared_link,
                                             const RemoteLink& link, bool connected) {
  std::vector<std::string> errors;
  if (link.invite_path) {
    fs::path p = *link.invite_path;
    if (is_invitation_in(p, tickets_dir)) {
      std::error_code ec;
      fs::remove(p, ec);
      // A file that is already missing is as good as deleted.
      if (ec && ec != std::errc::no_such_file_or_directory)
        errors.push_back(fmt::format("could not delete the invitation: {}", ec.message()));
    } else {
      errors.push_back(fmt::format("not deleting {} (not an invitation in {})", p.string(),
                                   tickets_dir.string()));
    }
  }
  RemoteLink updated = link;
  updated.enrolled = link.enrolled || connected;
  // Cleared even when the file could not be deleted, so a later connect does not try the used
  // invitation again.
  updated.invite_path.reset();
  {
    // The lock covers just the assignment; the save below works on the local copy and does not
    // hold up copy_link().
    std::lock_guard lock(link_lock);
    shared_link = updated;
  }
  if (links) {
    if (auto saved = links_store::upsert_locked(*links, updated, connected); !saved)
      errors.push_back(fmt::format("could not save links.json: {}", saved.error().text()));
  }
  if (errors.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < errors.size(); ++i) out += (i ? "; " : "") + errors[i];
  return out;
}

}  // namespace remote_session

}  // namespace korvik::remote
