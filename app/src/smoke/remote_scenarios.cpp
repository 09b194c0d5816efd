/*
 * Runs two end-to-end checks of remote terminals, with real sessions talking to in-process fakes,
 * and returns a summary text or the first unmet expectation as an error. One check takes a single
 * session through enrollment, a lost connection and a reconnect; the other opens and splits panes
 * through the tab model and ends with a sign-out. Session work happens on other threads, so the
 * checks poll with a time limit, and pane events reach a pane's mirror when the scenario drains
 * them. Each scenario sets up its folder and fakes before the exit guard that closes its sessions,
 * so the guard runs while those still exist.
 */
#include "app/src/smoke/remote_scenarios.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/src/smoke/remote_fakes.h"
#include "app/src/smoke/smoke_text.h"
#include "app/src/smoke/ticket_core.h"
#include "platform/codec/utf8.h"
#include "platform/os/folders.h"
#include "platform/os/system_facts.h"
#include "remote/connection_machine.h"

namespace korvik::smoke {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Result = std::expected<std::string, std::string>;

// Pause between two looks in the polling loops below. A wait can overrun its limit by about this
// much, plus the time its check takes.
constexpr auto kPoll = std::chrono::milliseconds(5);
// The IME commit: 14 bytes of UTF-8.
constexpr std::string_view kCommit = "ti\u1EBFng Vi\u1EC7t";

// Merges several lambdas into one visitor for std::visit. The visitors below have no catch-all, so
// a new alternative in a variant stops compiling until it gets its own text. All lambdas of one
// visitor must return the same type, hence the explicit std::string on those that return a
// literal.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the lambda types, which cannot be written out, be deduced from the braces.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Views the characters without copying them, so the text must outlive the span. The callers pass
// literals and kCommit, which live as long as the program.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The writes a terminal should have seen: exactly one, of `text`.
std::vector<std::vector<std::uint8_t>> one_write(std::string_view text) {
  // The parentheses copy the characters as bytes and the outer braces make a list holding that one
  // write. Comparing it with entries() therefore checks the count and the bytes together: kCommit
  // sent as two writes of 7 bytes would not match one write of 14.
  return {std::vector<std::uint8_t>(text.begin(), text.end())};
}

// Keeps a missing text apart from an empty one in failure messages.
std::string optional_text(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", debug_quoted(*text)) : "None";
}

// The scenario's folder in the temporary folder, removed again when the scenario ends.
// Declared first, so everything else the scenario holds is gone before it is removed.
class ScratchFolder {
 public:
  explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}
  // A copy would remove the same folder a second time, possibly while the other owner still uses
  // it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    // Until arm() is called the destructor leaves the disk alone.
    if (!armed_) return;
    // A destructor has no way to report a failed removal, so the error is dropped and the
    // scenario's result stands.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

  // Clears the path before creating it, because a process id can come round again and an earlier
  // run may have left files under the same name. An old links.json would otherwise mix with the
  // new run.
  std::expected<void, std::string> create() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    std::error_code ec;
    fs::create_directories(path_, ec);
    // The error code decides, not the return value of create_directories, which is also false when
    // the folder already exists.
    if (ec) return std::unexpected(fmt::format("create {}: {}", path_.string(), ec.message()));
    return {};
  }
  // From here on the folder goes when the scenario ends.
  void arm() { armed_ = true; }

 private:
  fs::path path_;
  bool armed_ = false;
};

// The process id keeps parallel processes apart and the counter keeps runs within one process
// apart. For kind "tabs" in process 4321 the first run gets korvik-smoke-tabs-4321-0 and the next
// one ends in -1.
fs::path scenario_folder(std::string_view kind, std::atomic<std::uint64_t>& counter) {
  return os::temp_dir() /
         fmt::format("korvik-smoke-{}-{}-{}", kind, os::process_id(), counter.fetch_add(1));
}

std::expected<void, std::string> write_invitation(ScratchFolder& folder, const fs::path& path) {
  // Armed before the file is written, so a failed write still gets the folder removed.
  folder.arm();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  const std::string_view text = "qern://enroll/sample";
  bool ok = file && std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Output is buffered, so a full disk may show up as late as the close. The file is closed even
  // after a short write.
  if (file && std::fclose(file) != 0) ok = false;
  if (!ok) return std::unexpected(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
  return {};
}

// The link both scenarios start from, not yet enrolled and pointing at the invitation file. Its id
// "m1" must match the ticket name and the later lookups, and "fp-1" is also the name the scenarios
// give the fixture for its clients to report.
remote::RemoteLink smoke_link(const fs::path& invitation) {
  return {"m1",     "Mac",  "wss://relay.smoke.test/v2/relay",
          "slot-1", "fp-1", codec::to_valid_utf8(invitation.string()),
          false};
}

// Writes a links file holding just this link and returns the same content from memory. The split
// scenario opens both its panes from that copy, which still shows the link as it was before
// enrollment.
std::expected<remote::Links, std::string> save_links(const fs::path& file,
                                                     const remote::RemoteLink& link) {
  remote::Links links;
  links.upsert(link);
  if (auto saved = remote::links_store::save_locked(remote::LinksLocation::at(file), links); !saved)
    return std::unexpected(saved.error().text());
  return links;
}

// Tells by the lookup's error code whether the file is gone. A symbolic link is looked at itself
// and not followed, so one with a missing target still counts as present.
bool invitation_gone(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  return ec.operator bool();
}

// Builds the pane's mirror and keeps it together with the receiver of its events, so that
// drain_pane_updates can feed one from the other.
std::expected<TestPane, std::string> test_pane(std::shared_ptr<RemotePaneShared> shared,
                                               remote::Receiver<RemotePaneEvent> events) {
  auto pane = RemotePane::create(std::move(shared));
  if (!pane) return std::unexpected(pane.error().text());
  return TestPane{std::move(*pane), std::move(events)};
}

// Also used negated to detect a lost connection; that holds as soon as the pane is closed or has
// no sink.
bool attached(RemotePaneShared& pane) { return !pane.closed() && pane.has_sink(); }

// A session's connect and stop jobs run detached and hold the core until they end; one that
// ends after the scenario removed its folder writes "links.json" into a fresh one. Waits
// until only the scenario's own `holders` references are left.
void wait_for_session_threads(const std::shared_ptr<SmokeTicketCore>& core, long holders,
                              std::chrono::milliseconds limit) {
  // Reaching the limit is not reported: this runs during cleanup, when the scenario's result is
  // already settled.
  const auto deadline = Clock::now() + limit;
  while (core.use_count() > holders && Clock::now() < deadline) std::this_thread::sleep_for(kPoll);
}

// Closes the sessions a scenario started on every way out, so none keeps running after
// a failure.
template <typename F>
class OnExit {
 public:
  explicit OnExit(F action) : action_(std::move(action)) {}
  // A copy would run the action twice.
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() { action_(); }

 private:
  F action_;
};

// Text for failure messages. Doubled braces print as single ones, so a second attempt reads
// "Connecting { attempt: 2 }".
std::string phase_text(const ConnectionPhase& phase) {
  return std::visit(
      Overloaded{
          [](const ConnectionPhase::Disconnected&) -> std::string { return "Disconnected"; },
          [](const ConnectionPhase::Connecting& p) {
            return fmt::format("Connecting {{ attempt: {} }}", p.attempt);
          },
          [](const ConnectionPhase::Connected&) -> std::string { return "Connected"; },
          [](const ConnectionPhase::Reconnecting& p) {
            return fmt::format("Reconnecting {{ attempt: {}, retry_at_ms: {} }}", p.attempt,
                               p.retry_at_ms);
          },
          [](const ConnectionPhase::Offline&) -> std::string { return "Offline"; },
          [](const ConnectionPhase::Ended&) -> std::string { return "Ended"; },
      },
      phase.value);
}

std::string trust_text(const remote::TrustError& error) {
  return std::visit(Overloaded{
                        [](const remote::TrustError::NeedsPairing& e) {
                          return fmt::format("NeedsPairing {{ text: {} }}", debug_quoted(e.text));
                        },
                        [](const remote::TrustError::FingerprintMismatch& e) {
                          return fmt::format("FingerprintMismatch {{ expected: {}, got: {} }}",
                                             debug_quoted(e.expected), debug_quoted(e.got));
                        },
                    },
                    error.value);
}

}  // namespace

std::expected<void, std::string> wait_until(std::string_view label,
                                            const std::function<bool()>& done,
                                            std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    // The condition is tested before the clock, so even a limit of zero gets one look, and a
    // condition that came true during the last sleep still counts.
    if (done()) return {};
    if (Clock::now() >= until)
      return std::unexpected(fmt::format("remote smoke: timed out waiting for {}", label));
    std::this_thread::sleep_for(kPoll);
  }
}

// Applies the waiting events to the pane on the calling thread, in arrival order, and returns at
// once when the channel is empty. The mirror stands still between calls. If an event fails, those
// before it stay applied but their updates are not returned.
std::expected<std::vector<PaneUpdate>, std::string> drain_pane_updates(TestPane& pane) {
  std::vector<PaneUpdate> updates;
  while (auto event = pane.events.try_recv()) {
    auto update = pane.pane.apply_event(std::move(*event));
    if (!update) return std::unexpected(update.error().text());
    updates.push_back(std::move(*update));
  }
  return updates;
}

// Each pass applies a whole batch before searching it, and the updates are then gone. If a batch
// is Reset, Retargeted, Fed and the caller wants Retargeted, the Fed is consumed too and a later
// wait will not see it.
std::expected<void, std::string> wait_for_update(
    TestPane& pane, std::string_view label, const std::function<bool(const PaneUpdate&)>& wanted,
    std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    auto updates = drain_pane_updates(pane);
    if (!updates) return std::unexpected(updates.error());
    for (const PaneUpdate& update : *updates)
      if (wanted(update)) return {};
    if (Clock::now() >= until)
      return std::unexpected(fmt::format("remote tabs smoke: timed out waiting for {}", label));
    std::this_thread::sleep_for(kPoll);
  }
}

std::string updates_text(const std::vector<PaneUpdate>& updates) {
  std::string out = "[";
  for (std::size_t i = 0; i < updates.size(); ++i) {
    if (i) out += ", ";
    out +=
        std::visit(Overloaded{
                       [](const PaneUpdate::Reset&) -> std::string { return "Reset"; },
                       [](const PaneUpdate::Fed& f) {
                         return fmt::format("Fed {{ newline: {} }}", f.newline);
                       },
                       [](const PaneUpdate::Status&) -> std::string { return "Status"; },
                       [](const PaneUpdate::Retargeted& r) {
                         return fmt::format("Retargeted {{ target: {} }}", debug_quoted(r.target));
                       },
                       [](const PaneUpdate::Ended&) -> std::string { return "Ended"; },
                   },
                   updates[i].value);
  }
  return out + "]";
}

std::string status_text(const SessionStatus& status) {
  return fmt::format(
      "SessionStatus {{ phase: {}, shown: {}, reason: {}, error: {}, save_error: {}, "
      "attach_error: {}, finished: {} }}",
      phase_text(status.phase),
      status.shown ? fmt::format("Some(MessageId({}))", static_cast<int>(*status.shown)) : "None",
      optional_text(status.reason),
      status.error ? fmt::format("Some({})", trust_text(*status.error)) : "None",
      optional_text(status.save_error), optional_text(status.attach_error), status.finished);
}

std::string target_text(const TerminalTarget& target) {
  return std::visit(Overloaded{
                        [](const TerminalTarget::First&) -> std::string { return "First"; },
                        [](const TerminalTarget::Terminal& t) {
                          return fmt::format("Terminal({})", debug_quoted(t.id));
                        },
                        [](const TerminalTarget::New&) -> std::string { return "New"; },
                    },
                    target.value);
}

std::string links_text(const remote::Links& links) {
  std::string out = "Links { links: [";
  for (std::size_t i = 0; i < links.links.size(); ++i)
    out += (i ? ", " : "") + remote::debug_text(links.links[i]);
  return out + "] }";
}

Result remote_smoke_reconnect(const RemoteScenarioOptions& options) {
  // Shared by all runs in the process, so concurrent runs get different folders.
  static std::atomic<std::uint64_t> runs{0};
  const auto limit = options.limit;
  ScratchFolder folder(scenario_folder("remote", runs));
  if (auto made = folder.create(); !made) return std::unexpected(made.error());
  const fs::path invitation = folder / "invite-m1.uri";
  if (auto written = write_invitation(folder, invitation); !written)
    return std::unexpected(written.error());
  const fs::path tickets = folder / "tickets";
  std::error_code ec;
  fs::create_directories(tickets, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", tickets.string(), ec.message()));
  const remote::RemoteLink link = smoke_link(invitation);
  const fs::path links_file = folder / "links.json";
  if (auto saved = save_links(links_file, link); !saved) return std::unexpected(saved.error());

  auto core = std::make_shared<SmokeTicketCore>(tickets /
                                                remote::remote_session::connect_ticket_name("m1"));
  auto fixture = std::make_shared<SmokeRemoteFixture>("fp-1", 1);
  // Counted before the session receives the core, so whatever is added later belongs to the
  // session and must be gone again at the end.
  const long holders = core.use_count();
  auto started = RemoteSession::start(smoke_session_config(link, folder.path(), core, fixture));
  if (!started) return std::unexpected(started.error().text());
  std::shared_ptr<RemoteSession> session = std::move(*started);
  // The order matters. Connects still held are let go first, so that no job stays blocked in the
  // fixture; then the session is closed and released, and last comes the wait for its jobs to drop
  // the core. The panes and views declared further down are destroyed before this runs.
  OnExit stop{[&] {
    fixture->hold_connects(false);
    session->close();
    session.reset();
    wait_for_session_threads(core, holders, limit);
  }};

  auto [sink, receiver] = pane_event_channel();
  auto opened = session->open_terminal({TerminalTarget::First{}}, 100, 30, std::move(sink));
  if (!opened) return std::unexpected(opened.error().text());
  std::shared_ptr<RemotePaneShared> shared = opened->first;
  auto made_pane = test_pane(shared, std::move(receiver));
  if (!made_pane) return std::unexpected(made_pane.error());
  TestPane& pane = *made_pane;

  if (auto ok = wait_until(
          "the first attach", [&] { return attached(*shared); }, limit);
      !ok)
    return std::unexpected(ok.error());
  auto connects = fixture->snapshot();
  if (connects.size() != 1 || !connects[0].invite_path || *connects[0].invite_path != invitation)
    return std::unexpected(
        fmt::format("first connect did not enroll with the invitation: {}", debug_list(connects)));
  // Tested without waiting: by the time the pane is attached, the invitation must be deleted and
  // the enrolled link saved.
  if (!invitation_gone(invitation))
    return std::unexpected(std::string("the invitation file was not deleted after enrollment"));
  // Read back from disk, so this proves what a later start would find and not just what the
  // session holds in memory.
  auto loaded = remote::links_store::load_locked(remote::LinksLocation::at(links_file));
  if (!loaded) return std::unexpected(loaded.error().text());
  const remote::RemoteLink* saved = loaded->find("m1");
  if (!saved || !saved->enrolled || saved->invite_path)
    return std::unexpected(fmt::format("links.json not saved enrolled: {}", links_text(*loaded)));

  std::vector<PaneUpdate> updates;
  const auto until = Clock::now() + limit;
  for (;;) {
    // The rows are read before the time check, so the batch drained at the end of the last pass is
    // still looked at before giving up.
    auto rows = pane.pane.session().render_row_texts();
    if (!rows) return std::unexpected(rows.error().text());
    if (std::any_of(rows->begin(), rows->end(), [](const std::string& row) {
          return row.size() >= 10 && row.starts_with("snapshot 1");
        }))
      break;
    if (Clock::now() >= until)
      return std::unexpected(
          fmt::format("the snapshot did not reach the mirror: {}", updates_text(updates)));
    std::this_thread::sleep_for(kPoll);
    auto drained = drain_pane_updates(pane);
    if (!drained) return std::unexpected(drained.error());
    updates.insert(updates.end(), drained->begin(), drained->end());
  }
  // Only the type of the argument counts; its value is ignored.
  auto first_of = [&](auto kind) {
    return std::find_if(updates.begin(), updates.end(), [&](const PaneUpdate& u) {
      return std::holds_alternative<decltype(kind)>(u.value);
    });
  };
  auto reset = first_of(PaneUpdate::Reset{});
  auto fed = first_of(PaneUpdate::Fed{});
  // Both iterators point into the same list, so comparing them compares arrival order. Content fed
  // before the first reset would mean that the snapshot was drawn over an old screen.
  if (reset == updates.end() || fed == updates.end() || reset > fed)
    return std::unexpected(
        fmt::format("the snapshot came without a reset first: {}", updates_text(updates)));

  auto host = fixture->terminal_at(0);
  if (!host) return std::unexpected(std::string("no host"));
  if (!pane.pane.write_input(bytes_of(kCommit)))
    return std::unexpected(std::string("input refused while connected"));
  auto view = host->entry_at(0);
  if (!view) return std::unexpected(std::string("no view"));
  // No wait here: a write that write_input accepted must already have reached the terminal. The
  // text contains two three-byte letters, which would be damaged if the commit were cut inside
  // one.
  if (auto writes = view->entries(); writes != one_write(kCommit))
    return std::unexpected(
        fmt::format("IME commit was not one UTF-8 write: {}", bytes_list(writes)));

  // The relay stays down until input has been tried, and the count is taken before the
  // restart: with the session's clock 50 times as fast, a reconnect can otherwise land
  // before a loaded machine gets to look.
  const std::uint64_t mints_before = core->mints();
  fixture->hold_connects(true);
  host->broadcast_text("relay restarted");
  if (auto ok = wait_until(
          "Reconnecting", [&] { return !attached(*shared); }, limit);
      !ok)
    return std::unexpected(ok.error());
  // Connects are still held, so the pane cannot have come back and the refusal is certain to be
  // tested while disconnected.
  if (pane.pane.write_input(bytes_of("lost")))
    return std::unexpected(std::string("input accepted while reconnecting"));
  fixture->hold_connects(false);
  // A second client exists before the pane is attached to it, so the count alone would let the
  // next write come too early.
  if (auto ok = wait_until(
          "the reconnect", [&] { return fixture->client_count() == 2 && attached(*shared); },
          limit);
      !ok)
    return std::unexpected(ok.error());
  if (core->mints() <= mints_before)
    return std::unexpected(std::string("the reconnect did not mint a fresh ticket"));
  connects = fixture->snapshot();
  if (connects.size() < 2 || connects[1].invite_path)
    return std::unexpected(std::string("an enrolled reconnect used the invitation"));
  if (!pane.pane.write_input(bytes_of("ok")))
    return std::unexpected(std::string("input refused after the reconnect"));
  auto second = fixture->terminal_at(1);
  auto second_view = second ? second->entry_at(0) : nullptr;
  if (!second_view) return std::unexpected(std::string("no view after reconnect"));
  // "lost" must show up on neither connection. Had it been queued, the second terminal would hold
  // two writes, "lost" and "ok", instead of one.
  if (second_view->entries() != one_write("ok") || view->entries() != one_write(kCommit))
    return std::unexpected(
        std::string("input while reconnecting was queued or lost after the reconnect"));
  if (auto status = session->status();
      !status.phase.is<ConnectionPhase::Connected>() || status.error)
    return std::unexpected(
        fmt::format("unexpected status after the reconnect: {}", status_text(status)));

  // Closed here so that the finish can be checked; the exit guard calls close() again afterwards.
  session->close();
  if (auto ok = wait_until(
          "the session to finish", [&] { return session->status().finished; }, limit);
      !ok)
    return std::unexpected(ok.error());
  return fmt::format(
      "enrolled (invite deleted), \"{}\" = 1 write, input refused while reconnecting, "
      "reconnected with a fresh ticket ({} mints)",
      kCommit, core->mints());
}

Result remote_smoke_split(const RemoteScenarioOptions& options) {
  static std::atomic<std::uint64_t> runs{0};
  const auto limit = options.limit;
  ScratchFolder folder(scenario_folder("tabs", runs));
  if (auto made = folder.create(); !made) return std::unexpected(made.error());
  const fs::path invitation = folder / "invite-m1.uri";
  if (auto written = write_invitation(folder, invitation); !written)
    return std::unexpected(written.error());
  auto links = save_links(folder / "links.json", smoke_link(invitation));
  if (!links) return std::unexpected(links.error());

  auto core =
      std::make_shared<SmokeTicketCore>(folder / remote::remote_session::connect_ticket_name("m1"));
  auto fixture = std::make_shared<SmokeRemoteFixture>("fp-1", 1);
  // The factory counts through a reference to this variable, so it is declared before the factory
  // and outlives it.
  std::uint32_t sessions_started = 0;
  const auto factory = fake_session_factory(sessions_started, core, fixture, folder.path());
  RemoteTabs remote_tabs;
  auto [model, local_pane] = Tabs::create();
  std::vector<std::shared_ptr<RemoteSession>> sessions;
  // Taken after the factory is built, so a reference to the core that the factory keeps counts as
  // the scenario's own.
  const long holders = core.use_count();
  OnExit stop{[&] {
    remote_tabs.close_all();
    // A session shared by two panes is in the list twice, so close() must bear being called again.
    for (const auto& s : sessions) s->close();
    sessions.clear();
    wait_for_session_threads(core, holders, limit);
  }};

  // The first pane for a Mac takes a terminal already there; with a pane open on that Mac, a new
  // one is asked for. The model is fresh, so this must come out as First.
  TerminalTarget first_target = model.panes_on_machine("m1").empty()
                                    ? TerminalTarget{TerminalTarget::First{}}
                                    : TerminalTarget{TerminalTarget::New{}};
  if (std::holds_alternative<TerminalTarget::New>(first_target.value))
    return std::unexpected(fmt::format("first Open wants {}", target_text(first_target)));
  // The terminal's id is not known yet, so the source starts with an empty one and is retargeted
  // once the session reports it.
  const PaneId p1 = model.add_tab(PaneSource::remote("m1", "")).second;
  remote_tabs.remember_plan(p1, first_target);

  // Records the session of each successful open right away, so the exit guard closes it whichever
  // later check fails.
  auto open = [&](PaneId pane, remote::RemotePaneEventSink sink) {
    auto opened =
        remote_tabs.open_pane(pane, "m1", "", links->find("m1"), true, std::move(sink), factory);
    if (opened) sessions.push_back(opened->session);
    return opened;
  };
  auto open_error = [](const OpenPaneError& e) {
    if (auto* failed = std::get_if<OpenPaneError::Failed>(&e.value)) return failed->text;
    return std::string("no link for the Mac");
  };
  auto retargeted_to = [](std::string id) {
    // Captures the id by copy because the returned predicate outlives the parameter.
    return [id](const PaneUpdate& u) {
      auto* r = std::get_if<PaneUpdate::Retargeted>(&u.value);
      return r && r->target == id;
    };
  };

  auto [sink1, receiver1] = pane_event_channel();
  auto first = open(p1, std::move(sink1));
  if (!first) return std::unexpected(fmt::format("open: {}", open_error(first.error())));
  const std::shared_ptr<RemoteSession> first_session = first->session;
  auto pane1 = test_pane(first->pane, std::move(receiver1));
  if (!pane1) return std::unexpected(pane1.error());
  if (auto ok = wait_for_update(*pane1, "the first pane's terminal", retargeted_to("1"), limit);
      !ok)
    return std::unexpected(ok.error());
  if (!model.retarget_pane(p1, "1")) return std::unexpected(std::string("retarget p1"));
  // The first call must say yes and use up the request, the second must then say no. The ||
  // evaluates them in that order.
  if (!remote_tabs.take_links_reload(p1) || remote_tabs.take_links_reload(p1))
    return std::unexpected(
        std::string("links.json reload must be asked once after the enrollment"));
  if (!invitation_gone(invitation))
    return std::unexpected(std::string("the invitation was not deleted"));

  auto plan = RemoteTabs::split_plan(model, p1);
  // The local source merely stands in when there is no plan, so that an empty one is not
  // dereferenced; the next line then ends the scenario.
  const PaneId p2 = model.split(SplitDirection::Right, plan ? plan->first : PaneSource::local());
  if (!plan) return std::unexpected(std::string("no plan for a remote split"));
  remote_tabs.remember_plan(p2, plan->second);
  // Lets the caller act on the tabs after the split's plan is stored and before it is used.
  if (options.before_split_open) options.before_split_open(remote_tabs);

  auto [sink2, receiver2] = pane_event_channel();
  auto second = open(p2, std::move(sink2));
  if (!second) return std::unexpected(fmt::format("split: {}", open_error(second.error())));
  // Compares the pointers: both panes must share one session object, not two sessions to the same
  // Mac.
  if (second->session != first_session)
    return std::unexpected(std::string("the split started a second session"));
  auto pane2 = test_pane(second->pane, std::move(receiver2));
  if (!pane2) return std::unexpected(pane2.error());
  if (auto ok = wait_for_update(*pane2, "the split's new terminal", retargeted_to("2"), limit); !ok)
    return std::unexpected(ok.error());
  if (!model.retarget_pane(p2, "2")) return std::unexpected(std::string("retarget p2"));

  auto host = fixture->terminal_at(0);
  if (!host) return std::unexpected(std::string("no host"));
  // The first pane attached to the terminal the Mac already had, which is not counted, so the
  // split accounts for the single call.
  if (host->new_terminal_calls() != 1)
    return std::unexpected(std::string("the split must create exactly one terminal on the Mac"));
  if (!pane2->pane.write_input(bytes_of(kCommit)))
    return std::unexpected(std::string("input refused"));
  auto view = host->entry_for("2");
  if (!view) return std::unexpected(std::string("no view of terminal 2"));
  if (auto writes = view->entries(); writes != one_write(kCommit))
    return std::unexpected(
        fmt::format("the commit was not one UTF-8 write: {}", bytes_list(writes)));

  host->close_named("2");
  if (auto ok = wait_for_update(
          *pane2, "the split's end",
          [](const PaneUpdate& u) { return std::holds_alternative<PaneUpdate::Ended>(u.value); },
          limit);
      !ok)
    return std::unexpected(ok.error());
  // The Ended update does not touch the tab model; the scenario closes the pane itself and expects
  // its sibling to remain.
  if (!std::holds_alternative<CloseOutcome::PaneClosed>(model.close_pane(p2).value))
    return std::unexpected(std::string("the end did not close only that pane"));
  // The model and the remote tabs keep separate records of panes, so each has to be told. One
  // entry, the first pane's, must be left.
  remote_tabs.close_pane(p2);
  if (remote_tabs.panes().size() != 1) return std::unexpected(std::string("pane map out of step"));
  if (first_session->status().finished || !first->pane->has_sink())
    return std::unexpected(std::string("the sibling pane lost its session"));

  // Sign-out: every session closes, then the model drops its remote panes.
  auto is_remote = [&](PaneId id) {
    // A pane the model does not know has no source and counts as not remote.
    const PaneSource* source = model.pane_source(id);
    return source && !source->is_local();
  };
  remote_tabs.close_all();
  for (PaneId id : model.pane_ids())
    if (is_remote(id)) (void)model.close_pane(id);
  const auto left = model.pane_ids();
  if (std::any_of(left.begin(), left.end(), is_remote))
    return std::unexpected(std::string("remote panes left"));
  if (model.active_tab().pane_ids() != std::vector{local_pane})
    return std::unexpected(std::string("the local tab did not stay"));
  // The label stays empty because the timeout text is replaced by the message below.
  if (auto ok = wait_until(
          "", [&] { return first_session->status().finished; }, limit);
      !ok)
    return std::unexpected(std::string("the session did not finish after sign-out"));
  // Two panes were opened on the Mac, yet the factory must have run once.
  if (sessions_started != 1)
    return std::unexpected(fmt::format("{} sessions started for one Mac", sessions_started));
  return std::string(
      "open -> terminal 1, links reloaded once; split -> terminal 2 on the same session, 1 "
      "write; its end closed only that pane; sign-out closed the session");
}

}  // namespace korvik::smoke
