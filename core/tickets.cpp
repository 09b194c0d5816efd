/*
 * Mints a relay ticket: it checks the caller's parameters, adds the stored machine record, posts
 * the request, and either returns the ticket or writes it to a file and returns the path. The
 * steps go from parameters to local record to server to disk, and each returns its error at once,
 * so a bad parameter costs no request. The name rule and the atomic write both come from
 * state_files.
 */
#include "core/tickets.h"

#include "core/core_service.h"
#include "core/params.h"
#include "core/server.h"
#include "model/core_api/json_values.h"

namespace korvik::tickets {

namespace {
constexpr std::string_view kPath = "/v2/relay/tickets";

CoreErr invalid(std::string_view message) { return CoreErr("invalid_params", message); }

// Absent or null is none.
const codec::Json* given(const codec::Json& params, std::string_view name) {
  // The result points into params and is valid only as long as they are.
  const auto* v = params::member(params, name);
  return v == nullptr || v->is_null() ? nullptr : v;
}
}  // namespace

CoreResult mint(CoreCall& call) {
  const auto& p = call.params;
  if (auto ok = params::require_object(p); !ok) return std::unexpected(ok.error());
  // Read without given, because a missing and a null permission get the same error anyway. The
  // string check must come first, as get_ref below relies on it.
  const auto* permission = params::member(p, "permission");
  if (permission == nullptr || !permission->is_string() ||
      (*permission != "register" && *permission != "connect"))
    return std::unexpected(invalid(R"(permission must be "register" or "connect")"));
  std::optional<std::string> target;
  if (const auto* v = given(p, "target_machine_id")) {
    if (!v->is_string() || v->get_ref<const std::string&>().empty())
      return std::unexpected(invalid("target_machine_id must be a non-empty string"));
    target = v->get<std::string>();
  }
  // Runs after the target's own check, so "" is reported as empty and only an absent or null
  // target as required. For register a target is optional but still sent.
  if (*permission == "connect" && !target)
    return std::unexpected(invalid("target_machine_id is required for connect"));
  bool lane = false;
  if (const auto* v = given(p, "lane")) {
    if (!v->is_string() || *v != "link")
      return std::unexpected(invalid(R"(lane must be "link" or absent)"));
    lane = true;
  }
  std::optional<std::string> write_to;
  if (const auto* v = given(p, "write_to")) {
    if (!v->is_string()) return std::unexpected(invalid("write_to must be a string"));
    if (!state_files::is_ticket_name(v->get_ref<const std::string&>()))
      return std::unexpected(invalid("write_to must be a bare file name like register.ticket"));
    // The folder is put in front only after the bare name has passed, so a name containing a slash
    // cannot lead elsewhere.
    write_to = "tickets/" + v->get<std::string>();
  }

  auto machine = CoreService::require_machine(*call.dir);
  if (!machine) return std::unexpected(machine.error());
  // Refused before anything is sent, since only a new registration can add the slot to the record.
  if (lane && !machine->link_slot)
    return std::unexpected(
        CoreErr("not_registered", "machines.register must be called again to get a link_slot"));

  JsonBodyWriter w;
  w.string("machine_id", machine->machine_id);
  w.string("permission", permission->get_ref<const std::string&>());
  if (target) w.string("target_machine_id", *target);
  if (lane) w.string("lane", "link");
  auto body = w.finish();
  // The target is the one free text from the caller in this body, so a failure here is reported as
  // invalid_params.
  if (!body) return std::unexpected(invalid("mint body is not serializable"));

  auto answer = CoreService::send(call, HttpMethod::Post, kPath, *body);
  if (!answer) return std::unexpected(answer.error());
  auto minted = server::decode_mint_response(kPath, *answer);
  if (!minted) return std::unexpected(minted.error());
  // The limit is inclusive: 4096 bytes pass and 4097 do not. Checking before the write keeps an
  // earlier ticket file intact when the answer is unusable.
  if (minted->ticket.empty() || minted->ticket.size() > kTicketLimit || minted->relay_url.empty())
    return std::unexpected(
        CoreErr("server", "/v2/relay/tickets: response has no usable ticket or relay_url"));

  if (!write_to)
    return json_object_from_entries({{"ticket", std::string(minted->ticket)},
                                     {"expires_at_unix", minted->expires_at_unix},
                                     {"relay_url", minted->relay_url}});
  // False allows replacing, so minting again under the same name renews the file. If the write
  // fails, the ticket just minted is not returned.
  auto written = state_files::write_atomically(*call.dir, *write_to, minted->ticket, false);
  if (!written) return std::unexpected(written.error());
  return json_object_from_entries({{"path", written->path.string()},
                                   {"expires_at_unix", minted->expires_at_unix},
                                   {"relay_url", minted->relay_url}});
}

}  // namespace korvik::tickets
