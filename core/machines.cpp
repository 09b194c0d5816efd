/*
 * Registers this desktop with the account server, keeps the ids it answers with in a state file,
 * and uses that record for later calls. Registration writes the record; listing reads it if
 * present to mark one entry, while the heartbeat needs it for its path and fails without it. Each
 * of these calls obtains a session token before its request and checks or decodes the answer
 * before using it.
 */
#include "core/machines.h"

#include "core/core_service.h"
#include "core/pairing_fingerprints.h"
#include "core/params.h"
#include "core/server.h"
#include "model/core_api/json_values.h"
#include "platform/codec/base64.h"

namespace korvik::machines {

namespace {
constexpr std::string_view kMachines = "/v2/machines";

CoreErr invalid(std::string_view message) { return CoreErr("invalid_params", message); }
}  // namespace

std::expected<std::string, CoreErr> require_text(const codec::Json& params, std::string_view name) {
  return params::trimmed_non_empty_string(params, name);
}

// Tells three outcomes apart: an error, no file (an empty optional, which is not an error), and a
// complete record. An empty id or slot counts as an error, so callers need not test for it.
std::expected<std::optional<MachineFile>, CoreErr> load(const StateDir& dir) {
  auto bytes = state_files::read(dir, "machine.json");
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<MachineFile>{};
  auto record = records::parse<MachineFile>(**bytes);
  // The raw text is not needed once parsed, and is wiped before the checks so that their error
  // returns are covered too.
  wipe_text(**bytes);
  if (!record) return std::unexpected(CoreErr("io", "machine.json: not a valid machine record"));
  if (record->machine_id.empty() || record->slot.empty())
    return std::unexpected(CoreErr("io", "machine.json: empty machine_id or slot"));
  return std::optional<MachineFile>(std::move(*record));
}

std::expected<MachineFile, CoreErr> require(const StateDir& dir) {
  auto loaded = load(dir);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded)
    return std::unexpected(CoreErr("not_registered", "machines.register has not been called"));
  return std::move(**loaded);
}

// A missing or undecodable key gives a null fingerprint rather than dropping the machine, and a
// machine without a last-seen time reports 0. Without this_machine_id, is_this_machine is false.
codec::Json item_info(const MachineItem& item, std::optional<std::string_view> this_machine_id) {
  codec::Json fingerprint = nullptr;
  if (item.noise_public_key_b64)
    if (auto key = pairing::decode_key32(*item.noise_public_key_b64))
      fingerprint = auth::key_fingerprint(*key);
  return json_object_from_entries({
      {"is_this_machine", this_machine_id && *this_machine_id == item.machine_id},
      {"machine_id", item.machine_id},
      {"name", item.name},
      {"platform", item.platform},
      {"online", item.online},
      {"last_seen_unix", item.last_seen_unix.value_or(0)},
      {"fingerprint", std::move(fingerprint)},
      {"can_host", item.can_host},
  });
}

CoreResult register_machine(CoreCall& call) {
  const auto& p = call.params;
  if (auto ok = params::require_object(p); !ok) return std::unexpected(ok.error());
  std::string texts[4];
  const std::string_view names[4] = {"name", "platform", "os_version", "app_version"};
  for (int i = 0; i < 4; ++i) {
    auto text = require_text(p, names[i]);
    if (!text) return std::unexpected(text.error());
    texts[i] = std::move(*text);
  }
  std::string key;
  const auto* given = params::member(p, "noise_public_key_b64");
  // An explicit null counts as absent and falls back to the device's public key; an empty string
  // or another type is refused. A given key is passed on without being decoded here.
  if (given && !given->is_null()) {
    if (!given->is_string() || given->get_ref<const std::string&>().empty())
      return std::unexpected(invalid("noise_public_key_b64 must be a non-empty string"));
    key = given->get<std::string>();
  } else {
    auto public_key = CoreService::device_public_key(*call.dir);
    if (!public_key) return std::unexpected(public_key.error());
    key = codec::base64url_encode(*public_key);
  }
  // Built before the session is looked up, so bad parameters are reported ahead of a missing
  // session.
  auto body = write_body(RegisterRequest{texts[0], texts[1], texts[2], texts[3], key});
  if (!body) return std::unexpected(invalid("register body is not serializable"));
  auto token = CoreService::require_session(call);
  if (!token) return std::unexpected(token.error());

  auto answer = server::request(call.core.http_client(), call.config, *token, HttpMethod::Post,
                                kMachines, *body);
  if (!answer) return std::unexpected(answer.error());
  auto registered = server::decode_register_response(kMachines, *answer);
  if (!registered) return std::unexpected(registered.error());
  // Checked before the file is written, since load rejects a record with either one empty.
  if (registered->machine_id.empty() || registered->slot.empty())
    return std::unexpected(
        CoreErr("server", "/v2/machines: response is missing machine_id or slot"));
  // An empty link_slot becomes none, so the saved record and the result both treat it as absent.
  if (registered->link_slot && registered->link_slot->empty()) registered->link_slot.reset();

  MachineFile file{registered->machine_id, registered->slot, registered->link_slot};
  auto text = write_body(file);
  if (!text) return std::unexpected(CoreErr("io", "machine record is not serializable"));
  if (auto written = state_files::write_json(*call.dir, "machine.json", *text); !written)
    return std::unexpected(written.error());
  return json_object_from_entries({
      {"machine_id", file.machine_id},
      {"slot", file.slot},
      {"link_slot", file.link_slot ? codec::Json(*file.link_slot) : codec::Json(nullptr)},
  });
}

CoreResult list(CoreCall& call) {
  // Uses load, not require: an unregistered desktop can still list the machines, and then no item
  // is marked.
  auto machine = load(*call.dir);
  if (!machine) return std::unexpected(machine.error());
  auto token = CoreService::require_session(call);
  if (!token) return std::unexpected(token.error());
  auto answer =
      server::request(call.core.http_client(), call.config, *token, HttpMethod::Get, kMachines);
  if (!answer) return std::unexpected(answer.error());
  auto listed = server::decode_list_response(kMachines, *answer);
  if (!listed) return std::unexpected(listed.error());
  std::optional<std::string_view> this_id;
  // A view into the loaded record, which must outlive the loop below.
  if (*machine) this_id = (*machine)->machine_id;
  codec::Json items = codec::Json::array();
  for (const auto& item : listed->machines) items.push_back(item_info(item, this_id));
  return json_object_from_entries({{"machines", std::move(items)}});
}

CoreResult heartbeat(CoreCall& call) {
  auto machine = require(*call.dir);
  if (!machine) return std::unexpected(machine.error());
  // The id becomes a path segment, and load only rules out an empty one; an id such as "a/b" would
  // address another path.
  if (!params::is_path_safe_id(machine->machine_id))
    return std::unexpected(CoreErr("io", "machine.json: machine_id is not path-safe"));
  std::string path = "/v2/machines/" + machine->machine_id + "/heartbeat";
  auto token = CoreService::require_session(call);
  if (!token) return std::unexpected(token.error());
  auto answer =
      server::request(call.core.http_client(), call.config, *token, HttpMethod::Post, path);
  if (!answer) return std::unexpected(answer.error());
  if (auto ok = server::check_status(path, *answer); !ok) return std::unexpected(ok.error());
  return codec::Json::object();
}

}  // namespace korvik::machines
