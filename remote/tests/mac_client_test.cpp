// The remote client through the test relay to the test daemon, whose terminals are real
// shells: both roads of the connect flow, the stores it records, attaching with and
// without the initial size, typed input reaching the shell, and the release.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "mux/enrollment.h"
#include "mux/keys.h"
#include "platform/codec/base64.h"
#include "platform/crypto/x25519.h"
#include "remote/mac_client.h"
#include "remote/remote_store.h"
#include "testing/mux/mux_daemon.h"
#include "testing/mux/mux_relay.h"
#include "testing/mux/mux_services.h"
#include "testing/mux/mux_terminals.h"
#include "testing/temp_folder.h"

namespace korvik::remote {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Both ends share this secret: the daemon takes it as its pre-shared key and the invitation
// carries it. It must be exactly 32 bytes long, because the daemon's key is built from a span of
// that fixed size.
const std::string kSecret(32, 's');

// Writes a fresh ticket file per mint, as the core does.
class FileTickets final : public TicketSource {
 public:
  explicit FileTickets(fs::path dir) : dir_(std::move(dir)) {}
  // The atomic increment gives each call its own number, so links that open at the same time get
  // different files. The caller receives the path and not the ticket.
  std::expected<std::string, ConnectTicketError> mint() override {
    const int n = ++mints;
    auto path = dir_ / fmt::format("connect-mac-{}.ticket", n);
    korvik::testing::write_file(path, fmt::format("v2.ticket-{}\n", n));
    return path.string();
  }
  std::atomic<int> mints{0};

 private:
  fs::path dir_;
};

// Packs the invitation as JSON, encodes that as base64url and puts the URI prefix in front. The
// fingerprint is computed from the given key, so the two agree even when the key is not the
// daemon's. Doubled braces in the format stand for single ones.
std::string invitation_uri(const crypto::Bytes32& daemon_key, std::uint64_t expires) {
  const auto json = fmt::format(
      R"({{"version":1,"id":"inv-7","secret":"{}","daemon_public_key":"{}",)"
      R"("daemon_fingerprint":"{}","daemon_name":"Studio Mac","expires_at_unix":{},)"
      R"("route_hints":["relay+wss://r.example/r"],"relay_access":[],"approval_required":true}})",
      codec::base64url_encode(kSecret), codec::base64url_encode(std::span(daemon_key)),
      mux::mux_key_fingerprint(daemon_key), expires);
  return std::string(enrollment::uri_prefix) + codec::base64url_encode(json);
}

std::uint64_t in_an_hour() { return static_cast<std::uint64_t>(std::time(nullptr)) + 3600; }

// A Mac behind the relay: the shells, the daemon over them and the relay in front.
struct Mac {
  // Builds from the inside out: the daemon needs the hook of the shells, and the relay needs the
  // daemon's port. The shells get their pointer to the daemon as soon as it exists.
  explicit Mac(korvik::testing::MuxTerminalOptions options = {},
               std::function<void(korvik::testing::MuxDaemonOptions&)> edit = {})
      : terms(std::move(options)) {
    korvik::testing::MuxDaemonOptions d;
    d.key = key;
    d.psk = crypto::SecureKey(std::span<const std::uint8_t, 32>(
        reinterpret_cast<const std::uint8_t*>(kSecret.data()), 32));
    d.services = terms.hook();
    d.new_sessions = true;
    // Runs after the defaults are set, so a test can replace them, and before the options are
    // moved into the daemon, after which a change would have no effect.
    if (edit) edit(d);
    daemon = std::make_unique<korvik::testing::MuxDaemon>(std::move(d));
    terms.set_daemon(daemon.get());
    korvik::testing::MuxRelayOptions r;
    r.daemon_port = daemon->port();
    relay = std::make_unique<korvik::testing::MuxRelay>(r);
  }
  // This body runs before the members are destroyed, so the shells drop their raw pointer while
  // the daemon still lives. Then relay, daemon and shells go in that order, the reverse of their
  // declaration.
  ~Mac() { terms.set_daemon(nullptr); }

  // With an invitation the request enrolls the client; without one the client must already be
  // enrolled in the same store. The file is rewritten from invitation_key on each such call, so a
  // test that changes the key must do it first.
  ConnectRequest request(bool invite) {
    ConnectRequest r{store.path(), "desk", relay->route(), "slot-1", std::nullopt, tickets};
    if (invite) {
      auto path = tickets_dir.path() / "invite-mac.uri";
      korvik::testing::write_file(path, invitation_uri(invitation_key, in_an_hour()) + "\n");
      r.invite_path = path;
    }
    return r;
  }
  // Goes by the key the daemon really holds and not by invitation_key, which a test may change.
  std::string fingerprint() const { return mux::mux_key_fingerprint(key.public_key); }

  crypto::X25519Keypair key = *crypto::x25519_generate();
  // Starts as a copy of the daemon's public key, so key has to be declared above it.
  crypto::Bytes32 invitation_key = key.public_key;
  korvik::testing::TempFolder store{"korvik-remote-store"};
  korvik::testing::TempFolder tickets_dir{"korvik-remote-tickets"};
  std::shared_ptr<FileTickets> tickets = std::make_shared<FileTickets>(tickets_dir.path());
  korvik::testing::MuxTerminalService terms;
  std::unique_ptr<korvik::testing::MuxDaemon> daemon;
  std::unique_ptr<korvik::testing::MuxRelay> relay;
};

std::string text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// Collects the terminal's output until `needle` shows up or the time runs out.
std::string wait_for_output(AttachedTerminal& t, const std::string& needle,
                            std::chrono::milliseconds limit = 20s) {
  // Waits in slices of 100 ms so that the limit is checked even while the terminal is silent.
  // Replayed and live output are joined as they arrive. After a timeout or an ended stream the
  // result may lack the needle, so callers search it again. It may also run past the needle, and
  // that surplus is gone for the next call.
  std::string seen;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
    auto event = t.events.blocking_recv_for(100ms);
    if (!event) continue;
    if (auto* o = std::get_if<AttachEvent::Output>(&event->value)) seen += text_of(o->bytes);
    if (auto* r = std::get_if<AttachEvent::Replay>(&event->value)) seen += text_of(r->bytes);
    if (std::holds_alternative<AttachEvent::Closed>(event->value) ||
        std::holds_alternative<AttachEvent::Detached>(event->value))
      break;
  }
  return seen;
}

// Compares raw text, so it relies on the requests being logged as compact JSON, without blanks
// around the colon.
std::vector<std::string> with_cmd(const std::vector<std::string>& lines, std::string_view cmd) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(fmt::format(R"("cmd":"{}")", cmd)) != std::string::npos) out.push_back(l);
  return out;
}

TEST(MacClient, EnrollsThenConnectsEnrolledAndTypesIntoTheShell) {
  Mac mac;
  auto enrolled = connect_client(mac.request(true));
  ASSERT_TRUE(enrolled) << enrolled.error().text();
  EXPECT_EQ((*enrolled)->name(), mac.fingerprint()) << "named by the daemon key, not the Mac";
  const auto first = mac.terms.requests();
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0], R"({"cmd":"identify","id":1})");
  EXPECT_EQ(first[1], R"({"cmd":"set-client-info","name":"desk","kind":"korvik-windows","id":2})");
  auto slot = remote_store::slot_fingerprint(SlotStore{mac.store.path()}, "slot-1");
  // The first test covers reading the store, the second whether the slot has an entry in it.
  ASSERT_TRUE(slot && *slot);
  EXPECT_EQ(**slot, mac.fingerprint());
  EXPECT_TRUE(remote_store::slot_is_known(mac.store.path(), mac.fingerprint()));
  // The control socket, the first link, then the two further links at once (the one
  // that reads second finds the other's fresh ticket).
  EXPECT_GE(mac.tickets->mints.load(), 3);
  const auto released_at = std::chrono::steady_clock::now();
  enrolled->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - released_at, 1s) << "a release never waits";

  // There is no invitation this time: what the first connect recorded in the store lets this one
  // in.
  auto client = connect_client(mac.request(false));
  ASSERT_TRUE(client) << client.error().text();
  auto listed = (*client)->list_workspaces();
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], (RemoteSurface{"1", "bash", 80, 24}));

  auto attached = (*client)->attach("1", 100, 30);
  ASSERT_TRUE(attached) << attached.error().text();
  // The size has to be the first event of the stream, ahead of any output.
  auto resize = attached->events.blocking_recv_for(10s);
  ASSERT_TRUE(resize);
  auto* size = std::get_if<AttachEvent::Resize>(&resize->value);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->cols, 100);
  EXPECT_EQ(size->rows, 30);
  EXPECT_TRUE(with_cmd(mac.terms.requests(), "resize-surface").empty())
      << "the size went with the attach";
  // The id is 2 again, the number set-client-info carried above, so an id does not identify a
  // request across the whole log.
  EXPECT_EQ(with_cmd(mac.terms.requests(), "attach-surface").back(),
            R"({"cmd":"attach-surface","surface":1,"cols":100,"rows":30,"id":2})");

  // The shell echoes what is typed, so the awaited word is left to its arithmetic: the echo shows
  // $((40+2)), and remote-42 appears once the command has run. The \r is the Enter key.
  const std::string line = "echo remote-$((40+2))\r";
  ASSERT_TRUE(attached->sink->send_input(
      std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())));
  EXPECT_NE(wait_for_output(*attached, "remote-42").find("remote-42"), std::string::npos);
  EXPECT_EQ(mac.terms.input(1), line);

  // A second attach of the same terminal replays what the shell wrote.
  auto again = (*client)->attach("+1", 100, 30);
  // A leading plus is accepted in a terminal id, so +1 names terminal 1.
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_NE(wait_for_output(*again, "remote-42").find("remote-42"), std::string::npos);
}

// A flood leaves the Mac in reads that are sent while the next ones are read: every line
// arrives once and in order, and a key typed after it still echoes.
TEST(MacClient, AFloodArrivesWholeAndInOrderThenAKeyEchoes) {
  Mac mac;
  // The client is a temporary and is released at the end of this statement. What remains is the
  // enrollment in the store, which the next connect needs.
  ASSERT_TRUE(connect_client(mac.request(true)));
  auto client = connect_client(mac.request(false));
  ASSERT_TRUE(client) << client.error().text();
  auto attached = (*client)->attach("1", 200, 50);
  ASSERT_TRUE(attached) << attached.error().text();
  auto type = [&](const std::string& text) {
    return attached->sink->send_input(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  constexpr int kLines = 60'000;  // about 350 KB: many full reads
  ASSERT_TRUE(type(fmt::format("seq 1 {}; echo flood-$((1+1))\r", kLines)));
  const std::string seen = wait_for_output(*attached, "flood-2", 120s);
  // The match begins at the \r in front of the 1, hence the + 1 in the comparison below. The end
  // mark cannot match in the command's echo, where it still reads flood-$((1+1)).
  const auto first = seen.find("\r1\r\n2\r\n");  // behind the command's echo
  const auto last = seen.find("flood-2");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  // The terminal turns the line ends of seq into \r\n, so this text is 288,894 digits plus 2 times
  // 60,000, or 408,894 bytes. Comparing the whole stretch also finds doubled or swapped lines,
  // which a count of bytes could miss.
  std::string expected;
  for (int i = 1; i <= kLines; ++i) expected += fmt::format("{}\r\n", i);
  EXPECT_TRUE(seen.compare(first + 1, last - first - 1, expected) == 0)
      << "got " << last - first - 1 << " bytes for " << expected.size();
  // The prompt may have come in the same event as the end mark and would not come again, so it is
  // awaited just when it is not there yet. It has to be consumed before the key is typed, because
  // the last check accepts nothing but the echo.
  if (seen.find("mac$ ", last) == std::string::npos)
    ASSERT_NE(wait_for_output(*attached, "mac$ ").find("mac$ "), std::string::npos);
  ASSERT_TRUE(type("x"));
  EXPECT_EQ(wait_for_output(*attached, "x", 20s), "x");
}

TEST(MacClient, AttachWithoutTheInitialSizeResizesAfterwards) {
  korvik::testing::MuxTerminalOptions o;
  // Without capabilities the attach request goes out without a size, and the client sends the size
  // in a request of its own: attach has id 2, the resize id 3.
  o.capabilities = {};
  Mac mac(o);
  ASSERT_TRUE(connect_client(mac.request(true)));
  auto client = connect_client(mac.request(false));
  ASSERT_TRUE(client) << client.error().text();
  auto created = (*client)->new_terminal();
  ASSERT_TRUE(created) << created.error().text();
  // Terminal 1 is there from the start, so the new one gets the next number.
  EXPECT_EQ(*created, "2");
  auto attached = (*client)->attach(*created, 120, 40);
  ASSERT_TRUE(attached) << attached.error().text();
  const auto requests = mac.terms.requests();
  EXPECT_EQ(with_cmd(requests, "attach-surface").back(),
            R"({"cmd":"attach-surface","surface":2,"id":2})");
  // Attach may return before the resize shows up in the log, so the log is polled for up to 10
  // seconds.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (with_cmd(mac.terms.requests(), "resize-surface").empty() &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  auto resizes = with_cmd(mac.terms.requests(), "resize-surface");
  ASSERT_FALSE(resizes.empty());
  EXPECT_EQ(resizes[0], R"({"cmd":"resize-surface","surface":2,"cols":120,"rows":40,"id":3})");

  // A detached terminal ends its stream with Detached; its sink stops taking input.
  mac.terms.send_event(2, "detached");
  // Output of the shell may still be queued ahead of the end, so other events are read and
  // dropped.
  bool detached = false;
  end = std::chrono::steady_clock::now() + 10s;
  while (!detached && std::chrono::steady_clock::now() < end)
    if (auto e = attached->events.blocking_recv_for(100ms))
      detached = std::holds_alternative<AttachEvent::Detached>(e->value);
  EXPECT_TRUE(detached);
  std::uint8_t key = 'x';
  EXPECT_EQ(attached->sink->send_input(std::span(&key, 1)).error(),
            RemoteError::closed("the remote terminal is not connected"));
  EXPECT_TRUE(attached->sink->send_input({})) << "empty input is always accepted";
}

TEST(MacClient, AKeyMismatchRecordsNothing) {
  Mac mac;
  // The invitation now names a key the daemon does not hold, with a fingerprint that fits that
  // key, so the mismatch shows only against the daemon itself. Neither file may exist afterwards,
  // and no request may have reached the shells.
  mac.invitation_key = crypto::x25519_generate()->public_key;
  auto client = connect_client(mac.request(true));
  ASSERT_FALSE(client);
  EXPECT_FALSE(fs::exists(mac.store.path() / kDaemonsFile));
  EXPECT_FALSE(fs::exists(mac.store.path() / kSlotsFile));
  EXPECT_TRUE(mac.terms.requests().empty()) << client.error().text();
}

TEST(MacClient, RefusedBeforeAnythingOpens) {
  Mac mac;
  struct Case {
    std::string name;
    std::function<void(ConnectRequest&)> edit;
    ConnectError error;
  };
  const std::vector<Case> cases = {
      {"blank slot", [](ConnectRequest& r) { r.relay_slot = "  "; },
       ConnectError::failed("relay slot is empty")},
      {"http route", [](ConnectRequest& r) { r.relay_route = "http://relay.example"; },
       ConnectError::failed("relay route scheme http is not a relay")},
      {"not enrolled", [](ConnectRequest&) {},
       ConnectError::needs_access("this PC is not enrolled with that Mac; request access again")},
      {"expired invitation",
       [&](ConnectRequest& r) {
         // This invitation names the right key and differs in its expiry alone. That is the
         // current second, so an invitation already counts as expired when its time is reached.
         auto path = mac.tickets_dir.path() / "invite-old.uri";
         korvik::testing::write_file(
             path,
             invitation_uri(mac.key.public_key, static_cast<std::uint64_t>(std::time(nullptr))));
         r.invite_path = path;
       },
       ConnectError::needs_access("the invitation has expired; request access again")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Left as it is, this request gives the "not enrolled" case, as the store stays empty. The
    // blank slot and the http route report their own errors, so they have to be checked before the
    // enrollment.
    auto r = mac.request(false);
    c.edit(r);
    auto client = connect_client(std::move(r));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), c.error) << client.error().text();
  }
  // Only the Mac's own words ask for a new access request, not a path's.
  auto r = mac.request(false);
  // The folder's name holds the very words that call for a new access request, and its slots file
  // ends after one brace. The error must still be of kind Failed, so a search of the whole text
  // for these words would be too broad.
  r.store_dir = mac.store.path() / "request access again";
  fs::create_directories(r.store_dir);
  korvik::testing::write_file(r.store_dir / kSlotsFile, "{");
  auto damaged = connect_client(std::move(r));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, ConnectError::Kind::Failed) << damaged.error().text();
  EXPECT_NE(damaged.error().text().find("is not valid state"), std::string::npos);
  // Covers the cases of the loop and the damaged store together: none of them got as far as the
  // relay.
  EXPECT_EQ(mac.relay->upgrades(), 0u);
}

// A refused device carries the Mac's words: only words that ask for a new access request
// end the session for good.
TEST(MacClient, AMacThatAsksForANewAccessRequestNeedsAccess) {
  const std::pair<std::string, ConnectError::Kind> cases[] = {
      {"this device was removed; request access again", ConnectError::Kind::NeedsAccess},
      {"this device was removed", ConnectError::Kind::Failed},
  };
  for (const auto& [words, kind] : cases) {
    SCOPED_TRACE(words);
    // The script runs later, on the daemon's links, and refers to words. That is valid because the
    // array element outlives mac, which is destroyed at the end of each round.
    Mac mac({}, [&words](korvik::testing::MuxDaemonOptions& d) {
      d.script = [&words](const korvik::testing::MuxLinkInfo&) {
        korvik::testing::MuxLinkScript script;
        script.refuse = words;
        return script;
      };
    });
    auto client = connect_client(mac.request(true));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, kind);
    EXPECT_NE(client.error().text().find(words), std::string::npos) << client.error().text();
  }
}

TEST(MacClient, ADaemonThatNeverOpensTheServiceGivesUpAfter15s) {
  // The empty list leaves the service without an answer, so the client's own time limit has to end
  // the wait.
  korvik::testing::MuxControlScript never;
  never.markers = [](const nlohmann::json&) {
    return std::vector<korvik::testing::MuxServiceOut>{};
  };
  // Declared before mac and so destroyed after it, because the daemon in mac holds a hook to this
  // object.
  korvik::testing::MuxControlService silent(never);
  Mac mac({}, [&](korvik::testing::MuxDaemonOptions& d) { d.services = silent.hook(); });
  const auto start = std::chrono::steady_clock::now();
  auto client = connect_client(mac.request(true));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(),
            "could not open the Mac's terminal service: the Mac did not answer in 15s");
  // The lower bound shows that the client did not give up early. The test therefore takes at least
  // 15 seconds of real time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15s);
}

TEST(MacClient, TerminalIdsAreUnsignedDecimals) {
  // 18446744073709551615 is 2^64 - 1, the largest id; one more must be refused instead of wrapping
  // to 0. One plus may lead the digits, but a sign without digits, a minus and trailing letters
  // are refused.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"12", 12},
      {"+12", 12},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {"-1", std::nullopt}};
  for (const auto& [text, value] : cases) {
    auto parsed = remote_client::parse_terminal_id(text);
    EXPECT_EQ(parsed.has_value(), value.has_value()) << text;
    if (!parsed) EXPECT_EQ(parsed.error().kind, RemoteError::Kind::BadTerminal) << text;
    // Values are compared just when both exist; a difference in the outcome itself is already
    // reported above.
    if (parsed && value) EXPECT_EQ(*parsed, *value) << text;
  }
}

}  // namespace
}  // namespace korvik::remote
