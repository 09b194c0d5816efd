// How a physical link authenticates: as an enrolled device, with an enrollment
// invitation (its secret is the Noise pre-shared key) or as a carrier.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvik::mux {

enum class LinkAuth : std::uint8_t { Enrolled, Invitation, Carrier };

// What the link hello carries: "enrolled", "invitation", "carrier".
constexpr std::string_view link_auth_wire_name(LinkAuth auth) {
  switch (auth) {
    case LinkAuth::Enrolled:
      return "enrolled";
    case LinkAuth::Invitation:
      return "invitation";
    case LinkAuth::Carrier:
      return "carrier";
  }
  return "enrolled";
}

// What error texts print: "enrolled-device", "invitation", "carrier".
constexpr std::string_view link_auth_display_name(LinkAuth auth) {
  return auth == LinkAuth::Enrolled ? "enrolled-device" : link_auth_wire_name(auth);
}

constexpr std::string_view link_auth_debug_name(LinkAuth auth) {
  switch (auth) {
    case LinkAuth::Enrolled:
      return "Enrolled";
    case LinkAuth::Invitation:
      return "Invitation";
    case LinkAuth::Carrier:
      return "Carrier";
  }
  return "Enrolled";
}

}  // namespace korvik::mux
