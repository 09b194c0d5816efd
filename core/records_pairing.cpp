/*
 * Turns JSON answers about pairings, phones and grants into structs, and writes the bodies and
 * items that go out again. Each read_fields hands the shared record readers a table of key,
 * presence and destination. PendingItem and GrantItem keep theirs as a constant, because one table
 * drives both reading and serializing. The list routines at the end return pointers into the
 * caller's vector, so that vector must outlive the result and stay unchanged while it is in use.
 */
#include "core/records_pairing.h"

#include "core/params.h"

namespace korvik {

using codec::into;
using codec::Value;

namespace {
using records::record;
// R marks a key the record cannot be read without; D marks one that may be missing, which leaves
// the member at its default.
constexpr auto R = codec::Presence::Required;
constexpr auto D = codec::Presence::Defaulted;

// `id` is a pointer to the member that holds the identifier, so one routine serves both item
// types. Items with the ids "a1", "a/b" and "" give a single pointer, to "a1".
template <typename Item, typename Id>
std::vector<const Item*> keep_usable(const std::vector<Item>& items, Id id) {
  std::vector<const Item*> kept;
  for (const auto& item : items)
    if (params::is_path_safe_id(item.*id)) kept.push_back(&item);
  return kept;
}
}  // namespace

// The number in record<8> is the count of table entries and changes with them. Only pairing_id is
// required, so users of the other texts must be ready for empty ones.
RecordError read_fields(Value& v, PairingItem& o) {
  return record<8>(v, "PairingItem",
                   {{{"pairing_id", R, into(o.pairing_id)},
                     {"from_machine_id", D, into(o.from_machine_id)},
                     {"to_machine_id", D, into(o.to_machine_id)},
                     {"requester_fingerprint", D, into(o.requester_fingerprint)},
                     {"requester_x25519_b64", D, into(o.requester_x25519_b64)},
                     {"code", D, into(o.code)},
                     {"status", D, into(o.status)},
                     {"sealed_invite_b64", D, into(o.sealed_invite_b64)}}});
}

RecordError read_fields(Value& v, PairingList& o) {
  return record<1>(v, "PairingList", {{{"pairings", R, records::into_records(o.pairings)}}});
}

RecordError read_fields(Value& v, CreateResponse& o) {
  return record<2>(v, "CreateResponse",
                   {{{"pairing_id", R, into(o.pairing_id)}, {"code", R, into(o.code)}}});
}

RecordError read_fields(Value& v, RelayAccessView& o) {
  return record<2>(v, "RelayAccessView",
                   {{{"route", R, into(o.route)}, {"slot", R, into(o.slot)}}});
}

// check_invite reads the JSON of an enrollment link through this table and adds the rules it does
// not hold: version must be 1, and relay_access, which may be missing here, must have an entry.
RecordError read_fields(Value& v, InviteView& o) {
  return record<4>(v, "InviteView",
                   {{{"version", R, records::into_u32(o.version)},
                     {"daemon_public_key", R, into(o.daemon_public_key)},
                     {"daemon_fingerprint", R, into(o.daemon_fingerprint)},
                     {"relay_access", D, records::into_records(o.relay_access)}}});
}

namespace {
using records::field;
// Pointers to members tie the table to the type instead of one object, so it can be constexpr. A
// row added here is both read and written, and the row order is the key order of the output.
constexpr std::tuple kPendingItem{field("pairing_id", R, &PendingItem::pairing_id),
                                  field("device_name", D, &PendingItem::device_name),
                                  field("platform", D, &PendingItem::platform),
                                  field("client_key_b64", R, &PendingItem::client_key_b64),
                                  field("proof_b64", R, &PendingItem::proof_b64),
                                  field("created_at_unix", R, &PendingItem::created_at_unix),
                                  field("links_apple_id", D, &PendingItem::links_apple_id)};
constexpr std::tuple kGrantItem{field("grant_id", R, &GrantItem::grant_id),
                                field("device_id", R, &GrantItem::device_id),
                                field("device_name", D, &GrantItem::device_name),
                                field("platform", D, &GrantItem::platform),
                                field("client_key_b64", R, &GrantItem::client_key_b64),
                                field("created_at_unix", R, &GrantItem::created_at_unix),
                                field("last_seen_unix", D, &GrantItem::last_seen_unix)};
}  // namespace

RecordError read_fields(Value& v, PendingItem& o) {
  return records::read_by(v, "PendingItem", o, kPendingItem);
}

// The key is "pairings" as in PairingList, but these items also need client_key_b64, proof_b64 and
// created_at_unix.
RecordError read_fields(Value& v, PendingList& o) {
  return record<1>(v, "PendingList", {{{"pairings", R, records::into_records(o.pairings)}}});
}

RecordError read_fields(Value& v, GrantItem& o) {
  return records::read_by(v, "GrantItem", o, kGrantItem);
}

RecordError read_fields(Value& v, GrantList& o) {
  return record<1>(v, "GrantList", {{{"grants", R, records::into_records(o.grants)}}});
}

codec::Json PendingItem::serialize() const { return records::json_by(*this, kPendingItem); }

codec::Json GrantItem::serialize() const { return records::json_by(*this, kGrantItem); }

// Returns finished text, not a codec::Json value, and none under the same condition as write_body.
// The members are views, so their texts must live until this returns.
std::optional<std::string> ShareItem::serialize() const {
  JsonBodyWriter w;
  w.string("id", id);
  w.string("permission", permission);
  w.string("lifetime", lifetime);
  w.boolean("one_time", one_time);
  w.string("access", access);
  return w.finish();
}

std::optional<std::string> write_body(const CreateRequest& r) {
  JsonBodyWriter w;
  w.string("from_machine_id", r.from_machine_id);
  w.string("to_machine_id", r.to_machine_id);
  w.string("requester_x25519_b64", r.requester_x25519_b64);
  return w.finish();
}

std::optional<std::string> write_body(const ApproveRequest& r) {
  JsonBodyWriter w;
  w.string("sealed_invite_b64", r.sealed_invite_b64);
  return w.finish();
}

namespace phones {
std::vector<const PendingItem*> filter_pending(const std::vector<PendingItem>& items) {
  return keep_usable(items, &PendingItem::pairing_id);
}
std::vector<const GrantItem*> filter_grants(const std::vector<GrantItem>& items) {
  return keep_usable(items, &GrantItem::grant_id);
}
}  // namespace phones

namespace pairing {
const PairingItem* find_pairing(const std::vector<PairingItem>& items, std::string_view pairing_id,
                                std::string_view machine_id) {
  // Both ids must match: a pairing addressed to another machine is not found even when its
  // pairing_id is right.
  for (const auto& item : items)
    if (item.pairing_id == pairing_id && item.to_machine_id == machine_id) return &item;
  return nullptr;
}
}  // namespace pairing

}  // namespace korvik
