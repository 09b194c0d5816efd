/*
 * Lists the account's sign-in identities and removes one, each through a single request to the
 * account server. Both handlers need a session and hand a failed step back as their error. The
 * list is decoded, stripped of entries whose id breaks the rule and rebuilt as JSON; the removal
 * puts its parameter through the same rule, so an id taken from the list is one it accepts.
 */
#include "core/account.h"

#include <fmt/format.h>

#include "core/core_service.h"
#include "core/params.h"
#include "core/server.h"

namespace korvik::account {

namespace {
constexpr std::string_view kIdentities = "/v1/account/identities";
}  // namespace

bool is_valid_identity_id(std::string_view text) { return params::is_path_safe_id(text); }

// Keeps the order and drops failing items without an error. The result refers into items, so that
// vector must outlive it unchanged.
std::vector<std::reference_wrapper<const IdentityItem>> keep_valid_identities(
    const std::vector<IdentityItem>& items) {
  std::vector<std::reference_wrapper<const IdentityItem>> kept;
  for (const auto& item : items)
    if (is_valid_identity_id(item.identity_id)) kept.emplace_back(item);
  return kept;
}

codec::Json identities_to_json(
    const std::vector<std::reference_wrapper<const IdentityItem>>& items) {
  codec::Json out = codec::Json::array();
  for (const IdentityItem& item : items) out.push_back(item.to_result());
  return out;
}

CoreResult identities_list(CoreCall& call) {
  auto token = CoreService::require_session(call);
  if (!token) return std::unexpected(token.error());
  auto answer =
      server::request(call.core.http_client(), call.config, *token, HttpMethod::Get, kIdentities);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto list = server::decode<IdentityList>(kIdentities, *answer);
  if (!list) return std::unexpected(std::move(list.error()));
  codec::Json result = codec::Json::object();
  result["identities"] = identities_to_json(keep_valid_identities(list->identities));
  return result;
}

CoreResult identities_remove(CoreCall& call) {
  const auto* id = params::member(call.params, "identity_id");
  // Checked before the session is looked up, so a bad id gives "invalid_params" even when signed
  // out. The id "g_12" makes the path "/v1/account/identities/g_12".
  if (!id || !id->is_string() || !is_valid_identity_id(id->get_ref<const std::string&>()))
    return std::unexpected(
        CoreErr("invalid_params", "identity_id is required and must match [A-Za-z0-9_-]{1,128}"));
  const std::string path = fmt::format("{}/{}", kIdentities, id->get_ref<const std::string&>());
  auto token = CoreService::require_session(call);
  if (!token) return std::unexpected(token.error());
  auto answer =
      server::request(call.core.http_client(), call.config, *token, HttpMethod::Delete, path);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto ok = server::check_status(path, *answer); !ok) return std::unexpected(ok.error());
  return codec::Json::object();
}

}  // namespace korvik::account
