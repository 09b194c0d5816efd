/*
 * Lists this machine's phone pairing requests and grants, and sends the user's decisions about
 * them to the server. The two lists are fetched, decoded, filtered and serialized again into a
 * JSON array. The two changes check the id first, then send a request with the id in its path and
 * answer with an empty object. A failed step returns its error at once, so the steps after it do
 * not run.
 */
#include "core/phones.h"

#include <fmt/format.h>

#include "core/core_service.h"
#include "core/params.h"
#include "core/server.h"
#include "model/core_api/json_values.h"

namespace korvik::phones {

namespace {
constexpr std::string_view kPairings = "/v2/phone-pairings";
constexpr std::string_view kGrants = "/v2/phone-grants";

std::expected<std::string, CoreErr> require_id(const codec::Json& params, std::string_view name) {
  // Tested first so that params of another type get their own message instead of the one about a
  // missing id.
  if (auto ok = params::require_object(params); !ok) return std::unexpected(ok.error());
  return params::path_safe_id(params, name);
}

// Presence of "machine.json", then the request with the session's token.
std::expected<ServerResponse, CoreErr> send(CoreCall& call, HttpMethod method,
                                            std::string_view path) {
  // The machine itself is not used further; a failure here returns before a request is sent.
  auto machine = CoreService::require_machine(*call.dir);
  if (!machine) return std::unexpected(machine.error());
  return CoreService::send(call, method, path);
}

CoreResult send_checked(CoreCall& call, HttpMethod method, const std::string& path) {
  auto answer = send(call, method, path);
  if (!answer) return std::unexpected(answer.error());
  // The status alone decides the outcome. The body of a good answer is not passed on.
  if (auto ok = server::check_status(path, *answer); !ok) return std::unexpected(ok.error());
  return codec::Json::object();
}
}  // namespace

CoreResult pending(CoreCall& call) {
  // The query is part of the request only; decode below is given the bare path.
  auto answer = send(call, HttpMethod::Get, "/v2/phone-pairings?role=target&apple_links=1");
  if (!answer) return std::unexpected(answer.error());
  auto list = server::decode<PendingList>(kPairings, *answer);
  if (!list) return std::unexpected(list.error());
  // Starts as an array because a default JSON value is null; when the filter keeps nothing, the
  // result is [].
  codec::Json items = codec::Json::array();
  for (const auto* item : filter_pending(list->pairings)) items.push_back(item->serialize());
  return json_object_from_entries({{"pairings", std::move(items)}});
}

CoreResult decide(CoreCall& call, std::string_view verb) {
  auto id = require_id(call.params, "pairing_id");
  if (!id) return std::unexpected(id.error());
  // With the id "ab1" and the verb "approve" the path is "/v2/phone-pairings/ab1/approve". The id
  // needs no escaping, since require_id has limited its characters.
  return send_checked(call, HttpMethod::Post, fmt::format("{}/{}/{}", kPairings, *id, verb));
}

CoreResult grants(CoreCall& call) {
  auto answer = send(call, HttpMethod::Get, kGrants);
  if (!answer) return std::unexpected(answer.error());
  auto list = server::decode<GrantList>(kGrants, *answer);
  if (!list) return std::unexpected(list.error());
  codec::Json items = codec::Json::array();
  for (const auto* item : filter_grants(list->grants)) items.push_back(item->serialize());
  return json_object_from_entries({{"grants", std::move(items)}});
}

CoreResult revoke(CoreCall& call) {
  auto id = require_id(call.params, "grant_id");
  if (!id) return std::unexpected(id.error());
  return send_checked(call, HttpMethod::Delete, fmt::format("{}/{}", kGrants, *id));
}

}  // namespace korvik::phones
