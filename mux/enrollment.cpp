/*
 * Turns an enrollment URI into a checked invitation, or into the error of the first test that
 * fails. parse_uri supplies the current second and hands over to parse_uri_at, which goes from
 * prefix to base64url to JSON and only then looks at the fields. The key and route checks are
 * separate functions that keep no state, so they can also be called on their own. Buffers that
 * held decoded key material are wiped before they are released.
 */
#include "mux/enrollment.h"

#include <fmt/format.h>

#include <chrono>

#include "mux/keys.h"
#include "platform/codec/base64.h"
#include "platform/net/url.h"

namespace korvik::enrollment {

namespace {

using mux::IdentityError;

IdentityError invalid(std::string text) { return mux::IdentityInvalid{std::move(text)}; }

// Accepts 1 to 256 bytes without spaces or ASCII control characters. Reading them as unsigned char
// matters: bytes from 128 up pass, whereas as negative values they would fall under the <= 32
// test.
bool slot_ok(std::string_view slot) {
  if (slot.empty() || slot.size() > 256) return false;
  for (unsigned char c : slot)
    if (c <= 32 || c == 127) return false;
  return true;
}

// Stricter than slot_ok: only visible ASCII, 33 to 126, so non-ASCII bytes fail here.
bool ticket_ok(std::string_view ticket) {
  if (ticket.empty() || ticket.size() > 4096) return false;
  for (unsigned char c : ticket)
    if (c < 33 || c > 126) return false;
  return true;
}

bool relay_scheme(std::string_view scheme) {
  return scheme == "relay+ws" || scheme == "relay+wss" || scheme == "relay+https" ||
         scheme == "relay+do";
}

}  // namespace

std::expected<crypto::SecureKey, IdentityError> decode_key32(std::string_view text) {
  auto bytes = codec::base64url_decode(text);
  if (!bytes) return std::unexpected(mux::IdentityBase64{bytes.error()});
  if (bytes->size() != 32) {
    // The size is saved first because the error text needs it after the buffer has been wiped.
    auto size = bytes->size();
    crypto::wipe(*bytes);
    return std::unexpected(invalid(fmt::format("key is {} bytes, expected 32", size)));
  }
  // The fixed-size span relies on the length test above; any other length would be undefined
  // behaviour.
  crypto::SecureKey key(std::span<const std::uint8_t, 32>(bytes->data(), 32));
  crypto::wipe(*bytes);
  return key;
}

std::expected<crypto::SecureKey, IdentityError> invitation_secret(
    const mux::EnrollmentInvitation& invitation) {
  return decode_key32(invitation.secret.view());
}

std::expected<void, IdentityError> check_bootstrap_routes(
    std::span<const std::string> route_hints,
    std::span<const mux::EnrollmentRelayAccess> relay_access) {
  if (relay_access.size() > max_bootstrap_routes)
    return std::unexpected(invalid(
        fmt::format("an invitation can bootstrap at most {} relay routes", max_bootstrap_routes)));
  std::vector<std::string> seen;
  for (const auto& access : relay_access) {
    auto url = net::Url::parse(access.route);
    if (!url) return std::unexpected(invalid("relay bootstrap route is invalid"));
    // Routes are compared by their parsed text, not as they were written, so two spellings that
    // parse to the same text count as duplicates. The cap on routes keeps this nested search
    // small.
    for (const auto& earlier : seen)
      if (earlier == url->text())
        return std::unexpected(invalid("relay bootstrap routes must be unique"));
    bool hinted = false;
    for (const auto& hint : route_hints) {
      auto parsed = net::Url::parse(hint);
      // A hint that does not parse is passed over rather than failing the invitation; it just
      // cannot match a route.
      hinted = hinted || (parsed && parsed->text() == url->text());
    }
    if (!hinted)
      return std::unexpected(
          invalid("relay bootstrap route is not present in invitation route hints"));
    if (!relay_scheme(url->scheme()))
      return std::unexpected(invalid("relay bootstrap route does not use a relay scheme"));
    if (!slot_ok(access.slot)) return std::unexpected(invalid("relay bootstrap slot is invalid"));
    if (!ticket_ok(access.ticket.view()))
      return std::unexpected(invalid("relay bootstrap ticket is invalid"));
    seen.push_back(url->text());
  }
  return {};
}

std::expected<mux::EnrollmentInvitation, IdentityError> parse_uri_at(std::string_view uri,
                                                                     std::uint64_t now_unix) {
  if (!uri.starts_with(uri_prefix))
    return std::unexpected(invalid("enrollment URI has the wrong scheme"));
  auto payload = uri.substr(uri_prefix.size());
  // The length is tested before decoding, so an oversized payload costs no decoding or allocation.
  if (payload.size() > max_uri_payload)
    return std::unexpected(invalid("enrollment URI is too large"));
  auto json = codec::base64url_decode(payload);
  if (!json) return std::unexpected(mux::IdentityBase64{json.error()});
  // The decoded text holds the secret and the relay tickets.
  struct Wiped {
    // Holds a reference to the decoded bytes, so it must be declared after `json`: it is then
    // destroyed first, and wipes them on every return below.
    std::vector<std::uint8_t>& bytes;
    ~Wiped() { crypto::wipe(bytes); }
  } wiped{*json};
  auto invitation = mux_wire::parse_enrollment_invitation(
      std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
  if (!invitation) return std::unexpected(mux::IdentityJson{{invitation.error().text()}});
  if (invitation->version != 1)
    return std::unexpected(
        invalid(fmt::format("invitation version {} is unsupported", invitation->version)));
  // The expiry second itself is already too late: an invitation expiring at 1000 is refused when
  // now_unix is 1000 and accepted at 999.
  if (invitation->expires_at_unix <= now_unix)
    return std::unexpected(mux::IdentityInvitationExpired{invitation->id});
  auto key = decode_key32(invitation->daemon_public_key);
  if (!key) return std::unexpected(key.error());
  // The fingerprint is computed from the decoded key bytes, so the key and the fingerprint in one
  // invitation cannot disagree.
  if (mux::mux_key_fingerprint(key->span()) != invitation->daemon_fingerprint)
    return std::unexpected(invalid("invitation daemon key does not match its fingerprint"));
  // The secret is decoded only to prove that it is 32 bytes of base64url; the key made here is
  // dropped and the invitation keeps the text form.
  if (auto secret = invitation_secret(*invitation); !secret) return std::unexpected(secret.error());
  if (auto routes = check_bootstrap_routes(invitation->route_hints, invitation->relay_access);
      !routes)
    return std::unexpected(routes.error());
  return std::move(*invitation);
}

std::expected<mux::EnrollmentInvitation, IdentityError> parse_uri(std::string_view uri) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative time cast to an unsigned integer would become a huge second count and make
  // invitations look expired, so it gets an error of its own.
  if (since.count() < 0)
    return std::unexpected(invalid(fmt::format("system clock is before Unix epoch: {}",
                                               "second time provided was later than self")));
  return parse_uri_at(uri, static_cast<std::uint64_t>(
                               std::chrono::duration_cast<std::chrono::seconds>(since).count()));
}

}  // namespace korvik::enrollment
