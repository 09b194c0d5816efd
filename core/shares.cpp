/*
 * Serves the share calls by checking the parameters, sending a request through CoreService and
 * reducing the answer to the fields the caller gets. Parameter errors are returned before a
 * request goes out. Answers pass a strict decoder, and a field that is missing or of the wrong
 * kind becomes a "server" error. Nothing is kept between calls, so each one depends only on its
 * CoreCall.
 */
#include "core/shares.h"

#include <fmt/format.h>

#include "core/core_service.h"
#include "core/params.h"
#include "core/server.h"
#include "core/tickets.h"
#include "model/core_api/json_values.h"

namespace korvik::shares {

namespace {
constexpr std::string_view kShares = "/v2/shares";

CoreErr invalid(std::string_view message) { return CoreErr("invalid_params", message); }

// A missing member or a value that is not a string counts as no match. That is why create can
// later take string references from the members that passed.
bool is_one_of(const codec::Json* v, std::initializer_list<std::string_view> texts) {
  if (v == nullptr || !v->is_string()) return false;
  for (auto t : texts)
    if (v->get_ref<const std::string&>() == t) return true;
  return false;
}

// Returns null for an answer that is not an object, so a bare array ends in the same error as an
// object without the field.
const codec::Value* find(const codec::Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  return v.find_last(name);
}

// The reader works on a copy, which leaves the response tree as it was. An absent field and one
// that is not a readable number both come out as none.
std::optional<std::uint64_t> non_negative(const codec::Value* v) {
  if (v == nullptr) return std::nullopt;
  codec::Value copy = *v;
  auto n = codec::read_u64(copy);
  return n ? std::optional(*n) : std::nullopt;
}

bool non_empty_text(const codec::Value* v) {
  return v != nullptr && v->is_string() && !v->string_value().empty();
}

}  // namespace

std::expected<std::string, CoreErr> check_id(const codec::Json& params) {
  return params::share_id(params);
}

bool is_access_token(std::string_view text) {
  // 32 bytes are 256 bits, and at 6 bits a character that takes 42.67, rounded up to 43 without
  // padding.
  if (text.size() != 43) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

CoreResult create(CoreCall& call) {
  const auto& p = call.params;
  // The checks run in a fixed order and the first failure is returned, so a call with several bad
  // parameters reports just one of them.
  if (auto ok = params::require_object(p); !ok) return std::unexpected(ok.error());
  auto id = check_id(p);
  if (!id) return std::unexpected(id.error());
  const auto* permission = params::member(p, "permission");
  if (!is_one_of(permission, {"view", "type"}))
    return std::unexpected(invalid(R"(permission must be "view" or "type")"));
  const auto* lifetime = params::member(p, "lifetime");
  if (!is_one_of(lifetime, {"15m", "1h", "until_quit"}))
    return std::unexpected(invalid(R"(lifetime must be "15m", "1h" or "until_quit")"));
  bool one_time = false;
  // Missing and null both mean false; other values must be real booleans, so the text "true" or
  // the number 1 is refused.
  if (const auto* v = params::member(p, "one_time"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) return std::unexpected(invalid("one_time must be a boolean"));
    one_time = v->get<bool>();
  }
  const auto* access = params::member(p, "access");
  if (access == nullptr || !access->is_string() ||
      !is_access_token(access->get_ref<const std::string&>()))
    return std::unexpected(invalid("access must be a 43-character base64url token"));
  // The string references are valid here because the checks above established that all three
  // members exist and are strings.
  ShareItem item{*id, permission->get_ref<const std::string&>(),
                 lifetime->get_ref<const std::string&>(), one_time,
                 access->get_ref<const std::string&>()};
  auto body = item.serialize();
  if (!body) return std::unexpected(invalid("share body is not serializable"));
  auto answer = CoreService::send(call, HttpMethod::Post, kShares, *body);
  // The body carries the access token, so it is wiped as soon as the request returns, whether or
  // not it succeeded.
  wipe_text(*body);
  if (!answer) return std::unexpected(answer.error());
  auto value = server::decode_json_value(kShares, *answer);
  if (!value) return std::unexpected(value.error());
  const auto* got_id = find(*value, "id");
  const auto* slot = find(*value, "slot");
  auto expires = non_negative(find(*value, "expires_at_unix"));
  // Past this check both pointers are non-null and expires holds a number. The pointers refer into
  // value, which must outlive the return expression below.
  if (!non_empty_text(got_id) || !non_empty_text(slot) || !expires)
    return std::unexpected(
        CoreErr("server", "/v2/shares: response has no id, slot or expires_at_unix"));
  // Optional, unlike the three fields above: an answer without a usable claim time still succeeds
  // and reports null.
  auto claim = non_negative(find(*value, "claim_until_unix"));
  return json_object_from_entries({{"id", got_id->string_value()},
                                   {"slot", slot->string_value()},
                                   {"expires_at_unix", *expires},
                                   {"claim_until_unix", claim ? codec::Json(*claim) : nullptr}});
}

CoreResult list(CoreCall& call) {
  auto answer = CoreService::send(call, HttpMethod::Get, kShares);
  if (!answer) return std::unexpected(answer.error());
  // Decoded only to validate the answer; the result is built from a second parse of the same body
  // below.
  auto value = server::decode_json_value(kShares, *answer);
  if (!value) return std::unexpected(value.error());
  const auto* shares = find(*value, "shares");
  if (shares == nullptr || !shares->is_array())
    return std::unexpected(CoreErr("server", "/v2/shares: response has no shares array"));
  // Passed on as it came: the strict reader vouched for the text, the codec carries it.
  auto lenient = codec::Json::parse(std::string_view(answer->body), nullptr, false);
  // The key is known to exist from the check above, and the array is moved out of the temporary
  // tree instead of copied.
  return json_object_from_entries({{"shares", std::move(lenient["shares"])}});
}

CoreResult revoke(CoreCall& call) {
  auto id = check_id(call.params);
  if (!id) return std::unexpected(id.error());
  // Uses the id returned by check_id, not the caller's raw text, because it becomes part of the
  // request path.
  std::string path = fmt::format("{}/{}", kShares, *id);
  auto answer = CoreService::send(call, HttpMethod::Delete, path);
  if (!answer) return std::unexpected(answer.error());
  // Only the status decides; the answer's body is not decoded, and success is reported as an empty
  // object.
  if (auto ok = server::check_status(path, *answer); !ok) return std::unexpected(ok.error());
  return codec::Json::object();
}

CoreResult host_ticket(CoreCall& call) {
  auto id = check_id(call.params);
  if (!id) return std::unexpected(id.error());
  std::string path = fmt::format("{}/{}/host-ticket", kShares, *id);
  auto answer = CoreService::send(call, HttpMethod::Post, path);
  if (!answer) return std::unexpected(answer.error());
  auto minted = server::decode_mint_response(path, *answer);
  if (!minted) return std::unexpected(minted.error());
  // The size limit is inclusive: a ticket of exactly kTicketLimit bytes is accepted and one byte
  // more is refused, as is an empty ticket or relay address.
  if (minted->ticket.empty() || minted->ticket.size() > tickets::kTicketLimit ||
      minted->relay_url.empty())
    return std::unexpected(CoreErr::with_message(
        "server", fmt::format("{}: response has no usable ticket or relay_url", path)));
  return json_object_from_entries({{"ticket", std::string(minted->ticket)},
                                   {"expires_at_unix", minted->expires_at_unix},
                                   {"relay_url", minted->relay_url}});
}

}  // namespace korvik::shares
