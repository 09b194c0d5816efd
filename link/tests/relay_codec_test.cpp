// The relay client's pure pieces: control codec, URL rules, errors, schedule, renewal.
#include <gtest/gtest.h>

#include "link/relay/control.h"
#include "link/relay/endpoints.h"
#include "link/relay/registration.h"

namespace korvik::link_relay {
namespace {

using namespace std::chrono_literals;

// Checks the relay client's pure logic by comparing direct calls with fixed expected values:
// decoding and encoding control messages, normalizing URLs, classifying errors, and computing
// retry, renewal and ping times. No test opens a connection or sleeps, and they share no state, so
// they can run in any order. The larger ones are tables whose rows hold an input and its expected
// result, so covering a new case usually means adding a row. Loops over those tables label each
// row, so a failure names the input that caused it.
TEST(RelayControl, DecodeTable) {
  // UINT64_MAX in decimal, spliced into rows below as the largest value a 64-bit field may carry.
  // One more, 18446744073709551616, must fail instead of wrapping to 0.
  const std::string max64 = "18446744073709551615";
  struct Case {
    // Owns its text because some rows are built by concatenation with max64; a string_view would
    // dangle once the table is initialized.
    std::string text;
    std::optional<Control> want;  // none: the decode fails
  };
  // Repeating a member of a known type fails even when both values agree, but under an
  // unrecognized type repeats are ignored and the result is Unknown. Numbers must be plain
  // integers that fit the field: protocol accepts 0 and 255 but not 256, -1, 5.0 or a quoted 5.
  // The array form is positional, and only the trailing message and retryable of an error may be
  // left off.
  const Case cases[] = {
      // object form, any member order, unknown members skipped
      {R"({"type":"ping","nonce":7})", Control{Control::Ping{7}}},
      {R"({"nonce":7,"type":"ping"})", Control{Control::Ping{7}}},
      {R"( {"type":"pong","nonce":1,"x":{"a":[1,{"b":null}]},"ticket":"t"} )",
       Control{Control::Pong{1}}},
      {R"({"type":"ping"})", std::nullopt},
      {R"({"type":"ping","nonce":1,"nonce":1})", std::nullopt},
      {R"({"type":"ping","type":"ping","nonce":1})", std::nullopt},
      // widths
      {R"({"type":"register","protocol":0,"slot":"s","ticket":"t"})",
       Control{Control::Register{0, "s", "t"}}},
      {R"({"type":"register","protocol":255,"slot":"s","ticket":"t"})",
       Control{Control::Register{255, "s", "t"}}},
      {R"({"type":"register","protocol":256,"slot":"s","ticket":"t"})", std::nullopt},
      {R"({"type":"register","protocol":-1,"slot":"s","ticket":"t"})", std::nullopt},
      {R"({"type":"register","protocol":5.0,"slot":"s","ticket":"t"})", std::nullopt},
      {R"({"type":"register","protocol":"5","slot":"s","ticket":"t"})", std::nullopt},
      {R"({"type":"register","protocol":5,"slot":"s","slot":"s","ticket":"t"})", std::nullopt},
      {R"({"type":"registered","lease_seconds":4294967295})",
       Control{Control::Registered{4294967295u}}},
      {R"({"type":"registered","lease_seconds":4294967296})", std::nullopt},
      {R"({"type":"pong","nonce":)" + max64 + "}", Control{Control::Pong{UINT64_MAX}}},
      {R"({"type":"pong","nonce":18446744073709551616})", std::nullopt},
      {R"({"type":"pong","nonce":1e3})", std::nullopt},
      {R"({"type":"pong","nonce":-0})", std::nullopt},
      {R"({"type":"ready","circuit":"c","lane":"l","generation":)" + max64 + "}",
       Control{Control::Ready{"c", "l", UINT64_MAX}}},
      {R"({"type":"ready","circuit":"c","lane":2,"generation":1})", std::nullopt},
      {R"({"type":"incoming","circuit":"c","lane":"l","generation":3,"join_ticket":"j"})",
       Control{Control::Incoming{"c", "l", 3, "j"}}},
      {R"({"type":"join","protocol":5,"slot":"s","circuit":"c","lane":"l","generation":2,)"
       R"("ticket":"t","role":"daemon"})",
       Control{Control::Join{5, "s", "c", "l", 2, "t", "daemon"}}},
      // error defaults
      {R"({"type":"error","code":"peer-disconnected"})",
       Control{Control::Error{"peer-disconnected", "", false}}},
      {R"({"type":"error","code":"c","message":"m","retryable":true})",
       Control{Control::Error{"c", "m", true}}},
      {R"({"type":"error","code":"c","message":null})", std::nullopt},
      {R"({"type":"error","code":"c","retryable":1})", std::nullopt},
      {R"({"type":"error","message":"m"})", std::nullopt},
      // Unknown
      {R"({"type":"Ping","nonce":1})", Control{Control::Unknown{}}},
      {R"({"type":"unknown"})", Control{Control::Unknown{}}},
      {R"({"type":"","a":1,"a":2})", Control{Control::Unknown{}}},
      {R"({"type":"heartbeat","nonce":"x","nonce":null})", Control{Control::Unknown{}}},
      // not a control at all
      {R"({"nonce":1})", std::nullopt},
      {R"({"type":5})", std::nullopt},
      {R"({"type":null})", std::nullopt},
      {R"("ping")", std::nullopt},
      {"7", std::nullopt},
      {"", std::nullopt},
      {R"({"type":"ping","nonce":1} x)", std::nullopt},
      {R"({"type":"ping","nonce":1}{"type":"ping","nonce":1})", std::nullopt},
      // array form
      {R"(["ping",7])", Control{Control::Ping{7}}},
      {R"(["ping"])", std::nullopt},
      {R"(["ping",1,2])", std::nullopt},
      {R"(["error","c"])", Control{Control::Error{"c", "", false}}},
      {R"(["error","c","m",true])", Control{Control::Error{"c", "m", true}}},
      {R"(["error"])", std::nullopt},
      {R"(["whatever"])", Control{Control::Unknown{}}},
      {R"(["whatever",1])", std::nullopt},
      {"[]", std::nullopt},
      {"[1]", std::nullopt},
      // escapes
      {R"({"type":"error","code":"\u0063\"\\\n"})", Control{Control::Error{"c\"\\\n", "", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = control_codec::decode(c.text);
    if (c.want) {
      // ASSERT leaves the test here, so the dereference below never touches a failed result. The
      // error text is read only when the check fails, which is when an error exists.
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(RelayControl, NestingStopsAt127Levels) {
  // The outer object counts as one level, so nested(127) holds 126 arrays inside it. The depth
  // must be at least 2, since x would otherwise have no value.
  auto nested = [](int depth) {
    return R"({"type":"pong","nonce":1,"x":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  // The nesting sits in a member that pong doesn't know, which shows that skipped values count
  // towards the limit too.
  EXPECT_TRUE(control_codec::decode(nested(127)));
  // Checking the kind separates the depth limit from a plain syntax error, which would also make
  // the decode fail.
  EXPECT_EQ(control_codec::decode(nested(128)).error().kind, codec::ReadErrorKind::TooDeep);
  // Deep input fails quickly and without recursion.
  EXPECT_FALSE(control_codec::decode(std::string(1'000'000, '[')));
}

TEST(RelayControl, EncodeWritesTypeFirstAndRoundTrips) {
  // Compared as exact text, so the order of members is part of what this test fixes, not just
  // their values.
  EXPECT_EQ(control_codec::encode({Control::Ping{7}}), R"({"type":"ping","nonce":7})");
  EXPECT_EQ(control_codec::encode({Control::Join{5, "s", "c", "l", 9, "t", "daemon"}}),
            R"({"type":"join","protocol":5,"slot":"s","circuit":"c","lane":"l",)"
            R"("generation":9,"ticket":"t","role":"daemon"})");
  // Members that decode would fill in by default, here an empty message and a false retryable, are
  // still written out.
  EXPECT_EQ(control_codec::encode({Control::Error{"c", "", false}}),
            R"({"type":"error","code":"c","message":"","retryable":false})");
  EXPECT_EQ(control_codec::encode({Control::Unknown{}}), R"({"type":"unknown"})");

  // Mixes what JSON must escape (a quote, a backslash and control characters below 0x20) with two-
  // and three-byte UTF-8 characters that have to survive unchanged.
  const std::string odd = "q\"b\\s\x01\x1f ü 日本";
  const Control all[] = {
      {Control::Register{255, odd, odd}},
      {Control::Registered{UINT32_MAX}},
      {Control::Incoming{odd, odd, UINT64_MAX, odd}},
      {Control::Join{5, odd, odd, odd, 0, odd, odd}},
      {Control::Ready{odd, odd, 1}},
      {Control::Pong{UINT64_MAX}},
      {Control::Error{odd, odd, true}},
  };
  // Compares decoded values, not text, so the check holds whichever valid escape the encoder
  // chooses for a character.
  for (const auto& c : all) {
    auto back = control_codec::decode(control_codec::encode(c));
    ASSERT_TRUE(back) << control_codec::encode(c);
    EXPECT_EQ(*back, c);
  }
}

TEST(RelayUrl, NormalizeTable) {
  struct Case {
    std::string_view in;
    std::string_view want;  // the URL, or the error's message
    // Decides how want is read: as the normalized URL when true, as the message of the expected
    // error when false.
    bool ok;
  };
  const Case cases[] = {
      {"https://relay.example.com", "wss://relay.example.com/v1/relay", true},
      {"HTTPS://relay.example.com/custom?x=1#f", "wss://relay.example.com/custom", true},
      {"wss://relay.example.com:8443/", "wss://relay.example.com:8443/v1/relay", true},
      {"relay+wss://r.example/v1/slots/s/control", "wss://r.example/v1/slots/s/control", true},
      {"relay+ws://127.0.0.2:8080", "ws://127.0.0.2:8080/v1/relay", true},
      {"ws://[::1]:9/", "ws://[::1]:9/v1/relay", true},
      {"ws://LocalHost", "ws://localhost/v1/relay", true},
      {"ws://10.0.0.1", messages::kUnencrypted, false},
      {"http://relay.example.com", messages::kUnencrypted, false},
      {"ftp://relay.example.com", messages::kSchemeUnsupported, false},
      {"://relay.example.com", messages::kSchemeUnsupported, false},
      {"relay.example.com", messages::kUrlInvalid, false},
      {"wss://", messages::kUrlInvalid, false},
      {"wss://a b", messages::kUrlInvalid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = normalize_url(c.in);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().reason();
      EXPECT_EQ(got->text(), c.want);
    } else {
      ASSERT_FALSE(got);
      // Compares whole errors because reason() yields the fixed word url for an invalid error,
      // which would not tell one message from another.
      EXPECT_EQ(got.error(), RelayError::invalid(c.want));
    }
  }
}

TEST(RelayUrl, CircuitUrlAndShortId) {
  // A slots path is turned into a circuits path ending in the circuit's id. The id is
  // percent-encoded, as its slash would otherwise start a new path segment.
  auto slots = *normalize_url("wss://r.example/v1/slots/abc/control");
  EXPECT_EQ(circuit_url(slots, "c 1/x").text(), "wss://r.example/v1/circuits/c%201%2Fx");
  // With the default /v1/relay path there is no slot part to replace, so the URL comes back
  // unchanged and the id does not appear in it.
  auto relay = *normalize_url("wss://r.example");
  EXPECT_EQ(circuit_url(relay, "c1"), relay);

  EXPECT_EQ(short_id("ab"), "ab");
  EXPECT_EQ(short_id("abcdefgh"), "abcdefgh");
  EXPECT_EQ(short_id("abcdefghijklmnopqrst"), "abcdefgh");
  EXPECT_EQ(short_id("ééééééééé"), "éééééééé");  // characters, not bytes
  EXPECT_EQ(short_id(""), "");
}

TEST(RelayErrors, RetryAndReasonTable) {
  struct Case {
    RelayError error;
    bool retryable;
    std::string reason;
  };
  // The flag passed to rejected() is not the last word: the four ticket and authorization codes
  // below are never retryable, even when it is true. The match is case-sensitive, so
  // Ticket-Expired keeps its flag.
  const Case cases[] = {
      {RelayError::rejected(true, "busy"), true, "busy"},
      {RelayError::rejected(false, "busy"), false, "busy"},
      {RelayError::rejected(true, "unauthorized"), false, "unauthorized"},
      {RelayError::rejected(true, "invalid-ticket"), false, "invalid-ticket"},
      {RelayError::rejected(true, "ticket-expired"), false, "ticket-expired"},
      {RelayError::rejected(true, "registration-expired"), false, "registration-expired"},
      {RelayError::rejected(true, "Ticket-Expired"), true, "Ticket-Expired"},
      {RelayError::closed(), true, "closed"},
      {RelayError::timeout(), true, "timeout"},
      {RelayError::invalid(messages::kInvalidControl), false, "url"},
      {RelayError::other(true, "network"), true, "network"},
      {RelayError::other(false, "not_logged_in"), false, "not_logged_in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(c.error.is_retryable(), c.retryable);
    EXPECT_EQ(c.error.reason(), c.reason);
  }
}

TEST(RelayErrors, FromWebSocketErrorKeepsOnlyTheStatus) {
  auto refused = [](std::uint16_t status) {
    net::WsError e;
    e.kind = net::WsErrorKind::UpgradeRefused;
    e.status = status;
    // Set so that the comparisons below would fail if the detail leaked into the resulting error.
    e.detail = "body text";
    return RelayError::from_websocket_error(e);
  };
  EXPECT_EQ(refused(401), RelayError::rejected(false, "http-401"));
  EXPECT_EQ(refused(301), RelayError::rejected(false, "http-301"));
  EXPECT_EQ(refused(429), RelayError::rejected(true, "http-429"));
  EXPECT_EQ(refused(503), RelayError::rejected(true, "http-503"));
  // 499 and 600 sit just outside the 5xx range, so neither is retryable, while 503 inside it is.
  EXPECT_EQ(refused(499), RelayError::rejected(false, "http-499"));
  EXPECT_EQ(refused(600), RelayError::rejected(false, "http-600"));
  // These kinds all collapse into closed(), which is retryable, and their detail text is dropped.
  for (auto kind :
       {net::WsErrorKind::Io, net::WsErrorKind::Tls, net::WsErrorKind::Closed,
        net::WsErrorKind::Capacity, net::WsErrorKind::Protocol, net::WsErrorKind::InvalidHeader}) {
    net::WsError e;
    e.kind = kind;
    e.detail = "could not resolve to any address";
    EXPECT_EQ(RelayError::from_websocket_error(e), RelayError::closed());
  }
  net::WsError url;
  url.kind = net::WsErrorKind::InvalidUrl;
  EXPECT_EQ(RelayError::from_websocket_error(url), RelayError::invalid(messages::kUrlInvalid));
}

TEST(RelayBackoffTest, ScheduleTable) {
  using std::chrono::milliseconds;
  RelayBackoff backoff;
  std::vector<long> got;
  // 35 calls cover seven rounds of five delays each.
  for (int i = 0; i < 35; ++i)
    got.push_back(std::chrono::duration_cast<milliseconds>(backoff.next_delay()).count());
  std::vector<long> want;
  // Each round is four quick tries, 100 to 800 ms, then a longer pause. The pause doubles from 1 s
  // until the sixth round, where 32 s is capped at 30 s; the seventh shows that it stays there.
  for (long pause : {1000, 2000, 4000, 8000, 16000, 30000, 30000}) {
    want.insert(want.end(), {100, 200, 400, 800});
    want.push_back(pause);
  }
  EXPECT_EQ(got, want);
  backoff.reset();
  EXPECT_EQ(backoff.next_delay(), milliseconds(100));
}

TEST(RelayRenewal, RenewAfterAndPingPeriodTables) {
  struct Renew {
    std::optional<std::uint64_t> issued;
    std::uint64_t expires, now;
    double want;
  };
  // The wait is the largest of the lifetime less 20 s, half the lifetime, and 1 s. A 45 s ticket
  // gives 25; a 30 s ticket gives 15, as 20 s early would leave only 10. An expiry at or before
  // the start gives 1 instead of wrapping around.
  const Renew renew[] = {
      {1000, 4600, 0, 3580},  // an hour: 20 s early
      {1000, 1045, 0, 25},
      {1000, 1040, 0, 20},
      {1000, 1030, 0, 15},
      {1000, 1003, 9999, 1.5},  // the service's times decide, not our clock
      {1000, 1000, 0, 1},
      {2000, 1000, 0, 1},            // expiry before issue
      {std::nullopt, 130, 100, 15},  // no claims: counted from now
      {std::nullopt, 100, 130, 1},
      {0, UINT64_MAX, 0, static_cast<double>(UINT64_MAX) - 20},
  };
  for (const auto& r : renew) {
    // DOUBLE_EQ allows for rounding, which the UINT64_MAX row needs: doubles of that size are too
    // coarse to register the 20 s.
    EXPECT_DOUBLE_EQ(renew_after(r.issued, r.expires, r.now).count(), r.want)
        << r.expires << " " << r.now;
  }

  // A third of the lease, rounded down but at least 1 s: 8 gives 2, and 0 gives 1, so the period
  // is never zero.
  const std::pair<std::uint32_t, long> periods[] = {
      {0, 1}, {3, 1}, {5, 1}, {6, 2}, {8, 2}, {9, 3}, {30, 10}, {4294967295u, 1431655765}};
  for (auto [lease, seconds] : periods) EXPECT_EQ(ping_period(lease).count(), seconds) << lease;
}

}  // namespace
}  // namespace korvik::link_relay
