// The records of access requests between machines (pairings), of phones asking to pair
// and phones already paired (grants), of shares, and the invitation inside an enrollment
// link; with the small routines the pairing handlers run over them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records_io.h"
#include "platform/codec/json.h"

namespace korvik {

struct PairingItem {
  std::string pairing_id;
  std::string from_machine_id;
  std::string to_machine_id;
  std::string requester_fingerprint;
  std::optional<std::string> requester_x25519_b64;
  std::string code;
  std::string status;  // "pending", "approved", "denied", "expired" or unrecognised
  std::optional<std::string> sealed_invite_b64;
};

struct PairingList {
  std::vector<PairingItem> pairings;
};

struct CreateResponse {
  std::string pairing_id;
  std::string code;
};

struct RelayAccessView {
  std::string route;
  std::string slot;
};

struct InviteView {
  std::uint32_t version = 0;
  std::string daemon_public_key;
  std::string daemon_fingerprint;
  std::vector<RelayAccessView> relay_access;
};

struct PendingItem {
  std::string pairing_id;
  std::string device_name;
  std::string platform;
  std::string client_key_b64;
  std::string proof_b64;
  std::uint64_t created_at_unix = 0;
  bool links_apple_id = false;

  // Every field in table order under its own name.
  codec::Json serialize() const;
};

struct PendingList {
  std::vector<PendingItem> pairings;
};

struct GrantItem {
  std::string grant_id;
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::string client_key_b64;
  std::uint64_t created_at_unix = 0;
  std::optional<std::uint64_t> last_seen_unix;

  // Every field in table order; a missing last_seen_unix as null.
  codec::Json serialize() const;
};

struct GrantList {
  std::vector<GrantItem> grants;
};

RecordError read_fields(codec::Value& v, PairingItem& out);
RecordError read_fields(codec::Value& v, PairingList& out);
RecordError read_fields(codec::Value& v, CreateResponse& out);
RecordError read_fields(codec::Value& v, RelayAccessView& out);
RecordError read_fields(codec::Value& v, InviteView& out);
RecordError read_fields(codec::Value& v, PendingItem& out);
RecordError read_fields(codec::Value& v, PendingList& out);
RecordError read_fields(codec::Value& v, GrantItem& out);
RecordError read_fields(codec::Value& v, GrantList& out);

struct CreateRequest {
  std::string_view from_machine_id;
  std::string_view to_machine_id;
  std::string_view requester_x25519_b64;
};

struct ApproveRequest {
  std::string_view sealed_invite_b64;
};

struct ShareItem {
  std::string_view id;  // normalised: 8 characters of the share alphabet
  std::string_view permission;
  std::string_view lifetime;
  bool one_time = false;
  std::string_view access;

  std::optional<std::string> serialize() const;
};

// Compact JSON with every key; none when a text is not valid UTF-8.
std::optional<std::string> write_body(const CreateRequest& r);
std::optional<std::string> write_body(const ApproveRequest& r);

namespace phones {
// The items whose identifier is 1 to 128 bytes of A-Z a-z 0-9 - _, in list order;
// the others are dropped without a trace.
std::vector<const PendingItem*> filter_pending(const std::vector<PendingItem>& items);
std::vector<const GrantItem*> filter_grants(const std::vector<GrantItem>& items);
}  // namespace phones

namespace pairing {
// The first item with exactly this pairing_id and to_machine_id.
const PairingItem* find_pairing(const std::vector<PairingItem>& items, std::string_view pairing_id,
                                std::string_view machine_id);
}  // namespace pairing

}  // namespace korvik
