/*
 * Runs real remote sessions, threads included, against a fake connector, a fake client and a
 * scripted core. Opening a pane makes the session mint a ticket, connect and attach to a terminal;
 * the test then feeds attach events into the client's stream and watches what reaches the pane's
 * log. Since the session works on its own threads, the tests wait for states with eventually and
 * guard shared data with mutexes. Waits inside the session run at 50 times normal speed.
 */
#include "remote/remote_session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "model/core_api/scripted_core.h"
#include "model/tests/settings_test_support.h"

namespace korvik::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using P = ConnectionPhase;

// Waits up to 30 s for a condition that other threads make true: a loaded machine can
// hold the session's threads back for seconds.
template <typename F>
bool eventually(F condition) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last check, in case the condition came true during the final sleep or this thread was
  // itself held back past the limit.
  return condition();
}

class FakeSink final : public RemoteTerminal {
 public:
  std::expected<void, RemoteError> send_input(std::span<const std::uint8_t> bytes) override {
    // Input can arrive from a session thread while the test owns the sink, so appending is locked.
    std::lock_guard lock(mutex);
    input.append(bytes.begin(), bytes.end());
    return {};
  }
  std::expected<void, RemoteError> resize(std::uint16_t, std::uint16_t) override { return {}; }
  std::mutex mutex;
  std::string input;
};

// A Mac with listed terminals; attaches fail while `attach_failures` is above 0.
class FakeClient final : public RemoteClient {
 public:
  std::string name() const override { return "fp-m1"; }
  std::expected<std::vector<RemoteSurface>, RemoteError> list_workspaces() override {
    std::lock_guard lock(mutex);
    return listed;
  }
  std::expected<std::string, RemoteError> new_terminal() override {
    std::lock_guard lock(mutex);
    // New terminals count up from 100, which keeps them apart from the listed "7", and they join
    // the list, so a later listing shows them as well.
    std::string id = std::to_string(next_id++);
    listed.push_back({id, "new", 80, 24});
    return id;
  }
  std::expected<AttachedTerminal, RemoteError> attach(const std::string& id, std::uint16_t,
                                                      std::uint16_t) override {
    std::lock_guard lock(mutex);
    // The attempt is recorded before it can fail, so attaches and attach_times also cover the
    // refused tries that the retry test measures.
    attaches.push_back(id);
    attach_times.push_back(std::chrono::steady_clock::now());
    if (attach_failures > 0) {
      --attach_failures;
      return std::unexpected(RemoteError::refused("attach refused"));
    }
    auto [sender, receiver] = make_channel<AttachEvent>();
    // Keeping the sender lets the test play the Mac's side through emit. Streams and sinks grow
    // together, so the same index in both belongs to one successful attach.
    streams.push_back(std::move(sender));
    auto sink = std::make_shared<FakeSink>();
    sinks.push_back(sink);
    return AttachedTerminal{std::move(receiver), sink};
  }
  // Read without the mutex, which is why closed is atomic: a test sets it while session threads
  // may be asking.
  bool is_closed() const override { return closed.load(); }

  std::size_t stream_count() {
    std::lock_guard lock(mutex);
    return streams.size();
  }
  void emit(std::size_t stream, AttachEvent event) {
    std::lock_guard lock(mutex);
    // The index must belong to an attach that has already succeeded, or at() throws; the tests
    // wait for stream_count or has_sink first.
    streams.at(stream).send(std::move(event));
  }

  std::mutex mutex;
  std::vector<RemoteSurface> listed{{"7", "zsh", 80, 24}};
  int next_id = 100;
  int attach_failures = 0;
  std::vector<std::string> attaches;
  std::vector<std::chrono::steady_clock::time_point> attach_times;
  std::vector<Sender<AttachEvent>> streams;
  std::vector<std::shared_ptr<FakeSink>> sinks;
  std::atomic<bool> closed{false};
};

class FakeConnector final : public RemoteConnector {
 public:
  bool slot_is_known(const fs::path&, const std::string&) override { return false; }
  std::expected<std::shared_ptr<RemoteClient>, ConnectError> connect(
      ConnectRequest request) override {
    std::lock_guard lock(mutex);
    // Minting here goes through the session's ticket source to the scripted core, so each connect,
    // even one that then fails, adds a "tickets.mint" call for the tests to count.
    auto ticket = request.ticket_source->mint();
    request.ticket_source.reset();  // it holds the session's config, and so this connector
    requests.push_back(request);
    tickets.push_back(ticket ? *ticket : "error: " + ticket.error().text());
    // Queued errors are used up one per connect, in order; after the last one a connect succeeds
    // with a new client.
    if (!errors.empty()) {
      ConnectError e = errors.front();
      errors.pop_front();
      return std::unexpected(e);
    }
    clients.push_back(std::make_shared<FakeClient>());
    // The count is copied when the client is made, so a test must set attach_failures before it
    // opens a terminal.
    clients.back()->attach_failures = attach_failures;
    return clients.back();
  }
  std::shared_ptr<FakeClient> client(std::size_t i) {
    std::lock_guard lock(mutex);
    // Null until the session has connected often enough, so a test can wait for client(1) to see a
    // reconnect.
    return i < clients.size() ? clients[i] : nullptr;
  }
  std::size_t connects() {
    std::lock_guard lock(mutex);
    return requests.size();
  }

  std::mutex mutex;
  std::deque<ConnectError> errors;
  int attach_failures = 0;  // for each new client
  std::vector<ConnectRequest> requests;
  std::vector<std::string> tickets;
  std::vector<std::shared_ptr<FakeClient>> clients;
};

// Every event a pane got, in order, as short texts. The sink shares the log's state: a
// session's detached threads may still deliver after the test that made the log returned.
struct PaneLogState {
  // The order of these members matters: the sink unpacks them by position in a structured binding.
  std::mutex mutex;
  std::vector<std::string> events;
  std::string output;
  std::vector<std::size_t> output_sizes;
};

struct PaneLog {
  // Must stay the first member, because the references below are bound to what it points to and
  // members are initialised in order of declaration.
  std::shared_ptr<PaneLogState> state = std::make_shared<PaneLogState>();
  std::mutex& mutex = state->mutex;
  std::vector<std::string>& events = state->events;
  std::string& output = state->output;
  std::vector<std::size_t>& output_sizes = state->output_sizes;

  RemotePaneEventSink sink() {
    // The lambda holds its own shared pointer and not the log itself, so a late event still finds
    // its mutex and strings after the log is gone.
    return [state = state](RemotePaneEvent e) {
      auto& [mutex, events, output, output_sizes] = *state;
      std::lock_guard lock(mutex);
      std::visit(
          [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, RemotePaneEvent::Reset>)
              events.push_back(fmt::format("reset {}x{}", v.cols, v.rows));
            else if constexpr (std::is_same_v<T, RemotePaneEvent::Replay>)
              events.push_back("replay " + std::string(v.bytes.begin(), v.bytes.end()));
            else if constexpr (std::is_same_v<T, RemotePaneEvent::Output>) {
              // Output is gathered apart from the event texts, because the session may join or
              // split it. Its bytes go into one string and the size of each delivery into a list.
              output.append(v.bytes.begin(), v.bytes.end());
              output_sizes.push_back(v.bytes.size());
            } else if constexpr (std::is_same_v<T, RemotePaneEvent::Retarget>)
              events.push_back("retarget " + v.target);
            else if constexpr (std::is_same_v<T, RemotePaneEvent::Ended>)
              events.push_back("ended");
          },
          e.value);
      return true;
    };
  }
  bool has(const std::string& event) {
    std::lock_guard lock(mutex);
    return std::find(events.begin(), events.end(), event) != events.end();
  }
};

struct Fixture {
  // Declared first because the tickets path is built from it, and destroyed last, after the other
  // members have been released.
  testing::ScopedDataFolder data;
  std::shared_ptr<korvik::ScriptedCore> core = std::make_shared<korvik::ScriptedCore>();
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  fs::path tickets = data.data() / "core" / "tickets";

  Fixture() {
    fs::create_directories(tickets);
    core->set_reply("tickets.mint", codec::Json{{"path", (tickets / "connect-m1.ticket").string()},
                                                {"expires_at_unix", 1},
                                                {"relay_url", "wss://relay"}});
  }

  std::shared_ptr<RemoteSession> start(RemoteLink link = default_link()) {
    // The 50 at the end is the speed of session time: a wait of 1 s takes 20 ms.
    SessionConfig config{
        link, data.data() / "remote", tickets, "pc", links_location(), core, connector, 50};
    return RemoteSession::start(std::move(config)).value();
  }
  static RemoteLink default_link() {
    return {"m1", "Mac", "relay", "slot", "fp-m1", std::nullopt, true};
  }
};

TEST(RemoteSession, OpensAttachesAndPumpsOutputIntoThePane) {
  Fixture f;
  auto session = f.start();
  EXPECT_EQ(session->thread_name(), "korvik-session-m1");
  EXPECT_EQ(session->status(), SessionStatus{});

  PaneLog log;
  auto [pane, id] = session->open_terminal({TerminalTarget::First{}}, 80, 24, log.sink()).value();
  EXPECT_EQ(id, 1u);
  ASSERT_TRUE(eventually([&] { return session->status().phase.is<P::Connected>(); }));
  auto client = f.connector->client(0);
  ASSERT_TRUE(eventually([&] { return client->stream_count() == 1; }));
  // The stream exists as soon as the fake has made it, but the pane gets its sink only after
  // attach has returned, so both are waited for.
  ASSERT_TRUE(eventually([&] { return pane->has_sink(); }));
  EXPECT_TRUE(log.has("retarget 7"));
  EXPECT_FALSE(session->status().shown);
  // The connect flow's first ticket is the one minted for this attempt.
  EXPECT_EQ(f.connector->tickets.at(0), (f.tickets / "connect-m1.ticket").string());
  auto calls = f.core->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params["write_to"], "connect-m1.ticket");
  EXPECT_EQ(calls[0].params["target_machine_id"], "m1");

  // A size of 0x0 must not reach the pane: it is raised to the smallest one, 2 columns by 1 row,
  // which is the "reset 2x1" looked for below.
  client->emit(0, {AttachEvent::Resize{0, 0}});
  client->emit(0, {AttachEvent::Resize{100, 30}});
  client->emit(0, {AttachEvent::Replay{{'$', ' '}}});
  client->emit(0, {AttachEvent::Output{{'o', 'k'}}});
  // The output was sent last and the stream keeps its order, so once it is here the resets and the
  // replay have arrived too.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(log.mutex);
    return log.output == "ok";
  }));
  {
    std::lock_guard lock(log.mutex);
    EXPECT_NE(std::find(log.events.begin(), log.events.end(), "reset 2x1"), log.events.end());
    auto reset = std::find(log.events.begin(), log.events.end(), "reset 100x30");
    ASSERT_NE(reset, log.events.end());
    // The replay has to follow its reset directly, since it fills the screen that the reset has
    // just sized.
    EXPECT_EQ(*(reset + 1), "replay $ ");
  }
  std::uint8_t key[] = {'l', 's'};
  pane->write(key);
  EXPECT_EQ(client->sinks.at(0)->input, "ls");

  // A second pane excludes the first's terminal and gets a new one when the Mac has no
  // other; its id is the next one.
  PaneLog log2;
  // "gone" is not on the Mac's list, and the only listed terminal, "7", already belongs to the
  // first pane. So a new one is made, and the fake numbers it 100.
  auto [pane2, id2] =
      session->open_terminal({TerminalTarget::Terminal{"gone"}}, 80, 24, log2.sink()).value();
  EXPECT_EQ(id2, 2u);
  ASSERT_TRUE(eventually([&] { return pane2->has_sink(); }));
  EXPECT_TRUE(log2.has("retarget 100"));

  // Closing both panes ends the session for good.
  session->close_terminal(id);
  session->close_terminal(id2);
  ASSERT_TRUE(eventually([&] { return session->status().finished; }));
  EXPECT_TRUE(session->status().phase.is<P::Ended>());
  auto late = session->open_terminal({TerminalTarget::First{}}, 80, 24, log.sink());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), RemoteError::closed("this remote session has finished"));
}

TEST(RemoteSession, WaitingOutputsReachThePaneJoinedInOrder) {
  Fixture f;
  auto session = f.start();
  PaneLog log;
  auto [pane, id] = session->open_terminal({TerminalTarget::First{}}, 80, 24, log.sink()).value();
  ASSERT_TRUE(eventually([&] { return pane->has_sink(); }));
  auto client = f.connector->client(0);
  constexpr std::size_t MiB = 1024 * 1024, KiB = 1024;
  // 8 MiB and a bit: the pump hands on eight 1 MiB pieces, then waits for the view with
  // the rest, while everything below queues behind it.
  client->emit(0, {AttachEvent::Output{std::vector<std::uint8_t>(8 * MiB + 10 * KiB, '#')}});
  // The pump has to be stuck at this limit before more is sent. Otherwise part of the small
  // outputs could be handed on early, and the sizes checked at the end would vary.
  ASSERT_TRUE(eventually([&] { return pane->output_waiting() == 8 * MiB; }));
  std::string want(8 * MiB + 10 * KiB, '#');
  for (int i = 0; i < 300; ++i) {
    // The letter changes with each output, so pieces delivered in the wrong order would not match
    // the expected text.
    client->emit(0, {AttachEvent::Output{std::vector<std::uint8_t>(10 * KiB, 'a' + i % 26)}});
    want.append(10 * KiB, static_cast<char>('a' + i % 26));
  }
  // A resize has to keep its place in the stream, so output before it must not be joined with
  // output after it.
  client->emit(0, {AttachEvent::Resize{90, 30}});
  for (int i = 0; i < 5; ++i) {
    client->emit(0, {AttachEvent::Output{std::vector<std::uint8_t>(10 * KiB, '0' + i)}});
    want.append(10 * KiB, static_cast<char>('0' + i));
  }
  // Reports the 8 MiB as taken by the view, which frees the pump. The 3,060 KiB still to come stay
  // below the limit, so one report is enough.
  pane->output_fed(8 * MiB);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(log.mutex);
    return log.output.size() == want.size();
  }));
  std::lock_guard lock(log.mutex);
  EXPECT_TRUE(log.output == want);
  // First come the eight full pieces and the 10 KiB left over from the same output. The 300
  // outputs of 10 KiB are joined up to 1 MiB: 102 of them make 1,020 KiB and one more would pass
  // 1,024, so they arrive as 102, 102 and 96. The five sent after the resize make the final 50
  // KiB.
  std::vector<std::size_t> sizes(8, MiB);
  sizes.insert(sizes.end(), {10 * KiB, 1020 * KiB, 1020 * KiB, 960 * KiB, 50 * KiB});
  EXPECT_EQ(log.output_sizes, sizes);
  EXPECT_EQ(log.events.back(), "reset 90x30");
}

TEST(RemoteSession, AttachFailuresRetryAfterOneAndTwoSecondsOfSessionTime) {
  Fixture f;
  f.connector->attach_failures = 2;
  auto session = f.start();
  PaneLog log;
  auto start = std::chrono::steady_clock::now();
  auto [pane, id] = session->open_terminal({TerminalTarget::New{}}, 80, 24, log.sink()).value();
  // The error shows only while the retries go on; the next wait expects it to be cleared once an
  // attach succeeds.
  ASSERT_TRUE(eventually([&] { return session->status().attach_error.has_value(); }));
  EXPECT_EQ(session->status().attach_error, "attach refused");
  ASSERT_TRUE(eventually([&] { return pane->has_sink() && !session->status().attach_error; }));
  auto client = f.connector->client(0);
  std::lock_guard lock(client->mutex);
  // The terminal made by the first try is the one tried again: one creation only.
  EXPECT_EQ(client->attaches, (std::vector<std::string>{"100", "100", "100"}));
  ASSERT_EQ(client->attach_times.size(), 3u);
  // 1 s and 2 s of session time are 20 ms and 40 ms at 50 times the speed.
  EXPECT_GE(client->attach_times[1] - client->attach_times[0], 20ms);
  EXPECT_GE(client->attach_times[2] - client->attach_times[1], 40ms);
  // At normal speed the two waits alone would take 3 s, so this shows that the session really runs
  // on faster time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  session->close();
}

TEST(RemoteSession, ALostClientReconnectsAndReattaches) {
  Fixture f;
  auto session = f.start();
  PaneLog log;
  auto [pane, id] = session->open_terminal({TerminalTarget::First{}}, 80, 24, log.sink()).value();
  ASSERT_TRUE(eventually([&] { return pane->has_sink(); }));
  // The fake only reports itself closed; the session has to notice, take the sink from the pane
  // and set the reason.
  f.connector->client(0)->closed = true;
  ASSERT_TRUE(eventually([&] { return !pane->has_sink(); }));
  ASSERT_TRUE(eventually([&] {
    auto s = session->status();
    return s.reason == "the connection to the Mac closed";
  }));
  // Reconnecting {1} shows for 1 s of session time (20 ms here), then a new client.
  ASSERT_TRUE(eventually([&] { return f.connector->client(1) != nullptr; }));
  ASSERT_TRUE(eventually([&] { return pane->has_sink(); }));
  EXPECT_TRUE(session->status().phase.is<P::Connected>());
  // A ticket is not used twice: the second connect minted its own.
  EXPECT_EQ(f.core->calls().size(), 2u);
  session->close();
  ASSERT_TRUE(eventually([&] { return session->status().finished; }));
  // A pane whose session is closed from this side is not told that its terminal ended.
  EXPECT_FALSE(log.has("ended"));
}

TEST(RemoteSession, TrustProblemsEndTheSessionWithoutRetrying) {
  struct Case {
    std::optional<ConnectError> connect_error;
    RemoteLink link;
    TrustError error;
  };
  RemoteLink other = Fixture::default_link();
  // The link pins another fingerprint than the "fp-m1" that FakeClient gives as its name, so here
  // the connect succeeds and the check after it fails.
  other.daemon_fingerprint = "fp-pinned";
  const Case cases[] = {
      {ConnectError::needs_access("this PC is not enrolled with that Mac; request access again"),
       Fixture::default_link(),
       {TrustError::NeedsPairing{"this PC is not enrolled with that Mac; request access again"}}},
      {std::nullopt, other, {TrustError::FingerprintMismatch{"fp-pinned", "fp-m1"}}},
  };
  for (const Case& c : cases) {
    Fixture f;
    if (c.connect_error) f.connector->errors.push_back(*c.connect_error);
    auto session = f.start(c.link);
    PaneLog log;
    auto opened = session->open_terminal({TerminalTarget::First{}}, 80, 24, log.sink());
    ASSERT_TRUE(opened);
    ASSERT_TRUE(eventually([&] { return session->status().finished; }));
    EXPECT_EQ(session->status().error, c.error);
    // A single connect shows that there was no retry, which could not help while the link or the
    // enrollment stays as it is.
    EXPECT_EQ(f.connector->connects(), 1u);
  }
}

TEST(RemoteSession, ConnectFailuresBackOffAndShowTheReason) {
  Fixture f;
  // Two failures are queued, so the third connect succeeds. That makes three connects and, with
  // one ticket each, three calls to the core.
  f.connector->errors = {ConnectError::failed("relay connect failed: refused"),
                         ConnectError::failed("relay connect failed: refused")};
  auto session = f.start();
  PaneLog log;
  auto [pane, id] = session->open_terminal({TerminalTarget::First{}}, 80, 24, log.sink()).value();
  ASSERT_TRUE(eventually([&] { return session->status().reason.has_value(); }));
  EXPECT_EQ(session->status().reason, "relay connect failed: refused");
  ASSERT_TRUE(eventually([&] { return pane->has_sink(); }));
  EXPECT_EQ(f.connector->connects(), 3u);
  // Each attempt took a fresh ticket through the core.
  EXPECT_EQ(f.core->calls().size(), 3u);
  session->close();
}

TEST(FinishEnrollment, DeletesOnlyGenuineInvitationsAndRecordsTheLink) {
  testing::ScopedDataFolder data;
  testing::TempFolder other;
  fs::path tickets = data.data() / "core" / "tickets";
  fs::create_directories(tickets);
  struct Case {
    fs::path invite;
    bool deleted;
  };
  // Only a file directly in the tickets folder whose name has something between "invite-" and
  // ".uri" may be deleted. The others come close: no dash, nothing after the dash, or the right
  // name in the wrong folder.
  const Case cases[] = {
      {tickets / "invite-a.uri", true},
      {tickets / "invite.uri", false},
      {tickets / "invite-.uri", false},
      {other.path() / "invite-a.uri", false},
  };
  for (const Case& c : cases) {
    testing::write_file(c.invite, "qern://enroll/x");
    RemoteLink link = Fixture::default_link();
    link.enrolled = false;
    link.invite_path = c.invite.string();
    std::mutex lock;
    RemoteLink shared = link;
    // Takes the stored link's mutex and the shared copy as well as the link itself, because the
    // outcome is written both to links.json and to the copy the session shares.
    auto error =
        remote_session::finish_enrollment(tickets, links_location(), lock, shared, link, true);
    EXPECT_EQ(fs::exists(c.invite), !c.deleted) << c.invite;
    if (c.deleted) {
      EXPECT_FALSE(error) << *error;
    } else {
      EXPECT_EQ(error, "not deleting " + c.invite.string() + " (not an invitation in " +
                           tickets.string() + ")");
    }
    // Refusing to delete the file does not undo the enrollment: the link is still marked as
    // enrolled, and its invite path is cleared in memory and on disk.
    EXPECT_TRUE(shared.enrolled);
    EXPECT_FALSE(shared.invite_path);
    auto saved = links_store::load(links_location()).value();
    ASSERT_TRUE(saved.find("m1"));
    EXPECT_FALSE(saved.find("m1")->invite_path);
  }
  // A file already gone is fine; a failed save follows the deletion's text.
  RemoteLink link = Fixture::default_link();
  link.invite_path = (tickets / "invite-gone.uri").string();
  std::mutex lock;
  RemoteLink shared = link;
  EXPECT_FALSE(
      remote_session::finish_enrollment(tickets, links_location(), lock, shared, link, false));
  // The invitation file is missing here as well, which gives no text, so the message holds only
  // the reason for the failed save.
  auto error = remote_session::finish_enrollment(
      tickets, LinksLocation::unavailable("LOCALAPPDATA is not set"), lock, shared, link, false);
  EXPECT_EQ(error, "could not save links.json: LOCALAPPDATA is not set");
}

TEST(RemoteSessionJobs, NextUnlistedTerminalSkipsThoseOtherPanesShow) {
  std::vector<RemoteSurface> listed{{"1", "a", 80, 24}, {"2", "b", 80, 24}};
  // The result points to the first listed terminal that is not excluded, in the order of the list,
  // or is null when none is left. The order of the excluded ids makes no difference.
  EXPECT_EQ(remote_session::filter_unlisted_next(listed, {"1"})->id, "2");
  EXPECT_EQ(remote_session::filter_unlisted_next(listed, {})->id, "1");
  EXPECT_EQ(remote_session::filter_unlisted_next(listed, {"2", "1"}), nullptr);
  EXPECT_EQ(remote_session::job_thread_name("end-check"), "korvik-remote-end-check");
}

}  // namespace
}  // namespace korvik::remote
