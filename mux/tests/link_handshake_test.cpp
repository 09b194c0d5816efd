/*
 * Runs the client side of the link handshake against a scripted daemon over an in-memory pipe. The
 * script sets the daemon's key, an optional shared secret and its answers, and the daemon hands
 * back a record of what it saw. The helper plays both sides on a runtime of its own and returns
 * error text, record and close count for comparison. Reading the link-ready answer is a second
 * step on the secured link, taken after the handshake has succeeded.
 */
#include "mux/link_handshake.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mux/keys.h"
#include "mux/tests/memory_link.h"
#include "mux/tests/test_daemon.h"

namespace korvik::mux {
namespace {

using namespace std::chrono_literals;
using testing::DaemonScript;
using testing::DaemonSeen;

crypto::X25519Keypair keypair() { return *crypto::x25519_generate(); }

// Session, generation and lanes come back in the expected JSON and the link-ready answers, so a
// changed value here breaks those strings. The auth mode keeps its default, which the daemon sees
// as "enrolled".
ClientHandshake input(const crypto::X25519Keypair& device) {
  ClientHandshake in;
  in.prelude.session.fill(3);
  in.prelude.lane = Lane::Control;
  in.prelude.lanes = {Lane::Control};
  in.prelude.generation = 2;
  in.device_name = "desk";
  in.private_key = device.private_key;
  in.timeout = 5s;
  return in;
}

struct Outcome {
  std::string error;  // empty on success
  DaemonSeen seen;
  int client_closes = 0;
  std::string ready;  // the resume map, or the link-ready error
};

Outcome handshake(ClientHandshake in, DaemonScript script) {
  async::Runtime rt("handshake-test", 2);
  // Copied out now, because in and script are moved from inside the coroutine before these values
  // are needed.
  bool stall = script.stall, ready = script.link_response.has_value();
  auto session = in.prelude.session;
  auto generation = in.prelude.generation;
  // The closure is a temporary, but it lives to the end of the full expression and block_on
  // finishes within it, so the captured references stay valid while the coroutine runs.
  auto r = rt.block_on([&]() -> async::Task<Outcome> {
    auto ends = testing::pipe();
    // Taken before this end of the pipe is moved into the handshake; the count can still be read
    // afterwards.
    auto client_closes = ends.first->close_count();
    auto daemon = async::spawn(testing::run_daemon(std::move(ends.second), std::move(script)));
    auto link = co_await client_handshake(std::move(ends.first), std::move(in));
    Outcome out;
    if (!link) {
      out.error = link.error().text();
    } else {
      EXPECT_EQ((*link)->label(), "noise+pipe");
      if (ready) {
        auto r = co_await read_link_ready(**link, session, generation);
        if (!r) {
          out.ready = r.error().text();
        } else {
          for (const auto& entry : *r)
            out.ready += fmt::format("{}={};", lane_name(entry.first), entry.second);
        }
      }
    }
    out.client_closes = *client_closes;
    // A stalled daemon doesn't finish by itself, so joining it without the abort would hang. If
    // the join gives no record, seen stays at its defaults.
    if (stall) daemon.abort();
    auto seen = co_await daemon.join();
    if (seen) out.seen = std::move(*seen);
    co_return out;
  }());
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : Outcome{};
}

TEST(LinkHandshake, EnrolledAndInvitationLinksAreSecured) {
  auto device = keypair();
  DaemonScript script{.key = keypair()};
  // Saved before script is moved. Pinning the daemon's own key lets the key check pass.
  auto daemon_public = script.key.public_key;
  auto in = input(device);
  in.pinned_daemon_key = daemon_public;
  in.resume = {{Lane::Control, 5}};
  auto out = handshake(std::move(in), std::move(script));
  EXPECT_EQ(out.error, "");
  EXPECT_TRUE(out.seen.finished);
  EXPECT_EQ(out.seen.prelude,
            R"({"name":"korvik-mux-link/1","protocol":5,"auth":"enrolled","invitation_id":null,)"
            R"("session":[3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3],"lane":"control","lanes":["control"],)"
            R"("generation":2,"connection_attempt":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})");
  EXPECT_EQ(out.seen.device_hello.dump(), R"({"device_name":"desk","resume":{"control":5}})");

  // XXpsk3 with the invitation secret; a wrong secret fails the daemon's read
  // of the third message, and the client sees the link end.
  for (bool same : {true, false}) {
    std::array<std::uint8_t, 32> secret{};
    secret.fill(9);
    DaemonScript s{.key = keypair(),
                   .psk = crypto::SecureKey(std::span<const std::uint8_t, 32>(secret))};
    // The daemon's key was built from the unchanged bytes, so from here the client's secret
    // differs from it.
    if (!same) secret[0] = 1;
    auto inv = input(device);
    inv.prelude.auth = LinkAuth::Invitation;
    inv.prelude.invitation_id = "inv-1";
    inv.psk = crypto::SecureKey(std::span<const std::uint8_t, 32>(secret));
    // The psk3 pattern mixes the secret in at the end of the third message, so the first two go
    // through even when the secrets differ.
    auto o = handshake(std::move(inv), std::move(s));
    EXPECT_EQ(o.error, same ? "" : "link closed during handshake") << same;
    EXPECT_EQ(o.seen.finished, same);
  }
}

TEST(LinkHandshake, RefusalsAndFailures) {
  auto device = keypair();
  struct Case {
    const char* name;
    // Starts from a valid input and script and changes what the row is about. Lambdas without
    // captures convert to this pointer.
    void (*change)(ClientHandshake&, DaemonScript&);
    std::string error;  // a prefix
    bool closed;        // the client closed its link
  };
  const Case cases[] = {
      {"primary lane missing",
       [](ClientHandshake& in, DaemonScript&) { in.prelude.lanes = {Lane::Bulk}; },
       "invalid handshake prelude: physical link lanes must include the primary lane", false},
      {"welcome refuses with a reason",
       [](ClientHandshake&, DaemonScript& s) {
         s.welcome = R"({"accepted":false,"error":"device revoked","daemon_name":null,)"
                     R"("device_id":null,"revocation_generation":null})";
       },
       "authorization failed: device revoked", false},
      {"welcome refuses without a reason",
       [](ClientHandshake&, DaemonScript& s) {
         s.welcome = R"({"accepted":false,"error":null,"daemon_name":null,)"
                     R"("device_id":null,"revocation_generation":null})";
       },
       "authorization failed: daemon rejected device", false},
      {"welcome not JSON", [](ClientHandshake&, DaemonScript& s) { s.welcome = "{"; },
       "handshake JSON failed: ", false},
      {"silent daemon",
       [](ClientHandshake& in, DaemonScript& s) {
         s.stall = true;
         // Replaces the five seconds from input(), and its value appears in the message.
         in.timeout = 50ms;
       },
       "secure link handshake timed out after 50ms: the endpoint accepted the connection but "
       "never completed the qern remote handshake",
       true},
  };
  for (const auto& c : cases) {
    auto in = input(device);
    DaemonScript script{.key = keypair()};
    c.change(in, script);
    auto out = handshake(std::move(in), std::move(script));
    // The row with broken JSON goes on with the parser's own text, so the comparison stops at the
    // prefix.
    EXPECT_EQ(out.error.substr(0, c.error.size()), c.error) << c.name;
    EXPECT_FALSE(out.error.empty()) << c.name;
    // Among these rows the timeout is the one where the client closes the link itself.
    EXPECT_EQ(out.client_closes, c.closed ? 1 : 0) << c.name;
  }
}

TEST(LinkHandshake, PinnedKeyMismatchStopsBeforeTheDeviceHello) {
  auto device = keypair();
  DaemonScript script{.key = keypair()};
  auto other = keypair();
  auto in = input(device);
  in.pinned_daemon_key = other.public_key;
  // Built before script is moved, since it needs the daemon's public key.
  std::string expected = "daemon key mismatch: expected " + mux_key_fingerprint(other.public_key) +
                         ", got " + mux_key_fingerprint(script.key.public_key);
  auto out = handshake(std::move(in), std::move(script));
  EXPECT_EQ(out.error, expected);
  EXPECT_EQ(out.client_closes, 1);
  EXPECT_FALSE(out.seen.finished);
  // The device name and the resume map travel in the device hello, so a daemon with an unexpected
  // key doesn't get to see them.
  EXPECT_TRUE(out.seen.device_hello.is_null());
}

TEST(LinkHandshake, LinkReadyAnswers) {
  auto device = keypair();
  const std::string session = "[3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3]";
  const std::string p = "connection protocol failed: ";
  struct Case {
    std::string response, ready;
  };
  // The client asks for the session of sixteen 3s and generation 2. One row changes just the
  // generation and another just the last session byte; either is enough for a refusal. The
  // accepted row's resume map comes out in lane number order.
  const Case cases[] = {
      {R"({"session":)" + session +
           R"(,"generation":2,"daemon_resume":{"interactive":4,"control":9}})",
       "interactive=4;control=9;"},
      {R"({"rejected":"session-unavailable"})",
       p + "daemon no longer has the requested logical session"},
      {R"({"session":)" + session + R"(,"generation":3,"daemon_resume":{}})",
       p + "daemon link-ready metadata does not match the requested session"},
      {R"({"session":[3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,4],"generation":2,"daemon_resume":{}})",
       p + "daemon link-ready metadata does not match the requested session"},
      {R"({"other":1})",
       p + "data did not match any variant of untagged enum LinkHandshakeResponse"},
  };
  for (const auto& c : cases) {
    DaemonScript script{.key = keypair(), .link_response = c.response};
    auto out = handshake(input(device), std::move(script));
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.ready, c.ready) << c.response;
  }
  // The daemon ends the link instead of answering.
  DaemonScript script{.key = keypair()};
  script.link_response = std::nullopt;
  auto in = input(device);
  async::Runtime rt("ready-eof", 2);
  auto r = rt.block_on([&]() -> async::Task<std::string> {
    auto ends = testing::pipe();
    auto daemon = async::spawn(testing::run_daemon(std::move(ends.second), std::move(script)));
    auto link = co_await client_handshake(std::move(ends.first), std::move(in));
    (void)co_await daemon.join();
    if (!link) co_return link.error().text();
    // The daemon has been joined by now, so its end of the pipe is finished and the read reports a
    // closed link instead of waiting for an answer.
    auto ready = co_await read_link_ready(**link, input(device).prelude.session, 2);
    co_return ready ? std::string() : ready.error().text();
  }());
  EXPECT_EQ(r, (std::expected<std::string, async::JoinError>("link is closed")));
}

}  // namespace
}  // namespace korvik::mux
