// The records about machines, versions, relay tickets and phone notifications, as the
// account server sends and takes them, and "machine.json", this machine's registration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records_io.h"

namespace korvik {

struct MachineItem {
  std::string machine_id;
  std::string name;
  std::string platform;
  bool online = false;
  std::optional<std::uint64_t> last_seen_unix;
  std::optional<std::string> noise_public_key_b64;
  bool can_host = false;  // any JSON value; only the literal true counts
};

struct ListResponse {
  std::vector<MachineItem> machines;
};

struct RegisterResponse {
  std::string machine_id;
  std::string slot;
  std::optional<std::string> link_slot;
};

struct MachineFile {
  std::string machine_id;
  std::string slot;
  std::optional<std::string> link_slot;  // left out of the file when none
};

struct LatestAgent {
  std::optional<std::string> version;
  std::optional<std::string> mac_url;
  std::optional<std::string> win_url;
};

struct VersionResponse {
  std::optional<std::string> min_agent;
  std::optional<LatestAgent> latest_agent;
};

struct MintResponse {
  WipedText ticket;  // a bearer credential towards the relay
  std::uint64_t expires_at_unix = 0;
  std::string relay_url;
};

struct Sent {
  std::uint64_t sent = 0;
};

RecordError read_fields(codec::Value& v, MachineItem& out);
RecordError read_fields(codec::Value& v, ListResponse& out);
RecordError read_fields(codec::Value& v, RegisterResponse& out);
RecordError read_fields(codec::Value& v, MachineFile& out);
RecordError read_fields(codec::Value& v, LatestAgent& out);
RecordError read_fields(codec::Value& v, VersionResponse& out);
RecordError read_fields(codec::Value& v, MintResponse& out);
RecordError read_fields(codec::Value& v, Sent& out);

struct RegisterRequest {
  std::string_view name;
  std::string_view platform;
  std::string_view os_version;
  std::string_view app_version;
  std::string_view noise_public_key_b64;
};

struct MintRequest {
  std::string_view machine_id;
  std::string_view permission;  // "register" or "connect"
  std::optional<std::string_view> target_machine_id;
  std::optional<std::string_view> lane;
};

// Compact JSON, keys in declaration order, optional keys that hold none left out; none
// when a text is not valid UTF-8.
std::optional<std::string> write_body(const RegisterRequest& r);
std::optional<std::string> write_body(const MintRequest& r);
std::optional<std::string> write_body(const MachineFile& r);

}  // namespace korvik
