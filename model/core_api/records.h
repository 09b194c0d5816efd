// The typed results of the core methods that the application calls. Each record
// mirrors the object its handler writes and is read, consuming the value, by the
// common rules of the strict record reader: object form by member name or array form by
// position, unknown members skipped, a known one twice refused, and errors that name the
// record as "struct {Name}" and its array length as "struct {Name} with N elements".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/codec/strict_json.h"

namespace korvik {

// ---- sign-in and account ----

struct LoginInfo {
  std::string user_id;
  std::string device_id;
  std::string device_public_key_b64;
  std::string fingerprint;
};

struct SessionInfo {
  std::string user_id;
  std::string device_id;
  std::optional<std::string> email;
  std::string auth_method;
};

struct GoogleBegin {
  std::string flow_id;
  std::string auth_url;
};

struct GoogleSignIn {
  std::string user_id;
  std::string device_id;
  std::string device_public_key_b64;
  std::string fingerprint;
  std::string email;
  std::string auth_method;
};

struct EmailChallenge {
  std::string challenge_id;
  std::string email;
  std::uint64_t expires_in = 0;
  std::uint64_t resend_in = 0;
};

struct SignInMethod {
  std::string identity_id;
  std::string provider;
  std::string email;
  bool is_private_email = false;
  std::optional<std::string> linked_via_device_name;
  std::uint64_t created_at_unix = 0;
};

// ---- machines, version and tickets ----

struct MachineInfo {
  std::string machine_id;
  std::string name;
  std::string platform;
  bool online = false;
  std::int64_t last_seen_unix = 0;  // null reads as 0
  std::string fingerprint;          // any non-string reads as empty
  bool is_this_machine = false;
  bool can_host = false;  // true only for the literal true
};

struct Registered {
  std::string machine_id;
  std::string slot;
  std::optional<std::string> link_slot;
};

struct VersionInfo {
  std::string status;
  std::optional<std::string> min_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> download_url;
};

struct TicketFile {
  std::string path;
  std::int64_t expires_at_unix = 0;
  std::string relay_url;
};

struct LinkTicket {
  std::string ticket;
  std::uint64_t expires_at_unix = 0;
  std::string relay_url;
};

// ---- phones and pairing ----

struct PhoneGrant {
  std::string grant_id;
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::string client_key_b64;
  std::uint64_t created_at_unix = 0;
  std::optional<std::uint64_t> last_seen_unix;

  friend bool operator==(const PhoneGrant&, const PhoneGrant&) = default;
};

struct PendingPhone {
  std::string pairing_id;
  std::string device_name;
  std::string platform;
  std::string client_key_b64;
  std::string proof_b64;
  std::uint64_t created_at_unix = 0;
  bool links_apple_id = false;

  friend bool operator==(const PendingPhone&, const PendingPhone&) = default;
};

struct PairRequested {
  std::string pairing_id;
  std::string code;
  std::string fingerprint;
};

enum class PairStatus { Pending, Approved, Denied, Expired };

struct PairPoll {
  PairStatus status = PairStatus::Pending;
  std::optional<std::string> invite_path;
  std::optional<std::string> relay_route;
  std::optional<std::string> relay_slot;
  std::optional<std::string> daemon_fingerprint;
};

// ---- decoding ----

using RecordResult = std::optional<codec::ReadError>;  // none: read

namespace core_records {
RecordResult read(codec::Value& v, LoginInfo& out);
RecordResult read(codec::Value& v, SessionInfo& out);
RecordResult read(codec::Value& v, GoogleBegin& out);
RecordResult read(codec::Value& v, GoogleSignIn& out);
RecordResult read(codec::Value& v, EmailChallenge& out);
RecordResult read(codec::Value& v, SignInMethod& out);
RecordResult read(codec::Value& v, MachineInfo& out);
RecordResult read(codec::Value& v, Registered& out);
RecordResult read(codec::Value& v, VersionInfo& out);
RecordResult read(codec::Value& v, TicketFile& out);
RecordResult read(codec::Value& v, LinkTicket& out);
RecordResult read(codec::Value& v, PhoneGrant& out);
RecordResult read(codec::Value& v, PendingPhone& out);
RecordResult read(codec::Value& v, PairRequested& out);
RecordResult read(codec::Value& v, PairPoll& out);

// "pending", "approved", "denied", "expired" as a string or a one-member map to null.
std::expected<PairStatus, codec::ReadError> read_pair_status(codec::Value& v);
}  // namespace core_records

// One record from a value, which it consumes.
template <typename T>
std::expected<T, codec::ReadError> decode_record(codec::Value& v) {
  T out;
  if (auto err = core_records::read(v, out)) return std::unexpected(std::move(*err));
  return out;
}

// The one-field wrapper "struct Resp" of list and flag results: {"machines": [...]},
// {"available": true}; the caller keeps only the field.
std::expected<bool, codec::ReadError> decode_resp_flag(codec::Value& v, std::string_view field);
template <typename T>
std::expected<std::vector<T>, codec::ReadError> decode_resp_list(codec::Value& v,
                                                                 std::string_view field) {
  std::vector<T> list;
  codec::RecordField fields[] = {
      {field, codec::Presence::Required, codec::into_list(list, decode_record<T>)}};
  if (auto err = codec::read_record(v, "Resp", fields)) return std::unexpected(std::move(*err));
  return list;
}

}  // namespace korvik
