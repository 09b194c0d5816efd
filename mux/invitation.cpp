/*
 * Turns the bytes of an invitation into a record in two stages. A strict JSON parse comes first,
 * then a table pairs each member name with a reader that writes straight into the result. Relay
 * entries use the same scheme one level down, with a table built for each list element. The first
 * stage to fail returns its error, and the partly filled record is dropped.
 */
#include "mux/invitation.h"

#include "mux/lane_json.h"

namespace korvik::mux_wire {

namespace {

using codec::Presence;
using codec::ReadError;
using codec::Value;

constexpr std::size_t nesting_cap = 128;

// The returned reader holds `out` by reference, so it must run while that object is alive. A value
// that is not readable as a string leaves `out` as it was.
codec::FieldReader into_secret(mux::SecretText& out) {
  return [&out](Value& v) -> std::optional<ReadError> {
    auto text = codec::read_string(v);
    if (!text) return std::move(text.error());
    out = mux::SecretText(std::move(*text));
    return std::nullopt;
  };
}

std::expected<mux::EnrollmentRelayAccess, ReadError> read_access(Value& value) {
  mux::EnrollmentRelayAccess access;
  codec::RecordField fields[] = {
      {"route", Presence::Required, codec::into(access.route)},
      {"slot", Presence::Required, codec::into(access.slot)},
      {"ticket", Presence::Required, into_secret(access.ticket)},
  };
  if (auto err = codec::read_record(value, "EnrollmentRelayAccess", fields))
    return std::unexpected(std::move(*err));
  return access;
}

}  // namespace

std::expected<mux::EnrollmentInvitation, ReadError> parse_enrollment_invitation(
    std::string_view bytes) {
  auto root = codec::parse_strict(bytes, {.max_depth = nesting_cap});
  if (!root) return std::unexpected(std::move(root.error()));
  mux::EnrollmentInvitation inv;
  // The readers write into `inv`, so it must outlive the table. The version is checked for range
  // only: 7 is accepted, 4294967296 is not.
  codec::RecordField fields[] = {
      {"version", Presence::Required, into_unsigned(inv.version, UINT32_MAX, "u32")},
      {"id", Presence::Required, codec::into(inv.id)},
      {"secret", Presence::Required, into_secret(inv.secret)},
      {"daemon_public_key", Presence::Required, codec::into(inv.daemon_public_key)},
      {"daemon_fingerprint", Presence::Required, codec::into(inv.daemon_fingerprint)},
      {"daemon_name", Presence::Required, codec::into(inv.daemon_name)},
      {"expires_at_unix", Presence::Required, codec::into(inv.expires_at_unix)},
      {"route_hints", Presence::Required, codec::into_list(inv.route_hints, codec::read_string)},
      {"relay_access", Presence::Defaulted,
       codec::into_list<mux::EnrollmentRelayAccess>(inv.relay_access, read_access)},
      {"approval_required", Presence::Required, codec::into(inv.approval_required)},
  };
  if (auto err = codec::read_record(*root, "EnrollmentInvitation", fields))
    return std::unexpected(std::move(*err));
  return inv;
}

}  // namespace korvik::mux_wire
