/*
 * Carries an invitation from one machine to another through the account server, sealed for the
 * requester. The requester posts its device public key; the target recomputes that key's
 * fingerprint, seals the invitation for the key and posts the result; the requester then opens it
 * with its private key. No pairing state is kept here: polling, listing and approving each fetch
 * the list anew and pick out this machine's entries by the id in its saved record. Approval also
 * depends on a fingerprint shown earlier, passed as a parameter or held in the call.
 */
#include "core/pairing.h"

#include <fmt/format.h>

#include "core/core_service.h"
#include "core/pairing_fingerprints.h"
#include "core/params.h"
#include "core/sealed_invite.h"
#include "core/server.h"
#include "model/core_api/json_values.h"
#include "platform/codec/base64.h"

namespace korvik::pairing {

namespace {
constexpr std::string_view kPairings = "/v2/pairings";

CoreErr invalid(std::string_view message) { return CoreErr("invalid_params", message); }

// Restricts the id to path-safe text because approve and deny place it in a request path.
std::expected<std::string, CoreErr> pairing_id(const codec::Json& params) {
  if (auto ok = params::require_object(params); !ok) return std::unexpected(ok.error());
  return params::path_safe_id(params, "pairing_id");
}

std::expected<PairingList, CoreErr> list(CoreCall& call, std::string_view role) {
  auto answer =
      CoreService::send(call, HttpMethod::Get, fmt::format("{}?role={}", kPairings, role));
  if (!answer) return std::unexpected(answer.error());
  return server::decode_pairing_list(kPairings, *answer);
}

// Checks the status alone; the answer's body is dropped, so success is an empty object.
CoreResult post_checked(CoreCall& call, const std::string& path,
                        std::optional<std::string_view> body = std::nullopt) {
  auto answer = CoreService::send(call, HttpMethod::Post, path, body);
  if (!answer) return std::unexpected(answer.error());
  if (auto ok = server::check_status(path, *answer); !ok) return std::unexpected(ok.error());
  return codec::Json::object();
}

// The requester key of an item and its fingerprint.
struct RequesterKey {
  crypto::Bytes32 key;
  std::string fingerprint;
};
// The fingerprint is computed from the key itself, not taken from the server's field, so callers
// can compare the two. None covers both an absent and an undecodable key.
std::optional<RequesterKey> requester_key(const PairingItem& item) {
  if (!item.requester_x25519_b64) return std::nullopt;
  auto key = decode_key32(*item.requester_x25519_b64);
  if (!key) return std::nullopt;
  return RequesterKey{*key, auth::key_fingerprint(*key)};
}
}  // namespace

CoreResult request(CoreCall& call) {
  if (auto ok = params::require_object(call.params); !ok) return std::unexpected(ok.error());
  auto to = params::non_empty_string(call.params, "to_machine_id");
  if (!to) return std::unexpected(to.error());
  auto machine = CoreService::require_machine(*call.dir);
  if (!machine) return std::unexpected(machine.error());
  if (*to == machine->machine_id) return std::unexpected(invalid("to_machine_id is this machine"));
  auto public_key = CoreService::device_public_key(*call.dir);
  if (!public_key) return std::unexpected(public_key.error());
  std::string key_text = codec::base64url_encode(*public_key);
  auto body = write_body(CreateRequest{machine->machine_id, *to, key_text});
  if (!body) return std::unexpected(invalid("pairing body is not serializable"));
  auto answer = CoreService::send(call, HttpMethod::Post, kPairings, *body);
  if (!answer) return std::unexpected(answer.error());
  auto created = server::decode_create_response(kPairings, *answer);
  if (!created) return std::unexpected(created.error());
  // Refused here because poll, approve and deny accept only a path-safe pairing_id, so the caller
  // could do nothing with another one.
  if (!params::is_path_safe_id(created->pairing_id) || created->code.empty())
    return std::unexpected(
        CoreErr("server", "/v2/pairings: response has no usable pairing_id or code"));
  return json_object_from_entries({{"pairing_id", created->pairing_id},
                                   {"code", created->code},
                                   {"fingerprint", auth::key_fingerprint(*public_key)}});
}

CoreResult poll(CoreCall& call) {
  auto id = pairing_id(call.params);
  if (!id) return std::unexpected(id.error());
  std::optional<std::string> write_to;
  if (const auto* v = params::member(call.params, "write_invite_to"); v && !v->is_null()) {
    // Must be a bare file name, since it is appended to a directory: "invite.uri" becomes
    // "tickets/invite.uri".
    if (!v->is_string() || !state_files::is_ticket_name(v->get_ref<const std::string&>()))
      return std::unexpected(invalid("write_invite_to must be a bare file name like invite.uri"));
    write_to = "tickets/" + v->get<std::string>();
  }
  auto machine = CoreService::require_machine(*call.dir);
  if (!machine) return std::unexpected(machine.error());
  auto listed = list(call, "requester");
  if (!listed) return std::unexpected(listed.error());
  // Points into listed, which must therefore stay alive while the item is used. Matching on
  // from_machine_id as well keeps out pairings requested by other machines.
  const PairingItem* item = nullptr;
  for (const auto& p : listed->pairings)
    if (p.pairing_id == *id && p.from_machine_id == machine->machine_id) {
      item = &p;
      break;
    }
  if (item == nullptr)
    return std::unexpected(
        CoreErr("not_found", "no pairing with that id was requested by this machine"));
  if (item->status == "pending" || item->status == "denied" || item->status == "expired")
    return json_object_from_entries({{"status", item->status}});
  if (item->status != "approved")
    return std::unexpected(CoreErr("server", "/v2/pairings: unknown pairing status"));
  // One error for the different ways the invitation can fail: absent, not opened with this key and
  // id, or opened to text that check_invite refuses.
  const CoreErr unopenable("invite_invalid", "sealed invite could not be opened");
  if (!item->sealed_invite_b64 || item->sealed_invite_b64->empty())
    return std::unexpected(unopenable);
  std::expected<std::string, CoreErr> uri = std::unexpected(unopenable);
  {
    auto key = CoreService::load_or_create_device_key(*call.dir);
    if (!key) return std::unexpected(key.error());
    uri = sealed_invite::open(key->span(), *id, *item->sealed_invite_b64);
  }  // the key copy is wiped here
  if (!uri) return std::unexpected(unopenable);
  // The opened text is checked before any of it is returned or written, and is wiped if refused.
  auto route = check_invite(*uri);
  if (!route) {
    wipe_text(*uri);
    return std::unexpected(unopenable);
  }
  codec::Json result =
      json_object_from_entries({{"status", "approved"},
                                {"relay_route", route->relay_route},
                                {"relay_slot", route->relay_slot},
                                {"daemon_fingerprint", route->daemon_fingerprint}});
  // The invitation itself goes into the result only when no file was asked for; otherwise the
  // result carries the file's path.
  if (!write_to) {
    result["invite_uri"] = std::move(*uri);
    return result;
  }
  auto written = state_files::write_atomically(*call.dir, *write_to, *uri, false);
  // Wiped before the write is checked, so a failed write does not skip the wipe.
  wipe_text(*uri);
  if (!written) return std::unexpected(written.error());
  result["invite_path"] = written->path.string();
  return result;
}

CoreResult pending(CoreCall& call) {
  auto machine = CoreService::require_machine(*call.dir);
  if (!machine) return std::unexpected(machine.error());
  auto listed = list(call, "target");
  if (!listed) return std::unexpected(listed.error());
  codec::Json items = codec::Json::array();
  for (const auto& item : listed->pairings) {
    // Skips ids that approve and deny would reject, besides requests already settled or aimed at
    // other machines.
    if (item.status != "pending" || item.to_machine_id != machine->machine_id ||
        !params::is_path_safe_id(item.pairing_id))
      continue;
    auto key = requester_key(item);
    std::string fingerprint = key ? key->fingerprint : "";
    // A missing key is suspicious on its own: its fingerprint is "", which would otherwise equal
    // an empty requester_fingerprint from the server and look like a match.
    bool suspicious = !key || fingerprint != item.requester_fingerprint;
    items.push_back(json_object_from_entries({{"pairing_id", item.pairing_id},
                                              {"from_machine_id", item.from_machine_id},
                                              {"code", item.code},
                                              {"fingerprint", fingerprint},
                                              {"server_fingerprint", item.requester_fingerprint},
                                              {"suspicious", suspicious}}));
  }
  return json_object_from_entries({{"pairings", std::move(items)}});
}

CoreResult approve(CoreCall& call) {
  auto id = pairing_id(call.params);
  if (!id) return std::unexpected(id.error());
  const auto* uri = params::member(call.params, "invite_uri");
  if (uri == nullptr || !uri->is_string())
    return std::unexpected(invalid("invite_uri is required and must be a string"));
  std::optional<std::string> shown;
  if (const auto* v = params::member(call.params, "fingerprint"); v && !v->is_null()) {
    if (!v->is_string()) return std::unexpected(invalid("fingerprint must be a string"));
    shown = v->get<std::string>();
  }
  const auto& uri_text = uri->get_ref<const std::string&>();
  // The length is tested first, so check_invite is not run on text over the limit; both tests come
  // before the machine record is read or a request is sent.
  if (uri_text.size() > sealed_invite::kUriLimit || !check_invite(uri_text))
    return std::unexpected(
        invalid("invite_uri is not a qern enrollment invite with a relay+ route and slot"));
  auto machine = CoreService::require_machine(*call.dir);
  if (!machine) return std::unexpected(machine.error());
  auto listed = list(call, "target");
  if (!listed) return std::unexpected(listed.error());
  const PairingItem* item = find_pairing(listed->pairings, *id, machine->machine_id);
  if (item == nullptr)
    return std::unexpected(CoreErr("not_found", "no pairing with that id targets this machine"));
  if (item->status != "pending") {
    // Just these three statuses are quoted in the message; any other text from the server becomes
    // "not pending".
    bool known =
        item->status == "expired" || item->status == "denied" || item->status == "approved";
    return std::unexpected(CoreErr::with_message(
        "pairing_not_pending",
        fmt::format("pairing is {}", known ? item->status : std::string("not pending"))));
  }
  auto key = requester_key(*item);
  if (!key)
    return std::unexpected(CoreErr("contract_missing_requester_key",
                                   "the server did not send a usable requester_x25519_b64"));
  // The first of two comparisons: the key must fit what the server claims for it, and further down
  // what the user was shown. With a key of fingerprint F1, a server value F1 and a shown value F2,
  // this test passes and the later one refuses.
  if (key->fingerprint != item->requester_fingerprint)
    return std::unexpected(
        CoreErr("fingerprint_mismatch", "requester key does not match the server fingerprint"));
  // The parameter has priority over the fingerprint held in the call; with neither, the approval
  // is refused rather than going ahead unchecked.
  if (!shown) shown = call.shown_fingerprint;
  if (!shown)
    return std::unexpected(CoreErr(
        "fingerprint_mismatch",
        "no fingerprint was shown for this pairing (call pair.pending or pass fingerprint)"));
  if (*shown != key->fingerprint)
    return std::unexpected(
        CoreErr("fingerprint_mismatch", "requester key does not match the fingerprint shown"));
  // Sealed for the very key just compared, and with the pairing id that poll passes again when
  // opening.
  auto sealed = sealed_invite::seal(key->key, *id, uri_text);
  if (!sealed) return std::unexpected(sealed.error());
  auto body = write_body(ApproveRequest{*sealed});
  if (!body) return std::unexpected(invalid("approve body is not serializable"));
  return post_checked(call, fmt::format("{}/{}/approve", kPairings, *id), *body);
}

// Unlike approve, this neither reads the machine record nor fetches the list first; whether the
// pairing can be denied is left to the server's answer.
CoreResult deny(CoreCall& call) {
  auto id = pairing_id(call.params);
  if (!id) return std::unexpected(id.error());
  return post_checked(call, fmt::format("{}/{}/deny", kPairings, *id));
}

}  // namespace korvik::pairing
