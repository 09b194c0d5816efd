// This desktop as a machine of the account: "machines.register" registers it and keeps the
// answer in "machine.json", "machines.list" lists the account's machines with their key
// fingerprints and marks this one, "machines.heartbeat" says it is alive.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/records_machines.h"
#include "core/state_files.h"
#include "model/core_api/core_api.h"

namespace korvik {

struct CoreCall;

namespace machines {

CoreResult register_machine(CoreCall& call);
CoreResult list(CoreCall& call);
CoreResult heartbeat(CoreCall& call);

// One machine of the list as its result object; `this_machine_id` from "machine.json".
codec::Json item_info(const MachineItem& item, std::optional<std::string_view> this_machine_id);

// The member trimmed of white space at both ends, non-empty.
std::expected<std::string, CoreErr> require_text(const codec::Json& params, std::string_view name);

// "machine.json": none when missing; "io" when unreadable, undecodable or with an empty
// machine_id or slot.
std::expected<std::optional<MachineFile>, CoreErr> load(const StateDir& dir);
// As load, but none is "not_registered" "machines.register has not been called".
std::expected<MachineFile, CoreErr> require(const StateDir& dir);

}  // namespace machines
}  // namespace korvik
