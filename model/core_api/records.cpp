/*
 * Binds each core record to a table of JSON members: the name, its Presence and a reader that
 * writes into the field of the output. The read overloads pass their tables through the record
 * helper to codec::read_record, and the decoders in the header pick the overload by the record's
 * type. The readers hold references to the output, which must therefore outlive the read. When a
 * read fails, those decoders return only the error, so a partly filled record does not reach their
 * callers.
 */
#include "model/core_api/records.h"

#include <array>

namespace korvik {

using codec::FieldReader;
using codec::into;
using codec::Presence;
using codec::ReadError;
using codec::RecordField;
using codec::Value;

namespace {
constexpr auto R = Presence::Required;
constexpr auto O = Presence::Optional;
constexpr auto D = Presence::Defaulted;

// N cannot be deduced from a braced list, so each caller states it and must raise it when a member
// is added. The order of the entries matters as well: in the array form of a record a member is
// found by its position, so new members change what such input means.
template <std::size_t N>
RecordResult record(Value& v, std::string_view name, std::array<RecordField, N> fields) {
  return codec::read_record(v, name, fields);
}

// "last_seen_unix" of a machine: null is 0, else a signed integer.
FieldReader into_i64_or_zero(std::int64_t& out) {
  return [&out](Value& v) -> std::optional<ReadError> {
    // Null is settled here and does not reach read_i64; an error from read_i64 is passed on
    // unchanged and fails the record.
    if (v.is_null()) {
      out = 0;
      return std::nullopt;
    }
    auto n = codec::read_i64(v);
    if (!n) return std::move(n.error());
    out = *n;
    return std::nullopt;
  };
}

// Fields taken whatever their JSON type; only one type counts.
FieldReader into_text_or_empty(std::string& out) {
  return [&out](Value& v) -> std::optional<ReadError> {
    // No input makes this reader fail: a number, null or an object gives an empty text, and an
    // earlier content of out is overwritten.
    out = v.is_string() ? v.take_string() : std::string();
    return std::nullopt;
  };
}
FieldReader into_true_or_false(bool& out) {
  return [&out](Value& v) -> std::optional<ReadError> {
    // The type is tested first, so bool_value is asked only of a real boolean; 1 and "true" both
    // give false without an error.
    out = v.is_bool() && v.bool_value();
    return std::nullopt;
  };
}
}  // namespace

namespace core_records {

RecordResult read(Value& v, LoginInfo& o) {
  return record<4>(v, "LoginInfo",
                   {{{"user_id", R, into(o.user_id)},
                     {"device_id", R, into(o.device_id)},
                     {"device_public_key_b64", R, into(o.device_public_key_b64)},
                     {"fingerprint", R, into(o.fingerprint)}}});
}

// email is the one Defaulted member, and its field is an optional that starts out empty. A caller
// has to test it before use, unlike the email of GoogleSignIn.
RecordResult read(Value& v, SessionInfo& o) {
  return record<4>(v, "SessionInfo",
                   {{{"user_id", R, into(o.user_id)},
                     {"device_id", R, into(o.device_id)},
                     {"email", D, into(o.email)},
                     {"auth_method", R, into(o.auth_method)}}});
}

RecordResult read(Value& v, GoogleBegin& o) {
  return record<2>(v, "GoogleBegin",
                   {{{"flow_id", R, into(o.flow_id)}, {"auth_url", R, into(o.auth_url)}}});
}

// Read for the email sign-in as well as the Google one, since both finish calls of the typed
// client decode into it.
RecordResult read(Value& v, GoogleSignIn& o) {
  return record<6>(v, "GoogleSignIn",
                   {{{"user_id", R, into(o.user_id)},
                     {"device_id", R, into(o.device_id)},
                     {"device_public_key_b64", R, into(o.device_public_key_b64)},
                     {"fingerprint", R, into(o.fingerprint)},
                     {"email", R, into(o.email)},
                     {"auth_method", R, into(o.auth_method)}}});
}

// into chooses its reader by the type of the field, here std::uint64_t for the two durations.
// Changing a field's type in the header therefore also changes which JSON is accepted.
RecordResult read(Value& v, EmailChallenge& o) {
  return record<4>(v, "EmailChallenge",
                   {{{"challenge_id", R, into(o.challenge_id)},
                     {"email", R, into(o.email)},
                     {"expires_in", R, into(o.expires_in)},
                     {"resend_in", R, into(o.resend_in)}}});
}

// The Defaulted members fall back on the struct's own initial values: an empty text, false, an
// empty optional and 0.
RecordResult read(Value& v, SignInMethod& o) {
  return record<6>(v, "SignInMethod",
                   {{{"identity_id", R, into(o.identity_id)},
                     {"provider", R, into(o.provider)},
                     {"email", D, into(o.email)},
                     {"is_private_email", D, into(o.is_private_email)},
                     {"linked_via_device_name", D, into(o.linked_via_device_name)},
                     {"created_at_unix", D, into(o.created_at_unix)}}});
}

// Three members are read leniently so that an odd value does not fail the record: a null
// last_seen_unix, the number 7 as fingerprint and 1 as can_host read as 0, an empty text and
// false.
RecordResult read(Value& v, MachineInfo& o) {
  return record<8>(v, "MachineInfo",
                   {{{"machine_id", R, into(o.machine_id)},
                     {"name", R, into(o.name)},
                     {"platform", R, into(o.platform)},
                     {"online", R, into(o.online)},
                     {"last_seen_unix", D, into_i64_or_zero(o.last_seen_unix)},
                     {"fingerprint", D, into_text_or_empty(o.fingerprint)},
                     {"is_this_machine", D, into(o.is_this_machine)},
                     {"can_host", D, into_true_or_false(o.can_host)}}});
}

RecordResult read(Value& v, Registered& o) {
  return record<3>(v, "Registered",
                   {{{"machine_id", R, into(o.machine_id)},
                     {"slot", R, into(o.slot)},
                     {"link_slot", D, into(o.link_slot)}}});
}

RecordResult read(Value& v, VersionInfo& o) {
  return record<4>(v, "VersionInfo",
                   {{{"status", R, into(o.status)},
                     {"min_version", O, into(o.min_version)},
                     {"latest_version", O, into(o.latest_version)},
                     {"download_url", O, into(o.download_url)}}});
}

// The signed reader is named outright because this expiry is a std::int64_t; the one in LinkTicket
// is unsigned and goes through into.
RecordResult read(Value& v, TicketFile& o) {
  return record<3>(v, "TicketFile",
                   {{{"path", R, into(o.path)},
                     {"expires_at_unix", R, codec::into_i64(o.expires_at_unix)},
                     {"relay_url", R, into(o.relay_url)}}});
}

// Comes from the same core method as TicketFile, but holds the ticket itself instead of a path.
RecordResult read(Value& v, LinkTicket& o) {
  return record<3>(v, "LinkTicket",
                   {{{"ticket", R, into(o.ticket)},
                     {"expires_at_unix", R, into(o.expires_at_unix)},
                     {"relay_url", R, into(o.relay_url)}}});
}

// last_seen_unix is an optional here, so a phone without a time differs from one with 0;
// MachineInfo folds null into 0.
RecordResult read(Value& v, PhoneGrant& o) {
  return record<7>(v, "PhoneGrant",
                   {{{"grant_id", R, into(o.grant_id)},
                     {"device_id", R, into(o.device_id)},
                     {"device_name", R, into(o.device_name)},
                     {"platform", R, into(o.platform)},
                     {"client_key_b64", R, into(o.client_key_b64)},
                     {"created_at_unix", R, into(o.created_at_unix)},
                     {"last_seen_unix", D, into(o.last_seen_unix)}}});
}

RecordResult read(Value& v, PendingPhone& o) {
  return record<7>(v, "PendingPhone",
                   {{{"pairing_id", R, into(o.pairing_id)},
                     {"device_name", R, into(o.device_name)},
                     {"platform", R, into(o.platform)},
                     {"client_key_b64", R, into(o.client_key_b64)},
                     {"proof_b64", R, into(o.proof_b64)},
                     {"created_at_unix", R, into(o.created_at_unix)},
                     {"links_apple_id", D, into(o.links_apple_id)}}});
}

// The pairing_id read here is the one that pair_poll needs afterwards.
RecordResult read(Value& v, PairRequested& o) {
  return record<3>(v, "PairRequested",
                   {{{"pairing_id", R, into(o.pairing_id)},
                     {"code", R, into(o.code)},
                     {"fingerprint", R, into(o.fingerprint)}}});
}

std::expected<PairStatus, ReadError> read_pair_status(Value& v) {
  // The order must match PairStatus, because the index is cast straight to the enum: "denied" has
  // index 2, which is PairStatus::Denied. A name added or moved in only one of the two would give
  // wrong statuses without any error.
  static constexpr std::string_view kNames[] = {"pending", "approved", "denied", "expired"};
  auto index = codec::read_unit_variant(v, kNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<PairStatus>(*index);
}

RecordResult read(Value& v, PairPoll& o) {
  // PairStatus needs a reader of its own, which wraps read_pair_status and stores the result only
  // on success. It captures o by reference and is used only within this call.
  FieldReader status = [&o](Value& s) -> std::optional<ReadError> {
    auto st = read_pair_status(s);
    if (!st) return std::move(st.error());
    o.status = *st;
    return std::nullopt;
  };
  return record<5>(v, "PairPoll",
                   {{{"status", R, std::move(status)},
                     {"invite_path", O, into(o.invite_path)},
                     {"relay_route", O, into(o.relay_route)},
                     {"relay_slot", O, into(o.relay_slot)},
                     {"daemon_fingerprint", O, into(o.daemon_fingerprint)}}});
}

}  // namespace core_records

// The member name is a parameter, so one function serves different flag replies. The member is
// Required, so the initial false does not stand in for a missing flag.
std::expected<bool, ReadError> decode_resp_flag(Value& v, std::string_view field) {
  bool flag = false;
  std::array<RecordField, 1> fields = {{{field, R, into(flag)}}};
  if (auto err = codec::read_record(v, "Resp", fields)) return std::unexpected(std::move(*err));
  return flag;
}

}  // namespace korvik
