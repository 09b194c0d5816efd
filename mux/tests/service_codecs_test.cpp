// The service layer's plain parts: error texts, the relay batch and circuit URL, the
// closed-stream memory and byte budgets, command lanes and the enrollment URI.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <numeric>

#include "mux/command_lane.h"
#include "mux/enrollment.h"
#include "mux/keys.h"
#include "mux/relay/relay_batch.h"
#include "mux/relay_url.h"
#include "mux/service_errors.h"
#include "mux/service_tables.h"
#include "platform/codec/base64.h"

namespace korvik::mux {
namespace {

TEST(ServiceErrors, Texts) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {ServiceError(ServiceClient{ConnectionClosed{}}).text(), "connection is closed"},
      {ServiceError(ServiceGenerationChanged{3, 4}).text(),
       "service stream generation changed from 3 to 4"},
      {ServiceError(ServiceReset{"remote peer reset the stream"}).text(),
       "service stream was reset: remote peer reset the stream"},
      {ServiceError(ServiceTransportFailed{"remote session closed"}).text(),
       "service transport failed: remote session closed"},
      {ServiceClientError(ClientService{ServiceClosed{}}).text(), "service stream is closed"},
      {ServiceClientError(ClientMuxInput{}).text(), "invalid compact mux input packet"},
      {ServiceClientError(ClientMuxInput{JsonFailure{"bad"}}).text(), "mux input JSON failed: bad"},
      {ServiceClientError(ClientWrongLane{Lane::Interactive, Lane::Tunnel}).text(),
       "service message used Tunnel instead of Interactive"},
      {ServiceClientError(ClientMuxLine{{MuxLineError::Kind::TooLarge, 9}}).text(),
       "mux line is too large: 9"},
      {BridgeError(BridgeRejected{"nope"}).text(), "remote service rejected the stream: nope"},
      {BridgeError(BridgeLinePacket{{MuxLineError::Kind::TooManyIncomplete}}).text(),
       "too many incomplete mux lines"},
      {BridgeError(BridgeLineTooLarge{16'777'218}).text(),
       "mux control line is too large: 16777218"},
      {BridgeError(BridgeService{ServiceTooManyStreams{}}).text(), "too many open service streams"},
      {ServiceError(ServiceGenerationChanged{3, 4}).debug(),
       "GenerationChanged { expected: 3, actual: 4 }"},
  };
  for (const auto& [got, want] : rows) EXPECT_EQ(got, want);
}

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t v) {
  return std::vector<std::uint8_t>(n, v);
}

std::expected<std::vector<std::uint8_t>, LinkError> encode(
    const std::vector<std::vector<std::uint8_t>>& frames) {
  std::vector<std::span<const std::uint8_t>> spans(frames.begin(), frames.end());
  return relay_batch_encode(spans);
}

TEST(RelayBatch, EncodeLimits) {
  auto one = encode({filled(100, 7)});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 112u);
  EXPECT_EQ(std::vector<std::uint8_t>(one->begin(), one->begin() + 12),
            (std::vector<std::uint8_t>{'Q', 'R', 'N', 'B', 1, 1, 0, 0, 0, 0, 0, 100}));

  struct Case {
    std::vector<std::size_t> sizes;
    std::optional<std::size_t> encoded;  // nullopt: refused with `error`
    std::string error;
  };
  const std::string count = "link protocol failed: relay batch has an invalid frame count";
  const std::string carrier = "link protocol failed: relay batch exceeds its carrier limit";
  const std::vector<Case> cases = {
      {std::vector<std::size_t>(32, 1), 8 + 32 * 5, ""},
      {std::vector<std::size_t>(33, 1), std::nullopt, count},
      {{}, std::nullopt, count},
      {std::vector<std::size_t>(15, 65535), 983'093, ""},
      {std::vector<std::size_t>(16, 65535), std::nullopt, carrier},
      {{1'048'564}, 1'048'576, ""},
      {{1'048'565}, std::nullopt, carrier},
      {{0}, 12, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::uint8_t>> frames;
    for (auto n : c.sizes) frames.push_back(filled(n, 1));
    auto r = encode(frames);
    SCOPED_TRACE(fmt::format("{} frames", c.sizes.size()));
    if (c.encoded) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->size(), *c.encoded);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(RelayBatch, DecodeRoundTripsAndRefusesBadBatches) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t n : {1, 2, 300, 65535}) frames.push_back(filled(n, std::uint8_t(n)));
  auto wire = encode(frames);
  ASSERT_TRUE(wire);
  auto batch = std::make_shared<const std::vector<std::uint8_t>>(*wire);
  auto back = relay_batch_decode(batch, 65535);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(std::ranges::equal((*back)[i].bytes(), frames[i]));
    EXPECT_EQ((*back)[i].owner, batch) << "a frame is a view into the batch";
  }

  auto header = [](std::uint8_t count) {
    return std::vector<std::uint8_t>{'Q', 'R', 'N', 'B', 1, count, 0, 0};
  };
  auto with = [](std::vector<std::uint8_t> v, std::initializer_list<std::uint8_t> tail) {
    v.insert(v.end(), tail);
    return v;
  };
  auto big = header(1);
  big = with(big, {0, 1, 0, 0});  // 65,536
  big.resize(big.size() + 65536);
  auto max = header(1);
  max = with(max, {0, 0, 0xff, 0xff});
  max.resize(max.size() + 65535);
  const std::string bad_header = "link protocol failed: relay batch header is invalid";
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {{'Q', 'R', 'N', 'B', 1, 1, 0}, bad_header},
      {{'Q', 'R', 'N', 'B', 2, 1, 0, 0}, bad_header},
      {{'Q', 'R', 'N', 'B', 1, 1, 0, 1}, bad_header},
      {{'Q', 'R', 'N', 'X', 1, 1, 0, 0}, bad_header},
      {header(0), "link protocol failed: relay batch has an invalid frame count"},
      {header(33), "link protocol failed: relay batch has an invalid frame count"},
      {with(header(2), {0, 0, 0, 1, 9}), "link protocol failed: relay batch is truncated"},
      {with(header(1), {0, 0, 0, 2, 9}), "link protocol failed: relay batch frame is truncated"},
      {with(header(1), {0, 0, 0, 1, 9, 9}), "link protocol failed: relay batch has trailing bytes"},
      {with(header(1), {0, 0, 0, 0}), "link frame is 0 bytes, maximum is 65535"},
      {big, "link frame is 65536 bytes, maximum is 65535"},
      {max, ""},
  };
  for (const auto& [bytes, error] : cases) {
    auto r = relay_batch_decode(std::make_shared<const std::vector<std::uint8_t>>(bytes), 65535);
    SCOPED_TRACE(error);
    if (error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), error);
    }
  }
}

TEST(RelayUrl, CircuitUrl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"relay+do://relay.example.com:8443/v1/slots/abc/connect?x=1#f",
       "relay+do://relay.example.com:8443/v1/circuits/c1?x=1#f"},
      {"relay+do://h/v1/slots/", "relay+do://h/v1/circuits/c1"},
      {"relay+wss://h/v1/slots", "relay+wss://h/v1/slots"},
      {"relay+wss://h/v1/relay", "relay+wss://h/v1/relay"},
  };
  for (const auto& [in, out] : cases) {
    auto url = net::Url::parse(in);
    ASSERT_TRUE(url);
    auto got = mux_relay::circuit_url(*url, "c1");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->text(), out);
  }
  auto spaced = mux_relay::circuit_url(*net::Url::parse("relay+do://h/v1/slots/a"), "a b/c");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->segments(), (std::vector<std::string>{"v1", "circuits", "a b/c"}));
}

TEST(ClosedStreams, RecordAndEvict) {
  ClosedStreams c;
  EXPECT_FALSE(c.record(5, 0));
  EXPECT_FALSE(c.remembered(5));
  EXPECT_TRUE(c.record(5, 0x02));
  EXPECT_FALSE(c.record(5, 0x02));
  EXPECT_TRUE(c.record(5, 0x03));
  EXPECT_EQ(c.lanes(5), 0x03);
  EXPECT_EQ(c.lane_size(Lane::Interactive), 1u);

  // 4,096 later ids on control evict 5 there; its interactive bit keeps it.
  for (std::uint64_t id = 100; id < 100 + 4096; ++id) EXPECT_TRUE(c.record(id, 0x02));
  EXPECT_EQ(c.lanes(5), 0x01);
  EXPECT_TRUE(c.remembered(100));
  EXPECT_TRUE(c.record(99'999, 0x02));
  EXPECT_FALSE(c.remembered(100)) << "control only, and evicted by the 4,097th";
  EXPECT_EQ(c.lane_size(Lane::Control), 4096u);
  for (std::uint64_t id = 10'000; id < 10'000 + 4096; ++id) c.record(id, 0x01);
  EXPECT_FALSE(c.remembered(5));
}

TEST(ByteBudgets, NestedLevels) {
  constexpr std::uint32_t mib = 1024 * 1024;
  {
    ByteBudgets b;
    std::vector<ByteBudgets::Charges> held;
    for (int i = 0; i < 28; ++i) held.push_back(*b.try_charge(Lane::Control, mib));
    EXPECT_FALSE(b.try_charge(Lane::Control, 1024));
    EXPECT_FALSE(b.try_charge(Lane::Bulk, 1024));
    auto last = b.try_charge(Lane::Interactive, 4 * mib);
    EXPECT_TRUE(last);
    EXPECT_FALSE(b.try_charge(Lane::Interactive, 1024));
    held.clear();
    last.reset();
    EXPECT_EQ(b.available(0), ByteBudgets::capacity[0]);
  }
  {
    ByteBudgets b;
    auto bulk = b.try_charge(Lane::Bulk, 20 * mib);
    ASSERT_TRUE(bulk);
    std::array<std::size_t, 4> before{b.available(0), b.available(1), b.available(2),
                                      b.available(3)};
    EXPECT_FALSE(b.try_charge(Lane::Bulk, 1024));
    EXPECT_EQ(before, (std::array<std::size_t, 4>{b.available(0), b.available(1), b.available(2),
                                                  b.available(3)}))
        << "a refused charge gives back what it took";
    EXPECT_TRUE(b.try_charge(Lane::Tunnel, 1024));
  }
}

TEST(CommandLane, Table) {
  const std::vector<std::pair<std::string, Lane>> cases = {
      {"ping", Lane::Control},
      {R"({"id":1})", Lane::Control},
      {R"({"id":1,"cmd":null})", Lane::Control},
      {R"({"cmd":"Ping"})", Lane::Interactive},
      {R"({"cmd":"ping"})", Lane::Control},
      {R"({"cmd":"identify","id":3})", Lane::Control},
      {R"({"cmd":"resolve-terminal"})", Lane::Control},
      {R"({"cmd":"vt-state"})", Lane::Bulk},
      {R"({"cmd":"attach-surface"})", Lane::Bulk},
      {R"({"cmd":"copy","mode":"scrollback"})", Lane::Bulk},
      {R"({"cmd":"copy","scope":"scrollback"})", Lane::Interactive},
      {R"({"cmd":"paste-image"})", Lane::Bulk},
      {R"({"cmd":"paste-image","op":"commit"})", Lane::Interactive},
      {R"({"cmd":"paste-image","op":"chunk"})", Lane::Bulk},
      {R"({"cmd":"resize-surface"})", Lane::Interactive},
      {R"({"cmd":"send"})", Lane::Interactive},
      {R"({"cmd":"ping"} x)", Lane::Control},
      {"{\"cmd\":\"vt-state\"}\n", Lane::Bulk},
  };
  for (const auto& [line, lane] : cases) EXPECT_EQ(mux_client::command_lane(line), lane) << line;
}

// An invitation URI with one member of the JSON replaced.
struct Invite {
  std::string secret = codec::base64url_encode(std::string(32, 's'));
  std::string key_b64;
  std::string fingerprint;
  std::uint64_t expires = 2'000'000'000;
  std::string access = "[]";
  std::string hints = R"(["relay+do://r.example/v1/slots/s1/connect","relay+wss://r.example/r"])";
  std::uint32_t version = 1;

  Invite() {
    std::array<std::uint8_t, 32> key{};
    key.fill(9);
    key_b64 = codec::base64url_encode(std::span<const std::uint8_t>(key));
    fingerprint = mux_key_fingerprint(key);
  }
  std::string json() const {
    return fmt::format(R"({{"version":{},"id":"inv-7","secret":"{}","daemon_public_key":"{}",)"
                       R"("daemon_fingerprint":"{}","daemon_name":"Mac","expires_at_unix":{},)"
                       R"("route_hints":{},"relay_access":{},"approval_required":false}})",
                       version, secret, key_b64, fingerprint, expires, hints, access);
  }
  std::string uri() const {
    return std::string(enrollment::uri_prefix) + codec::base64url_encode(json());
  }
};

std::string access(std::string route, std::string slot = "s1", std::string ticket = "v2.abc") {
  return fmt::format(R"({{"route":"{}","slot":"{}","ticket":"{}"}})", route, slot, ticket);
}

TEST(EnrollmentUri, Checks) {
  constexpr std::uint64_t now = 1'900'000'000;
  const std::string route = "relay+do://r.example/v1/slots/s1/connect";
  const std::string other = "relay+wss://r.example/r";
  struct Case {
    std::string name;
    std::function<std::string()> uri;
    std::string error;  // empty: accepted
  };
  auto with = [](auto edit) {
    return [edit] {
      Invite i;
      edit(i);
      return i.uri();
    };
  };
  const std::string invalid = "invalid identity state: ";
  const std::vector<Case> cases = {
      {"valid", with([](Invite&) {}), ""},
      {"scheme", [] { return std::string("qern://enrol/x"); },
       invalid + "enrollment URI has the wrong scheme"},
      {"empty payload", [] { return std::string("qern://enroll/"); }, "identity JSON failed: "},
      {"too large", [] { return "qern://enroll/" + std::string(16'385, 'A'); },
       invalid + "enrollment URI is too large"},
      {"padding",
       [] {
         Invite i;
         return i.uri() + "=";
       },
       "identity key encoding failed: "},
      {"version", with([](Invite& i) { i.version = 2; }),
       invalid + "invitation version 2 is unsupported"},
      {"expires now", with([&](Invite& i) { i.expires = now; }), "invitation inv-7 is expired"},
      {"fingerprint case", with([](Invite& i) {
         for (auto& c : i.fingerprint)
           c = std::isupper(c) ? char(std::tolower(c)) : char(std::toupper(c));
       }),
       invalid + "invitation daemon key does not match its fingerprint"},
      {"short key",
       with([](Invite& i) { i.key_b64 = codec::base64url_encode(std::string(31, 'k')); }),
       invalid + "key is 31 bytes, expected 32"},
      {"short secret",
       with([](Invite& i) { i.secret = codec::base64url_encode(std::string(33, 's')); }),
       invalid + "key is 33 bytes, expected 32"},
      {"three routes", with([&](Invite& i) {
         i.access = "[" + access(route) + "," + access(other) + "," + access(route) + "]";
       }),
       invalid + "an invitation can bootstrap at most 2 relay routes"},
      {"repeated route",
       with([&](Invite& i) { i.access = "[" + access(route) + "," + access(route) + "]"; }),
       invalid + "relay bootstrap routes must be unique"},
      {"bad route", with([](Invite& i) { i.access = "[" + access("not a url") + "]"; }),
       invalid + "relay bootstrap route is invalid"},
      {"unhinted",
       with([](Invite& i) { i.access = "[" + access("relay+do://x/v1/slots/a") + "]"; }),
       invalid + "relay bootstrap route is not present in invitation route hints"},
      {"wss scheme", with([](Invite& i) {
         i.hints = R"(["wss://r.example/r"])";
         i.access = "[" + access("wss://r.example/r") + "]";
       }),
       invalid + "relay bootstrap route does not use a relay scheme"},
      {"two routes",
       with([&](Invite& i) { i.access = "[" + access(route) + "," + access(other) + "]"; }), ""},
      {"slot 256",
       with([&](Invite& i) { i.access = "[" + access(route, std::string(256, 's')) + "]"; }), ""},
      {"slot high bytes",
       with([&](Invite& i) { i.access = "[" + access(route, "sl\u00f6t") + "]"; }), ""},
      {"slot 257",
       with([&](Invite& i) { i.access = "[" + access(route, std::string(257, 's')) + "]"; }),
       invalid + "relay bootstrap slot is invalid"},
      {"slot tab", with([&](Invite& i) { i.access = "[" + access(route, "a\\tb") + "]"; }),
       invalid + "relay bootstrap slot is invalid"},
      {"ticket space", with([&](Invite& i) { i.access = "[" + access(route, "s1", "v2 x") + "]"; }),
       invalid + "relay bootstrap ticket is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = enrollment::parse_uri_at(c.uri(), now);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->id, "inv-7");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    }
  }
  // A payload of exactly 16,384 characters gets past the size check.
  auto exact = enrollment::parse_uri_at("qern://enroll/" + std::string(16'384, 'A'), now);
  ASSERT_FALSE(exact);
  EXPECT_TRUE(exact.error().is<IdentityJson>()) << exact.error().text();

  Invite i;
  auto parsed = enrollment::parse_uri(i.uri());
  ASSERT_TRUE(parsed) << parsed.error().text();
  auto secret = enrollment::invitation_secret(*parsed);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->span()[0], 's');
}

}  // namespace
}  // namespace korvik::mux
