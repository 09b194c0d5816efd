/*
 * Gives core methods typed functions that build the JSON parameters, make one blocking call and
 * turn the reply into a record, a list, a flag or nothing. call_decoded runs the call and the
 * decoding, and call_record and call_list supply its decoder. An error of the core is passed on
 * unchanged, while a reply that cannot be read becomes "bad_response". Nothing is remembered
 * between calls, so the caller must carry the ids from a begin or request call to the matching
 * finish or poll.
 */
#include "model/core_api/typed_client.h"

#include <fmt/format.h>

#include "model/core_api/json_values.h"

#include <initializer_list>
#include <utility>

namespace korvik::core_api {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Keys in the order given, every value a JSON string; no parameters is {} (never null).
codec::Json params(std::initializer_list<Entry> entries = {}) {
  // The entries are only views, so keys and values are copied into strings here; the caller's
  // texts need not outlive this function.
  std::vector<std::pair<std::string, codec::Json>> members;
  for (const auto& [key, value] : entries) members.emplace_back(key, std::string(value));
  return json_object_from_entries(std::move(members));
}

// Used for replies that arrived but did not fit. The method name goes in front, as in "auth.login:
// " and then the reader's text, since the code is the same for each method.
CoreErr bad_response(std::string_view method, const codec::ReadError& error) {
  return CoreErr::with_message("bad_response", fmt::format("{}: {}", method, error.text()));
}

// Result values come from our own core; the cap only keeps a stray deep value harmless.
template <typename Decode>
auto call_decoded(CoreApi& core, std::string_view method, codec::Json p, Decode decode)
    -> Result<typename decltype(decode(std::declval<codec::Value&>()))::value_type> {
  auto result = core.call(method, std::move(p));
  if (!result) return std::unexpected(std::move(result.error()));
  // Decoding has two stages: from_json turns the reply into a codec::Value within the depth limit,
  // then decode consumes that value. A failure in either gives the same error code, and only the
  // message tells them apart.
  auto value = codec::from_json(std::move(*result), {.max_depth = 128});
  if (!value) return std::unexpected(bad_response(method, value.error()));
  auto decoded = decode(*value);
  if (!decoded) return std::unexpected(bad_response(method, decoded.error()));
  return std::move(*decoded);
}

template <typename T>
Result<T> call_record(CoreApi& core, std::string_view method, codec::Json p) {
  return call_decoded(core, method, std::move(p), decode_record<T>);
}

// field names the member of the reply that holds the array, such as "machines" in {"machines":
// [...]}. The lambda binds it because call_decoded hands a decoder only the value.
template <typename T>
Result<std::vector<T>> call_list(CoreApi& core, std::string_view method, std::string_view field) {
  return call_decoded(core, method, params(),
                      [field](codec::Value& v) { return decode_resp_list<T>(v, field); });
}

// The content of a successful reply is dropped unread, so its shape cannot cause a "bad_response"
// here.
Result<void> call_ignored(CoreApi& core, std::string_view method, codec::Json p) {
  auto result = core.call(method, std::move(p));
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

}  // namespace

// The platform is fixed and the rest comes from setup. An empty field is still sent, as an empty
// string, and is not left out.
Result<void> config_set(CoreApi& core, const CoreSetup& setup) {
  return call_ignored(core, "config.set",
                      params({{"api_base", setup.api_base},
                              {"state_dir", setup.state_dir},
                              {"app_version", setup.app_version},
                              {"os_version", setup.os_version},
                              {"platform", "windows"},
                              {"device_name", setup.device_name}}));
}

Result<LoginInfo> auth_login(CoreApi& core, std::string_view email, std::string_view password) {
  return call_record<LoginInfo>(core, "auth.login",
                                params({{"email", email}, {"password", password}}));
}

Result<void> auth_logout(CoreApi& core) { return call_ignored(core, "auth.logout", params()); }

Result<SessionInfo> auth_session(CoreApi& core) {
  return call_record<SessionInfo>(core, "auth.session", params());
}

// The challenge_id of the result has to be handed to auth_email_finish together with the code the
// user typed.
Result<EmailChallenge> auth_email_begin(CoreApi& core, std::string_view email,
                                        std::string_view locale) {
  return call_record<EmailChallenge>(core, "auth.email.begin",
                                     params({{"email", email}, {"locale", locale}}));
}

// Shared by the email and Google finish calls, so both ways of signing in give the same record. It
// stands outside the unnamed namespace and so has external linkage.
Result<GoogleSignIn> call_sign_in(CoreApi& core, std::string_view method, codec::Json p) {
  return call_record<GoogleSignIn>(core, method, std::move(p));
}

Result<GoogleSignIn> auth_email_finish(CoreApi& core, std::string_view challenge_id,
                                       std::string_view code) {
  return call_sign_in(core, "auth.email.finish",
                      params({{"challenge_id", challenge_id}, {"code", code}}));
}

// link only changes the purpose sent: true gives "link", false gives "sign_in". The flow_id of the
// result identifies the flow for auth_google_finish and auth_google_cancel.
Result<GoogleBegin> auth_google_begin(CoreApi& core, bool link) {
  return call_record<GoogleBegin>(core, "auth.google.begin",
                                  params({{"purpose", link ? "link" : "sign_in"}}));
}

Result<GoogleSignIn> auth_google_finish(CoreApi& core, std::string_view flow_id) {
  return call_sign_in(core, "auth.google.finish", params({{"flow_id", flow_id}}));
}

Result<void> auth_google_cancel(CoreApi& core, std::string_view flow_id) {
  return call_ignored(core, "auth.google.cancel", params({{"flow_id", flow_id}}));
}

// Testing the returned Result only tells whether the call worked; the answer is the bool inside,
// which may be false on success.
Result<bool> auth_google_available(CoreApi& core) {
  return call_decoded(core, "auth.google.available", params(),
                      [](codec::Value& v) { return decode_resp_flag(v, "available"); });
}

Result<std::vector<SignInMethod>> account_identities_list(CoreApi& core) {
  return call_list<SignInMethod>(core, "account.identities.list", "identities");
}

// Expects the identity_id of an entry from account_identities_list.
Result<void> account_identities_remove(CoreApi& core, std::string_view identity_id) {
  return call_ignored(core, "account.identities.remove", params({{"identity_id", identity_id}}));
}

Result<Registered> machines_register(CoreApi& core, std::string_view name,
                                     std::string_view os_version, std::string_view app_version) {
  return call_record<Registered>(core, "machines.register",
                                 params({{"name", name},
                                         {"platform", "windows"},
                                         {"os_version", os_version},
                                         {"app_version", app_version}}));
}

Result<std::vector<MachineInfo>> machines_list(CoreApi& core) {
  return call_list<MachineInfo>(core, "machines.list", "machines");
}

Result<void> machines_heartbeat(CoreApi& core) {
  return call_ignored(core, "machines.heartbeat", params());
}

Result<VersionInfo> version_check(CoreApi& core) {
  return call_record<VersionInfo>(core, "version.check", params());
}

// Uses the same core method as tickets_mint_link; the parameters decide which reply is expected.
// With write_to it is read as a TicketFile with a path, with the lane "link" as a LinkTicket, so
// parameters and record type must change together.
Result<TicketFile> tickets_mint_file(CoreApi& core, std::string_view target_machine_id,
                                     std::string_view write_to) {
  return call_record<TicketFile>(core, "tickets.mint",
                                 params({{"permission", "connect"},
                                         {"target_machine_id", target_machine_id},
                                         {"write_to", write_to}}));
}

Result<LinkTicket> tickets_mint_link(CoreApi& core) {
  return call_record<LinkTicket>(core, "tickets.mint",
                                 params({{"permission", "register"}, {"lane", "link"}}));
}

Result<PairRequested> pair_request(CoreApi& core, std::string_view to_machine_id) {
  return call_record<PairRequested>(core, "pair.request",
                                    params({{"to_machine_id", to_machine_id}}));
}

// Asks once and does not wait for a decision: while the status is Pending the caller has to call
// again, with the same pairing_id from pair_request.
Result<PairPoll> pair_poll(CoreApi& core, std::string_view pairing_id,
                           std::string_view write_invite_to) {
  return call_record<PairPoll>(
      core, "pair.poll",
      params({{"pairing_id", pairing_id}, {"write_invite_to", write_invite_to}}));
}

// The list is in the member "pairings", which differs from the last part of the method name.
Result<std::vector<PendingPhone>> phones_pending(CoreApi& core) {
  return call_list<PendingPhone>(core, "phones.pending", "pairings");
}

Result<void> phones_approve(CoreApi& core, std::string_view pairing_id) {
  return call_ignored(core, "phones.approve", params({{"pairing_id", pairing_id}}));
}

Result<void> phones_deny(CoreApi& core, std::string_view pairing_id) {
  return call_ignored(core, "phones.deny", params({{"pairing_id", pairing_id}}));
}

Result<std::vector<PhoneGrant>> phones_grants(CoreApi& core) {
  return call_list<PhoneGrant>(core, "phones.grants", "grants");
}

// Takes the grant_id of an entry from phones_grants, not the pairing_id that phones_approve and
// phones_deny use.
Result<void> phones_revoke(CoreApi& core, std::string_view grant_id) {
  return call_ignored(core, "phones.revoke", params({{"grant_id", grant_id}}));
}

}  // namespace korvik::core_api
