// The enrollment invitation a daemon issues so that a client it does not know yet can
// reach it once and enrol. Read only; the reader checks JSON forms, and the enrollment
// URI reader checks version, expiry, keys and relay routes. The secret and the relay
// tickets are wiped with the record.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mux/secret_text.h"
#include "platform/codec/strict_json.h"

namespace korvik::mux {

struct EnrollmentRelayAccess {
  std::string route;
  std::string slot;
  SecretText ticket;
};

struct EnrollmentInvitation {
  std::uint32_t version = 0;
  std::string id;
  SecretText secret;
  std::string daemon_public_key;
  std::string daemon_fingerprint;
  std::string daemon_name;
  std::uint64_t expires_at_unix = 0;
  std::vector<std::string> route_hints;
  std::vector<EnrollmentRelayAccess> relay_access;  // empty when absent
  bool approval_required = false;
};

}  // namespace korvik::mux

namespace korvik::mux_wire {

std::expected<mux::EnrollmentInvitation, codec::ReadError> parse_enrollment_invitation(
    std::string_view bytes);

}  // namespace korvik::mux_wire
