// The readable claims of a relay ticket ("v2.<claims>.<signature>"). The signature is the
// relay's to check; the desktop only reads the slot and the times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvik::link {

struct TicketClaims {
  std::string slot;
  std::string permission;
  std::uint64_t issued_at_unix = 0;
  std::uint64_t expires_at_unix = 0;

  // None on every failure alike.
  static std::optional<TicketClaims> decode(std::string_view ticket);
};

}  // namespace korvik::link
