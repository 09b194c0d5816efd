#include "core/records_pairing.h"

#include "core/params.h"
#include "model/core_api/json_values.h"

namespace korvik {

using codec::into;
using codec::Value;

namespace {
using records::record;
constexpr auto R = codec::Presence::Required;
constexpr auto D = codec::Presence::Defaulted;

template <typename Item, typename Id>
std::vector<const Item*> keep_usable(const std::vector<Item>& items, Id id) {
  std::vector<const Item*> kept;
  for (const auto& item : items)
    if (params::is_path_safe_id(item.*id)) kept.push_back(&item);
  return kept;
}
}  // namespace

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

RecordError read_fields(Value& v, InviteView& o) {
  return record<4>(v, "InviteView",
                   {{{"version", R, records::into_u32(o.version)},
                     {"daemon_public_key", R, into(o.daemon_public_key)},
                     {"daemon_fingerprint", R, into(o.daemon_fingerprint)},
                     {"relay_access", D, records::into_records(o.relay_access)}}});
}

RecordError read_fields(Value& v, PendingItem& o) {
  return record<7>(v, "PendingItem",
                   {{{"pairing_id", R, into(o.pairing_id)},
                     {"device_name", D, into(o.device_name)},
                     {"platform", D, into(o.platform)},
                     {"client_key_b64", R, into(o.client_key_b64)},
                     {"proof_b64", R, into(o.proof_b64)},
                     {"created_at_unix", R, into(o.created_at_unix)},
                     {"links_apple_id", D, into(o.links_apple_id)}}});
}

RecordError read_fields(Value& v, PendingList& o) {
  return record<1>(v, "PendingList", {{{"pairings", R, records::into_records(o.pairings)}}});
}

RecordError read_fields(Value& v, GrantItem& o) {
  return record<7>(v, "GrantItem",
                   {{{"grant_id", R, into(o.grant_id)},
                     {"device_id", R, into(o.device_id)},
                     {"device_name", D, into(o.device_name)},
                     {"platform", D, into(o.platform)},
                     {"client_key_b64", R, into(o.client_key_b64)},
                     {"created_at_unix", R, into(o.created_at_unix)},
                     {"last_seen_unix", D, into(o.last_seen_unix)}}});
}

RecordError read_fields(Value& v, GrantList& o) {
  return record<1>(v, "GrantList", {{{"grants", R, records::into_records(o.grants)}}});
}

codec::Json PendingItem::serialize() const {
  return json_object_from_entries({
      {"pairing_id", pairing_id},
      {"device_name", device_name},
      {"platform", platform},
      {"client_key_b64", client_key_b64},
      {"proof_b64", proof_b64},
      {"created_at_unix", created_at_unix},
      {"links_apple_id", links_apple_id},
  });
}

codec::Json GrantItem::serialize() const {
  return json_object_from_entries({
      {"grant_id", grant_id},
      {"device_id", device_id},
      {"device_name", device_name},
      {"platform", platform},
      {"client_key_b64", client_key_b64},
      {"created_at_unix", created_at_unix},
      {"last_seen_unix", last_seen_unix ? codec::Json(*last_seen_unix) : codec::Json(nullptr)},
  });
}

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
  for (const auto& item : items)
    if (item.pairing_id == pairing_id && item.to_machine_id == machine_id) return &item;
  return nullptr;
}
}  // namespace pairing

}  // namespace korvik
