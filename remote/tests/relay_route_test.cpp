/*
 * Checks the two inputs a remote connection starts from: the text of a relay route, which is
 * brought to one normal form or refused, and the invitation file, which is read, decoded and
 * tested for expiry. The failures are told apart by kind as well as by text.
 */
#include "remote/relay_route.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mux/enrollment.h"
#include "mux/keys.h"
#include "platform/codec/base64.h"
#include "testing/temp_folder.h"

namespace korvik::remote {
namespace {

TEST(RelayRoute, SchemesMapToTheRelayOnesAndOthersAreRefused) {
  struct Case {
    std::string route;
    std::string result;
  };
  // The result is the normal form for an accepted route and the error detail for a refused one.
  // Outer spaces go, the host becomes lower case and a scheme's default port is dropped: 443 goes
  // for wss and 80 for ws, while 8443 stays. Plain http is refused although https is mapped to
  // relay+wss.
  const Case cases[] = {
      {"  wss://Relay.Example:443/r?x=1 \n", "relay+wss://relay.example/r?x=1"},
      {"https://relay.example:8443/r", "relay+wss://relay.example:8443/r"},
      {"ws://relay.example:80/r", "relay+ws://relay.example/r"},
      {"WSS://relay.example/r", "relay+wss://relay.example/r"},
      {"relay+https://relay.example/r", "relay+wss://relay.example/r"},
      {"relay+ws://127.0.0.1:9000/r", "relay+ws://127.0.0.1:9000/r"},
      {"relay+do://r.example/v1/slots/s1/connect", "relay+do://r.example/v1/slots/s1/connect"},
      {"http://relay.example/r", "relay route scheme http is not a relay"},
      {"relay+http://relay.example/r", "relay route scheme relay+http is not a relay"},
      {"mailto:someone@example.com", "relay route scheme mailto is not a relay"},
  };
  for (const Case& c : cases) {
    auto url = parse_relay_route(c.route);
    if (url)
      EXPECT_EQ(url->text(), c.result) << c.route;
    else
      EXPECT_EQ(url.error(), (RouteError{RouteError::Kind::NotARelay, c.result})) << c.route;
  }
  auto bad = parse_relay_route(" not a url ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, RouteError::Kind::Invalid);
  // The message quotes the route as it was given, with its outer spaces, hence the two spaces
  // before "not".
  EXPECT_TRUE(bad.error().text().starts_with("invalid relay route  not a url : "))
      << bad.error().text();
}

std::string invitation_uri(std::uint64_t expires) {
  std::array<std::uint8_t, 32> key{};
  // The fingerprint in the JSON is computed from this same key, so the two agree.
  key.fill(9);
  std::string json = fmt::format(
      R"({{"version":1,"id":"inv-7","secret":"{}","daemon_public_key":"{}",)"
      R"("daemon_fingerprint":"{}","daemon_name":"Mac","expires_at_unix":{},)"
      R"("route_hints":["relay+wss://r.example/r"],"relay_access":[],"approval_required":false}})",
      codec::base64url_encode(std::string(32, 's')),
      codec::base64url_encode(std::span<const std::uint8_t>(key)), mux::mux_key_fingerprint(key),
      expires);
  return std::string(enrollment::uri_prefix) + codec::base64url_encode(json);
}

TEST(InvitationFile, ReadsTheUriAndRefusesWhatIsNotOne) {
  korvik::testing::TempFolder dir;
  auto path = dir / "invite-m1.uri";
  // The line break at the end of the file must not spoil the URI. The expiry is in Unix seconds
  // and lies in the year 2096; the 1,000 used further down is minutes into 1970.
  korvik::testing::write_file(path, invitation_uri(4'000'000'000) + "\n");
  auto invitation = read_invitation(path);
  ASSERT_TRUE(invitation) << invitation.error().text();

  // Expired: only a new access request helps, so the session stops retrying.
  using Kind = InvitationError::Kind;
  korvik::testing::write_file(path, invitation_uri(1'000));
  EXPECT_EQ(read_invitation(path).error(),
            (InvitationError{Kind::Expired, "the invitation has expired; request access again"}));

  korvik::testing::write_file(path, "");
  auto empty = read_invitation(path);
  EXPECT_EQ(empty.error().kind, Kind::Invalid);
  EXPECT_TRUE(empty.error().text().starts_with("invalid invitation: ")) << empty.error().text();
  // The byte 0xFF cannot occur in UTF-8, so this counts as a file that could not be read, like a
  // missing one, whereas the empty file is read and then found invalid.
  korvik::testing::write_file(path, "qern://enroll/\xFF");
  auto not_utf8 = read_invitation(path);
  EXPECT_EQ(not_utf8.error().kind, Kind::Unreadable);
  EXPECT_TRUE(
      not_utf8.error().text().starts_with("could not read the invitation " + path.string()));
  auto missing = read_invitation(dir / "invite-gone.uri");
  EXPECT_EQ(missing.error().kind, Kind::Unreadable);
  EXPECT_TRUE(missing.error().text().starts_with("could not read the invitation " +
                                                 (dir / "invite-gone.uri").string() + ": "));
}

}  // namespace
}  // namespace korvik::remote
