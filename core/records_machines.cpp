/*
 * Reads the server's answers about machines, agent versions, tickets and sends, and writes the
 * bodies for registering a machine and minting a ticket. Most records are read through a table
 * built on the spot around the output's members. MachineFile goes both ways through one constant
 * table, so its reader and its writer share the same names.
 */
#include "core/records_machines.h"

namespace korvik {

using codec::into;
using codec::Value;

namespace {
using records::record;
constexpr auto R = codec::Presence::Required;
constexpr auto D = codec::Presence::Defaulted;
}  // namespace

RecordError read_fields(Value& v, MachineItem& o) {
  // can_host has a reader of its own: anything but the literal true leaves it false without an
  // error, so a value of the wrong type there does not fail the whole item.
  return record<7>(v, "MachineItem",
                   {{{"machine_id", R, into(o.machine_id)},
                     {"name", D, into(o.name)},
                     {"platform", D, into(o.platform)},
                     {"online", D, into(o.online)},
                     {"last_seen_unix", D, into(o.last_seen_unix)},
                     {"noise_public_key_b64", D, into(o.noise_public_key_b64)},
                     {"can_host", D, records::into_literal_true(o.can_host)}}});
}

RecordError read_fields(Value& v, ListResponse& o) {
  // The elements are read by the MachineItem overload above, through records::element.
  return record<1>(v, "ListResponse", {{{"machines", R, records::into_records(o.machines)}}});
}

RecordError read_fields(Value& v, RegisterResponse& o) {
  // The same names with the same presence stand in kMachineFile below. The two tables are
  // separate, so a field added here does not reach the machine file by itself.
  return record<3>(v, "RegisterResponse",
                   {{{"machine_id", R, into(o.machine_id)},
                     {"slot", R, into(o.slot)},
                     {"link_slot", D, into(o.link_slot)}}});
}

namespace {
using records::field;
// machine_id and slot are required on reading, so renaming either one makes a file written under
// the old name fail to read.
constexpr std::tuple kMachineFile{field("machine_id", R, &MachineFile::machine_id),
                                  field("slot", R, &MachineFile::slot),
                                  field("link_slot", D, &MachineFile::link_slot)};
}  // namespace

RecordError read_fields(Value& v, MachineFile& o) {
  return records::read_by(v, "MachineFile", o, kMachineFile);
}

RecordError read_fields(Value& v, LatestAgent& o) {
  return record<3>(v, "LatestAgent",
                   {{{"version", D, into(o.version)},
                     {"mac_url", D, into(o.mac_url)},
                     {"win_url", D, into(o.win_url)}}});
}

RecordError read_fields(Value& v, VersionResponse& o) {
  // Fits read_optional, which returns a value or an error, to the field reader's contract, where
  // nullopt means success. It captures `o` by reference and is used only within this call.
  auto latest = [&o](Value& value) -> RecordError {
    auto read = codec::read_optional<LatestAgent>(value, records::element<LatestAgent>);
    if (!read) return std::move(read.error());
    // Assigned only after a good read, so an error leaves latest_agent as it was.
    o.latest_agent = std::move(*read);
    return std::nullopt;
  };
  return record<2>(v, "VersionResponse",
                   {{{"min_agent", D, into(o.min_agent)}, {"latest_agent", D, latest}}});
}

RecordError read_fields(Value& v, MintResponse& o) {
  // No field is defaulted: a ticket without its expiry or relay address is not accepted.
  return record<3>(v, "MintResponse",
                   {{{"ticket", R, into(o.ticket)},
                     {"expires_at_unix", R, into(o.expires_at_unix)},
                     {"relay_url", R, into(o.relay_url)}}});
}

RecordError read_fields(Value& v, Sent& o) {
  return record<1>(v, "Sent", {{{"sent", R, into(o.sent)}}});
}

std::optional<std::string> write_body(const RegisterRequest& r) {
  JsonBodyWriter w;
  // All five keys are written, with "" for a text that is empty.
  w.string("name", r.name);
  w.string("platform", r.platform);
  w.string("os_version", r.os_version);
  w.string("app_version", r.app_version);
  w.string("noise_public_key_b64", r.noise_public_key_b64);
  return w.finish();
}

std::optional<std::string> write_body(const MintRequest& r) {
  JsonBodyWriter w;
  w.string("machine_id", r.machine_id);
  w.string("permission", r.permission);
  // Without a target the key is left out altogether, not written as null; a target that is present
  // but empty is still written as "". The lane follows the same rule.
  if (r.target_machine_id) w.string("target_machine_id", *r.target_machine_id);
  if (r.lane) w.string("lane", *r.lane);
  return w.finish();
}

std::optional<std::string> write_body(const MachineFile& r) {
  JsonBodyWriter w;
  // Each member's type picks its write_value overload, so a new field whose type fits none of them
  // does not compile.
  records::write_by(w, r, kMachineFile);
  return w.finish();
}

}  // namespace korvik
