/*
 * Validates a notification request, builds its body and posts it to the account server. The kind
 * decides what else is read: "needs_you" also takes an agent and a title, while "resolved" carries
 * just the kind and id. Parameter errors come first, then a missing machine record, then a missing
 * session, and only then is the network request made.
 */
#include "core/notify.h"

#include "core/core_service.h"
#include "core/machines.h"
#include "core/params.h"
#include "core/server.h"
#include "model/core_api/json_values.h"
#include "model/text/utf8_text.h"

namespace korvik::notify {

namespace {
constexpr std::string_view kPath = "/v2/notifications";

CoreErr invalid(std::string_view message) { return CoreErr("invalid_params", message); }

// Counts the bytes that do not have the form 10xxxxxx, which marks UTF-8 continuation bytes: "é"
// is C3 A9, where only C3 counts, giving 1.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Gives null for a missing member and for one of another type alike. The pointer refers into
// params, so it is valid only while params lives unchanged.
const std::string* string_member(const codec::Json& params, std::string_view name) {
  const auto* v = params::member(params, name);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}
}  // namespace

CoreResult phones(CoreCall& call) {
  const auto& p = call.params;
  if (auto ok = params::require_object(p); !ok) return std::unexpected(ok.error());
  const auto* kind = string_member(p, "kind");
  if (!kind || (*kind != "needs_you" && *kind != "resolved"))
    return std::unexpected(invalid(R"(kind must be "needs_you" or "resolved")"));
  const auto* request_id = string_member(p, "request_id");
  if (!request_id || request_id->empty() || request_id->size() > 64)
    return std::unexpected(invalid("request_id must be 1 to 64 bytes"));

  const bool needs_you = *kind == "needs_you";
  const std::string* agent = nullptr;
  std::string_view title;
  if (needs_you) {
    agent = string_member(p, "agent");
    // Trimming only tests for a blank name; the agent is sent as given, and white space around it
    // counts towards the 64.
    if (!agent || i18n::trim_white_space(*agent).empty() || code_points(*agent) > 64)
      return std::unexpected(invalid("agent must be 1 to 64 characters"));
    const auto* given = params::member(p, "workspace_title");
    if (given && !given->is_null()) {
      if (!given->is_string() || code_points(given->get_ref<const std::string&>()) > 200)
        return std::unexpected(
            invalid("workspace_title must be a string of at most 200 characters"));
      title = given->get_ref<const std::string&>();
    }
  }

  // Only the record's presence matters; nothing from it goes into the body.
  if (auto machine = machines::require(*call.dir); !machine)
    return std::unexpected(machine.error());

  JsonBodyWriter writer;
  writer.string("kind", *kind);
  writer.string("request_id", *request_id);
  if (needs_you) {
    writer.string("agent", *agent);
    // Written even when no title was given, as an empty string.
    writer.string("workspace_title", title);
  }
  auto body = writer.finish();
  if (!body) return std::unexpected(invalid("notify body is not serializable"));

  auto token = CoreService::require_session(call);
  if (!token) return std::unexpected(token.error());
  auto answer =
      server::request(call.core.http_client(), call.config, *token, HttpMethod::Post, kPath, *body);
  if (!answer) return std::unexpected(answer.error());
  auto sent = server::decode_sent(kPath, *answer);
  if (!sent) return std::unexpected(sent.error());
  return json_object_from_entries({{"sent", sent->sent}});
}

}  // namespace korvik::notify
